// The ending of exhausted memory, apart from the replaced allocation functions
// (replaced_allocation.cpp), which the fuzzing build leaves out.
#include "reader/failure/out_of_memory.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <new>
#include <string_view>

#include "reader/failure/machinery.hpp"
#include "reader/failure/report.hpp"
#include "reader/failure/report_mode.hpp"

namespace quorval {

QUORVAL_FAILURE_MACHINERY void terminate_out_of_memory(std::size_t bytes) noexcept {
  // Composed on the stack: there is no memory to compose it anywhere else.
  char message[64];
  constexpr std::string_view kHead = "memory allocation of ";
  constexpr std::string_view kTail = " bytes failed\n";
  char* end = std::copy(kHead.begin(), kHead.end(), message);
  end = std::to_chars(end, message + sizeof message - kTail.size(), bytes).ptr;
  end = std::copy(kTail.begin(), kTail.end(), end);
  write_all_ignoring_errors(2, std::string_view(message, static_cast<std::size_t>(end - message)));
  write_backtrace_or_note_always();
  std::abort();
}

QUORVAL_FAILURE_MACHINERY void out_of_memory(std::size_t bytes) {
  if (reporting() == Reporting::Loud) terminate_out_of_memory(bytes);
  throw std::bad_alloc();
}

}  // namespace quorval
