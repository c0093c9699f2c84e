/*
 * Every case runs its aborts in a child process through run_in_child, then compares what came back
 * from it: the result string its lambda returned and the text it wrote to standard error. A fresh
 * child is needed for each case because the report keeps state for the life of a process, namely
 * the backtrace mode it read first and whether the note was already written. The lambda returns
 * the thread id and source position of its abort, from which heading() rebuilds the expected text
 * in the parent. The other helpers supply the operating system's message and count the lines of a
 * backtrace.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "reader/failure/failure.hpp"
#include "reader/failure/report.hpp"

namespace quorval {
namespace {

using testing::ChildEnv;
using testing::run_in_child;

constexpr const char* kVariable = "QUORVAL_BACKTRACE";
// Compared byte for byte, final newline included; it follows the first heading of a process when
// the mode is Off.
const std::string kOffNote =
    "note: run with `QUORVAL_BACKTRACE=1` environment variable to display a backtrace\n";
const std::string kShortNote =
    "note: Some details are omitted, run with `QUORVAL_BACKTRACE=full` for a verbose backtrace.\n";

// One abort as a boundary would see it; returns "TID:LINE:COL" of the failure point.
std::string abort_once(std::string_view context, int code) {
  AbortScope scope;
  // Captured once and used twice, for the abort and for the returned string, so the expected
  // heading follows this line when the file is edited and no number is hard-coded.
  const Here where = Here::current();
  try {
    abort_with(context, OsError{code}, where);
  } catch (const ReadFailure&) {
  }
  // The thread id has to be taken here, inside the child, since the parent's own id differs from
  // the one in the report.
  return std::to_string(gettid()) + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column());
}

// Splits at the first colon and keeps that colon with the remainder: "4711:31:27" becomes "(4711)
// panicked at tests/cpp/test_report.cpp:31:27:". The argument must contain a colon, because substr
// throws when find returns npos.
std::string heading(const std::string& tid_line_column, const std::string& text) {
  const std::size_t colon = tid_line_column.find(':');
  return "\nthread '<unnamed>' (" + tid_line_column.substr(0, colon) +
         ") panicked at tests/cpp/test_report.cpp" + tid_line_column.substr(colon) + ":\n" + text +
         "\n";
}

// strerror supplies the message so that the expectation follows the C library in use; the 2 is
// ENOENT on Linux.
std::string not_found_text() {
  return std::string("Plot file not found!: Os { code: 2, kind: NotFound, message: \"") +
         std::strerror(ENOENT) + "\" }";
}

// Counts the lines between the backtrace title and the first blank line, "note:" line or end of
// text; without a title the count is 0. In "stack backtrace:\n  0: a\n  1: b\nnote: x" the search
// moves from newline 16 to 23 to 30, counting a line at the first two and stopping at the note,
// which gives 2. Lines are counted, not numbered entries, so an entry printed over two lines
// counts twice.
std::size_t count_frames(std::string_view report) {
  std::size_t frames = 0;
  for (std::size_t at = report.find("stack backtrace:\n"); at != std::string_view::npos;) {
    at = report.find('\n', at + 1);
    if (at == std::string_view::npos || at + 1 >= report.size()) break;
    if (report.substr(at + 1, 5) == "note:" || report[at + 1] == '\n') break;
    ++frames;
  }
  return frames;
}

TEST(ReportFormat, HeadingThenTheNoteOnlyOnce) {
  // Both aborts share one child, otherwise the second would be the first of its own process and
  // carry the note again. The bar cannot occur in the digits and colons around it.
  const auto child = run_in_child({{kVariable, std::nullopt}}, [] {
    return abort_once("Plot file not found!", ENOENT) + "|" +
           abort_once("Plot file not found!", ENOENT);
  });
  ASSERT_TRUE(child.exited_normally()) << child.result;
  const std::size_t bar = child.result.find('|');
  const std::string first = child.result.substr(0, bar);
  const std::string second = child.result.substr(bar + 1);
  EXPECT_EQ(child.stderr_text,
            heading(first, not_found_text()) + kOffNote + heading(second, not_found_text()));
  EXPECT_EQ(child.stdout_text, "");
}

TEST(ReportFormat, LongTextIsWrittenWhole) {
  // The embedded newline and the length both matter: the text must come out unaltered even when it
  // is too long to go out together with its heading.
  const std::string text = "The first line should end with the number of parameters:\n'" +
                           std::string(600, 'x') + "'";
  const auto child = run_in_child({{kVariable, std::nullopt}}, [&] {
    AbortScope scope;
    const Here where = Here::current();
    try {
      abort_with_text(text, where);
    } catch (const ReadFailure&) {
    }
    return std::to_string(gettid()) + ":" + std::to_string(where.line()) + ":" +
           std::to_string(where.column());
  });
  ASSERT_TRUE(child.exited_normally()) << child.result;
  EXPECT_EQ(child.stderr_text, heading(child.result, text) + kOffNote);
}

TEST(ReportFormat, HeadingGoesOutInOneWriteWhenItFits) {
  const std::string long_text(600, 'x');
  const auto child = run_in_child({{kVariable, std::nullopt}}, [&] {
    // The capture's writes() puts '|' after each write and hands back what was written since it
    // was last asked, so the two reports can be judged apart.
    testing::PacketCapture err(STDERR_FILENO);
    const std::string short_report = abort_once("Plot file not found!", ENOENT);
    const std::string first = err.writes();
    {
      AbortScope scope;
      try {
        abort_with_text(long_text);
      } catch (const ReadFailure&) {
      }
    }
    return short_report + "#" + first + "#" + err.writes();
  });
  ASSERT_TRUE(child.exited_normally()) << child.result;
  const std::size_t hash = child.result.find('#');
  const std::size_t second_hash = child.result.find('#', hash + 1);
  // Two writes are expected for a short report: the complete heading with its text, then the note.
  EXPECT_EQ(child.result.substr(hash + 1, second_hash - hash - 1),
            heading(child.result.substr(0, hash), not_found_text()) + "|" + kOffNote + "|");
  const std::string long_writes = child.result.substr(second_hash + 1);
  // Once the text is too long the heading goes out in pieces, at least three writes in all, yet
  // the text itself stays whole between two bars.
  EXPECT_GT(std::count(long_writes.begin(), long_writes.end(), '|'), 2) << long_writes;
  EXPECT_NE(long_writes.find("|" + long_text + "|"), std::string::npos);
}

struct ModeCase {
  std::optional<std::string> value;
  BacktraceMode mode;
};

TEST(ReportBacktraceMode, ReadFromTheEnvironment) {
  // Only an exact "0" or an unset variable turns the backtrace off, and only lower-case "full"
  // gives the verbose one. Any other value, even an empty one, means Short.
  const ModeCase cases[] = {{std::nullopt, BacktraceMode::Off}, {"0", BacktraceMode::Off},
                            {"1", BacktraceMode::Short},        {"", BacktraceMode::Short},
                            {"yes", BacktraceMode::Short},      {"full", BacktraceMode::Full},
                            {"FULL", BacktraceMode::Short}};
  std::size_t short_frames = 0;
  std::size_t full_frames = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    const auto child = run_in_child({{kVariable, c.value}}, [] {
      return abort_once("Plot file not found!", ENOENT);
    });
    ASSERT_TRUE(child.exited_normally()) << child.result;
    const std::string head = heading(child.result, not_found_text());
    // Asserted rather than expected, since the substr below throws if the report is shorter than
    // the heading.
    ASSERT_EQ(child.stderr_text.substr(0, head.size()), head);
    const std::string tail = child.stderr_text.substr(head.size());
    switch (c.mode) {
      case BacktraceMode::Off:
        EXPECT_EQ(tail, kOffNote);
        break;
      case BacktraceMode::Short:
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        EXPECT_EQ(tail.rfind("stack backtrace:\n", 0), 0u) << tail;
        EXPECT_TRUE(tail.ends_with(kShortNote)) << tail;
        short_frames = count_frames(tail);
        break;
      case BacktraceMode::Full:
        EXPECT_EQ(tail.rfind("stack backtrace:\n", 0), 0u) << tail;
        EXPECT_EQ(tail.find("note:"), std::string::npos) << tail;
        full_frames = count_frames(tail);
        break;
    }
  }
  // The short form leaves out at least the abort, the report and the backtrace's own frames.
  EXPECT_GT(short_frames, 0u);
  // The 3 is added to the short count because both are unsigned, and a subtraction would wrap if
  // the full form were the shorter.
  EXPECT_GE(full_frames, short_frames + 3);
}

TEST(ReportBacktraceMode, KeptAsFirstReadForTheLifeOfTheProcess) {
  const auto child = run_in_child({{kVariable, std::string("0")}}, [] {
    abort_once("Plot file not found!", ENOENT);
    // Changed between two aborts of the same process: if the mode were read again, the second
    // abort would print a backtrace.
    setenv(kVariable, "full", 1);
    abort_once("Plot file not found!", ENOENT);
    return std::string();
  });
  ASSERT_TRUE(child.exited_normally()) << child.result;
  EXPECT_EQ(child.stderr_text.find("stack backtrace:"), std::string::npos) << child.stderr_text;
}

TEST(ReportBacktraceMode, AbortDuringAnotherAbortIsAlwaysFull) {
  const auto child = run_in_child({{kVariable, std::nullopt}}, [] {
    AbortScope scope;
    try {
      abort_with("outer");
    } catch (const ReadFailure&) {
      // The inner abort must start inside this handler, while the outer one is still being
      // handled; after the handler it would be an ordinary second abort with no backtrace.
      try {
        abort_with("inner");
      } catch (const ReadFailure&) {
      }
    }
    return std::string();
  });
  ASSERT_TRUE(child.exited_normally()) << child.result;
  const std::size_t inner = child.stderr_text.find("\ninner\n");
  ASSERT_NE(inner, std::string::npos) << child.stderr_text;
  const std::string before = child.stderr_text.substr(0, inner);
  // "\ninner\n" is 7 characters long, so this begins right behind the inner text, where the
  // backtrace has to start although the variable is unset.
  const std::string after = child.stderr_text.substr(inner + 7);
  EXPECT_NE(before.find("\nouter\n" + kOffNote), std::string::npos) << before;
  EXPECT_EQ(after.rfind("stack backtrace:\n", 0), 0u) << after;
  EXPECT_EQ(after.find("note:"), std::string::npos) << after;
}

TEST(ReportFormat, ClosedStandardErrorStillRaises) {
  const auto child = run_in_child({{kVariable, std::nullopt}}, [] {
    // With nowhere to write the report, the exception must still reach the caller with its text;
    // "no abort" would come back if it did not.
    close(STDERR_FILENO);
    AbortScope scope;
    try {
      abort_with("Error reading line");
    } catch (const ReadFailure& failure) {
      return failure.text();
    }
    return std::string("no abort");
  });
  ASSERT_TRUE(child.exited_normally());
  EXPECT_EQ(child.result, "Error reading line");
}

TEST(ReportFormat, ResumedAbortWritesNoReport) {
  const auto child = run_in_child({{kVariable, std::nullopt}}, [] {
    AbortScope scope;
    write_resume_notice();
    try {
      resume_abort("Unwrapped panic from Python code");
    } catch (const ReadFailure& failure) {
      return failure.text();
    }
    return std::string("no abort");
  });
  ASSERT_TRUE(child.exited_normally());
  EXPECT_EQ(child.result, "Unwrapped panic from Python code");
  // Equality with the notice alone shows that resume_abort adds neither a heading nor a note.
  EXPECT_EQ(child.stderr_text,
            "Resuming an abort after a NativeAbort was fetched from Python.\n"
            "Python stack trace below:\n");
}

}  // namespace
}  // namespace quorval
