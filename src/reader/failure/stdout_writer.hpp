#pragma once
// The module's own writer on descriptor 1 (not Python's sys.stdout): process-wide, a 1024-byte
// buffer, line-buffered. A closed descriptor 1 discards silently; any other write error aborts the
// call with "failed printing to stdout: ...". In quiet reporting nothing is printed.

#include <initializer_list>
#include <string_view>

#include "reader/failure/failure.hpp"

namespace quorval {

// Hands each piece to the writer in order; returns once the text has been handed over.
void print_stdout(std::initializer_list<std::string_view> pieces, Here where = Here::current());

}  // namespace quorval
