/*
 * Turns the columns argument of a read into the indexes of the columns to keep. check_columns
 * looks at the kind of the argument alone; column_chooser wraps it in a function that runs once
 * the head is known, because the head tells how many columns there are. A callable's result and a
 * plain sequence go through the same index check, and a failure there leaves a Python error
 * pending and is thrown as PythonErrorRaised.
 */
#include "bindings/talvor_reader/column_choice.hpp"

#include <string>

#include "bindings/common/py_error.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/talvor_reader/texts.hpp"

namespace quorval::talvor_reader {
namespace {

[[noreturn]] void refuse_indexes(std::size_t count) {
  PyErr_Format(PyExc_ValueError,
               "columns must be ascending column indexes below %zu, each once", count);
  throw PythonErrorRaised{};
}

// The indexes of the sequence `chosen`, checked against the file's `count` columns.
std::vector<std::uint32_t> indexes_of(PyObject* chosen, std::size_t count) {
  PyRef items(PySequence_Fast(chosen, "columns must be a sequence of column indexes"));
  if (!items) throw PythonErrorRaised{};
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::uint32_t> indexes;
  indexes.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t k = 0; k < size; ++k) {
    // Takes ints and objects with __index__; a float such as 1.0 raises TypeError.
    PyRef index(PyNumber_Index(PySequence_Fast_GET_ITEM(items.get(), k)));
    if (!index) throw PythonErrorRaised{};
    const Py_ssize_t j = PyLong_AsSsize_t(index.get());
    // -1 is also a valid result, so the pending error decides. An integer too large for Py_ssize_t
    // gets the same ValueError as one out of range.
    if (j == -1 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PythonErrorRaised{};
      PyErr_Clear();
      refuse_indexes(count);
    }
    // With count 5, [0, 3] passes, [3, 0] and [3, 3] fail on the second index and [5] on the
    // first.
    if (j < 0 || static_cast<std::size_t>(j) >= count ||
        (!indexes.empty() && static_cast<std::uint32_t>(j) <= indexes.back())) {
      refuse_indexes(count);
    }
    indexes.push_back(static_cast<std::uint32_t>(j));
  }
  return indexes;
}

std::vector<std::uint32_t> choose(PyObject* columns, const PlotHead& head) {
  if (!PyCallable_Check(columns)) return indexes_of(columns, head.names.size());
  PyRef names = names_list(head.names);
  PyRef chosen(PyObject_CallOneArg(columns, names.get()));
  if (!chosen) throw PythonErrorRaised{};
  return indexes_of(chosen.get(), head.names.size());
}

}  // namespace

bool check_columns(PyObject* columns) noexcept {
  if (columns == Py_None || PyCallable_Check(columns) || PySequence_Check(columns)) return true;
  PyErr_Format(PyExc_TypeError,
               "columns must be None, a sequence of column indexes or a callable, not %.200s",
               Py_TYPE(columns)->tp_name);
  return false;
}

ColumnChooser column_chooser(PyObject* columns, InterpreterReleased& released, Reporting outer) {
  if (columns == Py_None) return {};
  // `released` is captured by reference and must outlive the last call of the chooser.
  return [columns, &released, outer](const PlotHead& head) {
    return released.holding([&] {
      const ReportingAs callers(outer);
      return choose(columns, head);
    });
  };
}

}  // namespace quorval::talvor_reader
