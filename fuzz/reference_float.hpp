#pragma once
// A slow, independent model of decimal text to binary32: the grammar as a regular expression and
// the value by exact rational arithmetic on plain big integers, rounded to nearest, ties to even.
// Written apart from the reader on purpose, so that the fuzzer compares two unrelated methods.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::fuzz {

// Non-negative integer, little-endian 32-bit limbs, no leading zero limbs.
class BigUint {
 public:
  BigUint() = default;
  explicit BigUint(std::uint64_t value) {
    while (value != 0) {
      limbs_.push_back(static_cast<std::uint32_t>(value));
      value >>= 32;
    }
  }

  bool is_zero() const { return limbs_.empty(); }

  std::size_t bit_length() const {
    if (limbs_.empty()) return 0;
    return 32 * (limbs_.size() - 1) + (32 - static_cast<std::size_t>(std::countl_zero(limbs_.back())));
  }

  void multiply_add(std::uint32_t factor, std::uint32_t addend) {
    std::uint64_t carry = addend;
    for (std::uint32_t& limb : limbs_) {
      const std::uint64_t product = std::uint64_t{limb} * factor + carry;
      limb = static_cast<std::uint32_t>(product);
      carry = product >> 32;
    }
    if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
    trim();
  }

  // Divides in place, returns the remainder.
  std::uint32_t divide(std::uint32_t divisor) {
    std::uint64_t remainder = 0;
    for (std::size_t i = limbs_.size(); i-- > 0;) {
      const std::uint64_t current = (remainder << 32) | limbs_[i];
      limbs_[i] = static_cast<std::uint32_t>(current / divisor);
      remainder = current % divisor;
    }
    trim();
    return static_cast<std::uint32_t>(remainder);
  }

  BigUint shifted_left(std::size_t bits) const {
    if (is_zero()) return {};
    BigUint result;
    result.limbs_.assign(bits / 32, 0);
    const unsigned shift = bits % 32;
    std::uint32_t carry = 0;
    for (std::uint32_t limb : limbs_) {
      result.limbs_.push_back(shift == 0 ? limb : (limb << shift) | carry);
      carry = shift == 0 ? 0 : limb >> (32 - shift);
    }
    if (carry != 0) result.limbs_.push_back(carry);
    return result;
  }

  // Requires *this >= other.
  void subtract(const BigUint& other) {
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      std::int64_t value = std::int64_t{limbs_[i]} - borrow -
                           (i < other.limbs_.size() ? std::int64_t{other.limbs_[i]} : 0);
      borrow = value < 0 ? 1 : 0;
      limbs_[i] = static_cast<std::uint32_t>(value + (borrow << 32));
    }
    trim();
  }

  friend int compare(const BigUint& a, const BigUint& b) {
    if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() < b.limbs_.size() ? -1 : 1;
    for (std::size_t i = a.limbs_.size(); i-- > 0;) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
    }
    return 0;
  }

  std::string to_decimal() const {
    if (is_zero()) return "0";
    BigUint rest = *this;
    std::string digits;
    while (!rest.is_zero()) digits.push_back(static_cast<char>('0' + rest.divide(10)));
    std::reverse(digits.begin(), digits.end());
    return digits;
  }

 private:
  void trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }
  std::vector<std::uint32_t> limbs_;
};

inline BigUint power_of(std::uint32_t base, std::size_t exponent) {
  BigUint result(1);
  for (std::size_t i = 0; i < exponent; ++i) result.multiply_add(base, 0);
  return result;
}

