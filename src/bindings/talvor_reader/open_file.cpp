/*
 * Wraps one open descriptor in a Python object and gives the function that makes such objects.
 * open_file opens the path, clears the non-blocking flag, and only then allocates the object and
 * moves the descriptor into it. From there the descriptor is the object's whole state: a negative
 * value counts as closed, which fileno and closed both test. Leaving a with block goes through
 * close, and dealloc ends whatever is still held.
 */
#include "bindings/talvor_reader/open_file.hpp"

#include <fcntl.h>

#include <memory>
#include <string_view>
#include <utility>

#include "bindings/common/arguments.hpp"
#include "bindings/talvor_reader/module_state.hpp"
#include "bindings/talvor_reader/quiet_boundary.hpp"
#include "reader/plot_file.hpp"

namespace quorval::talvor_reader {
namespace {

struct OpenFileObject {
  PyObject_HEAD
  FileDescriptor fd;
};

OpenFileObject* as_open_file(PyObject* object) noexcept {
  return reinterpret_cast<OpenFileObject*>(object);
}

// The type is read first and let go last: each instance of a heap type holds a reference to it,
// and tp_free is still needed from it after the descriptor is destroyed.
void dealloc(PyObject* object) noexcept {
  PyTypeObject* type = Py_TYPE(object);
  std::destroy_at(&as_open_file(object)->fd);
  type->tp_free(object);
  Py_DECREF(type);
}

// Without this slot the type would inherit object's constructor, and Python code could get an
// instance whose fd was never constructed. open_file calls tp_alloc directly, so it is not stopped
// here.
PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
  PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
  return nullptr;
}

PyObject* fileno(PyObject* object, PyObject*) noexcept {
  const int fd = as_open_file(object)->fd.get();
  if (fd < 0) {
    PyErr_SetString(PyExc_ValueError, "I/O operation on closed file");
    return nullptr;
  }
  return PyLong_FromLong(fd);
}

PyObject* close(PyObject* object, PyObject*) noexcept {
  as_open_file(object)->fd.reset();
  Py_RETURN_NONE;
}

PyObject* enter(PyObject* object, PyObject*) noexcept {
  Py_INCREF(object);
  return object;
}

// The exception details passed in are ignored. The None from close is false, so an exception
// raised inside the with block goes on.
PyObject* exit(PyObject* object, PyObject* const*, Py_ssize_t) noexcept {
  return close(object, nullptr);
}

PyObject* get_closed(PyObject* object, void*) noexcept {
  return PyBool_FromLong(as_open_file(object)->fd.get() < 0);
}

PyMethodDef methods[] = {
    {"fileno", fileno, METH_NOARGS, "fileno($self, /)\n--\n\nThe descriptor, still owned here."},
    {"close", close, METH_NOARGS, "close($self, /)\n--\n\nCloses the descriptor (again: nothing)."},
    {"__enter__", enter, METH_NOARGS, nullptr},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&exit)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getters[] = {
    {"closed", get_closed, nullptr, "Whether the descriptor has been closed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(&refuse_new)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getters},
    {Py_tp_doc, const_cast<char*>("A plot file opened for reading, its descriptor closed with the "
                                  "object.")},
    {0, nullptr},
};

PyType_Spec open_file_spec = {
    "talvor._reader.OpenFile",
    sizeof(OpenFileObject),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

void refuse_path(PyObject* object) noexcept {
  PyErr_Format(PyExc_TypeError, "file_path must be str, not %.200s", Py_TYPE(object)->tp_name);
}

PyObject* open_file(const ModuleState& state, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_Format(PyExc_TypeError, "open_file() takes 1 positional argument but %zd were given",
                 nargs);
    return nullptr;
  }
  std::string_view path;
  if (!utf8_of_str(args[0], path, &refuse_path)) return nullptr;
  // A non-blocking open never waits, so the interpreter is kept. The reads are to wait as usual.
  FileDescriptor fd = open_plot_file(path, OpenMode::NonBlocking);
  // Only O_NONBLOCK is taken out; the other status flags are written back as they were read.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    return nullptr;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(state.open_file_type);
  PyRef object(type->tp_alloc(type, 0));
  if (!object) return nullptr;  // the descriptor is closed on the way out
  // tp_alloc gives raw zeroed memory, so the member is constructed in place. Nothing may return
  // between the allocation check and this line, or dealloc would destroy an fd that never began
  // its life.
  std::construct_at(&as_open_file(object.get())->fd, std::move(fd));
  return object.release();
}

}  // namespace

PyRef make_open_file_type(PyObject* module) noexcept {
  return PyRef(PyType_FromModuleAndSpec(module, &open_file_spec, nullptr));
}

PyObject* call_open_file(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
  const ModuleState& state = state_of(module);
  return run_quietly(state, [&] { return open_file(state, args, nargs); }, nullptr);
}

}  // namespace quorval::talvor_reader
