// Decimal text to binary32. The grammar is checked here byte by byte; the value then takes the
// first of three paths that can decide it: exact double arithmetic for short mantissas and small
// exponents, an Eisel-Lemire product with a 128-bit power of ten whose error bound says when it
// cannot decide, and the exact big-integer path of decimal_big for the rest (long texts, ties,
// values at the edge of the subnormal range). A fixed-width E field, the common case of a plot
// file, is recognised whole before the general scan.
#include "reader/number/parse_float.hpp"

#include <bit>
#include <cstring>
#include <optional>

#include "reader/number/decimal_big.hpp"
#include "reader/number/exact_double.hpp"
#include "reader/number/float_tables.hpp"

namespace quorval {
namespace {

using decimal_big::DecimalDigits;
using decimal_big::kSubnormalScale;
using decimal_big::ScaledBinary;
using u128 = unsigned __int128;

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

// The value of eight digits, the first in the lowest byte: pairs, then quads, then halves.
std::uint32_t eight_digits_value(std::uint64_t chunk) noexcept {
  std::uint64_t v = chunk - 0x3030303030303030ULL;
  v = (v * 10) + (v >> 8);
  v = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
      32;
  return static_cast<std::uint32_t>(v);
}

struct DigitRun {
  const char* end;
  std::uint64_t value;  // wraps when the run is long: the caller knows how many digits there were
};

constexpr std::uint64_t kPowersOfTenU64[] = {1,      10,      100,      1000,     10000,
                                              100000, 1000000, 10000000, 100000000};

std::uint64_t load_eight(const char* p) noexcept {
  std::uint64_t chunk;
  std::memcpy(&chunk, p, 8);
  if constexpr (std::endian::native != std::endian::little) chunk = __builtin_bswap64(chunk);
  return chunk;
}

// Reads a run of digits, appending them to `value`. Eight bytes are taken at a time while the text
// holds them, and the digits among them found at once rather than byte by byte: plot fields have
// runs of 1 to 9 digits, and a branch per digit costs more than the arithmetic. The accumulator is
// a local: through a reference it would be stored at every step, as char pointers may alias it.
[[gnu::always_inline]] inline DigitRun scan_digits(const char* p, const char* end,
                                                   std::uint64_t value) noexcept {
  while (end - p >= 8) {
    const std::uint64_t chunk = load_eight(p);
    const std::uint64_t non_digits =
        ((chunk - 0x3030303030303030ULL) | (chunk + 0x4646464646464646ULL)) &
        0x8080808080808080ULL;
    if (non_digits == 0) {
      value = value * 100000000ULL + eight_digits_value(chunk);
      p += 8;
      continue;
    }
    // A byte below '0' sets bit 7 of chunk - '0', one from ':' to 0xAF sets it in chunk + 0x46
    // and one from 0xB0 up in chunk - '0'. A borrow or carry only disturbs the bytes above the
    // lowest non-digit, so the lowest flag is exact: it is the byte that ends the run.
    const auto count = static_cast<unsigned>(std::countr_zero(non_digits)) / 8;
    if (count != 0) {
      // Move the digits to the top and fill the bytes below with '0', as leading zeros.
      const std::uint64_t padded =
          (chunk << (8 * (8 - count))) | (0x3030303030303030ULL >> (8 * count));
      value = value * kPowersOfTenU64[count] + eight_digits_value(padded);
    }
    return {p + count, value};
  }
  for (; p != end && is_digit(*p); ++p) value = value * 10 + static_cast<std::uint64_t>(*p - '0');
  return {p, value};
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
  DigitRun run = scan_digits(p, end, 0);
  p = run.end;
  number.digits.integer =
      std::string_view(integer_begin, static_cast<std::size_t>(p - integer_begin));
  if (p != end && *p == '.') {
    const char* const fraction_begin = ++p;
    run = scan_digits(p, end, run.value);
    p = run.end;
    number.digits.fraction =
        std::string_view(fraction_begin, static_cast<std::size_t>(p - fraction_begin));
  }
  number.mantissa = run.value;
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
  // z = floor(w * T / 2^64), in [2^126, 2^128), as high and low words. The exact
  // w * 10^q / 2^(e + 64) lies in [z, z + error): T is short by less than 1 (at most w / 2^64 < 1
  // after the division, plus the floor), so error = 2; dropped digits add less than
  // 2^leading_zeros <= 16 to w, so error < 17 * 2^64 + 3 < 64 * 2^64.
  const u128 z = static_cast<u128>(w) * power.high +
                 ((static_cast<u128>(w) * power.low) >> 64);
  const auto high = static_cast<std::uint64_t>(z >> 64);
  const auto low = static_cast<std::uint64_t>(z);
  // Half-units are the top 25 bits; the bits below them, `below`, are at least 102.
  int shift = static_cast<int>(high >> 63) + 126 - 24 - 64;  // within the high word
  std::int64_t scale = -(shift + 128 + power.exponent2 - leading_zeros);
  if (scale > kSubnormalScale) {
    // Under half of 2^-150 even with the error: certainly zero.
    if (scale - kSubnormalScale > 64 - shift) return ScaledBinary{0, false, kSubnormalScale};
    shift += static_cast<int>(scale - kSubnormalScale);
    scale = kSubnormalScale;
    if (shift >= 64) return {};
  }
  const std::uint64_t below_mask = (std::uint64_t{1} << shift) - 1;
  const std::uint64_t below_high = high & below_mask;
  const auto half_units = high >> shift;
  // The next half-unit is within reach when below + error > 2^(shift + 64), which needs
  // below_high > 2^shift - 1 - error / 2^64 (judged a little wide).
  const std::uint64_t error_words = s.truncated ? 64 : 1;
  if (below_high + error_words > below_mask) return {};
  const bool exact_cut = below_high == 0 && low == 0;
  if (exact_cut && (half_units & 1) != 0) return {};  // may be an exact tie
  return ScaledBinary{half_units, !exact_cut, scale};
}

// The Eisel-Lemire path for a significand without dropped digits, the double fast path having
// failed; empty when only the exact path can decide.
std::optional<std::uint32_t> short_decimal_beyond_double(const Significand& s) noexcept {
  if (s.mantissa == 0) return 0;
  // Out of range for any 19-digit mantissa.
  if (s.exponent10 < float_tables::kMinPowerOfTen) return 0;
  if (s.exponent10 > float_tables::kMaxPowerOfTen) return kInfinityBits;
  if (const auto scaled = try_eisel_lemire(s)) return round_to_binary32_bits(*scaled);
  return {};
}

// The fast paths for a significand without dropped digits; empty when only the exact path can
// decide.
std::optional<std::uint32_t> short_decimal_to_binary32_bits(const Significand& s) noexcept {
  if (s.mantissa == 0) return 0;
  // Fast path: exact double arithmetic.
  if (const auto value = try_exact_double(s.mantissa, s.exponent10))
    return std::bit_cast<std::uint32_t>(*value);
  return short_decimal_beyond_double(s);
}

std::uint32_t decimal_to_binary32_bits(const ScannedNumber& number) noexcept {
  const DecimalDigits& digits = number.digits;
  if (digits.size() <= kMaxExactDigits) {
    const Significand s{number.mantissa,
                        digits.exponent - static_cast<std::int64_t>(digits.fraction.size()),
                        false};
    if (const auto bits = short_decimal_to_binary32_bits(s)) return *bits;
  } else {
    const Significand s = leading_significand(digits);
    if (s.mantissa == 0) return 0;
    // Out of range even with the dropped digits.
    if (s.exponent10 < float_tables::kMinPowerOfTen) return 0;
    if (s.exponent10 > float_tables::kMaxPowerOfTen) return kInfinityBits;
    // Eisel-Lemire path, with the dropped digits in its error bound.
    if (const auto scaled = try_eisel_lemire(s)) return round_to_binary32_bits(*scaled);
  }
  // Exact path.
  return round_to_binary32_bits(decimal_big::scale_decimal_exactly(digits));
}

// ---------------------------------------------------------------------------------------------
// The shape a fixed-width E-format writer gives, "[sign]d.dddddE+dd" with 4 to 8 digits after
// the point, recognised whole without the general scan. Any other text, and any such text the
// fast paths cannot decide, goes the general way.

struct ShortDecimal {
  bool negative;
  Significand significand;
};

std::optional<ShortDecimal> scan_e_format(std::string_view text) noexcept {
  if (text.size() < 10) return {};
  // Signs in a column of values follow no pattern: they are counted, not branched on.
  const char first = text[0];
  const bool has_sign = (first == '+') | (first == '-');
  const char* const body = text.data() + has_sign;
  const std::size_t size = text.size() - has_sign;
  // digit, point, k digits, letter, sign, two digits; k >= 4 lets 8 bytes be read after the point.
  if (size < 10 || size > 14) return {};
  const auto fraction_digits = static_cast<unsigned>(size - 6);
  const char* const e = body + 2 + fraction_digits;
  if (!is_digit(body[0]) || body[1] != '.' || (e[0] != 'E' && e[0] != 'e') ||
      (e[1] != '+' && e[1] != '-') || !is_digit(e[2]) || !is_digit(e[3]))
    return {};
  const std::uint64_t chunk = load_eight(body + 2);
  const std::uint64_t non_digits =
      ((chunk - 0x3030303030303030ULL) | (chunk + 0x4646464646464646ULL)) & 0x8080808080808080ULL;
  const unsigned unused_bits = 8 * (8 - fraction_digits);
  // Flags in the bytes past the digits are no concern (see scan_digits for the lowest flag).
  if ((non_digits << unused_bits) != 0) return {};
  const std::uint64_t padded =
      unused_bits == 0 ? chunk
                       : (chunk << unused_bits) | (0x3030303030303030ULL >> (64 - unused_bits));
  const std::uint64_t mantissa = static_cast<std::uint64_t>(body[0] - '0') *
                                     kPowersOfTenU64[fraction_digits] +
                                 eight_digits_value(padded);
  const int exponent = (e[2] - '0') * 10 + (e[3] - '0');
  const std::int64_t exponent10 =
      (e[1] == '-' ? -exponent : exponent) - static_cast<int>(fraction_digits);
  return ShortDecimal{first == '-', {mantissa, exponent10, false}};
}

ParseFloatResult success(std::uint32_t bits, bool negative) noexcept {
  return {std::bit_cast<float>(bits | (static_cast<std::uint32_t>(negative) << 31)), true, {}};
}

ParseFloatResult failure(ParseFloatError::Kind kind) noexcept {
  return {0.0F, false, ParseFloatError{kind}};
}

// Everything but the common fixed-width field, kept out of line so that the common case pays for
// no registers it does not use.
[[gnu::noinline]] ParseFloatResult parse_any_form(std::string_view text) noexcept {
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

}  // namespace

std::optional<std::uint32_t> field_beyond_double(std::uint64_t mantissa,
                                                 std::int64_t exponent10) noexcept {
  return short_decimal_beyond_double(Significand{mantissa, exponent10, false});
}

ParseFloatResult parse_float32(std::string_view text) noexcept {
  if (const auto field = scan_e_format(text)) {
    const Significand& s = field->significand;
    if (const auto value = try_exact_double(s.mantissa, s.exponent10))
      return success(std::bit_cast<std::uint32_t>(*value), field->negative);
    if (const auto bits = field_beyond_double(s.mantissa, s.exponent10))
      return success(*bits, field->negative);
  }
  return parse_any_form(text);
}

}  // namespace quorval
