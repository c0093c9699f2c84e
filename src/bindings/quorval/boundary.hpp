#pragma once
// The boundary between the interpreter and the native code. Every entry from the interpreter (the
// call of native_read_talvor and the module's execution step) runs its body through
// `run_at_boundary`, so that an abort, or any other C++ exception, ends as a pending NativeAbort and
// never unwinds into the interpreter's frames.

#include <Python.h>

#include <string_view>
#include <utility>

#include "bindings/common/catch_ladder.hpp"
#include "bindings/common/py_error.hpp"
#include "reader/failure/failure.hpp"
#include "reader/failure/out_of_memory.hpp"

namespace quorval {

// Sets a NativeAbort carrying `text` as the pending exception. If that cannot be done, the process
// ends with SIGABRT after the reports.
void raise_native_abort(std::string_view text) noexcept;

// An exception that is no abort reached the boundary: it gets the report an abort would have had.
void raise_unexpected_exception(const char* what) noexcept;

// Takes the pending Python error out of the interpreter. A NativeAbort let out by Python code that
// this call ran (a nested call's abort) is no ordinary error: it goes on as an abort of this call,
// and this function then does not return.
FetchedError fetch_error_at_boundary();

// quorval's answers: an abort becomes a NativeAbort; exhausted memory ends the process (the
// replaced allocation functions end it before anything can throw std::bad_alloc, and a library
// that throws it on its own still must not reach the interpreter); any other exception gets the
// report an abort would have had.
struct NativeAbortAnswers {
  void read_failure(std::string_view text) const noexcept { raise_native_abort(text); }
  void out_of_memory() const noexcept { terminate_out_of_memory(0); }
  void unexpected(const char* what) const noexcept { raise_unexpected_exception(what); }
};

template <class Body>
auto run_at_boundary(Body&& body, decltype(body()) failed) noexcept -> decltype(body()) {
  AbortScope scope;
  return catch_at_boundary(NativeAbortAnswers{}, std::forward<Body>(body), failed);
}

}  // namespace quorval
