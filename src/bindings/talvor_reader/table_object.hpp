#pragma once
// talvor._reader.Table: the owner of one reader Table, lent to Python through the buffer protocol as
// a writable 2-D buffer of format "f" and shape (steps, parameters), so that numpy.asarray or
// memoryview take it without a copy and keep it alive for as long as they need it.

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "bindings/common/py_ref.hpp"
#include "reader/rows_in_place.hpp"
#include "reader/table.hpp"

namespace quorval::talvor_reader {

using quorval::InPlaceReader;
using quorval::Table;

// The Table type, made for one module object.
PyRef make_table_type(PyObject* module) noexcept;

// A new Table of `type` that takes over `table`; null with an error set if it cannot be made, and
// `table` is then left as it was.
PyRef new_table(PyTypeObject* type, Table& table) noexcept;

// A chunk: a Table with room for many rows, which resumed readings fill in place
// (rows_in_place.hpp), each giving its rows as a piece: a Table that lends them from the chunk's
// storage and keeps the chunk alive. talvor._reader.chunk(parameters, rows) makes an empty one.
PyObject* call_chunk(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;

// Whether `object` is a chunk of `type` with `parameters` values a row that no reading fills at
// present; a Python error set when not.
bool is_chunk_of(PyObject* object, PyTypeObject* type, std::uint32_t parameters) noexcept;

// The block reader that the readings into `chunk` share (what it learns of the lines stays
// learnt), for as long as the chunk lives.
InPlaceReader& reader_of_chunk(PyObject* chunk) noexcept;

// A chunk's storage lent to a reading, as the table `reading` (which must be empty), for as long
// as the loan lives: the reading runs without the interpreter and appends its rows in place. It
// is given back with the rows before the reading, and those that `piece` has lent out since.
class ChunkLoan {
 public:
  ChunkLoan(PyObject* chunk, Table& reading) noexcept;
  ~ChunkLoan();
  ChunkLoan(const ChunkLoan&) = delete;
  ChunkLoan& operator=(const ChunkLoan&) = delete;

  // The rows the reading appended, as a new piece of `type` (null with a Python error set when
  // it cannot be made); they are then the chunk's for good.
  PyRef piece(PyTypeObject* type) noexcept;

 private:
  PyObject* chunk_;  // borrowed: the caller's argument outlives the loan
  Table& reading_;
  std::size_t kept_rows_;
};

// talvor._reader.join(tables, count, parameters): the rows of the first `count` Tables of the list
// `tables`, in order, copied into one new Table.
PyObject* call_join(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;

}  // namespace quorval::talvor_reader
