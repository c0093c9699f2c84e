#pragma once
// Memory exhausted anywhere in the native code is no exception: the process writes
// "memory allocation of N bytes failed" to descriptor 2 and ends with SIGABRT. The module's
// replacement of the global allocation functions routes every failed allocation here, except on
// a thread in quiet reporting (report_mode.hpp), where new throws std::bad_alloc as usual.

#include <cstddef>

namespace quorval {

[[noreturn]] void terminate_out_of_memory(std::size_t bytes) noexcept;

// For memory asked of the system directly: what a failed new does, by the thread's reporting mode
// (ends the process, or throws std::bad_alloc).
[[noreturn]] void out_of_memory(std::size_t bytes);

}  // namespace quorval
