#pragma once
// The field width of a file read without one given, found from its first block: the width of the
// writing program's two (12 and 15 bytes) at which every field of that block reads as a number.

#include <cstdint>
#include <exception>

namespace quorval {

class LineReader;
struct ReadProgress;

inline constexpr std::uint32_t kNarrowFieldWidth = 12;  // 6 significant digits
inline constexpr std::uint32_t kWideFieldWidth = 15;    // 9 significant digits

// The first block reads with both widths or with neither, so it does not tell the width.
struct UnclearFieldWidth : std::exception {
  explicit UnclearFieldWidth(bool both) noexcept : both_widths_read(both) {}
  const char* what() const noexcept override { return "the first block does not tell the width"; }
  bool both_widths_read;
};

// Reads the data lines of the first block (its header taken) into `row`, `count` values, and
// gives the width they were read with. A block that cannot be read whole is read as the whole
// reading with the narrow width reads it, and throws that reading's failure.
// `progress` is told where the failure raised lies.
std::uint32_t read_first_block_finding_width(LineReader& lines, float* row, std::uint32_t count,
                                             ReadProgress& progress);

}  // namespace quorval
