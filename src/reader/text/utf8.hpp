#pragma once
// UTF-8 well-formedness and decoding, as the Unicode Standard's table of well-formed byte sequences
// defines them (no overlong forms, no surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <string_view>

namespace quorval {

// What a lead byte asks of the bytes after it: the length of its sequence (0 when the byte begins
// no character), and the range its second byte must lie in; any further byte is a continuation byte
// 0x80..0xBF. The narrowed second ranges are what rule out overlong forms, surrogates and code
// points above U+10FFFF.
struct Utf8Lead {
  std::size_t length;
  unsigned char second_low;
  unsigned char second_high;
};

constexpr Utf8Lead utf8_lead(unsigned char lead) noexcept {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

enum class Utf8Form : unsigned char { Malformed, Ascii, NonAscii };

// Whether every byte of `bytes` belongs to a well-formed UTF-8 sequence (a sequence cut short by
// the end of `bytes` is not well-formed), and if so whether all of them are ASCII.
Utf8Form classify_utf8(std::string_view bytes) noexcept;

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
