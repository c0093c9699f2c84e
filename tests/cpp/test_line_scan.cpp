// The one-pass line end and ASCII scan, word by word and (where there is one) by vector, against
// the plain rule.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "reader/text/line_scan.hpp"

namespace quorval {
namespace {

LineScan plain_rule(const std::string& bytes) {
  bool ascii = true;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ascii = ascii && static_cast<unsigned char>(bytes[i]) < 0x80;
    if (bytes[i] == '\n') return {i + 1, true, ascii};
  }
  return {bytes.size(), false, ascii};
}

void expect_same(const LineScan& got, const LineScan& want, const std::string& what) {
  EXPECT_EQ(got.length, want.length) << what;
  EXPECT_EQ(got.found_lf, want.found_lf) << what;
  EXPECT_EQ(got.ascii, want.ascii) << what;
}

TEST(LineScan, EveryPlaceOfTheLfAndOfAHighByte) {
  // A high byte before, at or after the LF, at every offset of buffers around the word and
  // vector sizes; bytes after the LF never count.
  for (std::size_t size = 0; size <= 40; ++size) {
    for (std::size_t lf = 0; lf <= size; ++lf) {
      for (std::size_t high = 0; high <= size; ++high) {
        std::string bytes(size, 'a');
        if (lf < size) bytes[lf] = '\n';
        if (high < size && high != lf) bytes[high] = '\xC3';
        const std::string what = std::to_string(size) + " " + std::to_string(lf) + " " +
                                 std::to_string(high);
        expect_same(line_scan::scan_words(bytes.data(), bytes.size()), plain_rule(bytes), what);
        expect_same(scan_line(bytes.data(), bytes.size()), plain_rule(bytes), what);
      }
    }
  }
}

TEST(LineScan, RandomBuffersAgree) {
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::string bytes(random() % 300, ' ');
    for (char& c : bytes) {
      const unsigned pick = random() % 200;
      c = pick == 0 ? '\n' : pick == 1 ? static_cast<char>(0x80 + random() % 128)
                                       : static_cast<char>(random() % 128);
    }
    expect_same(line_scan::scan_words(bytes.data(), bytes.size()), plain_rule(bytes), bytes);
    expect_same(scan_line(bytes.data(), bytes.size()), plain_rule(bytes), bytes);
  }
}

}  // namespace
}  // namespace quorval
