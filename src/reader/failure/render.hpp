#pragma once
// The texts of causes and range errors, in the forms callers match on, e.g.
// Os { code: 2, kind: NotFound, message: "No such file or directory" }.

#include <string>
#include <string_view>

#include "reader/text/byte_range.hpp"
#include "reader/number/parse_float.hpp"

namespace quorval {

struct FixedMessageError;

std::string_view os_error_kind_name(int code) noexcept;
// `bytes` with each maximal ill-formed subsequence replaced by one U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);
// strerror_r into 128 bytes, with invalid UTF-8 replaced by U+FFFD.
std::string os_error_description(int code);
// "{description} (os error {code})"
std::string os_error_display(int code);

std::string render_os_error(int code);
std::string render_fixed_message_error(const FixedMessageError& error);
std::string_view render_parse_float_error(ParseFloatError error) noexcept;
// "byte index N is out of bounds of `...`" and "byte index N is not a char boundary; ..."
std::string render_byte_range_error(const ByteRangeError& error);

// Appends `text` between double quotes, escaping '"', '\\', tab, CR, LF, NUL, and combining marks
// and unprintable characters as \u{hex}.
void append_quoted(std::string& out, std::string_view text);

}  // namespace quorval
