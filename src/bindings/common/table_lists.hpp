#pragma once
// A table as Python lists, one list of floats per parameter: quorval's result, and what talvor's
// Table gives as to_lists.

#include <Python.h>

#include <algorithm>
#include <cstddef>

#include "bindings/common/py_ref.hpp"
#include "reader/table.hpp"

namespace quorval {

// Whether the table's pages are given back behind the conversion (its values then lost), so that
// the table and the lists are never both held in full.
enum class TableAfterLists : bool { Kept, Released };

// `no_object` is called where the interpreter cannot make an object (its error pending); it
// throws, ending the conversion. A template argument, so that the loop over the values knows it
// never returns: a pointer passed at run time costs an instruction a value.
using NoObject = void (*)();

namespace table_lists_detail {

// The table is read a tile of rows at a time, and each column's floats of the tile are made one
// after the other, so that a column's floats lie together in memory, in runs of a tile's rows, much
// as they would if the columns had been built one by one. A tile has at most 128 rows, so that the
// cache lines under sixteen neighbouring columns of it stay in the first-level cache and every line
// of the table is fetched about once, and holds at most about 256 kB. Where the table is released,
// its pages are given back behind the tiles, 256 kB or more at a time (a release is a system call).
inline constexpr std::size_t kMaxTileRows = 128;
inline constexpr std::size_t kMinTileRows = 16;
inline constexpr std::size_t kReleaseBytes = std::size_t{256} << 10;

inline std::size_t rows_per_tile(std::size_t parameters) {
  return std::clamp(kReleaseBytes / (parameters * sizeof(float)), kMinTileRows, kMaxTileRows);
}

template <NoObject no_object>
PyRef new_list(std::size_t size) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(size)));
  if (!list) no_object();
  return list;
}

// Slots first .. first+rows-1 of one column's list, from every n-th value from `value` on.
template <NoObject no_object>
void fill_column_slots(PyObject* list, const float* value, std::size_t stride, std::size_t first,
                       std::size_t rows) {
  for (std::size_t row = first; row < first + rows; ++row, value += stride) {
    // Widening is exact: every float is a double, NaN payloads included.
    PyObject* number = PyFloat_FromDouble(static_cast<double>(*value));
    if (!number) no_object();
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(row), number);
  }
}

}  // namespace table_lists_detail

template <NoObject no_object>
PyRef table_to_lists(Table& table, TableAfterLists after) {
  using namespace table_lists_detail;
  const std::size_t parameters = table.parameters;
  PyRef outer = new_list<no_object>(parameters);
  for (std::size_t column = 0; column < parameters; ++column) {
    PyObject* const list = new_list<no_object>(table.steps).release();
    // Out of the collector's sight until filled: making many lists sets off collections, which
    // would otherwise walk every empty slot of the lists made so far. A list of floats alone
    // makes no cycle, and a list is untracked again as it is freed.
    PyObject_GC_UnTrack(list);
    PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(column), list);
  }
  if (parameters == 0) return outer;
  const std::size_t tile = rows_per_tile(parameters);
  std::size_t released = 0;
  for (std::size_t first = 0; first < table.steps; first += tile) {
    const std::size_t rows = std::min(tile, table.steps - first);
    const float* const row = table.values.data() + first * parameters;
    for (std::size_t column = 0; column < parameters; ++column) {
      fill_column_slots<no_object>(PyList_GET_ITEM(outer.get(), static_cast<Py_ssize_t>(column)),
                        row + column, parameters, first, rows);
    }
    const std::size_t done = (first + rows) * parameters;
    if (after == TableAfterLists::Released && (done - released) * sizeof(float) >= kReleaseBytes) {
      discard_values_before(table.values, done);
      released = done;
    }
  }
  if (after == TableAfterLists::Released) FloatStorage().swap(table.values);
  for (std::size_t column = 0; column < parameters; ++column) {
    PyObject_GC_Track(PyList_GET_ITEM(outer.get(), static_cast<Py_ssize_t>(column)));
  }
  return outer;
}


}  // namespace quorval
