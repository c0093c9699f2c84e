#include "call.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "boundary.hpp"
#include "py_error.hpp"
#include "py_ref.hpp"
#include "reader/failure/failure.hpp"
#include "reader/plot_file.hpp"

namespace quorval {
namespace {

constexpr Py_ssize_t kParameterCount = 2;
constexpr const char* kParameterNames[kParameterCount] = {"file_path", "n_digits"};
constexpr int kFilePath = 0;
constexpr int kNDigits = 1;

// Borrowed from the caller, who keeps them alive for the whole call.
using ArgumentSlots = PyObject* [kParameterCount];

// The parameter a keyword names, or -1. A name that has no UTF-8 form names none.
int parameter_named(PyObject* keyword) noexcept {
  if (!PyUnicode_Check(keyword)) return -1;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(keyword, &size);
  if (!utf8) {
    PyErr_Clear();
    return -1;
  }
  std::string_view name(utf8, static_cast<std::size_t>(size));
  for (int index = 0; index < kParameterCount; ++index) {
    if (name == kParameterNames[index]) return index;
  }
  return -1;
}

void raise_too_many_positional(Py_ssize_t given) noexcept {
  PyErr_Format(PyExc_TypeError,
               "native_read_talvor() takes 2 positional arguments but %zd were given", given);
}

// The keyword is shown by its string form, with whatever has no UTF-8 form (lone surrogates)
// replaced by U+FFFD.
void raise_unexpected_keyword(PyObject* keyword) noexcept {
  PyRef text(PyObject_Str(keyword));
  if (!text) return;
  PyRef encoded(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
  if (!encoded) return;
  PyRef shown(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(encoded.get()),
                                   PyBytes_GET_SIZE(encoded.get()), "replace"));
  if (!shown) return;
  PyErr_Format(PyExc_TypeError, "native_read_talvor() got an unexpected keyword argument '%U'",
               shown.get());
}

void raise_multiple_values(int parameter) noexcept {
  PyErr_Format(PyExc_TypeError, "native_read_talvor() got multiple values for argument '%s'",
               kParameterNames[parameter]);
}

void raise_missing(const ArgumentSlots& slots) noexcept {
  if (!slots[kFilePath] && !slots[kNDigits]) {
    PyErr_SetString(PyExc_TypeError,
                    "native_read_talvor() missing 2 required positional arguments: "
                    "'file_path' and 'n_digits'");
    return;
  }
  PyErr_Format(PyExc_TypeError, "native_read_talvor() missing 1 required positional argument: '%s'",
               kParameterNames[slots[kFilePath] ? kNDigits : kFilePath]);
}

// Fills one slot per parameter, or sets a TypeError and returns false. The positional count is
// checked before any keyword is looked at, and the keywords in the order they were given.
bool bind_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    ArgumentSlots& slots) noexcept {
  if (nargs > kParameterCount) {
    raise_too_many_positional(nargs);
    return false;
  }
  for (Py_ssize_t index = 0; index < nargs; ++index) slots[index] = args[index];
  Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t index = 0; index < keyword_count; ++index) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, index);
    int parameter = parameter_named(keyword);
    if (parameter < 0) {
      raise_unexpected_keyword(keyword);
      return false;
    }
    if (slots[parameter]) {
      raise_multiple_values(parameter);
      return false;
    }
    slots[parameter] = args[nargs + index];
  }
  if (nargs < kParameterCount && (!slots[kFilePath] || !slots[kNDigits])) {
    raise_missing(slots);
    return false;
  }
  return true;
}

void raise_not_a_str(PyObject* object) noexcept {
  if (object == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'str'");
    return;
  }
  raise_not_an_instance(object, "str");
}

