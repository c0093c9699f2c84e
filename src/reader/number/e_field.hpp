#pragma once
// The fields E-format writers produce, "[blanks][sign]d.<k digits>E<sign><2 or 3 digits>" filling
// the right end of a field of 9 to 16 bytes, read whole: the field's 16-byte view is checked against
// the layout of the fields before it and its digits are valued, all by vector arithmetic, with no
// loop or branch per byte. Everything else (other shapes, a value the fast arithmetic cannot
// decide, a processor without the vector unit) is left to parse_float32.

#include <cstdint>
#include <optional>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>

#include <bit>
#include <cstring>

#include "reader/number/exact_double.hpp"
#include "reader/number/parse_float.hpp"
#endif

namespace quorval {

class EFieldReader {
 public:
  explicit EFieldReader(std::uint32_t width) noexcept;

  // The value of the `width` bytes at `field`, part of an ASCII line, when they have the shape;
  // empty otherwise, and then parse_float32 of the trimmed field decides. `before_readable` says
  // that the 16 - width bytes before the field lie in the line too.
  // Inline, with the check below: this is the reader's innermost loop.
  std::optional<float> read(const char* field, bool before_readable) noexcept;

  bool enabled() const noexcept { return enabled_; }

#if defined(__SSE2__) && defined(__x86_64__)
  // One arrangement of the shape: where the point and the exponent stand in the view.
  struct Layout {
    __m128i folded;    // 0x20 at the exponent letter, OR-ed in so that E and e compare alike
    __m128i expected;  // the layout's bytes, '0' for each digit, a blank where a sign may stand
    __m128i limit;     // the largest difference from `expected`: 9 at a digit, 0xFF outside the field
    __m128i plus;      // '+' where a sign may stand instead, 0x80 (no ASCII byte) elsewhere
    __m128i minus;     // '-' likewise
    __m128i fraction;  // 0xFF at the digits after the point
    __m128i lead;      // 0xFF at the digit before the point
    std::uint32_t sign_bit;           // the mantissa sign's byte, as a bit; 0 without room
    std::uint32_t exponent_sign_bit;  // the exponent sign's byte, as a bit
    std::uint32_t hundreds;           // 100 for a three-digit exponent, else 0
    std::int32_t adjust;              // the view is valued as an integer: -(digits after the units)
  };

 private:
  static std::optional<float> value_in(const Layout& layout, __m128i view) noexcept;
  bool learn_layout(__m128i view) noexcept;

  Layout layouts_[2]{};
  bool known_[2] = {false, false};
  unsigned newest_ = 0;
#endif
  std::uint32_t width_;
  bool enabled_;
};

#if defined(__SSE2__) && defined(__x86_64__)
namespace e_field {

inline constexpr std::uint32_t kMinWidth = 9;  // the shortest whose view can be put together from two words
inline constexpr std::uint32_t kViewBytes = 16;

inline std::uint64_t load_word(const char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The view of a field whose bytes before it may not be read: the field's first eight bytes moved to
// their place in it, zeros before them.
inline __m128i assemble_view(const char* field, std::uint32_t width) noexcept {
  const std::uint64_t low = load_word(field) << (8 * (kViewBytes - width));
  const std::uint64_t high = load_word(field + width - 8);
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// Sixteen digit values, the first the most significant, as one integer: pairs, then quads, then
// halves, each step one multiply-add of neighbouring lanes.
inline std::uint64_t value_of_sixteen_digits(__m128i digits) noexcept {
  const __m128i zero = _mm_setzero_si128();
  const __m128i tens = _mm_set1_epi32(0x0001000A);
  const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(digits, zero), tens),
                                        _mm_madd_epi16(_mm_unpackhi_epi8(digits, zero), tens));
  const __m128i quads = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));
  const __m128i halves =
      _mm_madd_epi16(_mm_packs_epi32(quads, quads), _mm_set1_epi32(0x00012710));
  const auto both = static_cast<std::uint64_t>(_mm_cvtsi128_si64(halves));
  return (both & 0xFFFFFFFFU) * 100000000U + (both >> 32);
}

}  // namespace e_field

[[gnu::always_inline]] inline std::optional<float> EFieldReader::value_in(const Layout& layout, __m128i view) noexcept {
  const __m128i difference = _mm_xor_si128(_mm_or_si128(view, layout.folded), layout.expected);
  const __m128i within =
      _mm_cmpeq_epi8(_mm_max_epu8(difference, layout.limit), layout.limit);
  const __m128i minus = _mm_cmpeq_epi8(view, layout.minus);
  const __m128i signs = _mm_or_si128(_mm_cmpeq_epi8(view, layout.plus), minus);
  if (_mm_movemask_epi8(_mm_or_si128(within, signs)) != 0xFFFF) return {};
  // Where a digit is expected the difference is its value. The lead digit moves onto the point,
  // so that all the mantissa's digits stand together.
  const __m128i digits =
      _mm_or_si128(_mm_and_si128(difference, layout.fraction),
                   _mm_slli_si128(_mm_and_si128(difference, layout.lead), 1));
  const std::uint64_t mantissa = e_field::value_of_sixteen_digits(digits);
  const auto tail =
      static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(difference, difference)));
  const auto magnitude = static_cast<std::int64_t>(((tail >> 40) & 0xFF) * layout.hundreds +
                                                   ((tail >> 48) & 0xFF) * 10 + (tail >> 56));
  const auto minus_bits = static_cast<std::uint32_t>(_mm_movemask_epi8(minus));
  const std::int64_t negative_exponent = -static_cast<std::int64_t>(
      (minus_bits & layout.exponent_sign_bit) != 0);
  const std::int64_t exponent10 = ((magnitude ^ negative_exponent) - negative_exponent) +
                                  layout.adjust;
  const std::uint32_t sign = static_cast<std::uint32_t>((minus_bits & layout.sign_bit) != 0) << 31;
  if (const auto value = try_exact_double(mantissa, exponent10))
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(*value) | sign);
  if (const auto bits = field_beyond_double(mantissa, exponent10))
    return std::bit_cast<float>(*bits | sign);
  return {};
}

[[gnu::always_inline]] inline std::optional<float> EFieldReader::read(const char* field, bool before_readable) noexcept {
  if (!enabled_) return {};
  const __m128i view =
      before_readable
          ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(field + width_ - e_field::kViewBytes))
          : e_field::assemble_view(field, width_);
  if (known_[newest_]) {
    if (const auto value = value_in(layouts_[newest_], view)) return value;
  }
  const unsigned other = newest_ ^ 1U;
  if (known_[other]) {
    if (const auto value = value_in(layouts_[other], view)) {
      newest_ = other;
      return value;
    }
  }
  if (!learn_layout(view)) return {};
  return value_in(layouts_[newest_], view);
}

#else

inline std::optional<float> EFieldReader::read(const char*, bool) noexcept { return {}; }

#endif

}  // namespace quorval
