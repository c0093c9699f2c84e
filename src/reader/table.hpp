#pragma once
// The values of a plot file as one step-major table: row s holds block s's values in parameter
// order. One allocation for the whole file, handed on without a copy.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace quorval {

// Storage of a large table straight from the system, on huge-page boundaries and asked for in
// huge pages. A table's memory is touched once, page after page, as it is read: in pages of 4 kB
// that is a page fault per 1024 values, which on a virtual machine can cost as much as reading
// them. The mapping is the table's own, never shared with the allocator's heap, so that a table
// starts on pages where the system can place huge ones, whatever other allocations left behind.
// Storage a table gives back is kept for the next ones, within a bound (spare_storage.hpp). From
// 1 MiB: the tables of files of a few megabytes are the ones that a C library allocator told to
// give memory back soon (as Dask starts its workers) maps afresh for every file, page by page.
constexpr std::size_t kMappedStorageBytes = std::size_t{1} << 20;  // and more
void* map_storage(std::size_t bytes);
void unmap_storage(void* storage, std::size_t bytes) noexcept;

// An allocator whose value-initialisation leaves a float as it is, so that a row can be claimed
// whole with resize and then written field by field, without being zeroed first. Large storage is
// mapped (above).
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() noexcept = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  static constexpr bool is_mapped(std::size_t count) noexcept {
    return count >= kMappedStorageBytes / sizeof(T);
  }
  T* allocate(std::size_t count) {
    if (!is_mapped(count)) return std::allocator<T>::allocate(count);
    return static_cast<T*>(map_storage(count * sizeof(T)));
  }
  void deallocate(T* storage, std::size_t count) noexcept {
    if (!is_mapped(count)) {
      std::allocator<T>::deallocate(storage, count);
      return;
    }
    unmap_storage(storage, count * sizeof(T));
  }
  template <class U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

using FloatStorage = std::vector<float, UninitialisedAllocator<float>>;

struct Table {
  std::uint32_t parameters = 0;  // n, the values of each row
  std::size_t steps = 0;         // rows, one per block
  FloatStorage values;           // steps * parameters values

  // Claims the next row, uninitialised: every one of its n values is to be written.
  float* append_row() {
    const std::size_t start = values.size();
    values.resize(start + parameters);
    ++steps;
    return values.data() + start;
  }
};

// Gives the memory pages that lie wholly within the first `count` values back to the system, so
// that a consumer can shrink the table from the front as it goes. Those values are lost; the
// storage stays allocated and is released as usual.
void discard_values_before(FloatStorage& values, std::size_t count) noexcept;

// Gives back the memory pages that lie wholly beyond the values: a huge page is resident whole
// once touched, however little of it the table fills.
void discard_spare_capacity(FloatStorage& values) noexcept;

}  // namespace quorval
