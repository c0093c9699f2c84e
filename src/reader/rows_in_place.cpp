/*
 * Fills the spare capacity of a table with blocks and stops before a row would make it grow. The
 * InPlaceReader keeps its BlockReader between calls and builds another only when the width,
 * parameters or paths change.
 */
#include "reader/rows_in_place.hpp"

#include <cstdint>

#include "reader/failure/out_of_memory.hpp"

namespace quorval {

Table make_chunk(std::uint32_t parameters, std::size_t rows) {
  Table chunk = make_table(parameters);
  // Dividing the limit keeps rows * parameters from overflowing before it can be compared.
  if (parameters != 0 && rows > chunk.values.max_size() / parameters) out_of_memory(SIZE_MAX);
  chunk.values.reserve(rows * parameters);
  return chunk;
}

std::size_t room_in_rows(const Table& table) noexcept {
  if (table.parameters == 0) return 0;
  // Rounds down to whole rows: 13 free values at 5 parameters are room for 2.
  return (table.values.capacity() - table.values.size()) / table.parameters;
}

e_format::BlockReader& InPlaceReader::blocks_for(std::uint32_t width, std::uint32_t parameters,
                                                 VectorPaths paths, ReadProgress& progress) {
  if (!blocks_ || paths_ != paths || !blocks_->reads(width, parameters)) {
    blocks_ = std::make_unique<e_format::BlockReader>(width, parameters, kPlotFieldsPerLine,
                                                      paths == VectorPaths::Fastest, progress);
    paths_ = paths;
  }
  // A kept reader would otherwise still report to the progress of an earlier call.
  blocks_->report_to(progress);
  return *blocks_;
}

void read_blocks_in_place(LineReader& lines, Table& table, std::uint32_t field_width,
                          VectorPaths paths, ReadProgress& progress, InPlaceReader& reader) {
  // Without parameters the room is always 0 and the loop below would read nothing.
  if (table.parameters == 0) {
    read_blocks(lines, table, field_width, paths, &progress);
    return;
  }
  e_format::BlockReader& blocks = reader.blocks_for(field_width, table.parameters, paths,
                                                    progress);
  // Room is checked before the header is taken, so a full table leaves the next header unread for
  // a later reading to start at.
  while (room_in_rows(table) != 0) {
    if (!begin_block(lines, progress)) return;
    blocks.read_block(lines, table.append_row());
  }
  // Where the room ends, as begin_block leaves a block whose header is due.
  progress.complete_bytes = lines.consumed();
  progress.part = ReadProgress::Part::BlockHeader;
  ++progress.step;
}

}  // namespace quorval
