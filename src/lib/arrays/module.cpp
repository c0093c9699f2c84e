// talvor._reader: talvor's own entry to the plot file reader, for callers who want arrays. The
// module's state holds its two types; the execution step makes them and the one function.

#include <Python.h>

#include "py_ref.hpp"
#include "read_entry.hpp"
#include "table_object.hpp"

namespace quorval::arrays {
namespace {

constexpr const char kReadTableDoc[] =
    "read_table($module, file_path, n_digits, /)\n"
    "--\n"
    "\n"
    "Reads the plot file at file_path, with data fields of n_digits bytes, into a Table.\n"
    "\n"
    "The interpreter lock is released while the file is read. Nothing is written on standard\n"
    "output or standard error: a file that quorval.native_read_talvor aborts on raises\n"
    "ReadError with the same text, and exhausted memory raises MemoryError.";

// A METH_FASTCALL function takes other arguments than PyCFunction declares; the flag tells the
// interpreter how to call it, so flag and signature must change together.
PyMethodDef functions[] = {
    {"read_table", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_read_table)),
     METH_FASTCALL, kReadTableDoc},
    {nullptr, nullptr, 0, nullptr},
};

ModuleState& state_of(PyObject* module) noexcept {
  return *static_cast<ModuleState*>(PyModule_GetState(module));
}

// PyModule_AddObject takes over a reference only when it succeeds, so one is made for it first and
// dropped here on failure. The state's own reference is untouched either way.
int add_type(PyObject* module, const char* name, PyObject* type) noexcept {
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, type) < 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}

// Both types are made before the state takes either, and the state owns them from then on. If
// adding one to the module fails, they are left to clear.
int exec_module(PyObject* module) noexcept {
  ModuleState& state = state_of(module);
  PyRef table_type = make_table_type(module);
  if (!table_type) return -1;
  PyRef read_error(PyErr_NewExceptionWithDoc(
      "talvor._reader.ReadError",
      "A plot file the reader cannot read; the one argument is the reader's text for it.",
      PyExc_Exception, nullptr));
  if (!read_error) return -1;
  state.table_type = table_type.release();
  state.read_error = read_error.release();
  if (add_type(module, "Table", state.table_type) < 0) return -1;
  return add_type(module, "ReadError", state.read_error);
}

// Shows the collector the references the state holds, so that cycles through the module and its
// types can be found; a new object field in ModuleState belongs here and in clear.
int traverse(PyObject* module, visitproc visit, void* arg) noexcept {
  ModuleState& state = state_of(module);
  Py_VISIT(state.table_type);
  Py_VISIT(state.read_error);
  return 0;
}

int clear(PyObject* module) noexcept {
  ModuleState& state = state_of(module);
  Py_CLEAR(state.table_type);
  Py_CLEAR(state.read_error);
  return 0;
}

// Repeats clear for a module the collector never cleared; Py_CLEAR leaves null behind, so a second
// run does nothing.
void free_module(void* module) noexcept { clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "talvor._reader",
    "talvor's native reader: plot files straight into float32 tables, without the interpreter "
    "lock.",
    sizeof(ModuleState),
    functions,
    module_slots,
    traverse,
    clear,
    free_module,
};

}  // namespace
}  // namespace quorval::arrays

// Returns only the definition: the import system then creates the module with its zeroed state and
// runs exec_module on it.
PyMODINIT_FUNC PyInit__reader(void) {
  return PyModuleDef_Init(&quorval::arrays::module_definition);
}
