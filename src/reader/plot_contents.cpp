/*
 * Reads a plot file's head and then its blocks, choosing a block reader by what the request asks.
 * A resumed reading branches off first, since its lines begin at a block header; otherwise the
 * head is taken, a table is made from the number of names, and the reading goes on to chosen
 * columns, a width to be found, or a given width. Results go straight into the caller's
 * PlotContents, so the head, rows and progress outlast a throw. The steps share one LineReader, so
 * each has to start where the one before it stopped.
 */
#include "reader/plot_contents.hpp"

#include "reader/chosen_columns.hpp"
#include "reader/field_width.hpp"

namespace quorval {
namespace {

// Reads the blocks, the width found from the first: a file without blocks or parameters has no
// field to tell it by, and is read with the narrow width.
void read_blocks_finding_width(LineReader& lines, PlotContents& contents,
                               const ReadRequest& request) {
  // Set ahead of the early returns, so that a file ending after its head still gets a width.
  contents.width = kNarrowFieldWidth;
  Table& table = contents.table;
  if (table.parameters == 0) {
    if (!request.head_only) {
      read_blocks(lines, table, contents.width, request.paths, &contents.progress);
    }
    return;
  }
  ReadProgress& progress = contents.progress;
  // Taken before the header, because the length handed on covers header and data lines. With 1,000
  // bytes here and 9,000 left, reserve_for_blocks_like_the_first counts 1 + 9 = 10 blocks.
  const std::uint64_t start = lines.consumed();
  if (!begin_block(lines, progress)) return;
  float* const row = table.append_row();
  contents.width = read_first_block_finding_width(lines, row, table.parameters, progress);
  // Even a head-only request has to read one block to learn the width; the row it leaves is
  // dropped by read_plot_contents_into.
  if (request.head_only) return;
  const std::uint64_t first_block_bytes = lines.consumed() - start;
  if (request.split) {
    read_blocks_after_first_split(lines, table, contents.width, first_block_bytes, request.paths,
                                  progress, *request.split);
    return;
  }
  read_blocks_after_first(lines, table, contents.width, first_block_bytes, request.paths,
                          &progress);
}

// read_blocks_finding_width for a table of some columns: the first block goes to the scratch row,
// as every later one does.
void read_chosen_finding_width(LineReader& lines, PlotContents& contents, ChosenColumns& chosen,
                               const ReadRequest& request) {
  contents.width = kNarrowFieldWidth;
  ReadProgress& progress = contents.progress;
  const std::uint64_t start = lines.consumed();
  if (!begin_block(lines, progress)) return;
  // Appended before the block is read, so a failure in the first block leaves a row that keep has
  // not yet filled.
  float* const row = contents.table.append_row();
  contents.width =
      read_first_block_finding_width(lines, chosen.scratch(), chosen.parameters(), progress);
  chosen.keep(row);
  read_chosen_blocks_after_first(lines, contents.table, chosen, contents.width,
                                 lines.consumed() - start, request.paths, progress);
}

void read_chosen(LineReader& lines, const ReadRequest& request, ChosenColumns& chosen,
                 PlotContents& contents) {
  // Takes the place of the table made for every column, whose parameter count went to the
  // constructor of `chosen` beforehand.
  contents.table = chosen.make_table();
  if (!request.width) {
    read_chosen_finding_width(lines, contents, chosen, request);
    return;
  }
  contents.width = *request.width;
  read_chosen_blocks(lines, contents.table, chosen, contents.width, request.paths,
                     contents.progress);
}

void read_blocks_of_width(LineReader& lines, PlotContents& contents, const ReadRequest& request) {
  if (request.split) {
    read_blocks_split(lines, contents.table, contents.width, request.paths, contents.progress,
                      *request.split);
    return;
  }
  read_blocks(lines, contents.table, contents.width, request.paths, &contents.progress);
}

void read_resumed(LineReader& lines, const ReadRequest& request, PlotContents& contents) {
  contents.width = request.width.value_or(kNarrowFieldWidth);
  // begin_block raises the step before it takes a header: with 40 steps before, the first block
  // read here is step 41.
  contents.progress.step = request.resume->steps_before;
  contents.progress.part = ReadProgress::Part::BlockHeader;
  // Tested before make_table, which would replace the rows the caller's table already holds. The
  // parameter count then comes from that table.
  if (request.resume->in_place) {
    read_blocks_in_place(lines, contents.table, contents.width, request.paths, contents.progress,
                         *request.resume->in_place);
    return;
  }
  contents.table = make_table(request.resume->parameters);
  read_blocks(lines, contents.table, contents.width, request.paths, &contents.progress);
}

}  // namespace

void read_plot_contents_into(LineReader& lines, const ReadRequest& request,
                             PlotContents& contents) {
  if (request.resume) {
    read_resumed(lines, request, contents);
    return;
  }
  contents.head = read_plot_head(lines, &contents.progress);
  // Made for the whole file even where some columns are chosen, so that a count too large is
  // refused there as the whole reading refuses it.
  contents.table = make_table(static_cast<std::uint32_t>(contents.head.names.size()));
  if (request.choose_columns && !request.head_only) {
    ChosenColumns chosen(request.choose_columns(contents.head), contents.table.parameters);
    // A choice of every column falls through to the plain reading, which also honours a split;
    // read_chosen does not.
    if (!chosen.all()) {
      read_chosen(lines, request, chosen, contents);
      return;
    }
  }
  if (!request.width) {
    read_blocks_finding_width(lines, contents, request);
  } else {
    contents.width = *request.width;
    if (!request.head_only) read_blocks_of_width(lines, contents, request);
  }
  if (request.head_only) contents.table = Table{};
}

PlotContents read_plot_contents(LineReader& lines, const ReadRequest& request) {
  PlotContents contents;
  read_plot_contents_into(lines, request, contents);
  return contents;
}

}  // namespace quorval
