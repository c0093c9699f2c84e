#include "reader/number/decimal_big.hpp"

#include <array>
#include <bit>

namespace quorval::decimal_big {
namespace {

// How many significant digits decide the rounding. Every binary32 value and every midpoint between
// two neighbours is odd * 2^e with the odd factor below 2^25 and e >= -150, so its exact decimal
// form, odd * 5^-e / 10^-e for e < 0, has at most log10(2^25 * 5^150) < 113 significant digits
// (and an integer below 2^128 has 39). Cut a decimal after K >= 113 significant digits to V' and
// let V be the full value: if V != V', then V' < V < V' + (one unit of the K-th digit), and any
// point of that open interval has more than K significant digits, so no float and no midpoint
// lies in it, nor a power of two. V' with "something nonzero below" therefore has the same
// binade, the same half-units and the same rounding as V. 128 leaves a margin.
constexpr std::size_t kMaxSignificantDigits = 128;

// Bound on the numbers below. The digits give D < 10^128 (426 bits). Only decimals whose leading
// digit sits between 10^-46 and 10^38 get here, so a divisor 5^j has j <= 128 + 45 (402 bits), and
// a dividend or divisor shifted into place stays under 430 + 150 bits; the long division shifts
// the divisor 26 bits further. 1024 bits is comfortably more than all of it.
constexpr std::size_t kLimbs = 16;

class BigUint {
 public:
  // *this = *this * factor + addend
  void multiply_add(std::uint64_t factor, std::uint64_t addend) noexcept {
    unsigned __int128 carry = addend;
    for (std::size_t i = 0; i < size_; ++i) {
      carry += static_cast<unsigned __int128>(limbs_[i]) * factor;
      limbs_[i] = static_cast<std::uint64_t>(carry);
      carry >>= 64;
    }
    if (carry != 0 && size_ < kLimbs) limbs_[size_++] = static_cast<std::uint64_t>(carry);
  }

  void shift_left(std::size_t bits) noexcept {
    const std::size_t limb_shift = bits / 64;
    const unsigned bit_shift = static_cast<unsigned>(bits % 64);
    if (size_ == 0) return;
    std::array<std::uint64_t, kLimbs> shifted{};
    for (std::size_t i = 0; i < size_ && i + limb_shift < kLimbs; ++i) {
      shifted[i + limb_shift] |= limbs_[i] << bit_shift;
      if (bit_shift != 0 && i + limb_shift + 1 < kLimbs) {
        shifted[i + limb_shift + 1] |= limbs_[i] >> (64 - bit_shift);
      }
    }
    limbs_ = shifted;
    size_ = kLimbs;
    trim();
  }

  void shift_right_one() noexcept {
    for (std::size_t i = 0; i < size_; ++i) {
      const std::uint64_t next = i + 1 < size_ ? limbs_[i + 1] : 0;
      limbs_[i] = (limbs_[i] >> 1) | (next << 63);
    }
    trim();
  }

  // Requires *this >= other.
  void subtract(const BigUint& other) noexcept {
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      const std::uint64_t rhs = i < other.size_ ? other.limbs_[i] : 0;
      const unsigned __int128 diff =
          static_cast<unsigned __int128>(limbs_[i]) - rhs - borrow;
      limbs_[i] = static_cast<std::uint64_t>(diff);
      borrow = static_cast<std::uint64_t>(diff >> 127);
    }
    trim();
  }

  bool is_zero() const noexcept { return size_ == 0; }

  std::int64_t bit_length() const noexcept {
    if (size_ == 0) return 0;
    return static_cast<std::int64_t>(64 * size_) - std::countl_zero(limbs_[size_ - 1]);
  }

  std::uint64_t low_limb() const noexcept { return size_ == 0 ? 0 : limbs_[0]; }

  friend bool operator>=(const BigUint& a, const BigUint& b) noexcept {
    if (a.size_ != b.size_) return a.size_ > b.size_;
    for (std::size_t i = a.size_; i-- > 0;) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] > b.limbs_[i];
    }
    return true;
  }

 private:
  void trim() noexcept {
    while (size_ > 0 && limbs_[size_ - 1] == 0) --size_;
  }

  std::array<std::uint64_t, kLimbs> limbs_{};  // least significant first
  std::size_t size_ = 0;                       // the top limb in use is nonzero
};

BigUint power_of_five(std::int64_t exponent) noexcept {
  constexpr std::uint64_t kFiveToThe27 = 7450580596923828125ULL;
  BigUint result;
  result.multiply_add(0, 1);
  for (; exponent >= 27; exponent -= 27) result.multiply_add(kFiveToThe27, 0);
  std::uint64_t rest = 1;
  for (; exponent > 0; --exponent) rest *= 5;
  result.multiply_add(rest, 0);
  return result;
}

