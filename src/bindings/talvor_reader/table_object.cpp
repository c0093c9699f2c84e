/*
 * Gives Python a table of floats as an object with a buffer, and lets successive readings append
 * to one storage without copying. call_chunk makes an empty chunk; a reading into it goes through
 * is_chunk_of, then a ChunkLoan that moves the table out, then piece for the rows appended, and
 * the end of the loan moves the table back. Between the two moves the filling flag turns other
 * readings away. Pieces point straight into the chunk's storage, so that storage must not move
 * once a piece exists. call_join copies separate tables into one that owns its values.
 */
#include "bindings/talvor_reader/table_object.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "bindings/common/table_lists.hpp"
#include "bindings/talvor_reader/module_state.hpp"
#include "bindings/talvor_reader/quiet_boundary.hpp"
#include "reader/rows_in_place.hpp"

namespace quorval::talvor_reader {
namespace {

// Three kinds share the type: a table that owns its values; a chunk, whose storage readings fill
// in place (rows_in_place.hpp); and a piece, the rows one such reading put in a chunk, which
// keeps the chunk alive and lends its rows from there. Pieces are what a chunk's readings give,
// so a chunk itself lends no buffer: its row count changes.
struct TableObject {
  // Has to stay the first member: as_table's cast between PyObject and TableObject relies on it.
  PyObject_HEAD
  Table table;  // for a piece: its parameters and steps, no values
  // A strong reference, taken in ChunkLoan::piece and dropped in dealloc.
  PyObject* chunk;       // a piece's chunk, else null
  float* piece_values;   // a piece's first value, in the chunk's storage
  bool is_chunk;
  // Set and cleared by ChunkLoan; while it is set, `table` has been moved out to the reading.
  bool filling;          // a chunk whose storage a reading has (rows_in_place.hpp)
  // A chunk's block reader, kept from one reading to the next; else null.
  std::unique_ptr<InPlaceReader> reader;
  // What a buffer's shape and strides point at: they must outlive every export.
  Py_ssize_t shape[2];
  Py_ssize_t strides[2];
};

TableObject* as_table(PyObject* object) noexcept { return reinterpret_cast<TableObject*>(object); }

// The one place that tells lent rows from owned ones; code that needs the values of either kind
// goes through it, as a piece's own `table.values` is empty.
std::span<const float> values_of(const TableObject& self) noexcept {
  if (self.chunk != nullptr) return {self.piece_values, self.table.steps * self.table.parameters};
  return {self.table.values.data(), self.table.values.size()};
}

// A buffer of no bytes still needs an address that is not null.
float g_no_values = 0.0F;

int get_buffer(PyObject* object, Py_buffer* view, int flags) noexcept {
  TableObject* self = as_table(object);
  if (self->is_chunk) {
    PyErr_SetString(PyExc_BufferError, "a chunk lends its rows through the Tables read into it");
    // The buffer protocol wants a null obj whenever the request fails.
    view->obj = nullptr;
    return -1;
  }
  const std::span<const float> values = values_of(*self);
  view->buf = values.empty() ? &g_no_values : const_cast<float*>(values.data());
  // The view owns this reference, and PyBuffer_Release drops it, so the values outlive the last
  // name Python has for the table.
  Py_INCREF(object);
  view->obj = object;
  view->len = static_cast<Py_ssize_t>(values.size() * sizeof(float));
  view->readonly = 0;
  view->itemsize = sizeof(float);
  view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>("f") : nullptr;
  view->ndim = 2;
  // The whole mask is compared because PyBUF_STRIDES includes the PyBUF_ND bit: a plain nonzero
  // test would take a request for the shape alone as one for strides too.
  view->shape = (flags & PyBUF_ND) == PyBUF_ND ? self->shape : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? self->strides : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

// The C++ members were built by hand in raw memory, so they are destroyed by hand before tp_free.
// An instance of a heap type holds a reference to its type, which is dropped last, since tp_free
// is still read from it.
void dealloc(PyObject* object) noexcept {
  PyTypeObject* type = Py_TYPE(object);
  Py_XDECREF(as_table(object)->chunk);
  std::destroy_at(&as_table(object)->reader);
  std::destroy_at(&as_table(object)->table);
  type->tp_free(object);
  Py_DECREF(type);
}

// Without this slot the type would inherit object's tp_new, which would hand out instances whose
// C++ members were never constructed.
PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
  PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
  return nullptr;
}

PyObject* get_steps(PyObject* object, void*) noexcept {
  return PyLong_FromSize_t(as_table(object)->table.steps);
}

PyObject* get_parameters(PyObject* object, void*) noexcept {
  return PyLong_FromSize_t(as_table(object)->table.parameters);
}

PyObject* get_nbytes(PyObject* object, void*) noexcept {
  return PyLong_FromSize_t(values_of(*as_table(object)).size() * sizeof(float));
}

PyObject* get_room(PyObject* object, void*) noexcept {
  const TableObject& self = *as_table(object);
  // During a loan the table is with the reading, so its room cannot be told from here and counts
  // as 0.
  return PyLong_FromSize_t(self.is_chunk && !self.filling ? room_in_rows(self.table) : 0);
}

PyObject* to_lists(PyObject* object, PyObject*) noexcept {
  const ModuleState& state =
      *static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(object)));
  TableObject& self = *as_table(object);
  return run_quietly(state, [&] {
    // The table stays whole: arrays may share its values.
    if (self.chunk == nullptr) {
      return table_to_lists<&end_with_pending_error>(self.table, TableAfterLists::Kept).release();
    }
    // A piece's rows lie in the chunk, while the conversion wants a Table that holds its values.
    // They are copied into one of its own, which may be released because nothing else shares it.
    Table rows;
    rows.parameters = self.table.parameters;
    rows.steps = self.table.steps;
    const std::span<const float> values = values_of(self);
    rows.values.assign(values.begin(), values.end());
    return table_to_lists<&end_with_pending_error>(rows, TableAfterLists::Released).release();
  }, nullptr);
}

