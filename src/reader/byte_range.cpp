/*
 * Cuts the bytes from start up to end out of a line as a view, or returns an error value holding
 * the inputs and the first check that failed.
 */
#include "byte_range.hpp"

#include "utf8.hpp"

namespace quorval {

std::uint64_t ByteRangeError::offending_offset() const noexcept {
  switch (kind) {
    case Kind::OutOfBounds:
      return start > line.size() ? start : end;
    case Kind::StartAfterEnd:
      return start;
    case Kind::NotCharBoundary:
      // start is tested first, so end is named only when start lies on a boundary.
      return is_char_boundary(line, start) ? end : start;
  }
  return start;
}

ByteRangeCut cut_byte_range(std::string_view line, std::uint64_t start,
                            std::uint64_t end) noexcept {
  using Kind = ByteRangeError::Kind;
  auto failure = [&](Kind kind) { return ByteRangeCut{{}, ByteRangeError{line, start, end, kind}}; };
  if (start > line.size() || end > line.size()) return failure(Kind::OutOfBounds);
  if (start > end) return failure(Kind::StartAfterEnd);
  if (!is_char_boundary(line, start) || !is_char_boundary(line, end)) {
    return failure(Kind::NotCharBoundary);
  }
  // The checks above leave start <= end <= line.size(), so substr neither throws nor comes out
  // short.
  return {line.substr(start, end - start), std::nullopt};
}

}  // namespace quorval
