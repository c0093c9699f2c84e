#include "bindings/talvor_reader/read_entry.hpp"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "bindings/common/arguments.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/talvor_reader/column_choice.hpp"
#include "bindings/talvor_reader/interpreter_released.hpp"
#include "bindings/talvor_reader/located_failure.hpp"
#include "bindings/talvor_reader/module_state.hpp"
#include "bindings/talvor_reader/python_stream.hpp"
#include "bindings/talvor_reader/quiet_boundary.hpp"
#include "bindings/talvor_reader/table_object.hpp"
#include "bindings/talvor_reader/texts.hpp"
#include "bindings/talvor_reader/wakeable_source.hpp"
#include "reader/field_width.hpp"
#include "reader/plot_contents.hpp"
#include "reader/positioned_bytes.hpp"

namespace quorval::talvor_reader {
namespace {

// Where the bytes come from: a path the reader opens (a copy: the reading runs without the
// interpreter, which must not be relied on to keep the string's UTF-8 form in place meanwhile),
// a descriptor the caller keeps open and closes, or a binary stream read through Python (a file
// object, a decompressor). Further kinds fit here: a start offset with the head known.
using Source = std::variant<std::string, int, StreamObject>;

bool convert_source(PyObject* object, Source& source) {
  if (PyLong_Check(object)) {
    const long fd = PyLong_AsLong(object);
    if (fd == -1 && PyErr_Occurred()) return false;
    if (fd < 0 || fd > INT_MAX) {
      PyErr_Format(PyExc_ValueError, "%ld is no file descriptor", fd);
      return false;
    }
    source = static_cast<int>(fd);
    return true;
  }
  if (!PyUnicode_Check(object)) {
    StreamObject stream;
    if (stream_of(object, stream)) {
      source = stream;
      return true;
    }
  }
  std::string_view path;
  auto refuse = [](PyObject* other) {
    PyErr_Format(PyExc_TypeError,
                 "source must be a str path, an int descriptor or a binary stream, not %.200s",
                 Py_TYPE(other)->tp_name);
  };
  if (!utf8_of_str(object, path, refuse)) return false;
  source = std::string(path);
  return true;
}

bool convert_request(PyObject* n_digits, int head_only, ReadRequest& request) {
  request.head_only = head_only != 0;
  if (n_digits == Py_None) return true;
  std::uint32_t width = 0;
  if (!uint32_of(n_digits, width, "n_digits does not fit in 32 bits")) return false;
  request.width = width;
  return true;
}

// How the reading goes on past a failure, and where it starts.
struct Keeping {
  // The complete blocks of a file that ends inside one are kept (and the failure given beside).
  bool partial = false;
  // A file still being written: bytes after its last LF are not yet a line, and a head the end
  // cuts short is kept as not yet there (no table).
  bool growing = false;
  std::uint64_t offset = 0;  // a resumed reading's start in the file
};

// resume: None, or (offset, parameters, steps_before) with the width given.
bool convert_resume(PyObject* resume, ReadRequest& request, Keeping& keeping) {
  if (resume == Py_None) return true;
  unsigned long long offset = 0;
  unsigned long long parameters = 0;
  unsigned long long steps_before = 0;
  if (!PyArg_ParseTuple(resume, "KKK:resume", &offset, &parameters, &steps_before)) return false;
  if (!request.width || parameters > UINT32_MAX || offset > INT64_MAX) {
    PyErr_SetString(PyExc_ValueError, "a resumed read needs n_digits and a 32-bit count");
    return false;
  }
  request.resume = ReadRequest::Resume{static_cast<std::uint32_t>(parameters), steps_before};
  keeping.offset = offset;
  return true;
}

// into: None, or a chunk that a resumed reading with partial or growing fills in place, its rows
// given as a piece.
bool convert_into(const ModuleState& state, PyObject* into, bool keeping, ReadRequest& request) {
  if (into == Py_None) return true;
  if (!request.resume || !keeping) {
    PyErr_SetString(PyExc_ValueError, "into needs a resumed read with partial or growing");
    return false;
  }
  if (!is_chunk_of(into, reinterpret_cast<PyTypeObject*>(state.table_type),
                   request.resume->parameters)) {
    return false;
  }
  request.resume->in_place = &reader_of_chunk(into);
  return true;
}

// How many threads may read the blocks of a regular file (0: as many as its size makes worth it),
// each taking at least `min_bytes` of it (0: the reader's own measure).
struct Threads {
  unsigned count = 1;
  std::uint64_t min_bytes = 0;
};

bool convert_threads(Py_ssize_t count, Py_ssize_t min_bytes, Threads& threads) {
  if (count < 0 || min_bytes < 0 || static_cast<std::size_t>(count) > UINT_MAX) {
    PyErr_SetString(PyExc_ValueError, "threads and min_bytes_per_thread must not be negative");
    return false;
  }
  threads.count = static_cast<unsigned>(count);
  threads.min_bytes = static_cast<std::uint64_t>(min_bytes);
  return true;
}

// The request with its blocks split among threads, where the reading allows: a whole reading of
// a regular file from where its descriptor stands (a pipe, a FIFO or a device is read on one
// thread, and so is a partial, growing or resumed reading, whose ends are judged as they come,
// and one of chosen columns, whose rows are narrower than the file's).
std::optional<ReadRequest> split_where_allowed(const ReadRequest& request, const Keeping& keeping,
                                               const Threads& threads, int fd,
                                               FilePositions& positions) {
  if (threads.count == 1 || request.head_only || request.resume || request.choose_columns ||
      keeping.partial || keeping.growing ||
      !FilePositions::readable_at_any_offset(fd, positions)) {
    return std::nullopt;
  }
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) return std::nullopt;
  ReadRequest split = request;
  split.split = BlockSplit{&positions, static_cast<std::uint64_t>(start), threads.count,
                           threads.min_bytes != 0 ? threads.min_bytes : kMinBytesPerThread};
  return split;
}

// Records how the line reader ended, also when the reading unwinds past it.
class EndRecorder {
 public:
  EndRecorder(const LineReader& lines, ReadEnd& end) noexcept : lines_(lines), end_(end) {}
  EndRecorder(const EndRecorder&) = delete;
  EndRecorder& operator=(const EndRecorder&) = delete;
  ~EndRecorder() {
    end_.missing = lines_.ended();
    end_.unterminated = lines_.took_unterminated_line();
  }