// The binary32 nearest to numerator / denominator (both non-zero), ties to even.
inline float round_quotient(const BigUint& numerator, const BigUint& denominator) {
  // q with 2^q <= n/d < 2^(q+1).
  std::int64_t q = static_cast<std::int64_t>(numerator.bit_length()) -
                   static_cast<std::int64_t>(denominator.bit_length());
  const auto at_least_power = [&](std::int64_t power) {
    return power >= 0 ? compare(numerator, denominator.shifted_left(static_cast<std::size_t>(power))) >= 0
                      : compare(numerator.shifted_left(static_cast<std::size_t>(-power)), denominator) >= 0;
  };
  if (!at_least_power(q)) --q;
  if (q >= 128) return INFINITY;
  // Subnormals share the exponent of the smallest normal, with fewer significant bits.
  const std::int64_t exponent = std::max<std::int64_t>(q, -126);
  const std::int64_t scale = 23 - exponent;  // significand = floor(n/d * 2^scale)
  BigUint a = scale > 0 ? numerator.shifted_left(static_cast<std::size_t>(scale)) : numerator;
  const BigUint b = scale < 0 ? denominator.shifted_left(static_cast<std::size_t>(-scale)) : denominator;
  std::uint32_t significand = 0;
  for (int bit = 24; bit >= 0; --bit) {
    const BigUint part = b.shifted_left(static_cast<std::size_t>(bit));
    if (compare(a, part) >= 0) {
      a.subtract(part);
      significand |= 1U << bit;
    }
  }
  const int half = compare(a.shifted_left(1), b);
  if (half > 0 || (half == 0 && (significand & 1U) != 0)) ++significand;
  // significand <= 2^24 here; 2^24 carries into the next binade, possibly to 2^128.
  const double value = std::ldexp(static_cast<double>(significand), static_cast<int>(-scale));
  if (value >= 0x1p128) return INFINITY;
  return static_cast<float>(value);
}

struct ReferenceNumber {
  bool valid = false;
  bool empty = false;
  float value = 0;
};

// Texts inside the grammar, as one expression. Matching is recursive in libstdc++, so callers keep
// texts short (the fuzz script limits inputs to a few kilobytes).
inline const std::regex& number_grammar() {
  static const std::regex grammar(
      R"(([+-]?)(?:(?:([0-9]+)(?:\.([0-9]*))?|\.([0-9]+))(?:[eE]([+-]?)([0-9]+))?|(inf|infinity|nan)))",
      std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
  return grammar;
}

inline float decimal_value(const std::string& digits, std::int64_t exponent) {
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0.0F;
  const std::string_view significant = std::string_view(digits).substr(first);
  const auto length = static_cast<std::int64_t>(significant.size());
  // The value lies in [10^(length-1+exponent), 10^(length+exponent)).
  if (length - 1 + exponent >= 39) return INFINITY;       // >= 10^39 > 2^128
  if (length + exponent <= -46) return 0.0F;              // < 10^-46 < 2^-150
  BigUint mantissa;
  for (char c : significant) mantissa.multiply_add(10, static_cast<std::uint32_t>(c - '0'));
  if (exponent >= 0) {
    BigUint numerator = mantissa;
    for (std::int64_t i = 0; i < exponent; ++i) numerator.multiply_add(10, 0);
    return round_quotient(numerator, BigUint(1));
  }
  return round_quotient(mantissa, power_of(10, static_cast<std::size_t>(-exponent)));
}

inline ReferenceNumber reference_parse(std::string_view text) {
  if (text.empty()) return {false, true, 0};
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_match(text.begin(), text.end(), match, number_grammar())) return {};
  const bool negative = match.str(1) == "-";
  float magnitude;
  if (match[7].matched) {
    const char first = static_cast<char>(match.str(7)[0] | 0x20);
    if (first == 'n') {
      return {true, false, std::bit_cast<float>(negative ? 0xFFC00000U : 0x7FC00000U)};
    }
    magnitude = INFINITY;
  } else {
    const std::string fraction = match[3].matched ? match.str(3) : match.str(4);
    // Saturating: any exponent beyond a million gives the same result for texts this short.
    std::int64_t exponent = 0;
    for (char c : match.str(6)) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1000000);
    if (match.str(5) == "-") exponent = -exponent;
    exponent -= static_cast<std::int64_t>(fraction.size());
    magnitude = decimal_value(match.str(2) + fraction, exponent);
  }
  return {true, false, negative ? -magnitude : magnitude};
}

// The exact decimal expansion of significand * 2^power, as digits with a point where needed.
inline std::string exact_decimal(std::uint64_t significand, int power) {
  if (power >= 0) return BigUint(significand).shifted_left(static_cast<std::size_t>(power)).to_decimal();
  const auto places = static_cast<std::size_t>(-power);
  BigUint scaled(significand);
  for (std::size_t i = 0; i < places; ++i) scaled.multiply_add(5, 0);
  std::string digits = scaled.to_decimal();
  if (digits.size() <= places) digits.insert(0, places - digits.size() + 1, '0');
  digits.insert(digits.size() - places, 1, '.');
  return digits;
}

}  // namespace quorval::fuzz
