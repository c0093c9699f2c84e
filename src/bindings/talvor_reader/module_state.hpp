#pragma once
// What the calls of talvor._reader need of their module: the types they make instances of.

#include <Python.h>

namespace quorval::talvor_reader {

struct ModuleState {
  PyObject* table_type;      // talvor._reader.Table
  PyObject* open_file_type;  // talvor._reader.OpenFile
  PyObject* read_error;      // talvor._reader.ReadError, the reader's text as its one argument
  PyObject* unclear_width;   // talvor._reader.UnclearWidth, whether both widths read
};

inline ModuleState& state_of(PyObject* module) noexcept {
  return *static_cast<ModuleState*>(PyModule_GetState(module));
}

}  // namespace quorval::talvor_reader
