// talvor._reader: talvor's own entry to the plot file reader: the head and a float32 table from one
// pass. The module's state holds its types; the execution step makes them.

#include <Python.h>

#include "bindings/common/py_ref.hpp"
#include "bindings/talvor_reader/module_state.hpp"
#include "bindings/talvor_reader/open_file.hpp"
#include "bindings/talvor_reader/read_entry.hpp"
#include "bindings/talvor_reader/table_object.hpp"

namespace quorval::talvor_reader {
namespace {

// The signature may span lines: the interpreter takes it to end at the closing parenthesis
// followed by the line of two dashes and an empty line, and shows it as __text_signature__ instead
// of in __doc__. The defaults written here are text only and have to be kept in step with what
// call_read does.
constexpr const char kReadDoc[] =
    "read(source, n_digits=None, *, head_only=False, wakeup=-1, partial=False, growing=False,\n"
    "     resume=None, into=None, columns=None, threads=1, min_bytes_per_thread=0)\n"
    "--\n"
    "\n"
    "Reads a plot file in one pass into (title, names, n_digits, table).\n"
    "\n"
    "source is a path (str), which the reader opens, a descriptor (int), which stays the\n"
    "caller's to close, or a binary stream (an object with readinto or read), whose chunks are\n"
    "asked for with the interpreter held; whatever it raises ends the read.\n"
    "\n"
    "With n_digits None the field width is found from the first block (12 or 15);\n"
    "UnclearWidth is raised when the block reads with both or with neither, its one\n"
    "argument True for both. With head_only the table is None and no block is read beyond the\n"
    "first (none when n_digits is given).\n"
    "\n"
    "The interpreter lock is released while the file is read. A signal that interrupts a read\n"
    "(of a pipe, say) runs its handler, and a handler's exception ends the read; wakeup, the\n"
    "reading end of the descriptor given to signal.set_wakeup_fd (non-blocking), makes a read\n"
    "of a pipe or FIFO wait for data in poll beside it, so that no signal is missed. Nothing is\n"
    "written on standard output or standard error: a file that quorval.native_read_talvor\n"
    "aborts on raises ReadError with the same text, and exhausted memory raises MemoryError.\n"
    "A failure of the reading carries line, step and column (and names, the head read whole).\n"
    "\n"
    "With partial, a file that ends inside a block gives its complete blocks, and the result\n"
    "is (title, names, n_digits, table, dropped, complete): dropped the error the whole read\n"
    "met (or None), complete the offset just past the complete blocks. growing is the same for\n"
    "a file still being written: bytes after the last LF are not yet a line, and a head not yet\n"
    "whole gives the table None. resume, (offset, parameters, steps_before) with n_digits given,\n"
    "reads the blocks from that offset on, the head known. into, a chunk (see chunk) for a\n"
    "resumed read with partial or growing, takes the rows in place, in its room: the reading\n"
    "stops at the block for which no room is left, and the table is a piece of the chunk.\n"
    "\n"
    "columns keeps only some columns in the table, which then grows with them alone: a sequence\n"
    "of column indexes, ascending, each once, or a callable given the names once the head is\n"
    "read (with the interpreter held) that returns one; whatever it raises ends the read. Every\n"
    "field is still read and checked, with the failures of the whole read at the same places.\n"
    "names stays the whole head's. Not with head_only or resume.\n"
    "\n"
    "threads: a regular file (a path, or a descriptor) read whole is read by at most that\n"
    "many threads (0: as many as its size makes worth it, within the processors the process\n"
    "may run on), each taking at least min_bytes_per_thread bytes of it (0: the reader's own\n"
    "measure, tens of megabytes), with the same result as on one. A stream, a pipe or FIFO and\n"
    "a partial, growing, resumed or head-only read, or one of chosen columns, are read on\n"
    "one thread.";

// $module marks the bound first argument, which introspection leaves out, and the slash makes the
// others positional only, in agreement with the METH_FASTCALL entry below, which accepts no
// keywords.
constexpr const char kChunkDoc[] =
    "chunk($module, parameters, rows, /)\n"
    "--\n"
    "\n"
    "An empty Table with room for rows rows of parameters values, for resumed reads to fill in\n"
    "place (read's into): storage that never moves, so that each read's table, a piece that\n"
    "lends its rows from the chunk, stays valid while later reads fill the room after it.\n"
    "room tells the rows left; the chunk itself lends no buffer.";

constexpr const char kOpenFileDoc[] =
    "open_file($module, file_path, /)\n"
    "--\n"
    "\n"
    "Opens a plot file for reading without waiting (a FIFO without a writer included) and\n"
    "gives it as an OpenFile, whose descriptor is blocking; ReadError with the reader's text\n"
    "when it cannot be opened.";

constexpr const char kJoinDoc[] =
    "join($module, tables, count, parameters, /)\n"
    "--\n"
    "\n"
    "The rows of the first count Tables of the list tables (of parameters values each), in\n"
    "order, copied into one new Table.";

// The flags fix how the interpreter calls each entry, so they must match its real parameters:
// METH_FASTCALL passes an array and a count, METH_VARARGS with METH_KEYWORDS a tuple and a dict or
// null. The casts through void (*)() hide a mismatch from the compiler. The null entry ends the
// table.
PyMethodDef functions[] = {
    {"chunk", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_chunk)),
     METH_FASTCALL, kChunkDoc},
    {"join", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_join)),
     METH_FASTCALL, kJoinDoc},
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_read)),
     METH_VARARGS | METH_KEYWORDS, kReadDoc},
    {"open_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_open_file)),
     METH_FASTCALL, kOpenFileDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Publishes `type` in the module while the state keeps its own reference. PyModule_AddObject takes
// over a reference only when it succeeds, so one is added beforehand and has to be given back on
// failure.
int add_type(PyObject* module, const char* name, PyObject* type) noexcept {
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, type) < 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}

