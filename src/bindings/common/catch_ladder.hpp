#pragma once
// The one place where the C++ exceptions of a call from the interpreter are caught. Both modules
// run every entry through it, each with its own answers: quorval's abort loudly, talvor's reader
// raises ordinary Python errors. Nothing unwinds into the interpreter's frames.

#include <exception>
#include <new>
#include <string_view>

#include "bindings/common/py_error.hpp"
#include "reader/failure/failure.hpp"

namespace quorval {

// Answers has, each leaving a Python error pending or ending the process:
//   void read_failure(std::string_view text)   an abort of the reading, its text composed
//   void out_of_memory()                       std::bad_alloc
//   void unexpected(const char* what)          any other exception
template <class Answers, class Body>
auto catch_at_boundary(const Answers& answers, Body&& body, decltype(body()) failed) noexcept
    -> decltype(body()) {
  try {
    return body();
  } catch (const PythonErrorRaised&) {
    // The error is pending already.
  } catch (const ReadFailure& abort) {
    answers.read_failure(abort.text());
  } catch (const std::bad_alloc&) {
    answers.out_of_memory();
  } catch (const std::exception& unexpected) {
    answers.unexpected(unexpected.what());
  } catch (...) {
    answers.unexpected("an exception of unknown type reached the boundary");
  }
  return failed;
}

}  // namespace quorval
