/*
 * Gives offset-based reads of a regular file, and a sequential stream over them that keeps its own
 * offset, so several streams can share one descriptor.
 */
#include "reader/positioned_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorval {

// statx rather than fstat, which glibc exports only since 2.33 (line_reader.cpp says more).
bool FilePositions::readable_at_any_offset(int fd, FilePositions& positions) noexcept {
  constexpr unsigned kWanted = STATX_TYPE | STATX_SIZE;
  struct statx status {};
  if (::statx(fd, "", AT_EMPTY_PATH, kWanted, &status) != 0) return false;
  // The mask tells which fields were really filled in; without this test a missing size would pass
  // for a real one.
  if ((status.stx_mask & kWanted) != kWanted || !S_ISREG(status.stx_mode)) return false;
  positions.fd_ = fd;
  positions.size_ = status.stx_size;
  return true;
}

ssize_t FilePositions::read_at(char* buffer, std::size_t capacity, std::uint64_t offset) const {
  for (;;) {
    const ssize_t got = ::pread(fd_, buffer, capacity, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

ssize_t PositionedStream::read_some(char* buffer, std::size_t capacity) {
  const ssize_t got = bytes_.read_at(buffer, capacity, next_);
  // The end and an error both leave the offset alone, so a further call asks for the same bytes.
  if (got > 0) next_ += static_cast<std::uint64_t>(got);
  return got;
}

std::uint64_t PositionedStream::size_hint() const noexcept {
  const std::uint64_t size = bytes_.size();
  // Guards the unsigned subtraction: at offset 120 of a size recorded as 100, the hint is 0.
  return size > next_ ? size - next_ : 0;
}

}  // namespace quorval
