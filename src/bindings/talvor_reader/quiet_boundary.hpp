#pragma once
// talvor._reader's boundary: every call runs through the shared catch ladder with answers that
// raise ordinary Python errors. Reporting is quiet for the whole call, so that nothing is written
// on descriptors 1 and 2 and exhausted memory anywhere in it is a std::bad_alloc rather than the
// end of the process.

#include <Python.h>

#include <string_view>
#include <utility>

#include "bindings/common/catch_ladder.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/talvor_reader/module_state.hpp"
#include "reader/failure/report_mode.hpp"

namespace quorval::talvor_reader {

struct ReadErrorAnswers {
  const ModuleState& state;

  void read_failure(std::string_view text) const noexcept {
    PyRef message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (message) PyErr_SetObject(state.read_error, message.get());
  }
  void out_of_memory() const noexcept { PyErr_NoMemory(); }
  void unexpected(const char* what) const noexcept { read_failure(what); }
};

template <class Body>
auto run_quietly(const ModuleState& state, Body&& body, decltype(body()) failed) noexcept
    -> decltype(body()) {
  const QuietReporting quiet;
  const AbortScope scope;
  return catch_at_boundary(ReadErrorAnswers{state}, std::forward<Body>(body), failed);
}

// Where the interpreter could not make an object: its error is pending, and stands.
[[noreturn]] inline void end_with_pending_error() { throw PythonErrorRaised{}; }

}  // namespace quorval::talvor_reader
