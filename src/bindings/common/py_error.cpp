/*
 * Moves the pending Python error out of the interpreter and back through owning references, and
 * draws type names and message text from Python objects.
 */
#include "bindings/common/py_error.hpp"

namespace quorval {

FetchedError FetchedError::fetch() noexcept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // The fetched value may still be null or bare arguments; with no error pending, all three stay
  // null.
  PyErr_NormalizeException(&type, &value, &traceback);
  return FetchedError{PyRef(type), PyRef(value), PyRef(traceback)};
}

void FetchedError::restore() noexcept {
  // PyErr_Restore steals the three references, so the holder must give them up.
  PyErr_Restore(type.release(), value.release(), traceback.release());
}

PyRef type_qualname(PyObject* object) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
  return PyRef(PyType_GetQualName(Py_TYPE(object)));
#else
  return PyRef(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
#endif
}

void raise_not_an_instance(PyObject* object, const char* expected) noexcept {
  PyRef qualname = type_qualname(object);
  if (!qualname) return;
  PyErr_Format(PyExc_TypeError, "'%S' object is not an instance of '%s'", qualname.get(), expected);
}

std::string string_form_or(PyObject* object, const char* fallback) {
  // PyObject_Str gives a placeholder text for null rather than failing, so null skips it to reach
  // the fallback.
  PyRef text(object ? PyObject_Str(object) : nullptr);
  Py_ssize_t size = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (!utf8) {
    PyErr_Clear();
    return fallback;
  }
  // Copied while text still owns the buffer.
  return std::string(utf8, static_cast<std::size_t>(size));
}

}  // namespace quorval