// The path is the string's own cached UTF-8 form, not a copy: it lives as long as the string, which
// the caller holds for the whole call.
bool convert_file_path(PyObject* object, std::string_view& path) noexcept {
  if (!PyUnicode_Check(object)) {
    raise_not_a_str(object);
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (!utf8) return false;
  path = std::string_view(utf8, static_cast<std::size_t>(size));
  return true;
}

bool convert_n_digits(PyObject* object, std::uint32_t& width) noexcept {
  unsigned long long value = 0;
  if (PyLong_Check(object)) {
    value = PyLong_AsUnsignedLongLong(object);
  } else {
    PyRef index(PyNumber_Index(object));
    if (!index) return false;
    value = PyLong_AsUnsignedLongLong(index.get());
  }
  // All ones is also a genuine value, which the range check below turns away.
  if (value == std::numeric_limits<unsigned long long>::max() && PyErr_Occurred()) return false;
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  width = static_cast<std::uint32_t>(value);
  return true;
}

// A conversion of `parameter` failed with the pending error. An exact TypeError is replaced by one
// whose message names the argument; its subclasses and every other error go on unchanged.
void name_argument_in_type_error(const char* parameter) {
  FetchedError error = fetch_error_at_boundary();
  if (error.type.get() != PyExc_TypeError) {
    error.restore();
    return;
  }
  PyRef text(PyObject_Str(error.value.get()));
  if (!text) return;
  PyRef message(PyUnicode_FromFormat("argument '%s': %U", parameter, text.get()));
  if (!message) return;
  PyRef replacement(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!replacement) return;
  PyException_SetCause(replacement.get(), PyException_GetCause(error.value.get()));
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

// A null from the interpreter here means memory is exhausted: nothing can be raised in Python terms,
// so the error is shown as unraisable and the call aborts.
[[noreturn]] void abort_null_object(Here where = Here::current()) {
  PyErr_WriteUnraisable(nullptr);
  abort_with("PyObject pointer is null", where);
}

// The table is read a tile of rows at a time, and each column's floats of the tile are made one
// after the other, so that a column's floats lie together in memory, in runs of a tile's rows, much
// as they would if the columns had been built one by one. A tile has at most 128 rows, so that the
// cache lines under sixteen neighbouring columns of it stay in the first-level cache and every line
// of the table is fetched about once, and holds at most about 256 kB. Behind the tiles the table's
// pages are given back, 256 kB or more at a time (a release is a system call), so that the table
// and the lists are never both held in full.
constexpr std::size_t kMaxTileRows = 128;
constexpr std::size_t kMinTileRows = 16;
constexpr std::size_t kReleaseBytes = std::size_t{256} << 10;

std::size_t rows_per_tile(std::size_t parameters) {
  return std::clamp(kReleaseBytes / (parameters * sizeof(float)), kMinTileRows, kMaxTileRows);
}

PyRef new_list(std::size_t size) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(size)));
  if (!list) abort_null_object();
  return list;
}

// Slots first .. first+rows-1 of one column's list, from every n-th value from `value` on.
void fill_column_slots(PyObject* list, const float* value, std::size_t stride, std::size_t first,
                       std::size_t rows) {
  for (std::size_t row = first; row < first + rows; ++row, value += stride) {
    PyObject* number = PyFloat_FromDouble(static_cast<double>(*value));
    if (!number) abort_null_object();
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(row), number);
  }
}

PyRef table_to_lists(Table& table) {
  const std::size_t parameters = table.parameters;
  PyRef outer = new_list(parameters);
  for (std::size_t column = 0; column < parameters; ++column) {
    PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(column),
                    new_list(table.steps).release());
  }
  if (parameters == 0) return outer;
  const std::size_t tile = rows_per_tile(parameters);
  std::size_t released = 0;
  for (std::size_t first = 0; first < table.steps; first += tile) {
    const std::size_t rows = std::min(tile, table.steps - first);
    const float* const row = table.values.data() + first * parameters;
    for (std::size_t column = 0; column < parameters; ++column) {
      fill_column_slots(PyList_GET_ITEM(outer.get(), static_cast<Py_ssize_t>(column)),
                        row + column, parameters, first, rows);
    }
    const std::size_t done = (first + rows) * parameters;
    if ((done - released) * sizeof(float) >= kReleaseBytes) {
      discard_values_before(table.values, done);
      released = done;
    }
  }
  FloatStorage().swap(table.values);
  return outer;
}

PyObject* read_talvor(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ArgumentSlots slots = {nullptr, nullptr};
  if (!bind_arguments(args, nargs, kwnames, slots)) return nullptr;
  std::string_view path;
  if (!convert_file_path(slots[kFilePath], path)) {
    name_argument_in_type_error(kParameterNames[kFilePath]);
    return nullptr;
  }
  std::uint32_t width = 0;
  if (!convert_n_digits(slots[kNDigits], width)) {
    name_argument_in_type_error(kParameterNames[kNDigits]);
    return nullptr;
  }
  Table table = read_plot_file(path, width);
  return table_to_lists(table).release();
}

}  // namespace

PyObject* call_native_read_talvor(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) noexcept {
  return run_at_boundary([&]() -> PyObject* { return read_talvor(args, nargs, kwnames); },
                         nullptr);
}

}  // namespace quorval
