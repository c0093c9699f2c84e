#pragma once
// An independent model of line reading: split at LF, drop one CR right before it, and decide
// UTF-8 well-formedness by decoding each character and checking its code point, rather than by
// the byte-pair table the reader uses.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::fuzz {

inline bool reference_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length;
    std::uint32_t code;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length]) return false;              // overlong
    if (code >= 0xD800 && code <= 0xDFFF) return false;     // surrogate
    if (code > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

struct ReferenceLine {
  bool valid;        // false: the invalid-data error
  std::string text;  // without its terminator
};

// The lines of `bytes`; an unterminated last line counts when it is not empty.
inline std::vector<ReferenceLine> reference_lines(std::string_view bytes) {
  std::vector<ReferenceLine> lines;
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::size_t length = lf == std::string_view::npos ? bytes.size() : lf + 1;
    const std::string_view raw = bytes.substr(0, length);
    bytes.remove_prefix(length);
    if (!reference_utf8(raw)) {
      lines.push_back({false, {}});
      continue;
    }
    std::string_view text = raw;
    if (lf != std::string_view::npos) {
      text.remove_suffix(1);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    }
    lines.push_back({true, std::string(text)});
  }
  return lines;
}

// Only the lines whose LF lies in `bytes`: those a reader can hand out before a failing read.
inline std::vector<ReferenceLine> reference_complete_lines(std::string_view bytes) {
  const std::size_t last_lf = bytes.rfind('\n');
  if (last_lf == std::string_view::npos) return {};
  return reference_lines(bytes.substr(0, last_lf + 1));
}

}  // namespace quorval::fuzz
