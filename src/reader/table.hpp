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

// An allocator whose value-initialisation leaves a float as it is, so that a row can be claimed
// whole with resize and then written field by field, without being zeroed first.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() noexcept = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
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

}  // namespace quorval
