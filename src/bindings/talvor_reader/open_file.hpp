#pragma once
// talvor._reader.OpenFile: a plot file opened for reading without waiting (a FIFO's opening does
// not wait for a writer) and then made blocking for its reads, its descriptor owned and closed by the object: on close(), at the end of
// a with block, or when it is collected. talvor waits for data itself, where a signal can break
// the wait, and then hands the descriptor to read.

#include <Python.h>

#include "bindings/common/py_ref.hpp"

namespace quorval::talvor_reader {

PyRef make_open_file_type(PyObject* module) noexcept;

// open_file(file_path): the OpenFile, or ReadError with the reader's text for a path it cannot
// open ("Plot file not found!: ...").
PyObject* call_open_file(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;

}  // namespace quorval::talvor_reader
