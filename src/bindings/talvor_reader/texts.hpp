#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bindings/common/py_ref.hpp"

namespace quorval::talvor_reader {

// The str of a line the reader handed out (well-formed UTF-8).
PyRef text_object(std::string_view text);
// A new list of the names, each a str as text_object makes it.
PyRef names_list(const std::vector<std::string>& names);

}  // namespace quorval::talvor_reader