PyGetSetDef getters[] = {
    {"steps", get_steps, nullptr, "The number of time steps (rows).", nullptr},
    {"parameters", get_parameters, nullptr, "The number of parameters (columns).", nullptr},
    {"nbytes", get_nbytes, nullptr, "The size of the values in bytes.", nullptr},
    {"room", get_room, nullptr,
     "For a chunk, the rows it has room for still; 0 for any other Table.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"to_lists", to_lists, METH_NOARGS,
     "to_lists($self, /)\n--\n\n"
     "One list of floats per parameter, exactly as quorval.native_read_talvor gives them."},
    {nullptr, nullptr, 0, nullptr},
};

// Heap types take their buffer slots from a PyType_Spec only from Python 3.9 on, which is the oldest
// supported.
PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(&refuse_new)},
    {Py_tp_getset, getters},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>("The values of one plot file, step-major float32, lent through "
                                  "the buffer protocol with shape (steps, parameters).")},
    {Py_bf_getbuffer, reinterpret_cast<void*>(&get_buffer)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python cannot subclass the type, so comparing Py_TYPE for equality
// is a full type test in is_chunk_of and join.
PyType_Spec table_type = {
    "talvor._reader.Table",
    sizeof(TableObject),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

}  // namespace

// Binding the type to the module is what lets to_lists find the module state through
// PyType_GetModuleState.
PyRef make_table_type(PyObject* module) noexcept {
  return PyRef(PyType_FromModuleAndSpec(module, &table_type, nullptr));
}

namespace {

// Strides are in bytes: 5 steps of 3 parameters give shape (5, 3) and strides (12, 4). Must run
// after the table's steps and parameters are set.
void set_shape(TableObject& self) noexcept {
  const auto parameters = static_cast<Py_ssize_t>(self.table.parameters);
  self.shape[0] = static_cast<Py_ssize_t>(self.table.steps);
  self.shape[1] = parameters;
  self.strides[0] = parameters * static_cast<Py_ssize_t>(sizeof(float));
  self.strides[1] = sizeof(float);
}

}  // namespace

PyRef new_table(PyTypeObject* type, Table& table) noexcept {
  // tp_alloc zeroes the memory, so chunk, piece_values and both flags start null or false without
  // being set here.
  PyRef object(type->tp_alloc(type, 0));
  if (!object) return object;
  TableObject* self = as_table(object.get());
  // Moving a vector neither allocates nor throws.
  std::construct_at(&self->table, std::move(table));
  // dealloc destroys this member in every Table, so it is constructed even where it stays null.
  std::construct_at(&self->reader);
  set_shape(*self);
  return object;
}

// Only for an object that is_chunk_of has accepted: in other Tables the reader is null.
InPlaceReader& reader_of_chunk(PyObject* chunk) noexcept { return *as_table(chunk)->reader; }

bool is_chunk_of(PyObject* object, PyTypeObject* type, std::uint32_t parameters) noexcept {
  // The type is tested first, as the fields may be read only once the object is known to be a
  // TableObject.
  if (Py_TYPE(object) != type || !as_table(object)->is_chunk ||
      as_table(object)->table.parameters != parameters) {
    PyErr_SetString(PyExc_TypeError, "into takes a chunk of the resumed parameters");
    return false;
  }
  if (as_table(object)->filling) {
    PyErr_SetString(PyExc_RuntimeError, "the chunk is being filled by another reading");
    return false;
  }
  return true;
}

// kept_rows_ is read in the initialiser list, before the body moves the table away. The flag is
// seen by other Python threads, so the interpreter must be held here and in the destructor.
ChunkLoan::ChunkLoan(PyObject* chunk, Table& reading) noexcept
    : chunk_(chunk), reading_(reading), kept_rows_(as_table(chunk)->table.steps) {
  TableObject& self = *as_table(chunk);
  reading_ = std::move(self.table);
  self.filling = true;
}

// Rows that no piece has claimed are cut off, so a reading that fails leaves the chunk as it was:
// with 10 rows kept and 14 appended to, it goes back to 10.
ChunkLoan::~ChunkLoan() {
  TableObject& self = *as_table(chunk_);
  reading_.steps = kept_rows_;
  reading_.values.resize(kept_rows_ * reading_.parameters);  // smaller: never moves
  self.table = std::move(reading_);
  self.filling = false;
}

// Lends the rows from kept_rows_ up to the reading's present end. With 3 parameters, 10 rows kept
// and 14 now there, the piece has 4 steps and starts at value 30, and kept_rows_ becomes 14. If
// the object cannot be made, kept_rows_ stays and the destructor drops the rows.
PyRef ChunkLoan::piece(PyTypeObject* type) noexcept {
  const std::size_t before = kept_rows_;
  PyRef object(type->tp_alloc(type, 0));
  if (!object) return object;
  TableObject& self = *as_table(object.get());
  std::construct_at(&self.table);
  std::construct_at(&self.reader);
  self.table.parameters = reading_.parameters;
  self.table.steps = reading_.steps - before;
  self.piece_values = reading_.values.data() + before * reading_.parameters;
  Py_INCREF(chunk_);
  self.chunk = chunk_;
  set_shape(self);
  kept_rows_ = reading_.steps;
  return object;
}

namespace {

// The first `count` of `tables` (talvor._reader.Table, `parameters` each) as one new Table.
PyObject* join(const ModuleState& state, PyObject* tables, Py_ssize_t count,
               std::uint32_t parameters) {
  if (!PyList_Check(tables) || count < 0 || count > PyList_GET_SIZE(tables)) {
    PyErr_SetString(PyExc_ValueError, "join takes a list and a count within it");
    return nullptr;
  }
  Table joined;
  joined.parameters = parameters;
  std::size_t values = 0;
  // The first pass checks every item and adds up the sizes before anything is copied, so a wrong
  // item costs no allocation and the second pass can cast freely.
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(tables, i);
    if (Py_TYPE(item) != reinterpret_cast<PyTypeObject*>(state.table_type) ||
        as_table(item)->is_chunk || as_table(item)->table.parameters != parameters) {
      PyErr_SetString(PyExc_TypeError, "join takes Tables of the given parameters");
      return nullptr;
    }
    values += values_of(*as_table(item)).size();
  }
  // One allocation for the whole result, so the inserts below never move what is already copied.
  joined.values.reserve(values);
  for (Py_ssize_t i = 0; i < count; ++i) {
    const TableObject& part = *as_table(PyList_GET_ITEM(tables, i));
    const std::span<const float> rows = values_of(part);
    joined.values.insert(joined.values.end(), rows.begin(), rows.end());
    joined.steps += part.table.steps;
  }
  return new_table(reinterpret_cast<PyTypeObject*>(state.table_type), joined).release();
}

}  // namespace

