/*
 * Checks UTF-8 and decodes single characters. classify_utf8 skips plain ASCII by words and hands
 * each non-ASCII byte to a check driven by utf8_lead, stopping at the first ill-formed sequence.
 * The decoders repeat none of those checks, so their text must be well-formed beforehand.
 */
#include "reader/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quorval {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t load_word(const unsigned char* p) noexcept {
  std::uint64_t word;
  // p may have any alignment, which memcpy allows; byte order is irrelevant because only the high
  // bits are tested.
  std::memcpy(&word, p, sizeof word);
  return word;
}

bool in_range(unsigned char byte, unsigned char low, unsigned char high) noexcept {
  return byte >= low && byte <= high;
}

// The length of the well-formed sequence starting at the non-ASCII byte `p`, or 0 if none starts
// there.
std::size_t well_formed_sequence_length(const unsigned char* p, std::size_t left) noexcept {
  const Utf8Lead lead = utf8_lead(p[0]);
  // The length test precedes the read of p[1], so a lone 0xC3 at the end gives 0 without reading
  // past it.
  if (lead.length == 0 || left < lead.length || !in_range(p[1], lead.second_low, lead.second_high))
    return 0;
  for (std::size_t i = 2; i < lead.length; ++i) {
    if (!in_range(p[i], 0x80, 0xBF)) return 0;
  }
  return lead.length;
}

}  // namespace

Utf8Form classify_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  bool ascii = true;
  while (left > 0) {
    // Plot files are almost all ASCII: skip plain bytes 32, then 8, at a time.
    while (left >= 32 && ((load_word(p) | load_word(p + 8) | load_word(p + 16) |
                           load_word(p + 24)) & kHighBits) == 0) {
      p += 32;
      left -= 32;
    }
    while (left >= 8 && (load_word(p) & kHighBits) == 0) {
      p += 8;
      left -= 8;
    }
    if (left == 0) break;
    // A word that stopped the skipping may still begin with ASCII bytes, and a tail under eight
    // bytes never enters it.
    if (*p < 0x80) {
      ++p;
      --left;
      continue;
    }
    const std::size_t length = well_formed_sequence_length(p, left);
    if (length == 0) return Utf8Form::Malformed;
    ascii = false;
    p += length;
    left -= length;
  }
  return ascii ? Utf8Form::Ascii : Utf8Form::NonAscii;
}

DecodedChar decode_char(std::string_view text, std::size_t offset) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + offset;
  const unsigned char lead = p[0];
  if (lead < 0x80) return {lead, 1};
  // For 0xC3 0xA9, 0x03 << 6 is 0xC0, and OR with 0x29 gives U+00E9.
  if (lead < 0xE0) return {static_cast<char32_t>(((lead & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  if (lead < 0xF0) {
    return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)),
            3};
  }
  return {static_cast<char32_t>(((lead & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
          4};
}

DecodedChar decode_char_before(std::string_view text, std::size_t end) noexcept {
  // With end 0 this would wrap around. For "a" and 0xC3 0xA9 with end 3, start goes from 2 back to
  // 1.
  std::size_t start = end - 1;
  while (start > 0 && !is_char_boundary(text, start)) --start;
  return decode_char(text, start);
}

}  // namespace quorval
