/*
 * Builds the Python exception for a failed reading and judges whether the end of the file caused
 * the failure. The place comes from the progress kept in the PlotContents, so that must still
 * describe the failing line when the exception is made. For a reading that may keep complete
 * blocks, cut_by_end gives the verdict and drop_cut_block then removes the unfinished row from the
 * table.
 */
#include "bindings/talvor_reader/located_failure.hpp"

#include <string>
#include <vector>

#include "bindings/common/py_ref.hpp"
#include "reader/plot_file.hpp"

namespace quorval::talvor_reader {
namespace {

// An unknown value gives None, while a null result means that the number could not be made and an
// error is pending.
PyRef optional_number(bool known, unsigned long long value) {
  if (!known) return PyRef::borrowed(Py_None);
  return PyRef(PyLong_FromUnsignedLongLong(value));
}

// The names of the head read, for the column to be named by; None when the reading was resumed
// (its caller knows them) or the head was not read whole.
PyRef names_read(const PlotContents& contents, std::uint32_t parameters) {
  const std::vector<std::string>& names = contents.head.names;
  if (names.size() != parameters || parameters == 0) return PyRef::borrowed(Py_None);
  PyRef list(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return list;
  for (std::size_t j = 0; j < names.size(); ++j) {
    // Text that is not valid UTF-8 fails here with the decoding error pending; the half-filled
    // list is then released with the names it already has.
    PyObject* name = PyUnicode_DecodeUTF8(names[j].data(),
                                          static_cast<Py_ssize_t>(names[j].size()), nullptr);
    if (name == nullptr) return PyRef();
    // The list takes over the reference to `name`, so it is not released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(j), name);
  }
  return list;
}

bool set_location(PyObject* error, const FailureLocation& where, PyRef names) {
  PyRef line = optional_number(where.line != 0, where.line);
  PyRef step = optional_number(where.step.has_value(), where.step.value_or(0));
  PyRef column = optional_number(where.column.has_value(), where.column.value_or(0));
  if (!line || !step || !column || !names) return false;
  return PyObject_SetAttrString(error, "line", line.get()) == 0 &&
         PyObject_SetAttrString(error, "step", step.get()) == 0 &&
         PyObject_SetAttrString(error, "column", column.get()) == 0 &&
         PyObject_SetAttrString(error, "names", names.get()) == 0;
}

}  // namespace

bool cut_by_end(const PlotContents& contents, const ReadEnd& end, bool head_too) noexcept {
  using Part = ReadProgress::Part;
  const Part part = contents.progress.part;
  const bool in_blocks = part == Part::BlockHeader || part == Part::DataLine;
  if (!in_blocks && !head_too) return false;
  // A last line without a LF may have lost its remaining fields, but a field that was there whole
  // and could not be parsed is a fault of the file, whatever follows it.
  return end.missing || (end.unterminated && !contents.progress.unparsable_field);
}

void drop_cut_block(PlotContents& contents) noexcept {
  Table& table = contents.table;
  // A row is claimed once the block's header is taken.
  if (contents.progress.part != ReadProgress::Part::DataLine || table.steps == 0) return;
  // The count goes down first because the new size is derived from it: 3 steps of 4 parameters
  // hold 12 values, and 8 remain for 2 steps.
  --table.steps;
  table.values.resize(table.steps * table.parameters);
}

PyObject* located_error(PyObject* type, PyObject* argument, const PlotContents& contents,
                        std::uint32_t parameters) {
  // The null ends the argument list. `argument` becomes the exception's one argument, and the
  // place is added afterwards as attributes.
  PyRef error(PyObject_CallFunctionObjArgs(type, argument, nullptr));
  if (!error) return nullptr;
  const FailureLocation where = locate(contents.progress, parameters, kPlotFieldsPerLine);
  if (!set_location(error.get(), where, names_read(contents, parameters))) {
    return nullptr;
  }
  return error.release();
}

PyObject* located_read_error(const ModuleState& state, std::string_view text,
                             const PlotContents& contents, std::uint32_t parameters) {
  PyRef message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!message) return nullptr;
  return located_error(state.read_error, message.get(), contents, parameters);
}

}  // namespace quorval::talvor_reader
