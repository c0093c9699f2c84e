#pragma once
// Up to 2^53 and at most 22 decimal places either way, the double result of one multiplication or
// division is correctly rounded. Narrowing it to float rounds a second time, which goes wrong only
// when the double lands exactly on a midpoint between two floats it did not start on; such results
// are left to the later paths.

#include <bit>
#include <cstdint>
#include <optional>

#include "reader/number/float_tables.hpp"

namespace quorval {

inline bool is_binary32_midpoint(double value) noexcept {
  // A normal double lies on a binary32 midpoint when its 29 extra mantissa bits are exactly 1000...
  return (std::bit_cast<std::uint64_t>(value) & 0x1FFFFFFFULL) == 0x10000000ULL;
}

// For a mantissa known to be at most 2^53.
[[gnu::always_inline]] inline std::optional<float> try_exact_double_small(
    std::uint64_t mantissa, std::int64_t exponent10) noexcept {
  // One unsigned comparison for -22 <= exponent10 <= 22.
  if (static_cast<std::uint64_t>(exponent10 + 22) > 44) return {};
  const auto base = static_cast<double>(mantissa);
  // Both are computed and one is chosen without a branch: the sign of the exponent of fields
  // in a file follows no pattern a branch predictor could learn.
  const double power =
      float_tables::kExactDoublePowersOfTen[exponent10 < 0 ? -exponent10 : exponent10];
  const auto quotient = std::bit_cast<std::uint64_t>(base / power);
  const auto product = std::bit_cast<std::uint64_t>(base * power);
  // A mask, not a conditional: the compiler would turn that back into a branch.
  const std::uint64_t take_quotient = std::uint64_t{0} - static_cast<std::uint64_t>(exponent10 < 0);
  const double value =
      std::bit_cast<double>((quotient & take_quotient) | (product & ~take_quotient));
  if (is_binary32_midpoint(value)) return {};
  return static_cast<float>(value);
}

[[gnu::always_inline]] inline std::optional<float> try_exact_double(
    std::uint64_t mantissa, std::int64_t exponent10) noexcept {
  if (mantissa > (std::uint64_t{1} << 53)) return {};
  return try_exact_double_small(mantissa, exponent10);
}

}  // namespace quorval
