#pragma once
// Helpers shared by the unit tests.

#include <string>
#include <string_view>

namespace quorval::testing {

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
