#pragma once
// The data lines of the usual plot file, read four fields at a time with AVX2: each field's 16-byte
// view is checked against the shape its parameter had before and its digits are valued, two fields
// to a vector, and four values are then made at once in double arithmetic. Only a processor with
// AVX2 and FMA takes this path (found at run time); whatever it cannot decide goes the general way,
// so a line read here has exactly the values the general path gives.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "reader/number/e_shape.hpp"

namespace quorval {

class ELineReader {
 public:
  enum class Outcome : std::uint8_t {
    Read,       // every value written
    Unlike,     // a field is not of the shape its parameter had: learn() after the general read
    Undecided,  // left to the general path, which will say what is wrong
  };

  // With `allowed` false, or without AVX2 and FMA, or for a width outside 9..16, it is never
  // enabled().
  // What it keeps per line grows with the lines learn() meets; only that may throw std::bad_alloc.
  ELineReader(std::uint32_t width, std::uint32_t parameters, bool allowed);

  bool enabled() const noexcept { return enabled_; }

  // The `count` fields (1 to 10) of parameters first, first + 1, ... that fill the `count * width`
  // bytes at `line`, into out[0 .. count). The 16 bytes before `line` must be readable. On any
  // outcome but Read, out[] holds nothing of use.
  Outcome read(const char* line, float* out, std::size_t first, std::size_t count) noexcept;

  // Takes the shapes of a line's fields, read the general way after read() found it Unlike.
  void learn(std::string_view line, std::size_t first, std::size_t count);

  // A layout for each of two fields side by side: the bytes of two views, each 32.
  struct Pair {
    unsigned char folded[32];
    unsigned char expected[32];
    unsigned char limit[32];
    unsigned char plus[32];
    unsigned char minus[32];
    unsigned char digits[32];  // where each digit moves to be valued (pshufb indices)
    unsigned char signs[32];   // where the two signs' verdicts move
    unsigned char adjust[32];  // -(digits after the point), added to the exponent
  };

  // One shape's half of a Pair.
  struct Lane {
    EShapeCheck check;
    unsigned char digits[kEViewBytes];
    unsigned char signs[kEViewBytes];
    std::int32_t adjust;
  };

  static constexpr unsigned kSlots = 8;  // slot 0 is no shape: it matches no field
  static constexpr unsigned kPairsPerLine = 6;  // ten fields, in groups of four

 private:
  std::uint8_t slot_for(const EShape& shape) noexcept;
  Lane lane_in(unsigned slot) const noexcept;
  void set_pairs_of(unsigned slot) noexcept;
  void set_line_pairs(std::size_t line) noexcept;
  void add_lines_up_to(std::size_t line);
  [[gnu::noinline]] Outcome not_ready(std::size_t line_index) noexcept;

  std::uint32_t width_;
  std::uint32_t parameters_;
  bool enabled_ = false;
  std::vector<std::uint8_t> slot_of_;   // per parameter: the slot of its last shape
  std::vector<std::uint8_t> unknown_;   // per line of a block: its fields of no known shape
  std::vector<std::uint8_t> resting_;   // per line of a block with such fields: blocks to wait
  std::vector<Pair> pairs_;             // kSlots * kSlots: [slot of the first][slot of the second]
  std::vector<const Pair*> line_pairs_;  // per line of a block, kPairsPerLine: what it is read with
  std::optional<EShape> shapes_[kSlots];
  unsigned next_victim_ = 1;
};

}  // namespace quorval
