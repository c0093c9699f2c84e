#include "bindings/quorval/boundary.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "reader/failure/report.hpp"

namespace quorval {
namespace {

constexpr const char* kNativeAbortDoc =
    "Raised when the native code of quorval, called from Python, aborts.\n"
    "\n"
    "The one argument is the text of the abort, which has already been reported on standard\n"
    "error. Like SystemExit, it derives from BaseException rather than Exception, so that it\n"
    "typically propagates all the way up the stack and makes the interpreter exit.";

std::atomic<PyObject*> native_abort{nullptr};
// Recursive: a finaliser run while the class is being made may itself need it on this thread.
std::recursive_mutex native_abort_creation;

// The NativeAbort class, made at its first need and kept for the life of the process; null with
// an error set if it cannot be made. A thread that finds it missing lets go of the interpreter
// while it waits for its turn, so that a thread already making it can take the interpreter back.
PyObject* native_abort_class() noexcept {
  if (PyObject* made = native_abort.load(std::memory_order_acquire)) return made;
  PyThreadState* thread = PyEval_SaveThread();
  std::lock_guard<std::recursive_mutex> turn(native_abort_creation);
  PyEval_RestoreThread(thread);
  if (PyObject* made = native_abort.load(std::memory_order_acquire)) return made;
  PyObject* made = PyErr_NewExceptionWithDoc("quorval.NativeAbort", kNativeAbortDoc,
                                             PyExc_BaseException, nullptr);
  if (!made) return nullptr;
  PyObject* expected = nullptr;
  if (!native_abort.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    Py_DECREF(made);  // a nested need on this thread made it first
    return expected;
  }
  return made;
}

[[noreturn]] void end_abort_escaped_boundary() noexcept {
  write_failure_report("an abort escaped the boundary of the native code and cannot be raised",
                       SourcePosition::of(Here::current()));
  std::abort();
}

void set_native_abort(std::string_view text) {
  PyObject* native_abort_type = native_abort_class();
  if (!native_abort_type) abort_with("could not create the NativeAbort class");
  PyRef message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!message) abort_with("PyObject pointer is null");
  PyRef arguments(PyTuple_New(1));
  if (!arguments) abort_with("PyObject pointer is null");
  PyTuple_SET_ITEM(arguments.get(), 0, message.release());
  PyErr_SetObject(native_abort_type, arguments.get());
  // Older interpreters keep the pair (class, arguments) unnormalised until someone looks; the
  // caller is to see a real instance whose args are exactly that tuple.
  FetchedError::fetch().restore();
}

[[noreturn]] void resume_native_abort(FetchedError error) {
  std::string text = string_form_or(error.value.get(), "Unwrapped panic from Python code");
  write_resume_notice();
  error.restore();
  PyErr_PrintEx(0);
  resume_abort(std::move(text));
}

}  // namespace

void raise_native_abort(std::string_view text) noexcept {
  try {
    set_native_abort(text);
  } catch (...) {
    end_abort_escaped_boundary();
  }
}

void raise_unexpected_exception(const char* what) noexcept {
  write_failure_report(what, SourcePosition::of(Here::current()));
  raise_native_abort(what);
}

FetchedError fetch_error_at_boundary() {
  FetchedError error = FetchedError::fetch();
  PyObject* native_abort_type = native_abort_class();
  if (!native_abort_type) {
    // Without the class no error can be one of its instances.
    PyErr_Clear();
    return error;
  }
  if (error.type.get() == native_abort_type) resume_native_abort(std::move(error));
  return error;
}

}  // namespace quorval
