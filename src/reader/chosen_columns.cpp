/*
 * Reads a plot file's blocks through one scratch row and copies the chosen columns into the table.
 * Both entry points build one BlockReader and end in the same loop, which runs until begin_block
 * reports no further block. They differ in whether the first block is still to be read, and so in
 * where its size comes from: measured here or handed in. That size guides the reservation made
 * before the loop, and spare capacity is given up after it.
 */
#include "reader/chosen_columns.hpp"

#include <stdexcept>
#include <utility>

#include "reader/number/e_format/block_reader.hpp"

namespace quorval {
namespace {

bool ascending_below(const std::vector<std::uint32_t>& columns, std::uint32_t parameters) {
  for (std::size_t k = 0; k < columns.size(); ++k) {
    // With 5 parameters {0, 2, 4} passes, {0, 2, 2} fails at k = 2 and {0, 5} at k = 1; an empty
    // list passes.
    if (columns[k] >= parameters || (k > 0 && columns[k] <= columns[k - 1])) return false;
  }
  return true;
}

e_format::BlockReader block_reader_for(const ChosenColumns& chosen, std::uint32_t field_width,
                                       VectorPaths paths, ReadProgress& progress) {
  // The count is the file's, not the chosen one, because the scratch row takes the whole block.
  return e_format::BlockReader(field_width, chosen.parameters(), kPlotFieldsPerLine,
                               paths == VectorPaths::Fastest, progress);
}

// One block, its header taken. The row is claimed first, as the whole reading claims it, so that
// a block the end cuts short leaves a row to drop as it would there.
void read_chosen_block(LineReader& lines, Table& table, ChosenColumns& chosen,
                       e_format::BlockReader& blocks) {
  // The pointer stays good until keep, since read_block is not given the table and so cannot grow
  // it.
  float* const row = table.append_row();
  blocks.read_block(lines, chosen.scratch());
  chosen.keep(row);
}

void read_later_chosen_blocks(LineReader& lines, Table& table, ChosenColumns& chosen,
                              std::uint64_t first_block_bytes, e_format::BlockReader& blocks,
                              ReadProgress& progress) {
  reserve_for_blocks_like_the_first(table, lines, first_block_bytes);
  while (begin_block(lines, progress)) read_chosen_block(lines, table, chosen, blocks);
  discard_spare_capacity(table.values);
}

}  // namespace

ChosenColumns::ChosenColumns(std::vector<std::uint32_t> columns, std::uint32_t parameters)
    : columns_(std::move(columns)), scratch_(parameters) {
  // The member is checked, as the parameter has been moved from by now.
  if (!ascending_below(columns_, parameters)) {
    throw std::invalid_argument("the columns chosen are not ascending indexes of the file's");
  }
}

Table ChosenColumns::make_table() const {
  return quorval::make_table(static_cast<std::uint32_t>(columns_.size()));
}

void ChosenColumns::keep(float* row) const noexcept {
  const float* const values = scratch_.data();
  const std::size_t count = columns_.size();
  // Columns {1, 3} give row[0] = values[1] and row[1] = values[3]; the constructor's check keeps
  // each index inside the scratch row.
  for (std::size_t k = 0; k < count; ++k) row[k] = values[columns_[k]];
}

void read_chosen_blocks(LineReader& lines, Table& table, ChosenColumns& chosen,
                        std::uint32_t field_width, VectorPaths paths, ReadProgress& progress) {
  // Taken before begin_block, so that the header counts towards the first block's size.
  const std::uint64_t start = lines.consumed();
  if (!begin_block(lines, progress)) return;
  e_format::BlockReader blocks = block_reader_for(chosen, field_width, paths, progress);
  read_chosen_block(lines, table, chosen, blocks);
  read_later_chosen_blocks(lines, table, chosen, lines.consumed() - start, blocks, progress);
}

void read_chosen_blocks_after_first(LineReader& lines, Table& table, ChosenColumns& chosen,
                                    std::uint32_t field_width, std::uint64_t first_block_bytes,
                                    VectorPaths paths, ReadProgress& progress) {
  e_format::BlockReader blocks = block_reader_for(chosen, field_width, paths, progress);
  read_later_chosen_blocks(lines, table, chosen, first_block_bytes, blocks, progress);
}

}  // namespace quorval
