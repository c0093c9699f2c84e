/*
 * Splits and trims text by one whitespace test on code points. Both walks advance by whole decoded
 * characters, so the views they return never cut a character, but the text must be well-formed
 * UTF-8. The views point into the caller's bytes and are valid only as long as those are.
 */
#include "reader/text/whitespace.hpp"

#include "reader/text/utf8.hpp"

namespace quorval {
namespace {

bool is_ascii_whitespace(unsigned char byte) noexcept {
  return byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
}

}  // namespace

bool is_whitespace(char32_t c) noexcept {
  if (c < 0x80) return is_ascii_whitespace(static_cast<unsigned char>(c));
  switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::vector<std::string_view> split_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t token_start = 0;
  bool in_token = false;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const DecodedChar c = decode_char(text, offset);
    if (is_whitespace(c.code_point)) {
      // In "a  b" the first space ends "a"; at the second in_token is already false, so no empty
      // token is added.
      if (in_token) tokens.push_back(text.substr(token_start, offset - token_start));
      in_token = false;
    } else if (!in_token) {
      token_start = offset;
      in_token = true;
    }
    offset += c.length;
  }
  if (in_token) tokens.push_back(text.substr(token_start));
  return tokens;
}

std::string_view trim_any_whitespace(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto byte = static_cast<unsigned char>(text[begin]);
    if (byte < 0x80) {
      if (!is_ascii_whitespace(byte)) break;
      ++begin;
      continue;
    }
    const DecodedChar c = decode_char(text, begin);
    if (!is_whitespace(c.code_point)) break;
    begin += c.length;
  }
  std::size_t end = text.size();
  // Text that is all whitespace has left begin at its size, so this loop is skipped and the result
  // is empty.
  while (end > begin) {
    const auto byte = static_cast<unsigned char>(text[end - 1]);
    if (byte < 0x80) {
      if (!is_ascii_whitespace(byte)) break;
      --end;
      continue;
    }
    // This cannot step back past begin, where the first loop stopped at the start of a character
    // that is not whitespace.
    const DecodedChar c = decode_char_before(text, end);
    if (!is_whitespace(c.code_point)) break;
    end -= c.length;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quorval
