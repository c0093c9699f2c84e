/*
 * Works out from a failed cut's line and kind which bound to report, start winning when both fail.
 */
#include "reader/text/byte_range.hpp"

#include "reader/text/utf8.hpp"

namespace quorval {

std::uint64_t ByteRangeError::offending_offset() const noexcept {
  switch (kind) {
    case Kind::OutOfBounds:
      // In a 5-byte line, 2 to 9 gives 9.
      return start > line.size() ? start : end;
    case Kind::StartAfterEnd:
      return start;
    case Kind::NotCharBoundary:
      return is_char_boundary(line, start) ? end : start;
  }
  return start;
}

}  // namespace quorval
