/*
 * Turns the reader's text into Python strings and lists, reporting a failed Python call as a
 * thrown PythonErrorRaised.
 */
#include "bindings/talvor_reader/texts.hpp"

#include "bindings/common/py_error.hpp"

namespace quorval::talvor_reader {

PyRef text_object(std::string_view text) {
  // Every line the reader hands out is well-formed UTF-8.
  PyRef object(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
  if (!object) throw PythonErrorRaised{};
  return object;
}

PyRef names_list(const std::vector<std::string>& names) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) throw PythonErrorRaised{};
  for (std::size_t j = 0; j < names.size(); ++j) {
    // The list takes over the reference. If a later name throws, the list frees the strings
    // already in it.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(j), text_object(names[j]).release());
  }
  return list;
}

}  // namespace quorval::talvor_reader