// The place in the file, set on an error of a reading: None on the class, for the errors that
// have none (a file that cannot be opened, say).
PyRef make_error(const char* name, const char* doc, PyObject* base) noexcept {
  // This dict becomes the namespace of the new class, so an instance without a place of its own
  // still answers None for the four attributes, and set_location overrides them on the instance.
  PyRef attributes(PyDict_New());
  if (!attributes) return attributes;
  for (const char* attribute : {"line", "step", "column", "names"}) {
    if (PyDict_SetItemString(attributes.get(), attribute, Py_None) < 0) return PyRef();
  }
  // The name is split at its last dot: "talvor._reader.ReadError" gives the module talvor._reader
  // and the class ReadError. A name without a dot is refused.
  return PyRef(PyErr_NewExceptionWithDoc(name, doc, base, attributes.get()));
}

// Makes the types and exceptions, hands them to the state, then publishes them in the module.
// Until the handover the local PyRefs own them, so an early return releases whatever was made.
int exec_module(PyObject* module) noexcept {
  // The interpreter has allocated this state and filled it with zeros before the execution step
  // runs, so its pointers are null until they are set below.
  ModuleState& state = state_of(module);
  PyRef table_type = make_table_type(module);
  PyRef open_file_type = make_open_file_type(module);
  if (!table_type || !open_file_type) return -1;
  PyRef read_error = make_error(
      "talvor._reader.ReadError",
      "A plot file the reader cannot read; the one argument is the reader's text for it. line "
      "(1-based), step (1-based) and column (the parameter's 0-based index) place it, None "
      "where unknown; names is the head read, when it was read whole.",
      PyExc_Exception);
  if (!read_error) return -1;
  // Derived from Exception and not from ReadError, so a handler for ReadError alone does not catch
  // it. It has the same four attributes.
  PyRef unclear_width = make_error(
      "talvor._reader.UnclearWidth",
      "The first block does not tell the field width; the one argument is whether it reads with "
      "both widths (else with neither).",
      PyExc_Exception);
  if (!unclear_width) return -1;
  // Nothing can fail between these four releases, so the state gets the four together. From here
  // on it owns them, and a failure to publish one leaves them to be dropped by clear.
  state.table_type = table_type.release();
  state.open_file_type = open_file_type.release();
  state.read_error = read_error.release();
  state.unclear_width = unclear_width.release();
  if (add_type(module, "Table", state.table_type) < 0) return -1;
  if (add_type(module, "OpenFile", state.open_file_type) < 0) return -1;
  if (add_type(module, "ReadError", state.read_error) < 0) return -1;
  return add_type(module, "UnclearWidth", state.unclear_width);
}

// Shows the collector the references held in the state. Without this a cycle running through one
// of them would look as if it were held from outside and would not be freed. A new object pointer
// in ModuleState needs a line here and one in clear. Py_VISIT skips null pointers and returns
// early when `visit` gives a nonzero result.
int traverse(PyObject* module, visitproc visit, void* arg) noexcept {
  ModuleState& state = state_of(module);
  Py_VISIT(state.table_type);
  Py_VISIT(state.open_file_type);
  Py_VISIT(state.read_error);
  Py_VISIT(state.unclear_width);
  return 0;
}

// Py_CLEAR sets the pointer to null before it drops the reference, so code run by the release does
// not find a dying object in the state, and a second call does nothing.
int clear(PyObject* module) noexcept {
  ModuleState& state = state_of(module);
  Py_CLEAR(state.table_type);
  Py_CLEAR(state.open_file_type);
  Py_CLEAR(state.read_error);
  Py_CLEAR(state.unclear_width);
  return 0;
}

// Drops what the state still holds when the module object is freed. The collector may have called
// clear before, which makes this a harmless repeat.
void free_module(void* module) noexcept { clear(static_cast<PyObject*>(module)); }

// An execution slot means initialization in two phases: the interpreter creates the module object
// first and then passes it to exec_module. The zero entry ends the list.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// The size gives each module object a state of its own, so a second module made from this
// definition has separate types and exceptions. The definition itself is shared and must live as
// long as the process.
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
}  // namespace quorval::talvor_reader

// The import system looks this symbol up by the last part of the module's dotted name, so renaming
// _reader means renaming the function too. It returns the definition and not a finished module;
// the types are made later, in exec_module.
PyMODINIT_FUNC PyInit__reader(void) {
  return PyModuleDef_Init(&quorval::talvor_reader::module_definition);
}
