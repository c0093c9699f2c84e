#include "reader/table.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "reader/failure/out_of_memory.hpp"

namespace quorval {

namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

std::size_t in_huge_pages(std::size_t bytes) noexcept {
  return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
}

// Advice for only the whole pages between `begin` and `end`: the allocator's own bookkeeping and
// other allocations may share the pages at either end. On private anonymous memory of our own
// neither advice used here can fail; if one ever did, the pages would just stay as they are.
void within_whole_pages(std::uintptr_t begin, std::uintptr_t end, int advice) noexcept {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = end & ~(page - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, advice);
}

}  // namespace

void* map_storage(std::size_t bytes) {
  if (bytes > SIZE_MAX - 2 * kHugePageBytes) out_of_memory(bytes);
  const std::size_t length = in_huge_pages(bytes);
  // One huge page more than needed, so that a boundary lies within the first; the rest is given
  // back at once.
  void* mapped = ::mmap(nullptr, length + kHugePageBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) out_of_memory(bytes);
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  const std::uintptr_t tail = start + kHugePageBytes - aligned;
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  // Only advice: where the system has no huge pages to give, the table lies in ordinary ones.
  // Only the huge pages the storage fills whole are asked for; reserved storage is mostly filled.
  ::madvise(reinterpret_cast<void*>(aligned), bytes & ~(kHugePageBytes - 1), MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void unmap_storage(void* storage, std::size_t bytes) noexcept {
  ::munmap(storage, in_huge_pages(bytes));
}

void discard_values_before(FloatStorage& values, std::size_t count) noexcept {
  const auto begin = reinterpret_cast<std::uintptr_t>(values.data());
  within_whole_pages(begin, begin + count * sizeof(float), MADV_DONTNEED);
}

void discard_spare_capacity(FloatStorage& values) noexcept {
  const auto begin = reinterpret_cast<std::uintptr_t>(values.data());
  const std::uintptr_t spare = begin + values.size() * sizeof(float);
  const std::uintptr_t end = begin + values.capacity() * sizeof(float);
  // The system gathers a range asked for in huge pages into one even where most of it is empty,
  // which would make the spare pages resident again; they are taken out of the asking first.
  if (FloatStorage::allocator_type::is_mapped(values.capacity())) {
    within_whole_pages(spare, end, MADV_NOHUGEPAGE);
  }
  within_whole_pages(spare, end, MADV_DONTNEED);
}

}  // namespace quorval
