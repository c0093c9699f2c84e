#pragma once
// talvor._reader.Table: the owner of one reader Table, lent to Python through the buffer protocol as
// a writable 2-D buffer of format "f" and shape (steps, parameters), so that numpy.asarray or
// memoryview take it without a copy and keep it alive for as long as they need it.

#include <Python.h>

#include "bindings/common/py_ref.hpp"
#include "reader/table.hpp"

namespace quorval::talvor_reader {

using quorval::Table;

// The Table type, made for one module object.
PyRef make_table_type(PyObject* module) noexcept;

// A new Table of `type` that takes over `table`; null with an error set if it cannot be made, and
// `table` is then left as it was.
PyRef new_table(PyTypeObject* type, Table& table) noexcept;

// talvor._reader.join(tables, count, parameters): the rows of the first `count` Tables of the list
// `tables`, in order, copied into one new Table.
PyObject* call_join(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;

}  // namespace quorval::talvor_reader
