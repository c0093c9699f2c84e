#pragma once
// A table as Python lists, one list of floats per parameter: quorval's result, and what talvor's
// Table gives as to_lists.

#include <Python.h>

#include "bindings/common/py_ref.hpp"
#include "reader/failure/failure.hpp"
#include "reader/table.hpp"

namespace quorval {

// Whether the table's pages are given back behind the conversion (its values then lost), so that
// the table and the lists are never both held in full.
enum class TableAfterLists : bool { Kept, Released };

// `no_object` is called where the interpreter cannot make an object (its error pending); it
// throws, ending the conversion.
using NoObject = void (*)(Here where);

PyRef table_to_lists(Table& table, TableAfterLists after, NoObject no_object);

}  // namespace quorval
