#pragma once
// A failed reading as talvor._reader gives it: ReadError (or UnclearWidth) with the place in the
// file as attributes (line, step, column; None where unknown), and, for a reading that keeps the
// complete blocks of a file that ends inside one, the judgement of whether the end cut it.

#include <Python.h>

#include <string_view>

#include "bindings/talvor_reader/module_state.hpp"
#include "reader/plot_contents.hpp"

namespace quorval::talvor_reader {

// How a reading ended, kept past the unwinding of its line reader.
struct ReadEnd {
  bool missing = false;       // the last line asked for was missing at the end
  bool unterminated = false;  // the last line taken ended the source without a LF
};

// Whether a failure of the reading described by `contents` and `end` lies where the file stops:
// inside its blocks, not its head (unless `head_too`), on a line missing at the end or on the
// unterminated last line short of its fields (a whole field that is no number is a fault).
bool cut_by_end(const PlotContents& contents, const ReadEnd& end, bool head_too) noexcept;

// Forgets the row of the block the end cut short, when it has one.
void drop_cut_block(PlotContents& contents) noexcept;

// A new exception of `type` with `argument`, located by `contents`' progress; null with a Python
// error pending where it could not be made.
PyObject* located_error(PyObject* type, PyObject* argument, const PlotContents& contents,
                        std::uint32_t parameters);
PyObject* located_read_error(const ModuleState& state, std::string_view text,
                             const PlotContents& contents, std::uint32_t parameters);

}  // namespace quorval::talvor_reader