// The first significant digits of a decimal as an integer D, with value ~ D * 10^exponent10.
struct SignificantPart {
  BigUint value;
  std::size_t count = 0;
  std::int64_t exponent10 = 0;
  bool truncated = false;  // nonzero digits were dropped after the first kMaxSignificantDigits
};

SignificantPart read_significant_part(const DecimalDigits& digits) noexcept {
  SignificantPart part;
  const std::size_t size = digits.size();
  std::size_t i = 0;
  while (i < size && digits[i] == '0') ++i;
  const std::size_t end = size - i > kMaxSignificantDigits ? i + kMaxSignificantDigits : size;
  std::uint64_t chunk = 0;
  std::uint64_t chunk_scale = 1;
  for (; i < end; ++i) {
    chunk = chunk * 10 + static_cast<std::uint64_t>(digits[i] - '0');
    chunk_scale *= 10;
    if (chunk_scale == 10000000000000000000ULL) {
      part.value.multiply_add(chunk_scale, chunk);
      chunk = 0;
      chunk_scale = 1;
    }
    ++part.count;
  }
  part.value.multiply_add(chunk_scale, chunk);
  for (; i < size && !part.truncated; ++i) part.truncated = digits[i] != '0';
  const auto dropped = static_cast<std::int64_t>(size - end);
  part.exponent10 = digits.exponent - static_cast<std::int64_t>(digits.fraction.size()) + dropped;
  return part;
}

// floor(dividend / divisor) for a quotient below 2^27; the dividend becomes the remainder.
std::uint64_t divide_small_quotient(BigUint& dividend, BigUint divisor) noexcept {
  constexpr int kQuotientBits = 27;
  divisor.shift_left(kQuotientBits - 1);
  std::uint64_t quotient = 0;
  for (int bit = kQuotientBits - 1; bit >= 0; --bit) {
    if (dividend >= divisor) {
      dividend.subtract(divisor);
      quotient |= std::uint64_t{1} << bit;
    }
    divisor.shift_right_one();
  }
  return quotient;
}

struct Quotient {
  std::uint64_t value;
  bool inexact;
};

// floor(numerator * 2^shift / denominator), and whether it dropped a remainder.
Quotient divide_scaled(BigUint numerator, BigUint denominator, std::int64_t shift) noexcept {
  if (shift >= 0) {
    numerator.shift_left(static_cast<std::size_t>(shift));
  } else {
    denominator.shift_left(static_cast<std::size_t>(-shift));
  }
  const std::uint64_t value = divide_small_quotient(numerator, denominator);
  return {value, !numerator.is_zero()};
}

constexpr ScaledBinary kZero{0, false, kSubnormalScale};
constexpr ScaledBinary kInfinity{std::uint64_t{1} << 24, false, -1000};

}  // namespace

ScaledBinary scale_decimal_exactly(const DecimalDigits& digits) noexcept {
  SignificantPart part = read_significant_part(digits);
  if (part.count == 0) return kZero;
  // The value lies in [10^(leading - 1), 10^leading): 10^39 > 2^128, 10^-46 < 2^-150.
  const std::int64_t leading = static_cast<std::int64_t>(part.count) + part.exponent10;
  if (leading > 39) return kInfinity;
  if (leading < -45) return kZero;

  // value = numerator / denominator * 2^exponent10, with 10^k split into 5^k and 2^k.
  BigUint& numerator = part.value;
  BigUint denominator;
  denominator.multiply_add(0, 1);
  if (part.exponent10 >= 0) {
    // Here D * 10^k < 10^39, so k is small and repeated multiplication is cheap.
    for (std::int64_t k = part.exponent10; k > 0; --k) numerator.multiply_add(5, 0);
  } else {
    denominator = power_of_five(-part.exponent10);
  }

  // numerator / denominator lies in (2^(a-b-1), 2^(a-b+1)), so this shift gives a quotient in
  // [2^24, 2^26): one bit more than wanted at most.
  const std::int64_t shift = 25 - numerator.bit_length() + denominator.bit_length();
  Quotient q = divide_scaled(numerator, denominator, shift);
  std::int64_t scale = shift - part.exponent10;
  if (q.value >= (std::uint64_t{1} << 25)) {
    q.inexact = q.inexact || (q.value & 1) != 0;
    q.value >>= 1;
    scale -= 1;
  }
  if (scale > kSubnormalScale) {
    q = divide_scaled(numerator, denominator, kSubnormalScale + part.exponent10);
    scale = kSubnormalScale;
  }
  return {q.value, q.inexact || part.truncated, scale};
}

}  // namespace quorval::decimal_big
