#pragma once
// The line path: the data lines of the usual plot file, read four fields at a time with AVX2. Each
// field's 16-byte view is checked against the shape its parameter had before and its digits are
// valued, two fields to a vector, and four values are then made at once in double arithmetic.
// Only a processor with AVX2 and FMA takes this path (found at run time); whatever it cannot
// decide goes the general way, so a line read here has exactly the values the general path gives.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quorval::e_format {

class LinePath {
 public:
  enum class Outcome : std::uint8_t {
    Read,       // every value written
    Unlike,     // a field is not of the shape its parameter had: learn() after the general read
    Undecided,  // left to the general path, which will say what is wrong
  };

  // For blocks of `parameters` fields, `fields_per_line` to a data line. With `allowed` false, or
  // without AVX2 and FMA, or for a width outside kLeastWidth .. kGreatestWidth, it is never
  // enabled(). What it keeps per line grows with the lines learn() meets; only that, and the
  // construction, may throw std::bad_alloc.
  LinePath(std::uint32_t width, std::uint32_t parameters, std::uint32_t fields_per_line,
           bool allowed);
  ~LinePath();
  LinePath(const LinePath&) = delete;
  LinePath& operator=(const LinePath&) = delete;

  bool enabled() const noexcept { return state_ != nullptr; }

  // The `count` fields (1 to fields_per_line) of data line `line_index` of a block that fill the
  // `count * width` bytes at `line`, into out[0 .. count). The 16 bytes before `line` must be
  // readable. On any outcome but Read, out[] holds nothing of use. Only when enabled().
  Outcome read(const char* line, float* out, std::size_t line_index, std::size_t count) noexcept;

  // Takes the shapes of a line's fields, read the general way after read() found it Unlike.
  void learn(std::string_view line, std::size_t line_index, std::size_t count);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorval::e_format
