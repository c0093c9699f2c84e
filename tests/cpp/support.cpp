/*
 * Regroups a table's values by parameter and keeps a test's input in a file that lasts as long as
 * its TempFile object.
 */
#include "support.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

namespace quorval::testing {

Columns columns_of(const Table& table) {
  Columns columns(table.parameters);
  for (std::size_t row = 0; row < table.steps; ++row) {
    for (std::size_t j = 0; j < table.parameters; ++j) {
      // Values lie row by row: with 3 parameters, value 1 of row 2 is at 2 * 3 + 1 = 7.
      columns[j].push_back(table.values[row * table.parameters + j]);
    }
  }
  return columns;
}

TempFile::TempFile(std::string_view contents) {
  // mkdtemp writes the unique name over the X's in place, so the buffer must be writable.
  std::string templ = "/tmp/quorval-test-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  path_ = dir_ + "/plot.txt";
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open failed");
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("write failed");
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// The file goes first, since rmdir removes only an empty directory.
TempFile::~TempFile() {
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

}  // namespace quorval::testing
