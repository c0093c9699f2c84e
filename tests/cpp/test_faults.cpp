// Read faults at every point of a whole plot file: whatever state the reader is in when a read
// fails, the failure is the read error (never a quiet end of the file or a different message), and
// interrupted or short reads anywhere change nothing in the columns.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>  // before fake_source.hpp, which uses std::min without it
#include <cerrno>
#include <optional>
#include <string>
#include <variant>

#include "fake_source.hpp"
#include "support.hpp"
#include "reader/failure/failure.hpp"
#include "reader/text/line_reader.hpp"
#include "reader/plot_file.hpp"

namespace quorval {
namespace {

// Twelve parameters (two data lines a block), three blocks, CRLF line ends on some lines.
const std::string kPlot =
    "faults  12\r\n"
    "A\nB\nC\nD\nE\nF\nG\nH\nI\nJ\nK\nL\n"
    " step 1\n"
    "  0.0000E+00  1.0000E+00  2.0000E+00  3.0000E+00  4.0000E+00  5.0000E+00  6.0000E+00"
    "  7.0000E+00  8.0000E+00  9.0000E+00\r\n"
    "  1.0000E+01-1.10000E+01\n"
    " step 2\r\n"
    "  1.0000E-01  1.1000E+00  2.1000E+00  3.1000E+00  4.1000E+00  5.1000E+00  6.1000E+00"
    "  7.1000E+00  8.1000E+00  9.1000E+00\n"
    "  1.0100E+01-1.11000E+01\n"
    " step 3\n"
    "  2.0000E-01  1.2000E+00  2.2000E+00  3.2000E+00  4.2000E+00  5.2000E+00  6.2000E+00"
    "  7.2000E+00  8.2000E+00  9.2000E+00\n"
    "  1.0200E+01-1.12000E+01";

// Every failure writes its report to descriptor 2; hundreds of them would bury the test output.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

using testing::Column;
using testing::Columns;
using Outcome = std::variant<Columns, std::string>;

Outcome read_through(testing::FakeSource& source, std::size_t capacity) {
  LineReader lines(source, capacity);
  const AbortScope scope;
  try {
    return testing::columns_of(read_plot_lines(lines, 12));
  } catch (const ReadFailure& failure) {
    return failure.text();
  }
}

TEST(ReadFaults, AReadErrorAtAnyOffsetIsTheFailure) {
  const std::string eio =
      "Failed to read line!: Os { code: 5, kind: Uncategorized, message: \"Input/output error\" }";
  const QuietStderr quiet;
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    // Up to and including the very end: a read that fails where the end would come is no end.
    for (std::size_t offset = 0; offset <= kPlot.size(); ++offset) {
      testing::FakeSource source(kPlot);
      source.chunk(chunk).fail_at(offset, EIO);
      const Outcome outcome = read_through(source, 64);
      ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << "chunk " << chunk << " offset " << offset;
      ASSERT_EQ(std::get<std::string>(outcome), eio) << "chunk " << chunk << " offset " << offset;
    }
  }
}

TEST(ReadFaults, InterruptedAndShortReadsGiveTheSameColumns) {
  testing::FakeSource plain(kPlot);
  const Outcome expected = read_through(plain, kReadBufferCapacity);
  ASSERT_TRUE(std::holds_alternative<Columns>(expected)) << std::get<std::string>(expected);
  const Columns& columns = std::get<Columns>(expected);
  ASSERT_EQ(columns.size(), 12U);
  EXPECT_EQ(columns[11], (Column{-11.0F, -11.1F, -11.2F}));
  for (std::size_t chunk = 1; chunk <= 9; ++chunk) {
    for (std::size_t interrupts = 0; interrupts <= 2; ++interrupts) {
      for (std::size_t capacity : {std::size_t{1}, std::size_t{13}, kReadBufferCapacity}) {
        testing::FakeSource source(kPlot);
        source.chunk(chunk).interrupts_before_each_read(interrupts);
        EXPECT_EQ(read_through(source, capacity), expected)
            << "chunk " << chunk << " interrupts " << interrupts << " capacity " << capacity;
      }
    }
  }
}

}  // namespace
}  // namespace quorval
