#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "reader/text/utf8.hpp"

namespace quorval {

struct ByteRangeError {
  enum class Kind : std::uint8_t { OutOfBounds, StartAfterEnd, NotCharBoundary };

  std::string_view line;
  std::uint64_t start;
  std::uint64_t end;
  Kind kind;

  // The offset the error is about: the first bound that breaks the rule of `kind`.
  std::uint64_t offending_offset() const noexcept;
};

struct ByteRangeCut {
  std::string_view text;                // valid when `error` is empty
  std::optional<ByteRangeError> error;
};

// The bytes [start, end) of `line`, which must lie within it and on character boundaries.
// Inline: the reader cuts every field with it, and the check is a few compares.
inline ByteRangeCut cut_byte_range(std::string_view line, std::uint64_t start,
                                   std::uint64_t end) noexcept {
  using Kind = ByteRangeError::Kind;
  if (start > line.size() || end > line.size()) {
    return {{}, ByteRangeError{line, start, end, Kind::OutOfBounds}};
  }
  if (start > end) return {{}, ByteRangeError{line, start, end, Kind::StartAfterEnd}};
  if (!is_char_boundary(line, start) || !is_char_boundary(line, end)) {
    return {{}, ByteRangeError{line, start, end, Kind::NotCharBoundary}};
  }
  return {line.substr(start, end - start), std::nullopt};
}

}  // namespace quorval
