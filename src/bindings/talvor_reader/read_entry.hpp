#pragma once
// talvor._reader.read(source, n_digits=None, *, head_only=False): a plot file's title, names,
// width and table from one pass, with the interpreter released for the whole reading and nothing
// ever written on descriptors 1 and 2.

#include <Python.h>

namespace quorval::talvor_reader {

PyObject* call_read(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace quorval::talvor_reader
