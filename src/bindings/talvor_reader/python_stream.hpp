#pragma once
// A Python binary stream as the reader's byte source: a file object, or a decompressor's. Each
// chunk is asked of the stream with the interpreter held, and the reader's own work between the
// chunks runs without it (the standard library's decompressors let it go while they work too).
// Whatever the stream raises (a signal handler's exception included) ends the reading with it.

#include <Python.h>

#include <cstddef>

#include "bindings/talvor_reader/interpreter_released.hpp"
#include "reader/failure/report_mode.hpp"
#include "reader/text/line_reader.hpp"

namespace quorval::talvor_reader {

// The stream, borrowed from the call's arguments, which keep it alive; and how it is read.
struct StreamObject {
  PyObject* object = nullptr;
  bool has_readinto = false;
};

// Whether `object` can be read as a stream (it has readinto or read); fills `stream` if so.
bool stream_of(PyObject* object, StreamObject& stream);

class PythonStreamSource final : public ByteSource {
 public:
  // `outer` is the reporting of the code that called the reading, which the stream's own code
  // (itself perhaps a reading) is to keep.
  PythonStreamSource(StreamObject stream, InterpreterReleased& released, Reporting outer) noexcept
      : stream_(stream), released_(released), outer_(outer) {}

  ssize_t read_some(char* buffer, std::size_t capacity) override;

 private:
  std::size_t read_with_interpreter(char* buffer, std::size_t capacity);
  std::size_t read_into(char* buffer, std::size_t capacity);
  std::size_t read_copied(char* buffer, std::size_t capacity);

  StreamObject stream_;
  InterpreterReleased& released_;
  Reporting outer_;
};

}  // namespace quorval::talvor_reader
