#include "bindings/talvor_reader/wakeable_source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorval::talvor_reader {
namespace {

// Only these can keep a read waiting; a regular file or a directory answers at once. statx rather
// than fstat, which glibc exports only since 2.33 (line_reader.cpp says more).
bool may_wait(int fd) noexcept {
  struct statx status {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &status) != 0) return false;
  if ((status.stx_mask & STATX_TYPE) == 0) return false;
  return S_ISFIFO(status.stx_mode) || S_ISSOCK(status.stx_mode) || S_ISCHR(status.stx_mode);
}

void drain(int wakeup) noexcept {
  char bytes[64];
  while (::read(wakeup, bytes, sizeof bytes) > 0) {
  }
}

}  // namespace

WakeableSource::WakeableSource(FdSource& source, int fd, int wakeup, Interruptions& signals) noexcept
    : source_(source), fd_(fd), wakeup_(wakeup), may_wait_(may_wait(fd)), signals_(signals) {}

void WakeableSource::wait_for_data() {
  for (;;) {
    // poll(2) passes over an entry of descriptor -1: without a wakeup, the wait is for data alone.
    pollfd watched[2] = {{fd_, POLLIN, 0}, {wakeup_, POLLIN, 0}};
    const int ready = ::poll(watched, 2, -1);
    if (ready < 0) {
      // Interrupted, or no wait possible: the read itself says what it is.
      if (errno != EINTR) return;
      signals_.interrupted();
      continue;
    }
    if (watched[1].revents != 0) {
      drain(wakeup_);
      signals_.interrupted();
    }
    // Data, the writer gone, or an error: the read tells.
    if (watched[0].revents != 0) return;
  }
}

ssize_t WakeableSource::read_some(char* buffer, std::size_t capacity) {
  // Even without a wakeup descriptor: a FIFO whose writer has not come yet would read as ended.
  if (may_wait_) wait_for_data();
  return source_.read_some(buffer, capacity);
}

}  // namespace quorval::talvor_reader
