#include "reader/spare_storage.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <array>
#include <mutex>

#include "reader/table.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace quorval {
namespace {

struct Spare {
  char* storage = nullptr;
  std::size_t length = 0;
};

// Every kept mapping held a table's storage, so it is at least kMappedStorageBytes long.
constexpr std::size_t kMaxSpares = kMaxSpareStorageBytes / kMappedStorageBytes;
using SpareList = std::array<Spare, kMaxSpares>;

// Kept storage is unaddressable to AddressSanitizer, so that a table's storage used after its
// release is still reported as such, as it was when every release unmapped it.
void hide(const Spare& spare) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  __asan_poison_memory_region(spare.storage, spare.length);
#else
  (void)spare;
#endif
}

void expose(const Spare& spare) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  __asan_unpoison_memory_region(spare.storage, spare.length);
#else
  (void)spare;
#endif
}

void unmap(const Spare& spare) noexcept {
  expose(spare);
  ::munmap(spare.storage, spare.length);
}

// The kept mappings, oldest first. The system calls are made outside the lock: an unmapping
// waits for the other cores to drop the pages from their address caches.
class Spares {
 public:
  Spares() noexcept {
    // A child forked while another thread holds the lock would wait for it for ever.
    ::pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                     [] { instance().mutex_.unlock(); });
  }
  Spares(const Spares&) = delete;
  Spares& operator=(const Spares&) = delete;

  static Spares& instance() noexcept {
    static Spares spares;
    return spares;
  }

  // The shortest kept mapping of at least `length` bytes, taken out; none where none is.
  Spare take(std::size_t length) noexcept {
    const std::lock_guard lock(mutex_);
    std::size_t best = count_;
    for (std::size_t i = 0; i < count_; ++i) {
      if (spares_[i].length >= length &&
          (best == count_ || spares_[i].length < spares_[best].length)) {
        best = i;
      }
    }
    if (best == count_) return {};
    const Spare taken = spares_[best];
    remove(best);
    return taken;
  }

  // Keeps `spare`, the oldest ones moved to `evicted` where the bound needs room; the number
  // moved there.
  std::size_t keep(const Spare& spare, SpareList& evicted) noexcept {
    const std::lock_guard lock(mutex_);
    std::size_t out = 0;
    while (count_ > 0 && (bytes_ + spare.length > kMaxSpareStorageBytes || count_ == kMaxSpares)) {
      evicted[out++] = spares_[0];
      remove(0);
    }
    spares_[count_++] = spare;
    bytes_ += spare.length;
    return out;
  }

  std::size_t take_all(SpareList& taken) noexcept {
    const std::lock_guard lock(mutex_);
    const std::size_t count = count_;
    for (std::size_t i = 0; i < count; ++i) taken[i] = spares_[i];
    count_ = 0;
    bytes_ = 0;
    return count;
  }

 private:
  void remove(std::size_t index) noexcept {
    bytes_ -= spares_[index].length;
    for (std::size_t i = index + 1; i < count_; ++i) spares_[i - 1] = spares_[i];
    --count_;
  }

  std::mutex mutex_;
  SpareList spares_{};
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace

void* take_spare_storage(std::size_t length) noexcept {
  const Spare taken = Spares::instance().take(length);
  if (taken.storage == nullptr) return nullptr;
  if (taken.length > length) unmap({taken.storage + length, taken.length - length});
  expose({taken.storage, length});
  return taken.storage;
}

bool keep_spare_storage(void* storage, std::size_t length) noexcept {
  if (length > kMaxSpareStorageBytes) return false;
  const Spare spare{static_cast<char*>(storage), length};
  hide(spare);
  SpareList evicted;
  const std::size_t count = Spares::instance().keep(spare, evicted);
  for (std::size_t i = 0; i < count; ++i) unmap(evicted[i]);
  return true;
}

void release_spare_storage() noexcept {
  SpareList taken;
  const std::size_t count = Spares::instance().take_all(taken);
  for (std::size_t i = 0; i < count; ++i) unmap(taken[i]);
}

}  // namespace quorval
