#pragma once
// UTF-8 well-formedness and decoding, as the Unicode Standard's table of well-formed byte sequences
// defines them (no overlong forms, no surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <string_view>

namespace quorval {

enum class Utf8Form : unsigned char { Malformed, Ascii, NonAscii };

// Whether every byte of `bytes` belongs to a well-formed UTF-8 sequence (a sequence cut short by
// the end of `bytes` is not well-formed), and if so whether all of them are ASCII.
Utf8Form classify_utf8(std::string_view bytes) noexcept;

inline bool is_well_formed_utf8(std::string_view bytes) noexcept {
  return classify_utf8(bytes) != Utf8Form::Malformed;
}

// True when `offset` is 0, the length of `text`, or the offset of a byte that is not a
// continuation byte (0x80..0xBF).
constexpr bool is_char_boundary(std::string_view text, std::size_t offset) noexcept {
  if (offset == 0 || offset == text.size()) return true;
  if (offset > text.size()) return false;
  return (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

struct DecodedChar {
  char32_t code_point;
  std::size_t length;  // bytes taken, 1..4
};

// Decodes the character starting at `offset` of a text already known to be well-formed UTF-8.
DecodedChar decode_char(std::string_view text, std::size_t offset) noexcept;

// Decodes the character ending just before `end` of a well-formed text (end > 0).
DecodedChar decode_char_before(std::string_view text, std::size_t end) noexcept;

}  // namespace quorval
