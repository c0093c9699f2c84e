#include "bindings/common/table_lists.hpp"

#include <algorithm>
#include <cstddef>

namespace quorval {
namespace {

// The table is read a tile of rows at a time, and each column's floats of the tile are made one
// after the other, so that a column's floats lie together in memory, in runs of a tile's rows, much
// as they would if the columns had been built one by one. A tile has at most 128 rows, so that the
// cache lines under sixteen neighbouring columns of it stay in the first-level cache and every line
// of the table is fetched about once, and holds at most about 256 kB. Where the table is released,
// its pages are given back behind the tiles, 256 kB or more at a time (a release is a system call).
constexpr std::size_t kMaxTileRows = 128;
constexpr std::size_t kMinTileRows = 16;
constexpr std::size_t kReleaseBytes = std::size_t{256} << 10;

std::size_t rows_per_tile(std::size_t parameters) {
  return std::clamp(kReleaseBytes / (parameters * sizeof(float)), kMinTileRows, kMaxTileRows);
}

PyRef new_list(std::size_t size, NoObject no_object) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(size)));
  if (!list) no_object(Here::current());
  return list;
}

// Slots first .. first+rows-1 of one column's list, from every n-th value from `value` on.
void fill_column_slots(PyObject* list, const float* value, std::size_t stride, std::size_t first,
                       std::size_t rows, NoObject no_object) {
  for (std::size_t row = first; row < first + rows; ++row, value += stride) {
    // Widening is exact: every float is a double, NaN payloads included.
    PyObject* number = PyFloat_FromDouble(static_cast<double>(*value));
    if (!number) no_object(Here::current());
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(row), number);
  }
}

}  // namespace

PyRef table_to_lists(Table& table, TableAfterLists after, NoObject no_object) {
  const std::size_t parameters = table.parameters;
  PyRef outer = new_list(parameters, no_object);
  for (std::size_t column = 0; column < parameters; ++column) {
    PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(column),
                    new_list(table.steps, no_object).release());
  }
  if (parameters == 0) return outer;
  const std::size_t tile = rows_per_tile(parameters);
  std::size_t released = 0;
  for (std::size_t first = 0; first < table.steps; first += tile) {
    const std::size_t rows = std::min(tile, table.steps - first);
    const float* const row = table.values.data() + first * parameters;
    for (std::size_t column = 0; column < parameters; ++column) {
      fill_column_slots(PyList_GET_ITEM(outer.get(), static_cast<Py_ssize_t>(column)),
                        row + column, parameters, first, rows, no_object);
    }
    const std::size_t done = (first + rows) * parameters;
    if (after == TableAfterLists::Released && (done - released) * sizeof(float) >= kReleaseBytes) {
      discard_values_before(table.values, done);
      released = done;
    }
  }
  if (after == TableAfterLists::Released) FloatStorage().swap(table.values);
  return outer;
}

}  // namespace quorval
