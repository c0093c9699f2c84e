/*
 * Checks, character by character, the texts that failures are rendered to. The tests go from the
 * parts to the whole: system errors, fixed messages and parse errors, quoting and the repair of
 * invalid UTF-8, byte-range errors, and last the abort functions, which join a context and a cause
 * and throw the result as ReadFailure. Most tests walk a table of inputs and expected texts. The
 * abort tests share a fixture that sends descriptor 2 to /dev/null, and each throws inside an
 * AbortScope, which puts the count of aborts in flight back when it ends.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "reader/failure/failure.hpp"
#include "reader/failure/render.hpp"

namespace quorval {
namespace {

// append_quoted adds to the string it is given, so starting from an empty one leaves the quoted
// text alone.
std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

// Takes the description from the C library at run time, so the expectations follow its wording.
// The text is copied at once, since a later strerror call may overwrite its buffer.
std::string quoted_description(int code) { return quoted(std::strerror(code)); }

struct OsCase {
  int code;
  std::string_view kind;
};

// The kind is not unique to a code: EACCES and EPERM share PermissionDenied. ENOTTY is a real
// error without a kind of its own and 200 is no Linux error number, and both give Uncategorized.
TEST(RenderOsError, NamesKindAndQuotesTheCLibraryDescription) {
  const OsCase cases[] = {{ENOENT, "NotFound"},        {EACCES, "PermissionDenied"},
                          {EPERM, "PermissionDenied"}, {EISDIR, "IsADirectory"},
                          {EPIPE, "BrokenPipe"},       {EAGAIN, "WouldBlock"},
                          {EOPNOTSUPP, "Unsupported"}, {EDQUOT, "QuotaExceeded"},
                          {ENOTTY, "Uncategorized"},   {200, "Uncategorized"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(render_os_error(c.code), "Os { code: " + std::to_string(c.code) + ", kind: " +
                                           std::string(c.kind) +
                                           ", message: " + quoted_description(c.code) + " }");
  }
  // quoted_description uses the same quoting as the renderer may, so this literal pins the whole
  // text independently of the helper.
  EXPECT_EQ(render_os_error(ENOENT),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
}

// The last two rows, 0 and -1, are not error numbers at all and must still give a name.
TEST(RenderOsError, KindNamesFollowTheLinuxNumbers) {
  const OsCase cases[] = {
      {EINTR, "Interrupted"},         {E2BIG, "ArgumentListTooLong"},
      {ENOMEM, "OutOfMemory"},        {EBUSY, "ResourceBusy"},
      {EEXIST, "AlreadyExists"},      {EXDEV, "CrossesDevices"},
      {ENOTDIR, "NotADirectory"},     {EINVAL, "InvalidInput"},
      {ETXTBSY, "ExecutableFileBusy"}, {EFBIG, "FileTooLarge"},
      {ENOSPC, "StorageFull"},        {ESPIPE, "NotSeekable"},
      {EROFS, "ReadOnlyFilesystem"},  {EMLINK, "TooManyLinks"},
      {EDEADLK, "Deadlock"},          {ENAMETOOLONG, "InvalidFilename"},
      {ENOSYS, "Unsupported"},        {ENOTEMPTY, "DirectoryNotEmpty"},
      {ELOOP, "FilesystemLoop"},      {EADDRINUSE, "AddrInUse"},
      {EADDRNOTAVAIL, "AddrNotAvailable"}, {ENETDOWN, "NetworkDown"},
      {ENETUNREACH, "NetworkUnreachable"}, {ECONNABORTED, "ConnectionAborted"},
      {ECONNRESET, "ConnectionReset"}, {ENOTCONN, "NotConnected"},
      {ETIMEDOUT, "TimedOut"},        {ECONNREFUSED, "ConnectionRefused"},
      {EHOSTUNREACH, "HostUnreachable"}, {EINPROGRESS, "InProgress"},
      {ESTALE, "StaleNetworkFileHandle"}, {0, "Uncategorized"},
      {-1, "Uncategorized"}};
  for (const auto& c : cases) EXPECT_EQ(os_error_kind_name(c.code), c.kind) << c.code;
}

// Here the description stands without quotes and the number follows in brackets. The first check
// follows the C library's words, and the second fixes them.
TEST(RenderOsError, DisplayFormIsDescriptionThenNumber) {
  EXPECT_EQ(os_error_display(EPIPE), std::string(std::strerror(EPIPE)) + " (os error 32)");
  EXPECT_EQ(os_error_display(EPIPE), "Broken pipe (os error 32)");
}

// These errors have no number: a fixed message shows its kind and its quoted message, and a parse
// error shows its kind alone.
TEST(RenderCause, FixedMessagesAndParseErrors) {
  EXPECT_EQ(render_fixed_message_error(kInvalidUtf8),
            "Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }");
  EXPECT_EQ(
      render_fixed_message_error(kNulInPath),
      "Error { kind: InvalidInput, message: \"file name contained an unexpected NUL byte\" }");
  EXPECT_EQ(render_parse_float_error({ParseFloatError::Kind::Empty}),
            "ParseFloatError { kind: Empty }");
  EXPECT_EQ(render_parse_float_error({ParseFloatError::Kind::Invalid}),
            "ParseFloatError { kind: Invalid }");
}

TEST(RenderQuoting, EscapesWhatWouldNotReadBack) {
  // The row with the NUL gives its length, 4, because a string_view made from the bare literal
  // would stop at the NUL and hold only three characters.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"No such file or directory", "\"No such file or directory\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string_view("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"x\x01y\x7f", R"("x\u{1}y\u{7f}")"},
      {" caf\u00e9 \U0001F600 ", "\" caf\u00e9 \U0001F600 \""},
      {"e\u0301", R"("e\u{301}")"},               // combining acute accent
      {"\u0d3e", R"("\u{d3e}")"},                 // spacing mark that extends a grapheme
      {"a\u00a0b\u3000c", R"("a\u{a0}b\u{3000}c")"},  // separators other than U+0020
      {"\u200b\u00ad", R"("\u{200b}\u{ad}")"},    // format characters
      {"\u2028\u2029", R"("\u{2028}\u{2029}")"},
      {"\ue000\u0378", R"("\u{e000}\u{378}")"},  // private use, unassigned
      {"\U000E0041", R"("\u{e0041}")"},
      {"'", "\"'\""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quoted(text), expected) << text;
}

TEST(RenderQuoting, InvalidUtf8BecomesReplacementCharacters) {
  // One replacement stands for the longest start of a valid sequence. E2 82 could have gone on to
  // a third byte, so the two give one. A0 may not follow ED, so ED A0 80 gives three. The literal
  // "a\xff" "b" is split because the hex escape would otherwise take in the b as another digit.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"a\xff" "b", "a\uFFFDb"},
      {"\xe2\x82", "\uFFFD"},                       // a sequence cut short is one replacement
      {"\xe2\x82\xac", "\u20ac"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},       // a surrogate never begins a sequence
      {"\xf0\x9f\x98", "\uFFFD"},
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xc0\xaf", "\uFFFD\uFFFD"},                 // overlong
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(replace_invalid_utf8(bytes), expected);
}

// Start and end are byte offsets of a field. Field k of width 12 runs from 12k to 12(k + 1), so k
// = 2 gives 24 and 36.
ByteRangeError range_error(std::string_view line, std::uint64_t start, std::uint64_t end,
                           ByteRangeError::Kind kind) {
  return ByteRangeError{line, start, end, kind};
}

// The offset named is the first one past the end of the 35-byte line. For 24 to 36 the start still
// fits, so the end is named; for 48 to 60 the start is already outside, so 48 is named.
TEST(RenderRange, OutOfBoundsNamesTheOffsetAndShowsTheLine) {
  const std::string line(35, '1');
  EXPECT_EQ(render_byte_range_error(range_error(line, 24, 36, ByteRangeError::Kind::OutOfBounds)),
            "byte index 36 is out of bounds of `" + line + "`");
  EXPECT_EQ(render_byte_range_error(range_error(line, 48, 60, ByteRangeError::Kind::OutOfBounds)),
            "byte index 48 is out of bounds of `" + line + "`");
  // Offsets from a large field width go beyond 32 bits and are written in full.
  EXPECT_EQ(render_byte_range_error(
                range_error(line, 4294967295ull * 9, 4294967295ull * 10,
                            ByteRangeError::Kind::OutOfBounds)),
            "byte index 38654705655 is out of bounds of `" + line + "`");
}

TEST(RenderRange, LongLinesAreCutOnACharBoundaryWithEllipsis) {
  // Exactly at the limit of 256 bytes: the line is shown whole and no ellipsis follows. The
  // 290-byte line below loses its last 34 bytes, and its ellipsis comes after the closing
  // backquote.
  const std::string exactly_256(256, 'a');
  EXPECT_EQ(render_byte_range_error(
                range_error(exactly_256, 250, 300, ByteRangeError::Kind::OutOfBounds)),
            "byte index 300 is out of bounds of `" + exactly_256 + "`");

  const std::string ascii_290(290, 'b');
  EXPECT_EQ(render_byte_range_error(
                range_error(ascii_290, 270, 300, ByteRangeError::Kind::OutOfBounds)),
            "byte index 300 is out of bounds of `" + std::string(256, 'b') + "`[...]");

  // "é" takes bytes 255 and 256, so the longest prefix within 256 bytes stops before it.
  const std::string straddling = std::string(255, 'c') + "\u00e9" + std::string(33, 'c');
  // 255 + 2 + 33 bytes. This holds only if the compiler encodes "é" as two bytes, without which
  // the character would not lie across the limit and the check below would prove nothing.
  ASSERT_EQ(straddling.size(), 290u);
  EXPECT_EQ(render_byte_range_error(
                range_error(straddling, 270, 300, ByteRangeError::Kind::OutOfBounds)),
            "byte index 300 is out of bounds of `" + std::string(255, 'c') + "`[...]");
}

// Offset 12 falls inside a character in every row, and the message is the same whether it is the
// end of one field (0 to 12) or the start of the next (12 to 24). The bytes shown are where the
// character begins and one past its last: two bytes from 11 give 11..13, four from 10 give 10..14.
TEST(RenderRange, NotCharBoundaryShowsTheCharacterAndItsBytes) {
  struct Case {
    std::string line;
    std::uint64_t start, end;
    std::string expected;
  };
  const std::string e_at_11 = std::string(11, ' ') + "\u00e9" + "5.0";
  // The accent joins the last e on screen, but the message must name the accent alone, in escaped
  // form, because boundaries lie between code points.
  const std::string accent_at_11 = std::string(11, 'e') + "\u0301" + "5.0";
  const std::string nbsp_at_11 = std::string(11, '1') + "\u00a0" + "5.0";
  const std::string emoji_at_10 = std::string(10, '2') + "\U0001F600" + "5.0";
  // 11 + 2 + 300 = 313 bytes, so this message must both name the character and cut the line at
  // 256.
  const std::string long_line = std::string(11, ' ') + "\u00e9" + std::string(300, '7');
  const Case cases[] = {
      {e_at_11, 0, 12,
       "byte index 12 is not a char boundary; it is inside '\u00e9' (bytes 11..13) of `" +
           e_at_11 + "`"},
      {e_at_11, 12, 24,
       "byte index 12 is not a char boundary; it is inside '\u00e9' (bytes 11..13) of `" +
           e_at_11 + "`"},
      {accent_at_11, 0, 12,
       "byte index 12 is not a char boundary; it is inside '\\u{301}' (bytes 11..13) of `" +
           accent_at_11 + "`"},
      {nbsp_at_11, 0, 12,
       "byte index 12 is not a char boundary; it is inside '\\u{a0}' (bytes 11..13) of `" +
           nbsp_at_11 + "`"},
      {emoji_at_10, 0, 12,
       "byte index 12 is not a char boundary; it is inside '\U0001F600' (bytes 10..14) of `" +
           emoji_at_10 + "`"},
      {long_line, 12, 24,
       "byte index 12 is not a char boundary; it is inside '\u00e9' (bytes 11..13) of `" +
           long_line.substr(0, 256) + "`[...]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_byte_range_error(
                  range_error(c.line, c.start, c.end, ByteRangeError::Kind::NotCharBoundary)),
              c.expected);
  }
}

// Both offsets lie within "abc", so only their order is at fault and the message gives the two
// together.
TEST(RenderRange, StartAfterEndNamesBothBounds) {
  EXPECT_EQ(
      render_byte_range_error(range_error("abc", 2, 1, ByteRangeError::Kind::StartAfterEnd)),
      "begin <= end (2 <= 1) when slicing `abc`");
}

// Aborts write their report to descriptor 2; these tests only look at the exception.
class RenderAbortText : public ::testing::Test {
 protected:
  // The copy made by dup keeps the real descriptor 2 open while /dev/null takes its place. The
  // descriptor from open can be closed at once, since descriptor 2 now refers to the same open
  // file.
  void SetUp() override {
    saved_stderr_ = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  void TearDown() override {
    // Restore before closing: the saved copy is what still leads to the real output.
    dup2(saved_stderr_, STDERR_FILENO);
    close(saved_stderr_);
  }

  // Runs the callable and returns a copy of the failure, which outlives the handler. If nothing is
  // thrown, the test is marked as failed and an empty failure is returned, so the remaining rows
  // of a table still run.
  template <typename Raise>
  static ReadFailure caught(Raise raise) {
    AbortScope scope;
    try {
      raise();
    } catch (const ReadFailure& failure) {
      return failure;
    }
    ADD_FAILURE() << "no ReadFailure raised";
    return ReadFailure("", {});
  }

 private:
  int saved_stderr_ = -1;
};

TEST_F(RenderAbortText, ComposesContextAndCause) {
  const std::string line = std::string(11, ' ') + "\u00e9" + "5.0";
  // The lambdas differ in type and one captures the line, so std::function gives them a common
  // one. A cause follows its context after ": ", in the form that fits its type; a range error has
  // no context and stands alone. The 0 given with InvalidData does not appear in the text.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { abort_with("Failed ot read line!"); }, "Failed ot read line!"},
      {[] { abort_with("Plot file not found!", OsError{ENOENT}); },
       "Plot file not found!: Os { code: 2, kind: NotFound, message: \"No such file or "
       "directory\" }"},
      {[] { abort_with("Plot file not found!", kNulInPath); },
       "Plot file not found!: Error { kind: InvalidInput, message: \"file name contained an "
       "unexpected NUL byte\" }"},
      {[] { abort_with("Failed to read line!", LineError{LineError::Kind::InvalidData, 0}); },
       "Failed to read line!: Error { kind: InvalidData, message: \"stream did not contain valid "
       "UTF-8\" }"},
      {[] { abort_with("Failed to read line!", LineError{LineError::Kind::Os, EISDIR}); },
       "Failed to read line!: Os { code: 21, kind: IsADirectory, message: " +
           quoted_description(EISDIR) + " }"},
      {[] { abort_with("Could not parse line", ParseFloatError{ParseFloatError::Kind::Empty}); },
       "Could not parse line: ParseFloatError { kind: Empty }"},
      {[&] { abort_with(ByteRangeError{line, 0, 12, ByteRangeError::Kind::NotCharBoundary}); },
       "byte index 12 is not a char boundary; it is inside '\u00e9' (bytes 11..13) of `" + line +
           "`"},
      {[] { abort_with_text("The first line should end with the number of parameters:\n'3 x'"); },
       "The first line should end with the number of parameters:\n'3 x'"},
  };
  for (const auto& [raise, expected] : cases) EXPECT_EQ(caught(raise).text(), expected);
}

TEST_F(RenderAbortText, NamesTheFailurePointRelativeToTheProjectRoot) {
  // Taken once and passed on, so the place expected is this line and not that of the abort_with
  // call below. The path is a literal and must change if the file moves.
  const Here where = Here::current();
  const ReadFailure failure = caught([&] { abort_with("Error reading line", where); });
  EXPECT_EQ(failure.where().file, "tests/cpp/test_render.cpp");
  EXPECT_EQ(failure.where().line, where.line());
  EXPECT_EQ(failure.where().column, where.column());
}

TEST_F(RenderAbortText, ScopeRestoresTheCountOfAbortsInFlight) {
  EXPECT_EQ(aborts_in_flight(), 0);
  {
    AbortScope outer;
    try {
      abort_with("capacity overflow");
    } catch (const ReadFailure&) {
      // A caught abort still counts while it is being handled, so the second one, thrown inside
      // this handler, brings the count to 2.
      EXPECT_EQ(aborts_in_flight(), 1);
      try {
        resume_abort("again");
      } catch (const ReadFailure& resumed) {
        EXPECT_EQ(resumed.text(), "again");
        EXPECT_EQ(aborts_in_flight(), 2);
      }
    }
  }
  // The scope goes back to the count it began with. Taking off just one would leave 1 here.
  EXPECT_EQ(aborts_in_flight(), 0);
}

}  // namespace
}  // namespace quorval
