/*
 * Checks what a process leaves behind when memory runs out: death by SIGABRT and a message on
 * stderr giving the size asked for. Each test hands an allocation to a helper that runs it in a
 * child process under an address-space limit, then examines the child's status and stderr. The
 * abort thus ends the child while the test lives on to judge it.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "support.hpp"
#include "reader/failure/failure.hpp"
#include "reader/table.hpp"

namespace quorval {
namespace {

using testing::run_in_child;

// Far beyond the address-space limit the child sets, and not something an optimiser can drop.
constexpr std::size_t kHuge = std::size_t{1} << 40;
// Storing each pointer in a volatile object is a visible effect, which keeps the allocation from
// being optimised away.
void* volatile g_keep;

const std::string kOffNote =
    "note: run with `QUORVAL_BACKTRACE=1` environment variable to display a backtrace\n";

// An alignment above the default for operator new makes an array of these go through the aligned
// form.
struct alignas(64) Aligned {
  char bytes[64];
};

testing::ChildResult exhaust(const char* mode, const std::function<void()>& allocate) {
  testing::ChildEnv env = {{"QUORVAL_BACKTRACE", std::nullopt}};
  if (mode != nullptr) env[0].second = mode;
  return run_in_child(env, [&] {
    // The 4 GiB limit is set inside the child, before the allocation, so the test process keeps
    // its own limits and a request of 2^40 bytes cannot be met.
    const rlimit limit{std::size_t{4} << 30, std::size_t{4} << 30};
    setrlimit(RLIMIT_AS, &limit);
    allocate();
    // Reached if the allocation returns, even with null from a nothrow form; the text then shows
    // in the failed assertion.
    return std::string("allocation succeeded");
  });
}

TEST(MemoryExhausted, EveryFormOfNewEndsTheProcessWithItsSize) {
  SKIP_UNDER_ASAN();
  const std::pair<std::function<void()>, std::size_t> cases[] = {
      {[] { g_keep = std::make_unique<char[]>(kHuge).release(); }, kHuge},
      {[] { g_keep = ::operator new(kHuge); }, kHuge},
      {[] { g_keep = new (std::nothrow) char[kHuge]; }, kHuge},
      {[] { g_keep = std::make_unique<Aligned[]>(kHuge / 64).release(); }, kHuge},
      {[] { g_keep = ::operator new(kHuge, std::align_val_t{4096}, std::nothrow); }, kHuge},
      // A large table's storage is mapped by the reader itself.
      {[] {
         FloatStorage table;
         // 2^40 / 4 floats come to kHuge bytes again, so the message must count bytes and not
         // elements.
         table.reserve(kHuge / sizeof(float));
         g_keep = table.data();
       },
       kHuge},
  };
  for (const auto& [allocate, bytes] : cases) {
    const auto child = exhaust(nullptr, allocate);
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.result;
    EXPECT_EQ(WTERMSIG(child.status), SIGABRT);
    // Equality, not a search: the child may write nothing else to stderr.
    EXPECT_EQ(child.stderr_text,
              "memory allocation of " + std::to_string(bytes) + " bytes failed\n" + kOffNote);
  }
}

TEST(MemoryExhausted, NoteIsWrittenEvenAfterAReportWroteIt) {
  SKIP_UNDER_ASAN();
  const auto child = exhaust(nullptr, [] {
    {
      // Inside this scope abort_with throws ReadFailure, so the child survives its first report
      // and goes on to the allocation.
      AbortScope scope;
      try {
        abort_with("Error reading line");
      } catch (const ReadFailure&) {
      }
    }
    g_keep = std::make_unique<float[]>(kHuge).release();
  });
  ASSERT_TRUE(WIFSIGNALED(child.status)) << child.result;
  const std::string tail = "memory allocation of " + std::to_string(kHuge * sizeof(float)) +
                           " bytes failed\n" + kOffNote;
  // The note has to appear twice, once closing the report and once after the allocation message.
  // The size there is 2^40 * 4 = 4398046511104 bytes.
  EXPECT_TRUE(child.stderr_text.ends_with("\nError reading line\n" + kOffNote + tail))
      << child.stderr_text;
}

TEST(MemoryExhausted, BacktraceFollowsWhenTheModeAsksForIt) {
  SKIP_UNDER_ASAN();
  const auto child = exhaust("full", [] { g_keep = std::make_unique<char[]>(kHuge).release(); });
  ASSERT_TRUE(WIFSIGNALED(child.status)) << child.result;
  EXPECT_EQ(WTERMSIG(child.status), SIGABRT);
  const std::string head =
      "memory allocation of " + std::to_string(kHuge) + " bytes failed\nstack backtrace:\n";
  // Searching backwards from position 0 can match at the start alone, so this tests a prefix and
  // leaves the stack frames after it unchecked.
  EXPECT_EQ(child.stderr_text.rfind(head, 0), 0u)
      << child.stderr_text;
}

}  // namespace
}  // namespace quorval
