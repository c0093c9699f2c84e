// Quiet reporting: the same failures with the same texts as the loud default, but nothing written
// on descriptors 1 and 2, exhausted memory thrown as std::bad_alloc, and the mode of one thread
// never reaching another.

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>  // before fake_source.hpp, which uses std::min without it
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "support.hpp"
#include "fake_source.hpp"
#include "reader/failure/failure.hpp"
#include "reader/failure/report_mode.hpp"
#include "reader/plot_file.hpp"
#include "reader/text/line_reader.hpp"

namespace quorval {
namespace {

using testing::ChildResult;
using testing::Columns;
using testing::columns_of;
using testing::FakeSource;
using testing::run_in_child;

// Three parameters, so each block is one data line of three 12-byte fields. At 105 bytes the text
// is longer than the 64-byte buffer used in read_bytes, so reading it takes more than one fill.
const std::string kGood =
    "quiet  3\nA\nB\nC\n step 1\n  0.0000E+00  1.0000E+00  2.0000E+00\n"
    " step 2\n  1.0000E-01  1.1000E+00  2.1000E+00\n";

// The bytes are a C string, so an input holding a NUL would be cut there. The text is compared
// whole in the quiet run, so it must match to the last character.
struct FailingFile {
  const char* bytes;
  const char* text;
};

// One of each kind of abort, the one that also prints a line on descriptor 1 among them.
const FailingFile kFailures[] = {
    {"bad x3\nA\n", "The first line should end with the number of parameters:\n'bad x3'"},
    {"", "Failed ot read line!"},
    {"t 2\nA\n", "Failed to read line!"},
    {"t 1\nA\n step 1\n", "Error reading line"},
    {"t 1\nA\n step 1\n  1.0000E+0x\n", "Could not parse line: ParseFloatError { kind: Invalid }"},
    {"t 2\nA\nB\n step 1\n  1.0\n", "byte index 12 is out of bounds of `  1.0`"},
    {"t 1\nA\n\xff\n", "Failed to read line!: Error { kind: InvalidData, message: \"stream did not "
                       "contain valid UTF-8\" }"},
};

using Outcome = std::variant<Columns, std::string>;

// Gives the columns (index 0) or the failure's text (index 1). Only ReadFailure is caught, so
// std::bad_alloc passes through to the caller. The scope stands outside the try block, so it still
// holds while the handler runs.
Outcome read_bytes(FakeSource& source) {
  LineReader lines(source, 64);
  const AbortScope scope;
  try {
    return columns_of(read_plot_lines(lines, 12));
  } catch (const ReadFailure& failure) {
    return failure.text();
  }
}

// Builds a new source for each call, so every reading starts at the first byte.
Outcome read_bytes(std::string_view bytes) {
  FakeSource source(bytes);
  return read_bytes(source);
}

// A reading that succeeds where a failure was due gives "(no failure)", which then shows up as an
// ordinary mismatch instead of a std::bad_variant_access from std::get.
std::string failure_text(const Outcome& outcome) {
  return std::holds_alternative<std::string>(outcome) ? std::get<std::string>(outcome)
                                                      : "(no failure)";
}

// Each input is read twice, in separate children, so the output of the quiet run cannot mix with
// that of the loud one.
TEST(QuietReporting, FailuresKeepTheirTextAndWriteNothing) {
  for (const FailingFile& file : kFailures) {
    const ChildResult quiet = run_in_child({}, [&] {
      const QuietReporting guard;
      return failure_text(read_bytes(file.bytes));
    });
    ASSERT_TRUE(quiet.exited_normally()) << file.text;
    EXPECT_EQ(quiet.result, file.text);
    EXPECT_EQ(quiet.stdout_text, "") << file.text;
    EXPECT_EQ(quiet.stderr_text, "") << file.text;

    const ChildResult loud = run_in_child({}, [&] { return failure_text(read_bytes(file.bytes)); });
    EXPECT_EQ(loud.result, file.text);
    // The newlines on both sides require the text to stand on lines of its own within the longer
    // report, with nothing added before or after it.
    EXPECT_NE(loud.stderr_text.find(std::string("\n") + file.text + "\n"), std::string::npos)
        << loud.stderr_text;
  }
}

// Only the loud half is checked here. The quiet half is the first row of kFailures, whose
// descriptor 1 must stay empty.
TEST(QuietReporting, TheBadCountLineIsPrintedOnlyWhenLoud) {
  const ChildResult loud = run_in_child({}, [] { return failure_text(read_bytes("bad x3\n")); });
  EXPECT_EQ(loud.stdout_text, "Error: 'x3' is not a valid number of parameters!\n");
}

// The end of the inner guard must bring back the outer guard's mode, not the default, so the mode
// is still Quiet between the two closing braces.
TEST(QuietReporting, TheModeEndsWithItsGuardAndNests) {
  EXPECT_EQ(reporting(), Reporting::Loud);
  {
    const QuietReporting outer;
    {
      const QuietReporting inner;
      EXPECT_EQ(reporting(), Reporting::Quiet);
    }
    EXPECT_EQ(reporting(), Reporting::Quiet);
  }
  EXPECT_EQ(reporting(), Reporting::Loud);
}

TEST(QuietReporting, ACallersModeInsideAQuietCallReportsAsTheCallerAndEndsWithItsGuard) {
  const QuietReporting quiet;
  {
    // The caller's code, run in the middle of a quiet call (a stream it reads), reports loudly.
    const ReportingAs callers(Reporting::Loud);
    EXPECT_EQ(reporting(), Reporting::Loud);
    // The lambda holds no guard of its own, so it reads in the mode set around the call.
    const ChildResult loud =
        run_in_child({}, [] { return failure_text(read_bytes("bad x3\n")); });
    EXPECT_EQ(loud.stdout_text, "Error: 'x3' is not a valid number of parameters!\n");
  }
  EXPECT_EQ(reporting(), Reporting::Quiet);
}

TEST(QuietReporting, ReadErrorsAndInterruptionsThroughTheSeam) {
  const ChildResult child = run_in_child({}, [] {
    const QuietReporting guard;
    const std::string eio =
        "Failed to read line!: Os { code: 5, kind: Uncategorized, message: \"Input/output error\" "
        "}";
    // The bound is inclusive: at offset 105 all bytes have been delivered and the error comes
    // where the end of the file would have been. The first offset with another text is returned by
    // name, so the result tells where it went wrong.
    for (std::size_t offset = 0; offset <= kGood.size(); ++offset) {
      FakeSource source(kGood);
      source.chunk(5).fail_at(offset, EIO);
      const std::string text = failure_text(read_bytes(source));
      if (text != eio) return "offset " + std::to_string(offset) + ": " + text;
    }
    FakeSource interrupted(kGood);
    interrupted.chunk(1).interrupts_before_each_read(2);
    // Comparing the variants compares the alternative as well as the value, so a failure never
    // equals a set of columns.
    if (read_bytes(interrupted) != read_bytes(kGood)) return std::string("interrupted differs");
    return std::string("ok");
  });
  ASSERT_TRUE(child.exited_normally());
  EXPECT_EQ(child.result, "ok");
  EXPECT_EQ(child.stdout_text + child.stderr_text, "");
}

// Both threads run in one child, so their reports land in the same captured descriptor 2 and can
// be told apart only by their texts.
TEST(QuietReporting, OneThreadsModeDoesNotReachAnother) {
  // Being constexpr, it can be used inside the child's lambda, which captures nothing.
  constexpr int kRounds = 200;
  const ChildResult child = run_in_child({}, [] {
    int quiet_failures = 0;
    int loud_failures = 0;
    std::thread quiet([&] {
      const QuietReporting guard;
      // index() is 1 for a failure and 0 for columns, so the sum counts failures. Each thread has
      // its own counter, read only after the joins, so no lock is needed.
      for (int i = 0; i < kRounds; ++i) quiet_failures += read_bytes("t 1\nA\n step 1\n").index();
    });
    std::thread loud([&] {
      for (int i = 0; i < kRounds; ++i) loud_failures += read_bytes("bad x3\n").index();
    });
    quiet.join();
    loud.join();
    return std::to_string(quiet_failures) + " " + std::to_string(loud_failures);
  });
  ASSERT_TRUE(child.exited_normally());
  EXPECT_EQ(child.result, std::to_string(kRounds) + " " + std::to_string(kRounds));
  std::size_t reports = 0;
  // Stepping one past each match keeps the search from finding the same report again.
  for (std::size_t at = 0; (at = child.stderr_text.find("panicked at", at)) != std::string::npos;
       ++at) {
    ++reports;
  }
  EXPECT_EQ(reports, static_cast<std::size_t>(kRounds));
  EXPECT_EQ(child.stderr_text.find("Error reading line"), std::string::npos);
}

// 2^40 bytes, far above both address-space limits used below, so a request of this size fails.
constexpr std::size_t kHuge = std::size_t{1} << 40;
// A store to a volatile object must be carried out, which keeps the compiler from dropping an
// allocation whose result is otherwise unused.
void* volatile g_keep;

// Lowers the hard limit together with the soft one, and an ordinary process cannot raise it again,
// so call this only in a child. The default is 4 GiB.
void limit_address_space(std::size_t bytes = std::size_t{4} << 30) {
  const rlimit limit{bytes, bytes};
  setrlimit(RLIMIT_AS, &limit);
}

TEST(QuietReporting, ExhaustedMemoryThrowsAndNothrowGivesNull) {
  // AddressSanitizer reserves a huge range of addresses for itself, which does not go with a limit
  // on address space.
  SKIP_UNDER_ASAN();
  const ChildResult child = run_in_child({}, [] {
    limit_address_space();
    const QuietReporting guard;
    std::string seen;
    try {
      g_keep = std::make_unique<char[]>(kHuge).release();
    } catch (const std::bad_alloc&) {
      seen += "throws ";
    }
    try {
      g_keep = ::operator new(kHuge, std::align_val_t{4096});
    } catch (const std::bad_alloc&) {
      seen += "aligned-throws ";
    }
    if (new (std::nothrow) char[kHuge] == nullptr) seen += "null ";
    if (::operator new(kHuge, std::align_val_t{64}, std::nothrow) == nullptr) seen += "aligned-null";
    try {
      FloatStorage table;
      // 2^38 floats of four bytes are the same 2^40 bytes as the requests above.
      table.reserve(kHuge / sizeof(float));
    } catch (const std::bad_alloc&) {
      seen += " table-throws";
    }
    return seen;
  });
  ASSERT_TRUE(child.exited_normally()) << child.stderr_text;
  EXPECT_EQ(child.result, "throws aligned-throws null aligned-null table-throws");
  EXPECT_EQ(child.stderr_text, "");
}

// A first line that never ends: the reader gathers it until memory runs out.
class EndlessLine final : public ByteSource {
 public:
  // Always fills the whole buffer without a newline and never returns zero or a negative count, so
  // the reader sees neither an end nor an error.
  ssize_t read_some(char* buffer, std::size_t capacity) noexcept override {
    std::fill_n(buffer, capacity, 'x');
    return static_cast<ssize_t>(capacity);
  }
};

TEST(QuietReporting, TheReaderOutOfMemoryThrowsBadAllocAndLoudnessReturnsAfter) {
  SKIP_UNDER_ASAN();
  const ChildResult child = run_in_child({}, [] {
    // 256 MiB instead of the default 4 GiB, so the growing line reaches the limit sooner.
    limit_address_space(std::size_t{256} << 20);
    std::string seen;
    {
      const QuietReporting guard;
      EndlessLine source;
      LineReader lines(source, kReadBufferCapacity);
      try {
        read_plot_lines(lines, 12);
      } catch (const std::bad_alloc&) {
        seen = "bad_alloc";
      }
    }
    // Written directly because the next statement ends the process, and a returned result would be
    // lost with it.
    testing::detail::write_whole(STDOUT_FILENO, seen);
    g_keep = std::make_unique<char[]>(kHuge).release();  // loud again: ends the process
    return std::string("survived");
  });
  EXPECT_EQ(child.stdout_text, "bad_alloc");
  // The signal number has a meaning only if a signal ended the child, hence the assertion first.
  ASSERT_TRUE(WIFSIGNALED(child.status)) << child.result;
  EXPECT_EQ(WTERMSIG(child.status), SIGABRT);
  // rfind with position 0 tries only the start of the text, so this tests a prefix.
  EXPECT_EQ(child.stderr_text.rfind("memory allocation of " + std::to_string(kHuge), 0), 0U)
      << child.stderr_text;
}

}  // namespace
}  // namespace quorval
