#include "parse_float.hpp"

#include <bit>
#include <cstring>
#include <optional>

#include "decimal_big.hpp"
#include "float_tables.hpp"

namespace quorval {
namespace {

using decimal_big::DecimalDigits;
using decimal_big::kSubnormalScale;
using decimal_big::ScaledBinary;
using u128 = unsigned __int128;

constexpr std::uint32_t kSignBit = 0x80000000U;
constexpr std::uint32_t kInfinityBits = 0x7F800000U;
constexpr std::uint32_t kQuietNanBits = 0x7FC00000U;
constexpr std::size_t kMaxExactDigits = 19;  // any 19 digits fit in 64 bits

// The exponent stops growing here; its later digits are still checked, but ignored.
constexpr std::int64_t kExponentCap = 65536;

bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

// ---------------------------------------------------------------------------------------------
// Grammar

struct ScannedNumber {
  enum class Form : std::uint8_t { Decimal, Infinity, NaN, Invalid };
  Form form = Form::Invalid;
  bool negative = false;
  DecimalDigits digits{};
  // The digits as one integer, exact only when there are at most kMaxExactDigits of them.
  std::uint64_t mantissa = 0;
};

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) noexcept {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Setting bit 5 lower-cases a letter; it maps no non-letter onto one of these letters.
    if ((static_cast<unsigned char>(text[i]) | 0x20U) != static_cast<unsigned char>(lower_word[i]))
      return false;
  }
  return true;
}

ScannedNumber::Form special_word_form(std::string_view word) noexcept {
  if (equals_ignoring_ascii_case(word, "inf") || equals_ignoring_ascii_case(word, "infinity"))
    return ScannedNumber::Form::Infinity;
  if (equals_ignoring_ascii_case(word, "nan")) return ScannedNumber::Form::NaN;
  return ScannedNumber::Form::Invalid;
}

// Reads a run of digits into `value` (wrapping when there are too many: the caller knows how many
// there were) and returns where the run ends.
const char* scan_digits(const char* p, const char* end, std::uint64_t& value) noexcept {
  while (end - p >= 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p, 8);
    // Eight digits exactly when no byte goes below '0' (bit 7 of chunk - '0' stays clear) and none
    // above '9' (nor does chunk + 0x46, which sets bit 7 from ':' up to 0xAF); a borrow or carry
    // only reaches bytes above the lowest offending one, which is caught itself.
    const std::uint64_t low = chunk - 0x3030303030303030ULL;
    const std::uint64_t high = chunk + 0x4646464646464646ULL;
    if (((low | high) & 0x8080808080808080ULL) != 0) break;
    // Combine pairs, then quads, then the two halves (the text is little-endian in `chunk`).
    std::uint64_t v = low;
    v = (v * 10) + (v >> 8);
    v = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
         (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
        32;
    value = value * 100000000ULL + static_cast<std::uint32_t>(v);
    p += 8;
  }
  for (; p != end && is_digit(*p); ++p) value = value * 10 + static_cast<std::uint64_t>(*p - '0');
  return p;
}

// An exponent letter has been read; `p` is just past it.
const char* scan_exponent(const char* p, const char* end, std::int64_t& exponent) noexcept {
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p == end || !is_digit(*p)) return nullptr;
  std::int64_t value = 0;
  for (; p != end && is_digit(*p); ++p) {
    if (value < kExponentCap) value = value * 10 + (*p - '0');
  }
  exponent = negative ? -value : value;
  return p;
}

