/*
 * Feeds the line reader from a Python object, one chunk for each read_some. stream_of decides once
 * whether readinto or read is used, and read_some takes the interpreter back before either is
 * called. Both ways end in a byte count no larger than the capacity, or in PythonErrorRaised with
 * the Python error pending.
 */
#include "bindings/talvor_reader/python_stream.hpp"

#include <cstring>

#include "bindings/common/py_error.hpp"
#include "bindings/common/py_ref.hpp"

namespace quorval::talvor_reader {
namespace {

[[noreturn]] void raise_python(PyObject* type, const char* text) {
  PyErr_SetString(type, text);
  throw PythonErrorRaised{};
}

[[noreturn]] void refuse_blocking_answer() {
  // A non-blocking stream with no data yet: the reader has no way to wait for it.
  raise_python(PyExc_BlockingIOError, "the stream has no data yet; a non-blocking stream "
                                      "cannot be read");
}

// -1 is both the conversion's failure mark and a possible answer, so the pending error tells them
// apart; a plain -1 then fails the range check. With a capacity of 4096, 0 and 4096 pass and 4097
// is a ValueError.
std::size_t checked_count(PyObject* count, std::size_t capacity) {
  if (count == Py_None) refuse_blocking_answer();
  const Py_ssize_t n = PyLong_AsSsize_t(count);
  if (n == -1 && PyErr_Occurred()) throw PythonErrorRaised{};
  if (n < 0 || static_cast<std::size_t>(n) > capacity) {
    PyErr_Format(PyExc_ValueError, "readinto returned %zd for a buffer of %zu bytes", n, capacity);
    throw PythonErrorRaised{};
  }
  return static_cast<std::size_t>(n);
}

// The view is released so that a stream that kept it cannot reach the buffer afterwards; an
// error already pending stays the one raised.
bool release_view(PyObject* view) noexcept {
  // A pending error is set aside first, since Python code should not be called with one set. False
  // means that an error is pending, either the earlier one or the one from release itself.
  const bool failed_before = PyErr_Occurred() != nullptr;
  FetchedError pending;
  if (failed_before) pending = FetchedError::fetch();
  PyRef released(PyObject_CallMethod(view, "release", nullptr));
  if (failed_before) {
    PyErr_Clear();
    pending.restore();
    return false;
  }
  return static_cast<bool>(released);
}

}  // namespace

bool stream_of(PyObject* object, StreamObject& stream) {
  const int readinto = PyObject_HasAttrString(object, "readinto");
  if (readinto == 0 && PyObject_HasAttrString(object, "read") == 0) return false;
  stream = {object, readinto != 0};
  return true;
}

ssize_t PythonStreamSource::read_some(char* buffer, std::size_t capacity) {
  return static_cast<ssize_t>(
      released_.holding([&] { return read_with_interpreter(buffer, capacity); }));
}

std::size_t PythonStreamSource::read_with_interpreter(char* buffer, std::size_t capacity) {
  const ReportingAs callers(outer_);
  return stream_.has_readinto ? read_into(buffer, capacity) : read_copied(buffer, capacity);
}

std::size_t PythonStreamSource::read_into(char* buffer, std::size_t capacity) {
  PyRef view(PyMemoryView_FromMemory(buffer, static_cast<Py_ssize_t>(capacity), PyBUF_WRITE));
  if (!view) throw PythonErrorRaised{};
  PyRef count(PyObject_CallMethod(stream_.object, "readinto", "O", view.get()));
  // release_view stands first so that the view is released even when readinto failed. A release
  // that fails also ends the read, though the bytes may have arrived.
  if (!release_view(view.get()) || !count) throw PythonErrorRaised{};
  return checked_count(count.get(), capacity);
}

std::size_t PythonStreamSource::read_copied(char* buffer, std::size_t capacity) {
  PyRef chunk(PyObject_CallMethod(stream_.object, "read", "n", static_cast<Py_ssize_t>(capacity)));
  if (!chunk) throw PythonErrorRaised{};
  if (chunk.get() == Py_None) refuse_blocking_answer();
  Py_buffer bytes;
  if (PyObject_GetBuffer(chunk.get(), &bytes, PyBUF_SIMPLE) < 0) throw PythonErrorRaised{};
  const auto size = static_cast<std::size_t>(bytes.len);
  // An oversized answer is not copied even in part: 5000 bytes for a capacity of 4096 leave the
  // buffer untouched. The chunk's buffer is given back before the throw below, which would
  // otherwise leave it locked.
  if (size <= capacity && size > 0) std::memcpy(buffer, bytes.buf, size);
  PyBuffer_Release(&bytes);
  if (size > capacity) {
    PyErr_Format(PyExc_ValueError, "read(%zu) returned %zu bytes", capacity, size);
    throw PythonErrorRaised{};
  }
  return size;
}

}  // namespace quorval::talvor_reader
