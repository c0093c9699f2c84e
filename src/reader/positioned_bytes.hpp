#pragma once
// Bytes that can be read at any offset, by several threads at once: a regular file read with
// pread(2), which leaves the descriptor's own offset alone. A reading split into parts reads each
// part through its own stream over them.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "reader/text/line_reader.hpp"

namespace quorval {

class PositionedBytes {
 public:
  virtual ~PositionedBytes() = default;
  // Like pread(2): the bytes placed in `buffer` from `offset` on (0 at the end), or -1 with errno
  // set. Interrupted reads are made again.
  virtual ssize_t read_at(char* buffer, std::size_t capacity, std::uint64_t offset) const = 0;
  // The bytes in all when the reading began.
  virtual std::uint64_t size() const noexcept = 0;
};

// A descriptor's bytes, when it is a regular file; the caller keeps it open.
class FilePositions final : public PositionedBytes {
 public:
  // False for anything but a regular file (a pipe, a FIFO, a device, a directory), or where the
  // file cannot be looked at.
  static bool readable_at_any_offset(int fd, FilePositions& positions) noexcept;

  ssize_t read_at(char* buffer, std::size_t capacity, std::uint64_t offset) const override;
  std::uint64_t size() const noexcept override { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The bytes from an offset on, as a stream for a line reader.
class PositionedStream final : public ByteSource {
 public:
  PositionedStream(const PositionedBytes& bytes, std::uint64_t offset) noexcept
      : bytes_(bytes), next_(offset) {}

  ssize_t read_some(char* buffer, std::size_t capacity) override;
  std::uint64_t size_hint() const noexcept override;

 private:
  const PositionedBytes& bytes_;
  std::uint64_t next_;
};

}  // namespace quorval
