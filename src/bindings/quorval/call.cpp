#include "bindings/quorval/call.hpp"

#include <cstdint>
#include <string_view>

#include "bindings/common/arguments.hpp"
#include "bindings/common/table_lists.hpp"
#include "bindings/quorval/boundary.hpp"
#include "bindings/common/py_error.hpp"
#include "bindings/common/py_ref.hpp"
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
  return utf8_of_str(object, path, &raise_not_a_str);
}

bool convert_n_digits(PyObject* object, std::uint32_t& width) noexcept {
  return uint32_of(object, width, "out of range integral type conversion attempted");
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
// so the error is shown as unraisable and the call aborts, reported at the conversion's call.
[[noreturn]] void abort_null_object() {
  PyErr_WriteUnraisable(nullptr);
  abort_with("PyObject pointer is null");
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
  return table_to_lists<&abort_null_object>(table, TableAfterLists::Released).release();
}

}  // namespace

PyObject* call_native_read_talvor(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) noexcept {
  return run_at_boundary([&]() -> PyObject* { return read_talvor(args, nargs, kwnames); },
                         nullptr);
}

}  // namespace quorval
