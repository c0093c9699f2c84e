// The module as the interpreter sees it before any call: the one export, the static definition it
// returns, and the execution step that adds native_read_talvor to each new module object.

#include <Python.h>

#include <string>

#include "bindings/quorval/boundary.hpp"
#include "bindings/quorval/call.hpp"
#include "bindings/common/py_error.hpp"
#include "bindings/common/py_ref.hpp"
#include "reader/failure/failure.hpp"

namespace quorval {
namespace {

// The first three lines are the text signature, which the interpreter strips from __doc__.
constexpr const char kFunctionDoc[] =
    "native_read_talvor(file_path, n_digits)\n"
    "--\n"
    "\n"
    "# Reads in the talvor file.\n"
    "\n"
    "1. First opens the\n"
    "1. Gets the number of parameters\n"
    "1. Gets the parameter names\n"
    "1. Loops over the rest of the file\n"
    "\n"
    "## TALVOR plot file shape\n"
    "The TALVOR data is stored in blocks per timestep with a max width of 10 columns.\n"
    "There are 2 versions of the TALVOR plot file:\n"
    "1. 6 digits of percision, n_digits=12\n"
    "1. 9 digits of precision, n_digits=15\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "file_path: str\n"
    "    the file path\n"
    "n_digits: int\n"
    "    the width of a datafield\n"
    "\n"
    "Returns\n"
    "-------\n"
    "all_data: list[list[float]]\n"
    "    the data stored in a vector of columns/vectors.\n";

// METH_STATIC makes the interpreter pass a null self and show __self__ as None, although the
// function object holds the module.
constexpr int kFunctionFlags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;
static_assert(kFunctionFlags == 0xa2);

// Writable: every function object made from it points here for the life of the process.
PyMethodDef function_definition = {
    "native_read_talvor",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_native_read_talvor)),
    kFunctionFlags,
    kFunctionDoc,
};

// The pending error in a few words, for an abort text (the error itself cannot be raised then).
std::string describe_pending_error() {
  FetchedError error = fetch_error_at_boundary();
  std::string type = string_form_or(error.type.get(), "<unknown type>");
  std::string value = string_form_or(error.value.get(), "<no value>");
  std::string traceback = string_form_or(error.traceback.get(), "None");
  return "type: " + type + ", value: " + value + ", traceback: " + traceback;
}

// The module's `__all__`, made as a new list when the module has none.
PyRef all_list_of(PyObject* module) noexcept {
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (all) {
    if (PyList_Check(all.get())) return all;
    raise_not_an_instance(all.get(), "list");
    return PyRef();
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyRef();
  PyErr_Clear();
  PyRef fresh(PyList_New(0));
  if (!fresh) return PyRef();
  if (PyObject_SetAttrString(module, "__all__", fresh.get()) < 0) return PyRef();
  return fresh;
}

int add_function(PyObject* module) {
  if (!PyModule_Check(module)) {
    raise_not_an_instance(module, "module");
    return -1;
  }
  PyRef module_name(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  PyRef function(PyCMethod_New(&function_definition, module, module_name.get(), nullptr));
  module_name.reset();
  if (!function) return -1;
  PyRef function_name(PyObject_GetAttrString(function.get(), "__name__"));
  if (!function_name) return -1;
  if (!PyUnicode_Check(function_name.get())) {
    raise_not_an_instance(function_name.get(), "str");
    return -1;
  }
  PyRef all = all_list_of(module);
  if (!all) return -1;
  if (PyList_Append(all.get(), function_name.get()) < 0) {
    abort_with_text("could not append __name__ to __all__: " + describe_pending_error());
  }
  if (PyObject_SetAttr(module, function_name.get(), function.get()) < 0) return -1;
  return 0;
}

int exec_module(PyObject* module) noexcept {
  return run_at_boundary([&] { return add_function(module); }, -1);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "quorval",     // m_name
    "",            // m_doc: the module's __doc__ is the empty string, not None
    0,             // m_size: no per-module state
    nullptr,       // m_methods: the execution step adds the function
    module_slots,  // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

}  // namespace
}  // namespace quorval

PyMODINIT_FUNC PyInit_quorval(void) { return PyModuleDef_Init(&quorval::module_definition); }
