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

// Keeps the last two layouts it has met; not copyable, as it points into itself.
class EFieldReader {
 public:
  explicit EFieldReader(std::uint32_t width) noexcept;
  EFieldReader(const EFieldReader&) = delete;
  EFieldReader& operator=(const EFieldReader&) = delete;

  // The value of the `width` bytes at `field`, part of an ASCII line, when they have the shape;
  // empty otherwise, and then parse_float32 of the trimmed field decides. `before_readable` says
  // that the 16 - width bytes before the field lie in the line too. Only when enabled(). Inline:
  // this is the reader's innermost loop.
  std::optional<float> read(const char* field, bool before_readable) noexcept;

  bool enabled() const noexcept { return enabled_; }

#if defined(__SSE2__) && defined(__x86_64__)
  // One arrangement of the shape: where the point and the exponent stand in the view.
  struct Layout {
    __m128i folded;    // 0x20 at the exponent letter, OR-ed in so that E and e compare alike
    __m128i expected;  // the layout's bytes, '0' for each digit, a blank where a sign may stand
    __m128i limit;     // the largest difference from `expected`: 9 at a digit, 0xFF outside the field
    __m128i plus;      // '+' where a sign may stand instead, else what `expected` accepts
    __m128i minus;     // '-' likewise
    __m128i fraction;  // 0xFF at the digits after the point
    __m128i lead;      // 0xFF at the digit before the point
    __m128i exponent_weights;  // of the upper eight bytes as 16-bit lanes: 100, 10, 1 at the digits
    std::uint32_t sign_at;           // the mantissa sign's byte; 16 (no byte) without room for one
    std::uint32_t exponent_sign_at;  // the exponent sign's byte
    std::int32_t adjust;             // -(digits after the point)
    bool three_digit_exponent;
  };

 private:
  static std::optional<float> value_in(const Layout& layout, __m128i view) noexcept;
  bool learn_layout(__m128i view) noexcept;

  Layout layouts_[2];  // until learnt, each matches no view
  const Layout* newest_ = &layouts_[0];
#endif
  std::uint32_t width_;
  bool enabled_;
};

#if defined(__SSE2__) && defined(__x86_64__)
namespace e_field {

// The shortest field whose view can be put together from two words.
inline constexpr std::uint32_t kMinWidth = 9;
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

// The mantissa's digits right-aligned in the view, units in the last byte: the fraction digits
// move past the exponent's `Shift` bytes, the lead digit one further, onto the point.
template <int Shift>
__m128i aligned_digits(__m128i difference, const EFieldReader::Layout& layout) noexcept {
  return _mm_or_si128(_mm_slli_si128(_mm_and_si128(difference, layout.fraction), Shift),
                      _mm_slli_si128(_mm_and_si128(difference, layout.lead), Shift + 1));
}

[[gnu::always_inline]] inline std::optional<float> EFieldReader::value_in(
    const Layout& layout, __m128i view) noexcept {
  const __m128i difference = _mm_xor_si128(_mm_or_si128(view, layout.folded), layout.expected);
  const __m128i within = _mm_cmpeq_epi8(_mm_max_epu8(difference, layout.limit), layout.limit);
  const __m128i minus = _mm_cmpeq_epi8(view, layout.minus);
  const __m128i signs = _mm_or_si128(_mm_cmpeq_epi8(view, layout.plus), minus);
  if (_mm_movemask_epi8(_mm_or_si128(within, signs)) != 0xFFFF) return {};
  // Where a digit is expected the difference is its value.
  const __m128i digits = layout.three_digit_exponent ? aligned_digits<5>(difference, layout)
                                                     : aligned_digits<4>(difference, layout);
  const std::uint64_t mantissa = e_field::value_of_sixteen_digits(digits);
  // The exponent's digits by one multiply-add of the view's upper half, in its two upper lanes.
  const __m128i exponent_lanes = _mm_madd_epi16(
      _mm_unpackhi_epi8(difference, _mm_setzero_si128()), layout.exponent_weights);
  const auto lanes =
      static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(exponent_lanes, exponent_lanes)));
  const auto magnitude = static_cast<std::int64_t>((lanes & 0xFFFFFFFFU) + (lanes >> 32));
  const auto minus_bits = static_cast<std::uint32_t>(_mm_movemask_epi8(minus));
  const std::int64_t negative_exponent =
      -static_cast<std::int64_t>((minus_bits >> layout.exponent_sign_at) & 1U);
  const std::int64_t exponent10 =
      ((magnitude ^ negative_exponent) - negative_exponent) + layout.adjust;
  const std::uint32_t sign = ((minus_bits >> layout.sign_at) & 1U) << 31;
  // At most 11 digits: far below 2^53.
  if (const auto value = try_exact_double_small(mantissa, exponent10))
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(*value) | sign);
  if (const auto bits = field_beyond_double(mantissa, exponent10))
    return std::bit_cast<float>(*bits | sign);
  return {};
}

[[gnu::always_inline]] inline std::optional<float> EFieldReader::read(
    const char* field, bool before_readable) noexcept {
  const __m128i view =
      before_readable
          ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(field + width_ - e_field::kViewBytes))
          : e_field::assemble_view(field, width_);
  if (const auto value = value_in(*newest_, view)) return value;
  const Layout* const other = newest_ == &layouts_[0] ? &layouts_[1] : &layouts_[0];
  if (const auto value = value_in(*other, view)) {
    newest_ = other;
    return value;
  }
  if (!learn_layout(view)) return {};
  return value_in(*newest_, view);
}

#else

inline std::optional<float> EFieldReader::read(const char*, bool) noexcept { return {}; }

#endif

}  // namespace quorval
