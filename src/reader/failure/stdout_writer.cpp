#include "reader/failure/stdout_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "reader/failure/render.hpp"
#include "reader/failure/report_mode.hpp"

namespace quorval {
namespace {

constexpr std::size_t kCapacity = 1024;

enum class WriteOutcome { Done, Discarded };

// Line-buffered like a terminal's stream: text up to the last line feed of a piece goes out at
// once, the rest waits in the buffer for the next line feed.
class StdoutWriter {
 public:
  void write_piece(std::string_view piece) {
    const std::size_t last_line_feed = piece.rfind('\n');
    if (last_line_feed == std::string_view::npos) {
      collect(piece);
      return;
    }
    write_lines(piece.substr(0, last_line_feed + 1));
    collect(piece.substr(last_line_feed + 1));
  }

  std::recursive_mutex& lock() noexcept { return lock_; }

 private:
  void collect(std::string_view piece) {
    if (piece.size() > kCapacity - used_) flush();
    if (piece.size() >= kCapacity) {
      write_to_descriptor(piece);
      return;
    }
    std::memcpy(buffer_ + used_, piece.data(), piece.size());
    used_ += piece.size();
  }

  void write_lines(std::string_view lines) {
    if (lines.size() <= kCapacity - used_) {
      std::memcpy(buffer_ + used_, lines.data(), lines.size());
      used_ += lines.size();
      flush();
      return;
    }
    flush();
    write_to_descriptor(lines);
  }

  void flush() {
    if (used_ == 0) return;
    const std::string_view content(buffer_, used_);
    // Dropped before the write, so that a failing write leaves the writer empty and usable.
    used_ = 0;
    write_to_descriptor(content);
  }

  // A closed descriptor 1 swallows the output; every other failure aborts the print.
  static void write_to_descriptor(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (written < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EBADF) return;
        abort_with_text("failed printing to stdout: " + os_error_display(error));
      }
      if (written == 0) abort_with_text("failed printing to stdout: failed to write whole buffer");
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  std::recursive_mutex lock_;
  char buffer_[kCapacity];
  std::size_t used_ = 0;
};

StdoutWriter& stdout_writer() {
  static StdoutWriter writer;
  return writer;
}

}  // namespace

void print_stdout(std::initializer_list<std::string_view> pieces, [[maybe_unused]] Here where) {
  if (reporting() == Reporting::Quiet) return;
  // The report of a failed print names the writer's own failure point, not the caller's.
  StdoutWriter& writer = stdout_writer();
  std::lock_guard guard(writer.lock());
  for (std::string_view piece : pieces) writer.write_piece(piece);
}

}  // namespace quorval
