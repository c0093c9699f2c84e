#pragma once
// Bytes in memory readable at any offset, as a split reading reads a file: they can fail from an
// offset on, claim another size than they hold (a file that grew or shrank since it was looked
// at).

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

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
    std::size_t limit = bytes_.size();
    if (fail_errno_ != 0) {
      if (offset >= fail_at_) {
        errno = fail_errno_;
        return -1;
      }
      limit = std::min(limit, fail_at_);
    }
    const std::size_t n = offset >= limit ? 0 : std::min<std::size_t>(capacity, limit - offset);
    if (n != 0) std::memcpy(buffer, bytes_.data() + offset, n);
    return static_cast<ssize_t>(n);
  }
  std::uint64_t size() const noexcept override { return size_; }

 private:
  std::string bytes_;
  std::uint64_t size_;
  std::size_t fail_at_ = 0;
  int fail_errno_ = 0;
};

}  // namespace quorval::testing
