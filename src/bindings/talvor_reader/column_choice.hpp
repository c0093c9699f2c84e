#pragma once
// The columns argument of talvor._reader.read: None for every column, a sequence of column
// indexes, or a callable that is given the head's names (a list of str) once the head is read and
// gives such a sequence. The indexes are ascending, each once, each below the file's count. The
// callable runs in the middle of the reading, with the interpreter held: whatever it raises ends
// the reading with it.

#include <Python.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "bindings/talvor_reader/interpreter_released.hpp"
#include "reader/failure/report_mode.hpp"
#include "reader/plot_head.hpp"

namespace quorval::talvor_reader {

using ColumnChooser = std::function<std::vector<std::uint32_t>(const PlotHead&)>;

// Whether `columns` is None, a sequence or a callable; false with a TypeError set if not.
bool check_columns(PyObject* columns) noexcept;

// The reader's chooser for `columns` (borrowed: the call's arguments keep it alive), which takes
// the interpreter from `released` while it works and runs the callable with the reporting of the
// code that called the reading, `outer`. Its errors are Python errors (PythonErrorRaised).
ColumnChooser column_chooser(PyObject* columns, InterpreterReleased& released, Reporting outer);

}  // namespace quorval::talvor_reader
