#pragma once
// Helpers shared by the unit tests.

#include <string>
#include <string_view>
#include <vector>

#include "reader/table.hpp"

// Out-of-memory tests stand aside under AddressSanitizer, whose allocator ends the process itself.
#ifdef __SANITIZE_ADDRESS__
#define SKIP_UNDER_ASAN() \
  GTEST_SKIP() << "AddressSanitizer's allocator reports exhausted memory itself"
#else
#define SKIP_UNDER_ASAN() (void)0
#endif

namespace quorval::testing {

// How many of `count` random cases a test runs: all in the plain build, which checks the results;
// a fifth under the sanitizers, which look for memory errors and undefined behaviour, met on the
// same paths by fewer cases, at many times the cost of each.
constexpr int random_cases(int count) {
#ifdef __SANITIZE_ADDRESS__
  return count / 5;
#else
  return count;
#endif
}

// A table's values by parameter: column j holds value j of every row. Tests state expectations
// this way, one list per parameter.
using Column = std::vector<float>;
using Columns = std::vector<Column>;
Columns columns_of(const Table& table);

// A file in a fresh temporary directory, removed with it when the object goes.
class TempFile {
 public:
  explicit TempFile(std::string_view contents);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace quorval::testing
