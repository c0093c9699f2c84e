#pragma once
// Bytes in memory readable at any offset, as a split reading reads a file: they can fail from an
// offset on, claim another size than they hold (a file that grew or shrank since it was looked
// at), and tell how many threads have read them.

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "reader/positioned_bytes.hpp"

namespace quorval::testing {

class MemoryPositions final : public PositionedBytes {
 public:
  explicit MemoryPositions(std::string_view bytes) : bytes_(bytes), size_(bytes.size()) {}

  // Reads that reach `offset` fail with `error` there.
  MemoryPositions& fail_at(std::size_t offset, int error) {
    fail_at_ = offset;
    fail_errno_ = error;
    return *this;
  }
  MemoryPositions& claim_size(std::uint64_t size) {
    size_ = size;
    return *this;
  }

  ssize_t read_at(char* buffer, std::size_t capacity, std::uint64_t offset) const override {
    {
      const std::lock_guard<std::mutex> held(mutex_);
      readers_.insert(std::this_thread::get_id());
    }
    std::size_t limit = bytes_.size();
    if (fail_errno_ != 0) {
      if (offset >= fail_at_) {
        errno = fail_errno_;
        return -1;
      }
      limit = std::min(limit, fail_at_);
    }
    if (offset >= limit) return 0;
    const std::size_t n = std::min<std::size_t>(capacity, limit - offset);
    std::memcpy(buffer, bytes_.data() + offset, n);
    return static_cast<ssize_t>(n);
  }
  std::uint64_t size() const noexcept override { return size_; }

  std::size_t threads_that_read() const {
    const std::lock_guard<std::mutex> held(mutex_);
    return readers_.size();
  }

 private:
  std::string bytes_;
  std::uint64_t size_;
  std::size_t fail_at_ = 0;
  int fail_errno_ = 0;
  mutable std::mutex mutex_;
  mutable std::set<std::thread::id> readers_;
};

}  // namespace quorval::testing
