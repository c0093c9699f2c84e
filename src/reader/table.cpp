#include "reader/table.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace quorval {

void discard_values_before(FloatStorage& values, std::size_t count) noexcept {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(values.data());
  const std::uintptr_t end = begin + count * sizeof(float);
  // Only whole pages: the allocator's own bookkeeping and other allocations may share the pages
  // at either end.
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = end & ~(page - 1);
  // MADV_DONTNEED on private anonymous memory cannot fail for a range we own; if it ever did, the
  // pages would just stay.
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace quorval
