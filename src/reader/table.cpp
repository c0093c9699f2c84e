#include "reader/table.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "reader/failure/out_of_memory.hpp"
#include "reader/spare_storage.hpp"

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

// A mapping of `length` bytes on a huge-page boundary, or nullptr where the system refuses it.
void* map_aligned(std::size_t length) noexcept {
  // One huge page more than needed, so that a boundary lies within the first; the rest is given
  // back at once.
  void* mapped = ::mmap(nullptr, length + kHugePageBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  const std::uintptr_t tail = start + kHugePageBytes - aligned;
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  return reinterpret_cast<void*>(aligned);
}

void* map_fresh(std::size_t length) noexcept {
  if (void* mapped = map_aligned(length)) return mapped;
  release_spare_storage();
  return map_aligned(length);
}

}  // namespace

void* map_storage(std::size_t bytes) {
  if (bytes > SIZE_MAX - 2 * kHugePageBytes) out_of_memory(bytes);
  const std::size_t length = in_huge_pages(bytes);
  void* storage = take_spare_storage(length);
  if (storage == nullptr) storage = map_fresh(length);
  if (storage == nullptr) out_of_memory(bytes);
  // Only advice: where the system has no huge pages to give, the table lies in ordinary ones.
  // Only the huge pages the storage fills whole are asked for; reserved storage is mostly filled.
  // Kept storage is asked again: its last table took its spare pages out of the asking.
  ::madvise(storage, bytes & ~(kHugePageBytes - 1), MADV_HUGEPAGE);
  return storage;
}

void unmap_storage(void* storage, std::size_t bytes) noexcept {
  const std::size_t length = in_huge_pages(bytes);
  if (!keep_spare_storage(storage, length)) ::munmap(storage, length);
}

void discard_values_before(FloatStorage& values, std::size_t count) noexcept {
  const auto begin = reinterpret_cast<std::uintptr_t>(values.data());
  within_whole_pages(begin, begin + count * sizeof(float), MADV_DONTNEED);
}

void discard_spare_capacity(FloatStorage& values) noexcept {
  const auto begin = reinterpret_cast<std::uintptr_t>(values.data());
  const std::uintptr_t spare = begin + values.size() * sizeof(float);
  std::uintptr_t end = begin + values.capacity() * sizeof(float);
  // The system gathers a range asked for in huge pages into one even where most of it is empty,
  // which would make the spare pages resident again; they are taken out of the asking first.
  if (FloatStorage::allocator_type::is_mapped(values.capacity())) {
    // A mapping runs on to its last huge page's end, where an earlier table may have left pages.
    end = begin + in_huge_pages(values.capacity() * sizeof(float));
    within_whole_pages(spare, end, MADV_NOHUGEPAGE);
  }
  within_whole_pages(spare, end, MADV_DONTNEED);
}

}  // namespace quorval
