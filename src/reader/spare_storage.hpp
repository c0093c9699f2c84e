#pragma once
// Mapped table storage that tables have given back, kept for the tables that follow.
//
// Fresh anonymous memory is dear where it matters most: every page is zeroed as it is first
// touched, and on a virtual machine whose host takes back the memory the guest frees, that first
// touch also waits for the host to fault the page in again. A table of a few megabytes then spends
// about a tenth of its reading in page faults, and threads that touch fresh memory at once scale
// worse than at anything else they do. Storage kept here is still resident and mapped: a table
// that takes it writes its values without a fault. The kept storage is bounded (below), so a
// process that has let go of its tables holds no more than that besides.

#include <cstddef>

namespace quorval {

// As much as the C library's allocator may keep of its heap after frees (twice its largest mmap
// threshold), and room for a few tables of files of some tens of megabytes.
inline constexpr std::size_t kMaxSpareStorageBytes = std::size_t{64} << 20;

// A kept mapping of at least `length` bytes, the part beyond `length` given back to the system;
// nullptr where none is kept. `length` is a multiple of the huge-page size, as every kept length
// is.
void* take_spare_storage(std::size_t length) noexcept;

// Keeps the mapping for a later table, giving back the longest-kept ones where the bound needs
// room. False where it is not kept (it alone passes the bound): it is still the caller's.
bool keep_spare_storage(void* storage, std::size_t length) noexcept;

// Gives every kept mapping back to the system: where a new mapping is refused for want of memory
// or address space, the kept ones may be what stands in its way.
void release_spare_storage() noexcept;

}  // namespace quorval
