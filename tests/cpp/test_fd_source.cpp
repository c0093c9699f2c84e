// The size a file descriptor source announces: a regular file's size, and nothing for anything
// whose size says nothing about what a read will bring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace quorval
