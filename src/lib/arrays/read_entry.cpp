#include "read_entry.hpp"

#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "py_ref.hpp"
#include "reader/failure/failure.hpp"
#include "reader/failure/report_mode.hpp"
#include "reader/plot_file.hpp"
#include "table_object.hpp"

namespace quorval::arrays {
namespace {

ModuleState& state_of(PyObject* module) noexcept {
  return *static_cast<ModuleState*>(PyModule_GetState(module));
}

void raise_read_error(const ModuleState& state, std::string_view text) noexcept {
  PyRef message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (message) PyErr_SetObject(state.read_error, message.get());
}

// Every C++ exception of a call ends here as a Python error, with the interpreter held; none
// reaches the interpreter's frames. Reporting is quiet for the whole call, so exhausted memory
// anywhere in it is a std::bad_alloc rather than the end of the process.
template <class Body>
PyObject* run_quietly(const ModuleState& state, Body&& body) noexcept {
  const QuietReporting quiet;
  const AbortScope scope;
  try {
    return body();
  } catch (const ReadFailure& failure) {
    raise_read_error(state, failure.text());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& unexpected) {
    raise_read_error(state, unexpected.what());
  } catch (...) {
    raise_read_error(state, "an exception of unknown type reached the boundary");
  }
  return nullptr;
}

bool convert_file_path(PyObject* object, std::string& path) {
  if (!PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError, "file_path must be str, not %.200s", Py_TYPE(object)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (!utf8) return false;
  // A copy: the reading runs without the interpreter, which must not be relied on to keep the
  // string's UTF-8 form in place meanwhile.
  path.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

bool convert_n_digits(PyObject* object, std::uint32_t& width) noexcept {
  PyRef index(PyNumber_Index(object));
  if (!index) return false;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == std::numeric_limits<unsigned long long>::max() && PyErr_Occurred()) return false;
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "n_digits does not fit in 32 bits");
    return false;
  }
  width = static_cast<std::uint32_t>(value);
  return true;
}

// Lets the interpreter go for its lifetime. An exception leaving the reader takes it back on its
// way out, so handlers run with it held. (Not a std::exception_ptr carried across: copying or
// dropping one calls into a libstdc++ newer than the one the wheels may count on.)
class InterpreterReleased {
 public:
  InterpreterReleased() noexcept : thread_(PyEval_SaveThread()) {}
  InterpreterReleased(const InterpreterReleased&) = delete;
  InterpreterReleased& operator=(const InterpreterReleased&) = delete;
  ~InterpreterReleased() { PyEval_RestoreThread(thread_); }

 private:
  PyThreadState* thread_;
};

// The reader touches no Python object, so the interpreter is let go for all of it.
Table read_without_interpreter(const std::string& path, std::uint32_t width) {
  const InterpreterReleased released;
  return read_plot_file(path, width);
}

PyObject* read_table(const ModuleState& state, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "read_table() takes 2 positional arguments but %zd were given",
                 nargs);
    return nullptr;
  }
  std::string path;
  std::uint32_t width = 0;
  if (!convert_file_path(args[0], path) || !convert_n_digits(args[1], width)) return nullptr;
  Table table = read_without_interpreter(path, width);
  return new_table(reinterpret_cast<PyTypeObject*>(state.table_type), table).release();
}

}  // namespace

PyObject* call_read_table(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
  const ModuleState& state = state_of(module);
  return run_quietly(state, [&] { return read_table(state, args, nargs); });
}

}  // namespace quorval::arrays
