#pragma once
// talvor._reader.read_table(file_path, n_digits): the plot file read into a Table, with the
// interpreter released for the whole reading and nothing ever written on descriptors 1 and 2.

#include <Python.h>

namespace quorval::arrays {

// What a call needs of its module: the types it makes instances of.
struct ModuleState {
  PyObject* table_type;  // talvor._reader.Table
  PyObject* read_error;  // talvor._reader.ReadError, the abort text as its one argument
};

PyObject* call_read_table(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;

}  // namespace quorval::arrays