PyObject* call_join(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
  const ModuleState& state = state_of(module);
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "join(tables, count, parameters) takes 3 arguments");
    return nullptr;
  }
  const Py_ssize_t count = PyLong_AsSsize_t(args[1]);
  const unsigned long parameters = PyLong_AsUnsignedLong(args[2]);
  // A failed conversion returns -1, which may also be a genuine value, so the pending error
  // decides; a genuine count of -1 is refused in join.
  if (PyErr_Occurred()) return nullptr;
  // The cast below would drop the high bits where unsigned long has 64: 4294967297 would become 1.
  if (parameters > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "parameters does not fit in 32 bits");
    return nullptr;
  }
  return run_quietly(
      state, [&] { return join(state, args[0], count, static_cast<std::uint32_t>(parameters)); },
      nullptr);
}

PyObject* call_chunk(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
  const ModuleState& state = state_of(module);
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "chunk(parameters, rows) takes 2 arguments");
    return nullptr;
  }
  const unsigned long parameters = PyLong_AsUnsignedLong(args[0]);
  const std::size_t rows = PyLong_AsSize_t(args[1]);
  if (PyErr_Occurred()) return nullptr;
  if (parameters > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "parameters does not fit in 32 bits");
    return nullptr;
  }
  return run_quietly(state, [&] {
    Table chunk = make_chunk(static_cast<std::uint32_t>(parameters), rows);
    // Allocated before the object exists, so that once it does only a flag and a pointer move
    // remain, and neither can fail.
    auto reader = std::make_unique<InPlaceReader>();
    PyRef object = new_table(reinterpret_cast<PyTypeObject*>(state.table_type), chunk);
    if (object) {
      as_table(object.get())->is_chunk = true;
      as_table(object.get())->reader = std::move(reader);
    }
    return object.release();
  }, nullptr);
}

}  // namespace quorval::talvor_reader
