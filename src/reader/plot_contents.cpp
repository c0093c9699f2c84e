#include "reader/plot_contents.hpp"

#include "reader/field_width.hpp"

namespace quorval {
namespace {

// Reads the blocks, the width found from the first: a file without blocks or parameters has no
// field to tell it by, and is read with the narrow width.
void read_blocks_finding_width(LineReader& lines, PlotContents& contents,
                               const ReadRequest& request) {
  contents.width = kNarrowFieldWidth;
  Table& table = contents.table;
  if (table.parameters == 0) {
    if (!request.head_only) read_blocks(lines, table, contents.width, request.paths);
    return;
  }
  const std::uint64_t start = lines.consumed();
  if (!take_block_header(lines)) return;
  float* const row = table.append_row();
  contents.width = read_first_block_finding_width(lines, row, table.parameters);
  if (request.head_only) return;
  read_blocks_after_first(lines, table, contents.width, lines.consumed() - start, request.paths);
}

}  // namespace

PlotContents read_plot_contents(LineReader& lines, const ReadRequest& request) {
  PlotContents contents;
  contents.head = read_plot_head(lines);
  contents.table = make_table(static_cast<std::uint32_t>(contents.head.names.size()));
  if (!request.width) {
    read_blocks_finding_width(lines, contents, request);
  } else {
    contents.width = *request.width;
    if (!request.head_only) read_blocks(lines, contents.table, contents.width, request.paths);
  }
  if (request.head_only) contents.table = Table{};
  return contents;
}

}  // namespace quorval