ScannedNumber scan_number(std::string_view text) noexcept {
  ScannedNumber number;
  const char* p = text.data();
  const char* const end = p + text.size();
  if (p != end && (*p == '+' || *p == '-')) number.negative = *p++ == '-';
  if (p != end && !is_digit(*p) && *p != '.') {
    number.form = special_word_form(std::string_view(p, static_cast<std::size_t>(end - p)));
    return number;
  }
  const char* const integer_begin = p;
  p = scan_digits(p, end, number.mantissa);
  number.digits.integer = std::string_view(integer_begin, static_cast<std::size_t>(p - integer_begin));
  if (p != end && *p == '.') {
    const char* const fraction_begin = ++p;
    p = scan_digits(p, end, number.mantissa);
    number.digits.fraction =
        std::string_view(fraction_begin, static_cast<std::size_t>(p - fraction_begin));
  }
  if (number.digits.size() == 0) return number;
  if (p != end && (*p == 'e' || *p == 'E')) {
    p = scan_exponent(p + 1, end, number.digits.exponent);
    if (p == nullptr) return number;
  }
  if (p == end) number.form = ScannedNumber::Form::Decimal;
  return number;
}

// ---------------------------------------------------------------------------------------------
// Rounding

std::uint32_t round_to_binary32_bits(const ScaledBinary& scaled) noexcept {
  std::uint64_t mantissa = scaled.half_units >> 1;
  const bool above_half = (scaled.half_units & 1) != 0;
  if (above_half && (scaled.inexact || (mantissa & 1) != 0)) ++mantissa;
  // For a normal result the mantissa's leading bit (2^23) adds the last 1 to the exponent field,
  // and a mantissa rounded up to 2^24 carries into it; a subnormal result has scale 150 and an
  // exponent field of 0, or of 1 when it rounds up to the smallest normal.
  const std::int64_t exponent_field = kSubnormalScale - scaled.scale;
  if (exponent_field > 254) return kInfinityBits;
  const std::uint64_t bits = (static_cast<std::uint64_t>(exponent_field) << 23) + mantissa;
  return bits >= kInfinityBits ? kInfinityBits : static_cast<std::uint32_t>(bits);
}

// ---------------------------------------------------------------------------------------------
// Fast path: up to 2^53 and at most 22 decimal places either way, the double result of one
// multiplication or division is correctly rounded. Narrowing it to float rounds a second time,
// which goes wrong only when the double lands exactly on a midpoint between two floats it did not
// start on; such results are left to the later paths.

bool is_binary32_midpoint(double value) noexcept {
  // A normal double lies on a binary32 midpoint when its 29 extra mantissa bits are exactly 1000...
  return (std::bit_cast<std::uint64_t>(value) & 0x1FFFFFFFULL) == 0x10000000ULL;
}

std::optional<float> try_exact_double(std::uint64_t mantissa, std::int64_t exponent10) noexcept {
  if (mantissa > (std::uint64_t{1} << 53) || exponent10 < -22 || exponent10 > 22) return {};
  const auto base = static_cast<double>(mantissa);
  const double value =
      exponent10 < 0 ? base / float_tables::kExactDoublePowersOfTen[-exponent10]
                     : base * float_tables::kExactDoublePowersOfTen[exponent10];
  if (is_binary32_midpoint(value)) return {};
  return static_cast<float>(value);
}

// ---------------------------------------------------------------------------------------------
// Eisel-Lemire path: w * 10^q from a 64x128-bit product with the truncated power of ten, with an
// error bound carried along. When the bound leaves the rounding undecided (the product lies too
// near a half-unit boundary, or exactly on one), the exact path decides.

struct Significand {
  std::uint64_t mantissa;  // the first significant digits, at most kMaxExactDigits of them
  std::int64_t exponent10;
  bool truncated;          // nonzero digits follow those in `mantissa`
};

Significand leading_significand(const DecimalDigits& digits) noexcept {
  const std::size_t size = digits.size();
  std::size_t i = 0;
  while (i < size && digits[i] == '0') ++i;
  const std::size_t end = size - i > kMaxExactDigits ? i + kMaxExactDigits : size;
  Significand s{0, 0, false};
  for (; i < end; ++i) s.mantissa = s.mantissa * 10 + static_cast<std::uint64_t>(digits[i] - '0');
  for (; i < size && !s.truncated; ++i) s.truncated = digits[i] != '0';
  s.exponent10 = digits.exponent - static_cast<std::int64_t>(digits.fraction.size()) +
                 static_cast<std::int64_t>(size - end);
  return s;
}

