#pragma once
// A byte source for tests that can hand out bytes in small pieces, be interrupted, or fail.

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "reader/text/line_reader.hpp"

namespace quorval::testing {

class FakeSource final : public ByteSource {
 public:
  explicit FakeSource(std::string_view bytes) : bytes_(bytes) {}

  // Each read returns at most this many bytes.
  FakeSource& chunk(std::size_t size) {
    chunk_ = size;
    return *this;
  }
  // Each read that hands out bytes is preceded by `count` reads that fail with EINTR.
  FakeSource& interrupts_before_each_read(std::size_t count) {
    interrupts_ = count;
    pending_interrupts_ = count;
    return *this;
  }
  // Once `offset` bytes have been handed out, reads fail with `error`.
  FakeSource& fail_at(std::size_t offset, int error) {
    fail_at_ = offset;
    fail_errno_ = error;
    return *this;
  }

  ssize_t read_some(char* buffer, std::size_t capacity) noexcept override {
    if (pending_interrupts_ > 0) {
      --pending_interrupts_;
      errno = EINTR;
      return -1;
    }
    pending_interrupts_ = interrupts_;
    std::size_t limit = bytes_.size();
    if (fail_errno_ != 0) {
      if (position_ >= fail_at_) {
        errno = fail_errno_;
        return -1;
      }
      limit = std::min(limit, fail_at_);
    }
    const std::size_t n = std::min({capacity, chunk_, limit - position_});
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  std::string bytes_;
  std::size_t position_ = 0;
  std::size_t chunk_ = static_cast<std::size_t>(-1);
  std::size_t interrupts_ = 0;
  std::size_t pending_interrupts_ = 0;
  std::size_t fail_at_ = 0;
  int fail_errno_ = 0;
};

}  // namespace quorval::testing
