/*
 * Turns the progress of a reading into a line, step and column by arithmetic on the fixed layout,
 * without going back to the file.
 */
#include "reader/read_progress.hpp"

namespace quorval {

FailureLocation locate(const ReadProgress& progress, std::uint32_t parameters,
                       std::uint32_t fields_per_line) {
  using Part = ReadProgress::Part;
  FailureLocation where;
  switch (progress.part) {
    case Part::FirstLine:
      where.line = 1;
      return where;
    case Part::NameLine:
      where.line = 2 + std::uint64_t{progress.name_line};
      return where;
    case Part::BlockHeader:
    case Part::DataLine:
      break;
  }
  // The layout is fixed: a header line, then the data lines, in every block.
  const std::uint64_t data_lines = (std::uint64_t{parameters} + fields_per_line - 1) / fields_per_line;
  const std::uint64_t header = 2 + std::uint64_t{parameters} + (progress.step - 1) * (1 + data_lines);
  where.step = progress.step;
  where.line = header;
  if (progress.part == Part::DataLine) {
    where.line += 1 + progress.data_line;
    where.column = progress.column;
  }
  return where;
}

}  // namespace quorval
