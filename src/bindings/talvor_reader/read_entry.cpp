#include "bindings/talvor_reader/read_entry.hpp"

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "bindings/common/arguments.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/talvor_reader/interpreter_released.hpp"
#include "bindings/talvor_reader/module_state.hpp"
#include "bindings/talvor_reader/python_stream.hpp"
#include "bindings/talvor_reader/quiet_boundary.hpp"
#include "bindings/talvor_reader/table_object.hpp"
#include "bindings/talvor_reader/wakeable_source.hpp"
#include "reader/field_width.hpp"
#include "reader/plot_contents.hpp"

namespace quorval::talvor_reader {
namespace {

// Where the bytes come from: a path the reader opens (a copy: the reading runs without the
// interpreter, which must not be relied on to keep the string's UTF-8 form in place meanwhile),
// a descriptor the caller keeps open and closes, or a binary stream read through Python (a file
// object, a decompressor). Further kinds fit here: a start offset with the head known.
using Source = std::variant<std::string, int, StreamObject>;

bool convert_source(PyObject* object, Source& source) {
  if (PyLong_Check(object)) {
    const long fd = PyLong_AsLong(object);
    if (fd == -1 && PyErr_Occurred()) return false;
    if (fd < 0 || fd > INT_MAX) {
      PyErr_Format(PyExc_ValueError, "%ld is no file descriptor", fd);
      return false;
    }
    source = static_cast<int>(fd);
    return true;
  }
  if (!PyUnicode_Check(object)) {
    StreamObject stream;
    if (stream_of(object, stream)) {
      source = stream;
      return true;
    }
  }
  std::string_view path;
  auto refuse = [](PyObject* other) {
    PyErr_Format(PyExc_TypeError,
                 "source must be a str path, an int descriptor or a binary stream, not %.200s",
                 Py_TYPE(other)->tp_name);
  };
  if (!utf8_of_str(object, path, refuse)) return false;
  source = std::string(path);
  return true;
}

bool convert_request(PyObject* n_digits, int head_only, ReadRequest& request) {
  request.head_only = head_only != 0;
  if (n_digits == Py_None) return true;
  std::uint32_t width = 0;
  if (!uint32_of(n_digits, width, "n_digits does not fit in 32 bits")) return false;
  request.width = width;
  return true;
}

PlotContents read_from(FdSource& source, int fd, int wakeup, const ReadRequest& request,
                       InterpreterReleased& held) {
  source.answer_interruptions(&held);
  WakeableSource wakeable(source, fd, wakeup, held);
  LineReader lines(wakeable, kReadBufferCapacity);
  return read_plot_contents(lines, request);
}

PlotContents read_stream(StreamObject stream, Reporting outer, const ReadRequest& request,
                         InterpreterReleased& released) {
  PythonStreamSource python(stream, released, outer);
  LineReader lines(python, kReadBufferCapacity);
  return read_plot_contents(lines, request);
}

// The reader touches no Python object, so the interpreter is let go for all of it (a stream takes
// it back for each chunk it gives).
PlotContents read_without_interpreter(const Source& source, int wakeup, Reporting outer,
                                      const ReadRequest& request) {
  InterpreterReleased released;
  if (const StreamObject* stream = std::get_if<StreamObject>(&source)) {
    return read_stream(*stream, outer, request, released);
  }
  if (const int* fd = std::get_if<int>(&source)) {
    FdSource borrowed = FdSource::borrowing(*fd);
    return read_from(borrowed, *fd, wakeup, request, released);
  }
  FileDescriptor fd =
      open_plot_file(std::get<std::string>(source), OpenMode::Blocking, &released);
  const int opened = fd.get();
  FdSource file(std::move(fd));
  return read_from(file, opened, wakeup, request, released);
}

PyRef text_object(std::string_view text) {
  // Every line the reader hands out is well-formed UTF-8.
  PyRef object(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
  if (!object) throw PythonErrorRaised{};
  return object;
}

PyRef names_list(const std::vector<std::string>& names) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) throw PythonErrorRaised{};
  for (std::size_t j = 0; j < names.size(); ++j) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(j), text_object(names[j]).release());
  }
  return list;
}

// (title, names, n_digits, table), the table None for a head-only read.
PyObject* result_of(const ModuleState& state, PlotContents& contents, bool head_only) {
  PyRef title = text_object(contents.head.title);
  PyRef names = names_list(contents.head.names);
  PyRef table;
  if (head_only) {
    table = PyRef::borrowed(Py_None);
  } else {
    table = new_table(reinterpret_cast<PyTypeObject*>(state.table_type), contents.table);
    if (!table) throw PythonErrorRaised{};
  }
  return Py_BuildValue("(NNkN)", title.release(), names.release(),
                       static_cast<unsigned long>(contents.width), table.release());
}

void raise_unclear_width(const ModuleState& state, const UnclearFieldWidth& unclear) {
  PyRef both(PyBool_FromLong(unclear.both_widths_read ? 1 : 0));
  PyErr_SetObject(state.unclear_width, both.get());
}

PyObject* read(const ModuleState& state, PyObject* args, PyObject* kwargs, Reporting outer) {
  static const char* keywords[] = {"source", "n_digits", "head_only", "wakeup", nullptr};
  PyObject* source_object = nullptr;
  PyObject* n_digits = Py_None;
  int head_only = 0;
  int wakeup = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$pi:read", const_cast<char**>(keywords),
                                   &source_object, &n_digits, &head_only, &wakeup)) {
    return nullptr;
  }
  Source source;
  ReadRequest request;
  if (!convert_source(source_object, source) || !convert_request(n_digits, head_only, request)) {
    return nullptr;
  }
  PlotContents contents;
  try {
    contents = read_without_interpreter(source, wakeup, outer, request);
  } catch (const UnclearFieldWidth& unclear) {
    raise_unclear_width(state, unclear);
    return nullptr;
  }
  return result_of(state, contents, request.head_only);
}

}  // namespace

PyObject* call_read(PyObject* module, PyObject* args, PyObject* kwargs) noexcept {
  const ModuleState& state = state_of(module);
  const Reporting outer = reporting();
  return run_quietly(state, [&] { return read(state, args, kwargs, outer); }, nullptr);
}

}  // namespace quorval::talvor_reader
