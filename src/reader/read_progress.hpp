#pragma once
// How far a reading got: the part of the file it was in and, for a field that failed, its column.
// A reading that keeps it can tell where a failure lies (line, step, parameter) and how many bytes
// its complete blocks take, from what the reader knows anyway: a store per line, not a count.

#include <cstdint>
#include <optional>

namespace quorval {

struct ReadProgress {
  enum class Part : std::uint8_t { FirstLine, NameLine, BlockHeader, DataLine };
  Part part = Part::FirstLine;
  std::uint32_t name_line = 0;  // 0-based, for NameLine
  std::uint64_t step = 0;       // 1-based, the block begun last (its header taken or due)
  std::uint32_t data_line = 0;  // 0-based within the block, for DataLine
  std::optional<std::uint32_t> column;  // the parameter of a field that failed
  bool unparsable_field = false;        // a field cut whole that is no number
  // The bytes taken before the block begun last: the head and the complete blocks.
  std::uint64_t complete_bytes = 0;
};

struct FailureLocation {
  std::uint64_t line = 0;  // 1-based line of the file
  std::optional<std::uint64_t> step;
  std::optional<std::uint32_t> column;
};

// Where a reading of a file with `parameters` parameters (its data lines holding
// `fields_per_line` each) failed: a missing line is placed where it was due.
FailureLocation locate(const ReadProgress& progress, std::uint32_t parameters,
                       std::uint32_t fields_per_line);

}  // namespace quorval
