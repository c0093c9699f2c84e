#pragma once
// A plot file read whole in one pass with what the plain reading leaves out: the title and names,
// and the field width found from the first block when none is given.
//
// A request says what to read. Reading starts at the first line; what the request may grow into
// fits the same pass: a start further on with the head already known (the head and width taken
// from the request, the lines from that offset on), or a selection of the columns kept.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "reader/parallel_blocks.hpp"
#include "reader/plot_file.hpp"
#include "reader/plot_head.hpp"
#include "reader/rows_in_place.hpp"
#include "reader/table.hpp"

namespace quorval {

struct ReadRequest {
  // The field width; found from the first block when not given (field_width.hpp).
  std::optional<std::uint32_t> width;
  // The head alone (and the width, which may take the first block): no table.
  bool head_only = false;
  VectorPaths paths = VectorPaths::Fastest;
  // A reading that starts at a block's header further on, with the head known: the lines are
  // blocks of `parameters` values of the given width (which must be given), numbered from
  // `steps_before` + 1. The head in the result is then empty.
  struct Resume {
    std::uint32_t parameters = 0;
    std::uint64_t steps_before = 0;
    // When given, the rows go into the spare room of the table the contents hold already, after
    // its rows, read by this reader, and the reading stops before it would outgrow that room
    // (rows_in_place.hpp).
    InPlaceReader* in_place = nullptr;
  };
  std::optional<Resume> resume;
  // The columns the table keeps, chosen once the head is read: indexes of the file's columns,
  // ascending, each once (chosen_columns.hpp). Every field is still read and checked. Unset, or
  // for a head-only or resumed reading: every column.
  std::function<std::vector<std::uint32_t>(const PlotHead&)> choose_columns;
  // The blocks after the first read by several threads, where the file is large enough
  // (parallel_blocks.hpp); the result is the same. Not for a reading of chosen columns.
  std::optional<BlockSplit> split;
};

struct PlotContents {
  PlotHead head;
  std::uint32_t width = 0;
  Table table;  // empty for a head-only read
  ReadProgress progress;  // how far the reading got, also when it failed
};

// Reads with the failures of the plain reading: the same texts at the same points, and
// UnclearFieldWidth where the width is to be found and cannot be.
PlotContents read_plot_contents(LineReader& lines, const ReadRequest& request);
// The same into `contents`, which keeps what was read when the reading fails: the head, the rows
// of the blocks read (the last perhaps part-written) and the progress.
void read_plot_contents_into(LineReader& lines, const ReadRequest& request,
                             PlotContents& contents);

}  // namespace quorval
