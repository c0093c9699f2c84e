#pragma once
// The exact path of the decimal to binary32 conversion: a fixed-size big integer on the stack and
// a long division, for the texts the fast paths cannot decide. Neither throws nor allocates.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorval::decimal_big {

// A validated decimal: its value is (integer digits, then fraction digits, read as one integer)
// times 10^(exponent - fraction.size()).
struct DecimalDigits {
  std::string_view integer;
  std::string_view fraction;
  std::int64_t exponent;

  std::size_t size() const noexcept { return integer.size() + fraction.size(); }
  char operator[](std::size_t i) const noexcept {
    return i < integer.size() ? integer[i] : fraction[i - integer.size()];
  }
};

// A non-negative value v given by its half-units at a binary scale: v * 2^scale lies in
// [half_units, half_units + 1), and equals half_units exactly when `inexact` is false. The scale
// is chosen so that half_units < 2^25 with the lowest bit just below binary32 precision (the
// rounding bit): for a normal result half_units >= 2^24, for a subnormal one scale == 150.
struct ScaledBinary {
  std::uint64_t half_units;
  bool inexact;
  std::int64_t scale;
};

inline constexpr std::int64_t kSubnormalScale = 150;

// The scaled form of a decimal of any length, exactly.
ScaledBinary scale_decimal_exactly(const DecimalDigits& digits) noexcept;

}  // namespace quorval::decimal_big
