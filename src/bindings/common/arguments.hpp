#pragma once
// The conversions of call arguments that both modules make, each refusal's message the caller's.

#include <Python.h>

#include <cstdint>
#include <string_view>

namespace quorval {

// The UTF-8 form of a str: the string's own cached form, which lives as long as the string. For
// anything else `refuse(object)` sets the error. False with an error set on failure.
bool utf8_of_str(PyObject* object, std::string_view& text, void (*refuse)(PyObject*)) noexcept;

// An unsigned 32-bit integer from any object with __index__. Beyond 32 bits, an OverflowError
// with `overflow_message`; a negative value, the interpreter's own OverflowError.
bool uint32_of(PyObject* object, std::uint32_t& value, const char* overflow_message) noexcept;

}  // namespace quorval