 private:
  const LineReader& lines_;
  ReadEnd& end_;
};

void read_from(FdSource& source, int fd, int wakeup, const ReadRequest& request,
               const Keeping& keeping, const Threads& threads, InterpreterReleased& held,
               PlotContents& contents, ReadEnd& end) {
  source.answer_interruptions(&held);
  if (keeping.offset != 0 &&
      ::lseek(fd, static_cast<off_t>(keeping.offset), SEEK_SET) == static_cast<off_t>(-1)) {
    abort_with("Failed to read line!", OsError{errno});
  }
  FilePositions positions;
  const std::optional<ReadRequest> split =
      split_where_allowed(request, keeping, threads, fd, positions);
  WakeableSource wakeable(source, fd, wakeup, held);
  wakeable.start_at(keeping.offset);
  LineReader lines(wakeable, kReadBufferCapacity);
  if (keeping.growing) lines.treat_unterminated_as_end();
  const EndRecorder recorder(lines, end);
  read_plot_contents_into(lines, split ? *split : request, contents);
  // The threads read with pread(2): the descriptor is left where one thread's reading leaves it,
  // at the end of what was read.
  if (split) {
    ::lseek(fd, static_cast<off_t>(split->split->start + contents.progress.complete_bytes),
            SEEK_SET);
  }
}

void read_stream(StreamObject stream, Reporting outer, const ReadRequest& request,
                 const Keeping& keeping, InterpreterReleased& released, PlotContents& contents,
                 ReadEnd& end) {
  PythonStreamSource python(stream, released, outer);
  LineReader lines(python, kReadBufferCapacity);
  if (keeping.growing) lines.treat_unterminated_as_end();
  const EndRecorder recorder(lines, end);
  read_plot_contents_into(lines, request, contents);
}

// The reader touches no Python object, so the interpreter is let go for all of it (a stream takes
// it back for each chunk it gives, the choice of the columns for its call).
void read_without_interpreter(const Source& source, int wakeup, Reporting outer,
                              ReadRequest request, PyObject* columns, const Keeping& keeping,
                              const Threads& threads, PlotContents& contents, ReadEnd& end) {
  InterpreterReleased released;
  request.choose_columns = column_chooser(columns, released, outer);
  if (const StreamObject* stream = std::get_if<StreamObject>(&source)) {
    read_stream(*stream, outer, request, keeping, released, contents, end);
    return;
  }
  if (const int* fd = std::get_if<int>(&source)) {
    FdSource borrowed = FdSource::borrowing(*fd);
    read_from(borrowed, *fd, wakeup, request, keeping, threads, released, contents, end);
    return;
  }
  FileDescriptor fd =
      open_plot_file(std::get<std::string>(source), OpenMode::Blocking, &released);
  const int opened = fd.get();
  FdSource file(std::move(fd));
  read_from(file, opened, wakeup, request, keeping, threads, released, contents, end);
}

// (title, names, n_digits, table), the table None for a head-only read.
PyObject* result_of(const ModuleState& state, PlotContents& contents, bool head_only) {
  PyRef title = text_object(contents.head.title);
  PyRef names = names_list(contents.head.names);
  PyRef table;
  if (head_only) {
    table = PyRef::borrowed(Py_None);
  } else {
    table = new_table(reinterpret_cast<PyTypeObject*>(state.table_type), contents.table);
    if (!table) throw PythonErrorRaised{};
  }
  return Py_BuildValue("(NNkN)", title.release(), names.release(),
                       static_cast<unsigned long>(contents.width), table.release());
}

std::uint32_t parameters_of(const PlotContents& contents, const ReadRequest& request) {
  if (request.resume) return request.resume->parameters;
  return static_cast<std::uint32_t>(contents.head.names.size());
}

PyObject* unclear_width_error(const ModuleState& state, const UnclearFieldWidth& unclear,
                              const PlotContents& contents, const ReadRequest& request) {
  PyRef both(PyBool_FromLong(unclear.both_widths_read ? 1 : 0));
  return located_error(state.unclear_width, both.get(), contents, parameters_of(contents, request));
}

// A failed reading: raised, or kept beside the complete blocks when the end cut the file short.
// The error made, or null with it raised.
PyObject* failure_kept_or_raised(PyObject* error, PlotContents& contents, const ReadEnd& end,
                                 const Keeping& keeping) {
  if (error == nullptr) return nullptr;
  const bool kept = (keeping.partial || keeping.growing) &&
                    cut_by_end(contents, end, keeping.growing);
  if (!kept) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    Py_DECREF(error);
    return nullptr;
  }
  drop_cut_block(contents);
  return error;
}

