/*
 * Checks how print_stdout groups its pieces into writes, and what it does when standard output is
 * closed or broken. Each case replaces or closes descriptor 1 in a child process, which leaves the
 * test runner's own output alone and starts with an empty buffer. A child reports through its
 * returned string, in which '|' ends a write and '#' ends a print or a section.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "reader/failure/failure.hpp"
#include "reader/failure/stdout_writer.hpp"

namespace quorval {
namespace {

using testing::PacketCapture;
using testing::run_in_child;

// Performs all the prints in one child, so text left in the buffer by one print is still there for
// the next.
std::string writes_of_prints(const std::vector<std::vector<std::string>>& prints) {
  const auto child = run_in_child({}, [&] {
    PacketCapture out(STDOUT_FILENO);
    std::string seen;
    for (const auto& pieces : prints) {
      // A braced list has its length fixed at compile time, so each size is spelled out; a print
      // of no pieces or more than three would write nothing and add only '#'.
      switch (pieces.size()) {
        case 1: print_stdout({pieces[0]}); break;
        case 2: print_stdout({pieces[0], pieces[1]}); break;
        case 3: print_stdout({pieces[0], pieces[1], pieces[2]}); break;
      }
      seen += out.writes() + "#";
    }
    return seen;
  });
  EXPECT_TRUE(child.exited_normally()) << child.result;
  return child.result;
}

TEST(StdoutWriter, WritesEachCompletedLineAtOnce) {
  const std::string big(2000, 'z');
  const std::string kilobyte(1000, 'k');
  const std::string x100 = std::string(99, 'y') + "\n";
  struct Case {
    std::vector<std::vector<std::string>> prints;
    std::string writes;  // '|' after each write, '#' after each print
  };
  // The last two cases turn on the 1024-byte buffer: 1000 + 100 bytes do not fit, so the kilobyte
  // goes out alone first, whereas 1000 + 5 do fit and leave as one line, with "rest" held until
  // its newline comes.
  const Case cases[] = {
      {{{"Error: '", "x", "' is not a valid number of parameters!\n"}},
       "Error: 'x' is not a valid number of parameters!\n|#"},
      {{{"abc"}, {"def\nghi", "\n"}}, "#abcdef\n|ghi\n|#"},
      {{{"one\ntwo\n", "three"}, {"\n"}}, "one\ntwo\n|#three\n|#"},
      // A piece too big for the free room pushes the buffer out; one of 1024 bytes or more then
      // goes out directly.
      {{{"ab", big, "\n"}}, "ab|" + big + "|\n|#"},
      {{{kilobyte, x100}}, kilobyte + "|" + x100 + "|#"},
      {{{kilobyte, "tail\nrest"}, {"\n"}}, kilobyte + "tail\n|#rest\n|#"},
  };
  for (const auto& c : cases) EXPECT_EQ(writes_of_prints(c.prints), c.writes);
}

TEST(StdoutWriter, ClosedDescriptorDiscardsSilently) {
  const auto child = run_in_child({}, [] {
    close(STDOUT_FILENO);
    print_stdout({"Error: '", "params", "' is not a valid number of parameters!\n"});
    print_stdout({"again\n"});
    return std::string("returned");
  });
  ASSERT_TRUE(child.exited_normally()) << child.result;
  EXPECT_EQ(child.result, "returned");
  EXPECT_EQ(child.stderr_text, "");
}

TEST(StdoutWriter, BrokenPipeAbortsAndLeavesTheWriterUsable) {
  const auto child = run_in_child({}, [] {
    // Without this the signal would kill the child before the write could fail with EPIPE.
    signal(SIGPIPE, SIG_IGN);
    int ends[2];
    if (pipe(ends) != 0) return std::string("no pipe");
    dup2(ends[1], STDOUT_FILENO);
    // Closing the only read end is what breaks the pipe; standard output keeps the write end open
    // through its duplicate.
    close(ends[0]);
    close(ends[1]);
    std::string seen;
    print_stdout({"Error: '"});  // stays in the buffer, and must be dropped with the failure
    try {
      AbortScope scope;
      print_stdout({"x", "' is not a valid number of parameters!\n"});
      seen = "no abort";
    } catch (const ReadFailure& failure) {
      seen = failure.text() + "@" + std::string(failure.where().file);
    }
    // Gives the writer a working output again. Seeing "ok\n" alone proves that the text buffered
    // before the failure was not sent late.
    PacketCapture out(STDOUT_FILENO);
    print_stdout({"ok\n"});
    return seen + "#" + out.writes();
  });
  ASSERT_TRUE(child.exited_normally()) << child.result;
  EXPECT_EQ(child.result, std::string("failed printing to stdout: ") + std::strerror(EPIPE) +
                              " (os error 32)@src/reader/failure/stdout_writer.cpp#ok\n|");
  EXPECT_NE(child.stderr_text.find(") panicked at src/reader/failure/stdout_writer.cpp:"),
            std::string::npos)
      << child.stderr_text;
}

}  // namespace
}  // namespace quorval