std::optional<ScaledBinary> try_eisel_lemire(const Significand& s) noexcept {
  const auto& power = float_tables::kPowersOfTen[s.exponent10 - float_tables::kMinPowerOfTen];
  const int leading_zeros = std::countl_zero(s.mantissa);
  const std::uint64_t w = s.mantissa << leading_zeros;
  // z = floor(w * T / 2^64), in [2^126, 2^128). The exact w * 10^q / 2^(e + 64) lies in
  // [z, z + error): T is short by less than 1 (at most w / 2^64 < 1 after the division, plus
  // the floor), and dropped digits add less than 2^leading_zeros <= 16 to w.
  const u128 z = static_cast<u128>(w) * power.high +
                 ((static_cast<u128>(w) * power.low) >> 64);
  const u128 error = s.truncated ? u128{1} << 70 : u128{2};
  int shift = (z >> 127) != 0 ? 127 - 24 : 126 - 24;
  std::int64_t scale = -(shift + 64 + power.exponent2 - leading_zeros);
  if (scale > kSubnormalScale) {
    // Below 2^-150 * 2^-1 even with the error: certainly zero.
    if (scale - kSubnormalScale > 128 - shift) return ScaledBinary{0, false, kSubnormalScale};
    shift += static_cast<int>(scale - kSubnormalScale);
    scale = kSubnormalScale;
    if (shift >= 128) return {};
  }
  const u128 unit = u128{1} << shift;
  const u128 below = z & (unit - 1);
  const auto half_units = static_cast<std::uint64_t>(z >> shift);
  if (below > unit - error) return {};                 // may reach the next half-unit
  if (below == 0 && (half_units & 1) != 0) return {};  // may be an exact tie
  return ScaledBinary{half_units, below != 0, scale};
}

std::uint32_t decimal_to_binary32_bits(const ScannedNumber& number) noexcept {
  const DecimalDigits& digits = number.digits;
  const bool all_exact = digits.size() <= kMaxExactDigits;
  const Significand s = all_exact
      ? Significand{number.mantissa,
                    digits.exponent - static_cast<std::int64_t>(digits.fraction.size()), false}
      : leading_significand(digits);
  if (s.mantissa == 0) return 0;

  // Fast path: exact double arithmetic.
  if (all_exact) {
    if (const auto value = try_exact_double(s.mantissa, s.exponent10))
      return std::bit_cast<std::uint32_t>(*value);
  }
  // Out of range for any 19-digit mantissa, dropped digits included.
  if (s.exponent10 < float_tables::kMinPowerOfTen) return 0;
  if (s.exponent10 > float_tables::kMaxPowerOfTen) return kInfinityBits;

  // Eisel-Lemire path.
  if (const auto scaled = try_eisel_lemire(s)) return round_to_binary32_bits(*scaled);

  // Exact path.
  return round_to_binary32_bits(decimal_big::scale_decimal_exactly(digits));
}

ParseFloatResult success(std::uint32_t bits, bool negative) noexcept {
  return {std::bit_cast<float>(negative ? bits | kSignBit : bits), true, {}};
}

ParseFloatResult failure(ParseFloatError::Kind kind) noexcept {
  return {0.0F, false, ParseFloatError{kind}};
}

}  // namespace

ParseFloatResult parse_float32(std::string_view text) noexcept {
  if (text.empty()) return failure(ParseFloatError::Kind::Empty);
  const ScannedNumber number = scan_number(text);
  switch (number.form) {
    case ScannedNumber::Form::Decimal:
      return success(decimal_to_binary32_bits(number), number.negative);
    case ScannedNumber::Form::Infinity:
      return success(kInfinityBits, number.negative);
    case ScannedNumber::Form::NaN:
      return success(kQuietNanBits, number.negative);
    case ScannedNumber::Form::Invalid:
      break;
  }
  return failure(ParseFloatError::Kind::Invalid);
}

}  // namespace quorval
