#include "reader/failure/out_of_memory.hpp"

#include <cstdlib>
#include <new>

#include "reader/failure/machinery.hpp"
#include "reader/failure/report_mode.hpp"

// AddressSanitizer brings allocation functions of its own that check every new against its
// delete; replacing them only in this module would pair its allocations with the runtime's
// deallocations (and the reverse) across the standard library. Under it, its own out-of-memory
// report stands in for ours.
#ifndef __SANITIZE_ADDRESS__

// The declarations in <new> carry default visibility, which overrides -fvisibility=hidden for
// these definitions. Hidden by hand, they stay the module's own: exported, they would become the
// allocation functions of every library in the process that resolves them after us.
asm(".hidden _Znwm\n.hidden _Znam\n.hidden _ZnwmRKSt9nothrow_t\n.hidden _ZnamRKSt9nothrow_t\n"
    ".hidden _ZnwmSt11align_val_t\n.hidden _ZnamSt11align_val_t\n"
    ".hidden _ZnwmSt11align_val_tRKSt9nothrow_t\n.hidden _ZnamSt11align_val_tRKSt9nothrow_t\n"
    ".hidden _ZdlPv\n.hidden _ZdaPv\n.hidden _ZdlPvm\n.hidden _ZdaPvm\n"
    ".hidden _ZdlPvRKSt9nothrow_t\n.hidden _ZdaPvRKSt9nothrow_t\n"
    ".hidden _ZdlPvSt11align_val_t\n.hidden _ZdaPvSt11align_val_t\n"
    ".hidden _ZdlPvmSt11align_val_t\n.hidden _ZdaPvmSt11align_val_t\n"
    ".hidden _ZdlPvSt11align_val_tRKSt9nothrow_t\n.hidden _ZdaPvSt11align_val_tRKSt9nothrow_t\n");

namespace {

// Null only for a quiet caller (see report_mode.hpp); for everyone else exhausted memory ends the
// process here.
QUORVAL_FAILURE_MACHINERY void* allocate_or_null(std::size_t size) noexcept {
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr && quorval::reporting() == quorval::Reporting::Loud) {
    quorval::terminate_out_of_memory(size);
  }
  return memory;
}

QUORVAL_FAILURE_MACHINERY void* allocate_aligned_or_null(std::size_t size,
                                                         std::align_val_t alignment) noexcept {
  // posix_memalign wants at least the alignment of a pointer, and takes any size.
  std::size_t align = static_cast<std::size_t>(alignment);
  if (align < sizeof(void*)) align = sizeof(void*);
  void* memory = nullptr;
  if (posix_memalign(&memory, align, size == 0 ? 1 : size) != 0) {
    memory = nullptr;
    if (quorval::reporting() == quorval::Reporting::Loud) quorval::terminate_out_of_memory(size);
  }
  return memory;
}

QUORVAL_FAILURE_MACHINERY void* allocate(std::size_t size) {
  void* memory = allocate_or_null(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

QUORVAL_FAILURE_MACHINERY void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  void* memory = allocate_aligned_or_null(size, alignment);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

// Outside quiet reporting, running out of memory ends the process in the module, so the nothrow
// forms never return null there.
QUORVAL_FAILURE_MACHINERY void* operator new(std::size_t size) { return allocate(size); }
QUORVAL_FAILURE_MACHINERY void* operator new[](std::size_t size) { return allocate(size); }
QUORVAL_FAILURE_MACHINERY void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}
QUORVAL_FAILURE_MACHINERY void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}
QUORVAL_FAILURE_MACHINERY void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_aligned(size, alignment);
}
QUORVAL_FAILURE_MACHINERY void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_aligned(size, alignment);
}
QUORVAL_FAILURE_MACHINERY void* operator new(std::size_t size, std::align_val_t alignment,
                                             const std::nothrow_t&) noexcept {
  return allocate_aligned_or_null(size, alignment);
}
QUORVAL_FAILURE_MACHINERY void* operator new[](std::size_t size, std::align_val_t alignment,
                                               const std::nothrow_t&) noexcept {
  return allocate_aligned_or_null(size, alignment);
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}

#endif  // __SANITIZE_ADDRESS__
