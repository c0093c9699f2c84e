#pragma once
// Whitespace is exactly Unicode's White_Space property (25 code points), whatever the locale.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace quorval {

bool is_whitespace(char32_t c) noexcept;

// The non-empty maximal runs of non-whitespace characters of `text`, as views into it.
std::vector<std::string_view> split_tokens(std::string_view text);

// `text` without its leading and trailing whitespace, by the full Unicode rule.
std::string_view trim_any_whitespace(std::string_view text) noexcept;

// `text` without its leading and trailing whitespace; a view, never a copy. Fields are padded with
// plain spaces, so those are skipped here and only anything else takes the full rule.
inline std::string_view trim_whitespace(std::string_view text) noexcept {
  std::size_t begin = 0;
  std::size_t end = text.size();
  // Right-aligned values have 0, 1 or a few leading spaces, in no pattern a branch predictor could
  // learn: they are counted eight bytes at a time instead.
  while (end - begin >= 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, text.data() + begin, sizeof chunk);
    const std::uint64_t other_than_space = chunk ^ 0x2020202020202020ULL;
    if (other_than_space != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        begin += static_cast<std::size_t>(std::countr_zero(other_than_space)) / 8;
      } else {
        begin += static_cast<std::size_t>(std::countl_zero(other_than_space)) / 8;
      }
      break;
    }
    begin += 8;
  }
  while (begin < end && text[begin] == ' ') ++begin;
  while (end > begin && text[end - 1] == ' ') --end;
  if (begin == end) return {};
  // A printable ASCII byte at each end is neither whitespace nor part of a longer character.
  auto printable_ascii = [](char c) { return c > ' ' && c < 0x7F; };
  if (printable_ascii(text[begin]) && printable_ascii(text[end - 1])) {
    return text.substr(begin, end - begin);
  }
  return trim_any_whitespace(text.substr(begin, end - begin));
}

}  // namespace quorval
