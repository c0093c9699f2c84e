#pragma once
// Some of a plot file's columns read into a table of their own, which then grows with the chosen
// columns alone. Every block is still read and checked whole, as the whole reading reads it, with
// the same failures at the same points: into a scratch row of all the file's values, reused block
// after block (so that it stays in the cache), from which the chosen values are copied into the
// table's row.

#include <cstdint>
#include <vector>

#include "reader/plot_file.hpp"
#include "reader/read_progress.hpp"
#include "reader/table.hpp"
#include "reader/text/line_reader.hpp"

namespace quorval {

class ChosenColumns {
 public:
  // `columns` are indexes of the file's `parameters` columns, ascending, each once; anything else
  // throws std::invalid_argument.
  ChosenColumns(std::vector<std::uint32_t> columns, std::uint32_t parameters);

  // The file's count, which every block holds.
  std::uint32_t parameters() const noexcept { return static_cast<std::uint32_t>(scratch_.size()); }
  // Whether every column is chosen, so that the table is read as a whole one is.
  bool all() const noexcept { return columns_.size() == scratch_.size(); }
  // A table for the chosen columns, its first row claimed.
  Table make_table() const;
  // Where a block's values are read to.
  float* scratch() noexcept { return scratch_.data(); }
  // The chosen values of the block last read into the scratch row, into `row`.
  void keep(float* row) const noexcept;

 private:
  std::vector<std::uint32_t> columns_;
  std::vector<float> scratch_;
};

// Every block, from the first block's header on, into the table of the chosen columns.
void read_chosen_blocks(LineReader& lines, Table& table, ChosenColumns& chosen,
                        std::uint32_t field_width, VectorPaths paths, ReadProgress& progress);
// The blocks after the first, whose row the table already holds and which took
// `first_block_bytes` of the file, header included.
void read_chosen_blocks_after_first(LineReader& lines, Table& table, ChosenColumns& chosen,
                                    std::uint32_t field_width, std::uint64_t first_block_bytes,
                                    VectorPaths paths, ReadProgress& progress);

}  // namespace quorval
