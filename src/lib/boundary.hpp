#pragma once
// The boundary between the interpreter and the native code. Every entry from the interpreter (the
// call of native_read_talvor and the module's execution step) runs its body through
// `run_at_boundary`, so that an abort, or any other C++ exception, ends as a pending NativeAbort and
// never unwinds into the interpreter's frames.

#include <Python.h>

#include <exception>
#include <new>
#include <string_view>

#include "py_error.hpp"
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

template <class Body>
auto run_at_boundary(Body&& body, decltype(body()) failed) noexcept -> decltype(body()) {
  AbortScope scope;
  try {
    return body();
  } catch (const ReadFailure& abort) {
    raise_native_abort(abort.text());
  } catch (const std::bad_alloc&) {
    // The replaced allocation functions end the process before anything can throw this; a
    // library that throws it on its own still must not reach the interpreter.
    terminate_out_of_memory(0);
  } catch (const std::exception& unexpected) {
    raise_unexpected_exception(unexpected.what());
  } catch (...) {
    raise_unexpected_exception("an exception of unknown type reached the boundary");
  }
  return failed;
}

}  // namespace quorval
