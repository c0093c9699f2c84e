#include "reader/text/line_reader.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "reader/text/line_scan.hpp"
#include "reader/text/utf8.hpp"

namespace quorval {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileDescriptor::reset() noexcept {
  // An error from close is of no use to a reader that is done with the file.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ssize_t FdSource::read_some(char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, capacity);
    if (got >= 0 || errno != EINTR || interruptions_ == nullptr) return got;
    interruptions_->interrupted();
  }
}

// statx rather than fstat: glibc exports an fstat of its own only since 2.33, statx since 2.28,
// the oldest C library the module supports. Where it fails (a sandbox may forbid it) the size is
// only a hint, and none is given.
std::uint64_t FdSource::size_hint() const noexcept {
  constexpr unsigned kWanted = STATX_TYPE | STATX_SIZE;
  struct statx status {};
  if (::statx(fd_, "", AT_EMPTY_PATH, kWanted, &status) != 0) return 0;
  if ((status.stx_mask & kWanted) != kWanted || !S_ISREG(status.stx_mode)) return 0;
  return status.stx_size;
}

LineReader::LineReader(ByteSource& source, std::size_t capacity)
    : source_(source), buffer_(std::make_unique_for_overwrite<char[]>(capacity)),
      capacity_(capacity) {}

bool LineReader::refill(int& error) {
  position_ = 0;
  fill_ = 0;
  for (;;) {
    const ssize_t got = source_.read_some(buffer_.get(), capacity_);
    if (got >= 0) {
      fill_ = static_cast<std::size_t>(got);
      read_total_ += fill_;
      return true;
    }
    if (errno != EINTR) {
      error = errno;
      return false;
    }
  }
}

NextLine LineReader::finish_line(std::string_view gathered, bool ascii) noexcept {
  // The check covers the LF too, so a line is judged on exactly the bytes that were read for it.
  // Plain ASCII, seen while the line's end was searched, is well-formed.
  const Utf8Form form = ascii ? Utf8Form::Ascii : classify_utf8(gathered);
  if (form == Utf8Form::Malformed) {
    return {NextLine::Status::Error, {}, {LineError::Kind::InvalidData, 0}};
  }
  if (!gathered.empty() && gathered.back() == '\n') {
    gathered.remove_suffix(1);
    // A CR is dropped only right before the LF; anywhere else it is part of the line.
    if (!gathered.empty() && gathered.back() == '\r') gathered.remove_suffix(1);
  }
  return {NextLine::Status::Line, gathered, {}, form == Utf8Form::Ascii};
}

NextLine LineReader::next_line() {
  spill_.clear();
  bool ascii = true;
  for (;;) {
    if (position_ == fill_) {
      int error = 0;
      if (!refill(error)) {
        // The bytes gathered for this line are lost with it.
        spill_.clear();
        return {NextLine::Status::Error, {}, {LineError::Kind::Os, error}};
      }
      if (fill_ == 0) {
        if (spill_.empty() || unterminated_is_end_) {
          ended_ = true;
          return {NextLine::Status::End, {}, {}};
        }
        took_unterminated_ = true;
        return finish_line(spill_, ascii);
      }
    }
    const char* start = buffer_.get() + position_;
    const std::size_t available = fill_ - position_;
    const LineScan scan = scan_line(start, available);
    ascii = ascii && scan.ascii;
    if (scan.found_lf) {
      position_ += scan.length;
      // The common case: the whole line lies in the buffer, and is handed out where it lies.
      if (spill_.empty()) return finish_line({start, scan.length}, ascii);
      spill_.append(start, scan.length);
      return finish_line(spill_, ascii);
    }
    spill_.append(start, available);
    position_ = fill_;
  }
}

}  // namespace quorval
