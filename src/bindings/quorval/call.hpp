#pragma once

#include <Python.h>

namespace quorval {

// The call entry of native_read_talvor(file_path, n_digits), in the vector calling convention with
// keywords. `self` is null (the function is static) and not used.
PyObject* call_native_read_talvor(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) noexcept;

}  // namespace quorval
