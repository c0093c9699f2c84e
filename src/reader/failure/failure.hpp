#pragma once
// An abort: the one way the native code fails. Raising one composes its text, writes the failure
// report to descriptor 2 at once (before anything is released; not in quiet reporting, see
// report_mode.hpp), and throws a ReadFailure that only the call boundary catches.

#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

#include "reader/text/byte_range.hpp"
#include "reader/text/line_reader.hpp"
#include "reader/number/parse_float.hpp"

namespace quorval {

struct SourcePosition {
  std::string_view file;  // relative to the project root
  std::uint32_t line;
  std::uint32_t column;

  static SourcePosition of(const std::source_location& where) noexcept;
};

class ReadFailure : public std::exception {
 public:
  ReadFailure(std::string text, SourcePosition where) noexcept
      : text_(std::move(text)), where_(where) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }
  const SourcePosition& where() const noexcept { return where_; }

 private:
  std::string text_;
  SourcePosition where_;
};

// Causes an abort can carry after its context message.
struct OsError {
  int code;
};
struct FixedMessageError {
  std::string_view kind;     // e.g. "InvalidData"
  std::string_view message;  // e.g. "stream did not contain valid UTF-8"
};

inline constexpr FixedMessageError kInvalidUtf8{"InvalidData", "stream did not contain valid UTF-8"};
inline constexpr FixedMessageError kNulInPath{"InvalidInput",
                                              "file name contained an unexpected NUL byte"};

using Here = std::source_location;

[[noreturn]] void abort_with(std::string_view context, Here where = Here::current());
[[noreturn]] void abort_with(std::string_view context, OsError cause, Here where = Here::current());
[[noreturn]] void abort_with(std::string_view context, FixedMessageError cause,
                             Here where = Here::current());
[[noreturn]] void abort_with(std::string_view context, ParseFloatError cause,
                             Here where = Here::current());
[[noreturn]] void abort_with(std::string_view context, LineError cause,
                             Here where = Here::current());
[[noreturn]] void abort_with(const ByteRangeError& cause, Here where = Here::current());
// A text already complete (the bad-count message, for one).
[[noreturn]] void abort_with_text(std::string text, Here where = Here::current());
// Goes on with an abort whose report was already written elsewhere: no second report.
[[noreturn]] void resume_abort(std::string text, Here where = Here::current());

// The number of aborts on their way to a boundary on this thread. A boundary keeps an AbortScope
// for the length of the call so that the count returns to its value at entry.
int aborts_in_flight() noexcept;
class AbortScope {
 public:
  AbortScope() noexcept;
  ~AbortScope();
  AbortScope(const AbortScope&) = delete;
  AbortScope& operator=(const AbortScope&) = delete;

 private:
  int entry_count_;
};

}  // namespace quorval
