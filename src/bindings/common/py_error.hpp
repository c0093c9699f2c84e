#pragma once
// Python errors as the modules meet them: the pending error taken out of the interpreter, and the
// type-mismatch TypeError that several checks raise.

#include <Python.h>

#include <string>

#include "bindings/common/py_ref.hpp"

namespace quorval {

// A pending Python error taken out of the interpreter, normalised, so that `value` is an instance
// of `type`. Nothing is pending while it is held.
struct FetchedError {
  PyRef type;
  PyRef value;
  PyRef traceback;

  static FetchedError fetch() noexcept;
  // Makes the error pending again; the holder is empty afterwards.
  void restore() noexcept;
};

// Thrown where a Python error has been set (a signal handler's exception, say) to end the native
// work; the boundary lets that error stand.
struct PythonErrorRaised {};

// The `__qualname__` of the type of `object`, or null with an error set.
PyRef type_qualname(PyObject* object) noexcept;

// TypeError "'{type}' object is not an instance of '{expected}'".
void raise_not_an_instance(PyObject* object, const char* expected) noexcept;

// The string form of `object` as UTF-8, or `fallback` when it cannot be had (no error is left
// pending either way).
std::string string_form_or(PyObject* object, const char* fallback);

}  // namespace quorval
