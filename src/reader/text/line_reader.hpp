#pragma once
// Splits a byte stream into lines: LF ends a line, and one CR directly before that LF is dropped.
// Every line is checked to be well-formed UTF-8.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorval {

// What a reading does when a signal interrupts one of its system calls (EINTR). Without one, the
// call is simply made again. A caller whose signals must be answered (an interpreter's) looks at
// them here, and may end the reading by throwing; the call is made again when it returns.
class Interruptions {
 public:
  virtual ~Interruptions() = default;
  virtual void interrupted() = 0;
};

// Where the reader's bytes come from. The seam lets tests feed one byte at a time, or fail.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Like read(2): the number of bytes placed in `buffer` (0 at the end), or -1 with errno set.
  // A source may also end the reading by throwing (its Interruptions, say).
  virtual ssize_t read_some(char* buffer, std::size_t capacity) = 0;
  // The number of bytes the source is expected to hold in all, or 0 when it cannot tell. Only a
  // hint for sizing storage: reading never relies on it.
  virtual std::uint64_t size_hint() const noexcept { return 0; }
};

// An owned file descriptor, closed on destruction (an error from close is ignored).
class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const noexcept { return fd_; }
  int release() noexcept;
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// Reads a descriptor: its own, closed with the source, or one borrowed from a caller that keeps
// it open for as long as the source reads and closes it itself.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(FileDescriptor fd) noexcept : fd_(fd.get()), owned_(std::move(fd)) {}
  static FdSource borrowing(int fd) noexcept { return FdSource(fd); }
  FdSource(FdSource&&) noexcept = default;

  // An interrupted read (EINTR) goes to `interruptions`, and is then made again; without them,
  // it is handed on like any failed read.
  void answer_interruptions(Interruptions* interruptions) noexcept {
    interruptions_ = interruptions;
  }
  ssize_t read_some(char* buffer, std::size_t capacity) override;
  std::uint64_t size_hint() const noexcept override;

 private:
  explicit FdSource(int borrowed) noexcept : fd_(borrowed) {}

  int fd_;
  FileDescriptor owned_;
  Interruptions* interruptions_ = nullptr;
};

struct LineError {
  enum class Kind : std::uint8_t { Os, InvalidData };
  Kind kind;
  int os_error;  // the errno of a failed read, for Kind::Os
};

struct NextLine {
  enum class Status : std::uint8_t { Line, End, Error };
  Status status;
  std::string_view line;  // without its terminator; valid until the next call
  LineError error;        // for Status::Error
  bool ascii = false;     // for Status::Line: every byte of the line is below 0x80
};

class LineReader {
 public:
  LineReader(ByteSource& source, std::size_t capacity);

  NextLine next_line();

  // The bytes handed out in lines (terminators included) or dropped with a failed line so far.
  std::uint64_t consumed() const noexcept { return read_total_ - (fill_ - position_); }
  const ByteSource& source() const noexcept { return source_; }

  // The bytes read but not yet handed out, where they lie in the buffer, and how many bytes of the
  // buffer lie before them (readable too). Valid until the next call of next_line or skip.
  std::string_view unread() const noexcept {
    return {buffer_.get() + position_, fill_ - position_};
  }
  std::size_t unread_offset() const noexcept { return position_; }
  // Hands out the first `bytes` of unread() as read, for a caller that has found and checked a
  // line there itself.
  void skip(std::size_t bytes) noexcept { position_ += bytes; }

  // Whether the last line asked for was found missing at the end of the source.
  bool ended() const noexcept { return ended_; }
  // Whether the last line handed out (or refused as malformed) ended the source without a LF.
  bool took_unterminated_line() const noexcept { return took_unterminated_; }
  // For a reader of a file still being written: bytes after the last LF are not yet a line, and
  // the source reads as ended before them.
  void treat_unterminated_as_end() noexcept { unterminated_is_end_ = true; }

 private:
  bool refill(int& error);
  NextLine finish_line(std::string_view gathered, bool ascii) noexcept;

  ByteSource& source_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t position_ = 0;
  std::size_t fill_ = 0;
  std::uint64_t read_total_ = 0;
  bool ended_ = false;
  bool took_unterminated_ = false;
  bool unterminated_is_end_ = false;
  std::string spill_;  // a line that crosses the end of the buffer is gathered here
};

}  // namespace quorval
