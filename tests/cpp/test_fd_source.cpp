// The size a file descriptor source announces: a regular file's size, and nothing for anything
// whose size says nothing about what a read will bring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "reader/text/line_reader.hpp"

namespace quorval {
namespace {

class TemporaryFile {
 public:
  explicit TemporaryFile(std::string_view content) {
    const char* directory = std::getenv("TMPDIR");
    path_ = std::string(directory != nullptr ? directory : "/tmp") + "/quorval-fd-XXXXXX";
    FileDescriptor fd(::mkstemp(path_.data()));
    EXPECT_GE(fd.get(), 0);
    EXPECT_EQ(::write(fd.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { ::unlink(path_.c_str()); }

  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

std::uint64_t size_hint_of(const char* path) {
  FdSource source(FileDescriptor(::open(path, O_RDONLY | O_CLOEXEC)));
  return source.size_hint();
}

TEST(FdSource, RegularFileAnnouncesItsSize) {
  const std::string content(100'000, 'x');
  const TemporaryFile file(content);
  EXPECT_EQ(size_hint_of(file.path()), content.size());
  const TemporaryFile empty("");
  EXPECT_EQ(size_hint_of(empty.path()), 0u);
}

TEST(FdSource, PipesDevicesAndDirectoriesAnnounceNothing) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  FileDescriptor write_end(ends[1]);
  ASSERT_EQ(::write(write_end.get(), "abc", 3), 3);
  EXPECT_EQ(FdSource(FileDescriptor(ends[0])).size_hint(), 0u);

  EXPECT_EQ(size_hint_of("/dev/zero"), 0u);
  EXPECT_EQ(size_hint_of("/"), 0u);
}

TEST(FdSource, AClosedDescriptorAnnouncesNothing) {
  EXPECT_EQ(FdSource(FileDescriptor()).size_hint(), 0u);
}

TEST(FdSource, ABorrowedDescriptorStaysOpen) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  FileDescriptor read_end(ends[0]);
  FileDescriptor write_end(ends[1]);
  ASSERT_EQ(::write(write_end.get(), "abcd", 4), 4);
  char byte = 0;
  {
    FdSource borrowed = FdSource::borrowing(read_end.get());
    EXPECT_EQ(borrowed.read_some(&byte, 1), 1);
  }
  EXPECT_EQ(::read(read_end.get(), &byte, 1), 1);  // still open
  EXPECT_EQ(byte, 'b');
}

// A read of a pipe that no one writes, interrupted by a signal whose handler asks for no restart:
// the source's Interruptions hear of it, and end the reading by throwing.
void note_signal(int) {}

struct Stop {};
struct StopAtFirst final : Interruptions {
  int heard = 0;
  void interrupted() override {
    ++heard;
    throw Stop{};
  }
};

TEST(FdSource, AnInterruptedReadGoesToItsInterruptions) {
  struct sigaction action {};
  action.sa_handler = note_signal;  // no SA_RESTART: the read fails with EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  FileDescriptor write_end(ends[1]);
  FdSource source{FileDescriptor(ends[0])};
  StopAtFirst interruptions;
  source.answer_interruptions(&interruptions);
  // The alarm repeats until the read has been interrupted, however late the read begins.
  itimerval every{{0, 20'000}, {0, 20'000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
  char byte = 0;
  EXPECT_THROW(source.read_some(&byte, 1), Stop);
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  EXPECT_EQ(interruptions.heard, 1);
}

}  // namespace
}  // namespace quorval
