/*
 * Converts Python call arguments to C++ values, writing the output parameter only once every check
 * has passed.
 */
#include "bindings/common/arguments.hpp"

#include <limits>

#include "bindings/common/py_ref.hpp"

namespace quorval {

bool utf8_of_str(PyObject* object, std::string_view& text, void (*refuse)(PyObject*)) noexcept {
  if (!PyUnicode_Check(object)) {
    refuse(object);
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  // A str holding a lone surrogate has no UTF-8 form and fails here.
  if (!utf8) return false;
  text = std::string_view(utf8, static_cast<std::size_t>(size));
  return true;
}

bool uint32_of(PyObject* object, std::uint32_t& value, const char* overflow_message) noexcept {
  unsigned long long wide = 0;
  if (PyLong_Check(object)) {
    wide = PyLong_AsUnsignedLongLong(object);
  } else {
    // The conversion below takes only int objects, so others go through __index__ first; a float
    // has none and fails.
    PyRef index(PyNumber_Index(object));
    if (!index) return false;
    wide = PyLong_AsUnsignedLongLong(index.get());
  }
  // All ones is also a genuine value, which the range check below turns away.
  if (wide == std::numeric_limits<unsigned long long>::max() && PyErr_Occurred()) return false;
  // 4294967295 passes; 4294967296 would wrap to 0 in the cast below.
  if (wide > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, overflow_message);
    return false;
  }
  value = static_cast<std::uint32_t>(wide);
  return true;
}

}  // namespace quorval