// (title, names, n_digits, table), and with partial or growing also the failure the end cut the
// file short with (or None) and the offset just past the complete blocks. A growing file's head
// that is not whole yet gives the table None.
PyObject* result_kept(const ModuleState& state, PlotContents& contents, PyObject* failure,
                      bool head_whole, const Keeping& keeping, ChunkLoan* loan) {
  PyRef dropped = failure != nullptr ? PyRef(failure) : PyRef::borrowed(Py_None);
  PyRef title = text_object(contents.head.title);
  PyRef names = names_list(contents.head.names);
  auto* const type = reinterpret_cast<PyTypeObject*>(state.table_type);
  PyRef table;
  if (!head_whole) {
    table = PyRef::borrowed(Py_None);
  } else {
    table = loan != nullptr ? loan->piece(type) : new_table(type, contents.table);
    if (!table) throw PythonErrorRaised{};
  }
  const std::uint64_t complete = contents.progress.complete_bytes;
  return Py_BuildValue("(NNkNNK)", title.release(), names.release(),
                       static_cast<unsigned long>(contents.width), table.release(),
                       dropped.release(),
                       static_cast<unsigned long long>(head_whole ? keeping.offset + complete : 0));
}

PyObject* read(const ModuleState& state, PyObject* args, PyObject* kwargs, Reporting outer) {
  static const char* keywords[] = {"source",  "n_digits",  "head_only", "wakeup",
                                   "partial", "growing",   "resume",    "into",
                                   "columns", "threads",   "min_bytes_per_thread", nullptr};
  PyObject* source_object = nullptr;
  PyObject* n_digits = Py_None;
  int head_only = 0;
  int wakeup = -1;
  int partial = 0;
  int growing = 0;
  PyObject* resume = Py_None;
  PyObject* into = Py_None;
  PyObject* columns = Py_None;
  Py_ssize_t thread_count = 1;
  Py_ssize_t min_bytes = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$pippOOOnn:read",
                                   const_cast<char**>(keywords), &source_object, &n_digits,
                                   &head_only, &wakeup, &partial, &growing, &resume, &into,
                                   &columns, &thread_count, &min_bytes) ||
      !check_columns(columns)) {
    return nullptr;
  }
  Source source;
  ReadRequest request;
  Keeping keeping{partial != 0, growing != 0, 0};
  Threads threads;
  if (!convert_source(source_object, source) || !convert_request(n_digits, head_only, request) ||
      !convert_resume(resume, request, keeping) ||
      !convert_threads(thread_count, min_bytes, threads)) {
    return nullptr;
  }
  // A stream cannot be sought in: it is read from where it stands, so a resumed reading of one
  // would take its head for a block.
  if (request.resume && std::holds_alternative<StreamObject>(source)) {
    PyErr_SetString(PyExc_ValueError, "a resumed read needs a path or a descriptor");
    return nullptr;
  }
  if (!convert_into(state, into, partial != 0 || growing != 0, request)) return nullptr;
  if (columns != Py_None && (request.head_only || request.resume)) {
    PyErr_SetString(PyExc_ValueError, "columns are chosen only for a read of the table whole");
    return nullptr;
  }
  PlotContents contents;
  // The chunk's rows stay valid however the reading ends: its storage goes back to it on the way
  // out, before the contents are gone.
  std::optional<ChunkLoan> loan;
  if (into != Py_None) loan.emplace(into, contents.table);
  ReadEnd end;
  PyObject* failure = nullptr;
  try {
    read_without_interpreter(source, wakeup, outer, request, columns, keeping, threads, contents,
                             end);
  } catch (const UnclearFieldWidth& unclear) {
    failure = failure_kept_or_raised(unclear_width_error(state, unclear, contents, request),
                                     contents, end, keeping);
    if (failure == nullptr) return nullptr;
  } catch (const ReadFailure& abort) {
    failure = failure_kept_or_raised(
        located_read_error(state, abort.text(), contents, parameters_of(contents, request)),
        contents, end, keeping);
    if (failure == nullptr) return nullptr;
  }
  if (!keeping.partial && !keeping.growing) return result_of(state, contents, request.head_only);
  using Part = ReadProgress::Part;
  const bool head_whole = request.resume || contents.progress.part == Part::BlockHeader ||
                          contents.progress.part == Part::DataLine;
  return result_kept(state, contents, failure, head_whole, keeping, loan ? &*loan : nullptr);
}

}  // namespace

PyObject* call_read(PyObject* module, PyObject* args, PyObject* kwargs) noexcept {
  const ModuleState& state = state_of(module);
  const Reporting outer = reporting();
  return run_quietly(state, [&] { return read(state, args, kwargs, outer); }, nullptr);
}

}  // namespace quorval::talvor_reader
