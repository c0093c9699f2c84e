#include "bindings/talvor_reader/table_object.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "bindings/common/table_lists.hpp"
#include "bindings/talvor_reader/module_state.hpp"
#include "bindings/talvor_reader/quiet_boundary.hpp"

namespace quorval::talvor_reader {
namespace {

struct TableObject {
  PyObject_HEAD
  Table table;
  // What a buffer's shape and strides point at: they must outlive every export.
  Py_ssize_t shape[2];
  Py_ssize_t strides[2];
};

TableObject* as_table(PyObject* object) noexcept { return reinterpret_cast<TableObject*>(object); }

// A buffer of no bytes still needs an address that is not null.
float g_no_values = 0.0F;

int get_buffer(PyObject* object, Py_buffer* view, int flags) noexcept {
  TableObject* self = as_table(object);
  const FloatStorage& values = self->table.values;
  view->buf = values.empty() ? &g_no_values : const_cast<float*>(values.data());
  Py_INCREF(object);
  view->obj = object;
  view->len = static_cast<Py_ssize_t>(values.size() * sizeof(float));
  view->readonly = 0;
  view->itemsize = sizeof(float);
  view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>("f") : nullptr;
  view->ndim = 2;
  view->shape = (flags & PyBUF_ND) == PyBUF_ND ? self->shape : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? self->strides : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

void dealloc(PyObject* object) noexcept {
  PyTypeObject* type = Py_TYPE(object);
  std::destroy_at(&as_table(object)->table);
  type->tp_free(object);
  Py_DECREF(type);
}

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
  return PyLong_FromSize_t(as_table(object)->table.values.size() * sizeof(float));
}

PyObject* to_lists(PyObject* object, PyObject*) noexcept {
  const ModuleState& state =
      *static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(object)));
  return run_quietly(state, [&] {
    // The table stays whole: arrays may share its values.
    return table_to_lists<&end_with_pending_error>(as_table(object)->table,
                                                   TableAfterLists::Kept).release();
  }, nullptr);
}

PyGetSetDef getters[] = {
    {"steps", get_steps, nullptr, "The number of time steps (rows).", nullptr},
    {"parameters", get_parameters, nullptr, "The number of parameters (columns).", nullptr},
    {"nbytes", get_nbytes, nullptr, "The size of the values in bytes.", nullptr},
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

PyType_Spec table_type = {
    "talvor._reader.Table",
    sizeof(TableObject),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

}  // namespace

PyRef make_table_type(PyObject* module) noexcept {
  return PyRef(PyType_FromModuleAndSpec(module, &table_type, nullptr));
}

PyRef new_table(PyTypeObject* type, Table& table) noexcept {
  PyRef object(type->tp_alloc(type, 0));
  if (!object) return object;
  TableObject* self = as_table(object.get());
  // Moving a vector neither allocates nor throws.
  std::construct_at(&self->table, std::move(table));
  const auto parameters = static_cast<Py_ssize_t>(self->table.parameters);
  self->shape[0] = static_cast<Py_ssize_t>(self->table.steps);
  self->shape[1] = parameters;
  self->strides[0] = parameters * static_cast<Py_ssize_t>(sizeof(float));
  self->strides[1] = sizeof(float);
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
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(tables, i);
    if (Py_TYPE(item) != reinterpret_cast<PyTypeObject*>(state.table_type) ||
        as_table(item)->table.parameters != parameters) {
      PyErr_SetString(PyExc_TypeError, "join takes Tables of the given parameters");
      return nullptr;
    }
    values += as_table(item)->table.values.size();
  }
  joined.values.reserve(values);
  for (Py_ssize_t i = 0; i < count; ++i) {
    const Table& part = as_table(PyList_GET_ITEM(tables, i))->table;
    joined.values.insert(joined.values.end(), part.values.begin(), part.values.end());
    joined.steps += part.steps;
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
  if (PyErr_Occurred()) return nullptr;
  if (parameters > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "parameters does not fit in 32 bits");
    return nullptr;
  }
  return run_quietly(
      state, [&] { return join(state, args[0], count, static_cast<std::uint32_t>(parameters)); },
      nullptr);
}

}  // namespace quorval::talvor_reader
