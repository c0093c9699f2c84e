#include "reader/number/e_format/field_path.hpp"

#include "reader/number/e_format/shape.hpp"

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>

#include <bit>
#include <cstring>

#include "reader/number/exact_double.hpp"
#include "reader/number/parse_float.hpp"
#endif

namespace quorval::e_format {

#if defined(__SSE2__) && defined(__x86_64__)
namespace {

// One arrangement of the shape: its check, and how its digits are valued.
struct Layout {
  ShapeCheck<1> check;
  alignas(16) unsigned char fraction[kViewBytes];  // 0xFF at the digits after the point
  alignas(16) unsigned char lead[kViewBytes];      // 0xFF at the digit before the point
  __m128i exponent_weights;  // of the upper eight bytes as 16-bit lanes: 100, 10, 1 at the digits
  std::uint32_t sign_at;           // the mantissa sign's byte; 16 (no byte) without room for one
  std::uint32_t exponent_sign_at;  // the exponent sign's byte
  std::int32_t adjust;             // -(digits after the point)
  bool three_digit_exponent;
};

// Until learnt, a layout matches no view.
Layout layout_of(const std::optional<Shape>& shape) noexcept {
  Layout layout{check_of(shape), {}, {}, _mm_setzero_si128(), kViewBytes, kViewBytes, 0, false};
  if (!shape) return layout;
  for (unsigned i = shape->point + 1; i < shape->letter; ++i) layout.fraction[i] = 0xFF;
  layout.lead[shape->lead] = 0xFF;
  layout.sign_at = shape->sign_at();
  layout.exponent_sign_at = shape->exponent_sign_at();
  layout.three_digit_exponent = shape->three_digit_exponent();
  // Lanes 8..15; lane 13 is the exponent's sign when it has two digits.
  layout.exponent_weights =
      _mm_set_epi16(1, 10, shape->three_digit_exponent() ? 100 : 0, 0, 0, 0, 0, 0);
  layout.adjust = -static_cast<std::int32_t>(shape->fraction_digits());
  return layout;
}

__m128i vector_of(const unsigned char (&bytes)[kViewBytes]) noexcept {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
}

std::uint64_t load_word(const char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The view of a field whose bytes before it may not be read: the field's first eight bytes moved to
// their place in it, zeros before them.
__m128i assemble_view(const char* field, std::uint32_t width) noexcept {
  const std::uint64_t low = load_word(field) << (8 * (kViewBytes - width));
  const std::uint64_t high = load_word(field + width - 8);
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// Sixteen digit values, the first the most significant, as one integer: pairs, then quads, then
// halves, each step one multiply-add of neighbouring lanes.
std::uint64_t value_of_sixteen_digits(__m128i digits) noexcept {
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

// The mantissa's digits right-aligned in the view, units in the last byte: the fraction digits
// move past the exponent's `Shift` bytes, the lead digit one further, onto the point.
template <int Shift>
__m128i aligned_digits(__m128i difference, const Layout& layout) noexcept {
  return _mm_or_si128(
      _mm_slli_si128(_mm_and_si128(difference, vector_of(layout.fraction)), Shift),
      _mm_slli_si128(_mm_and_si128(difference, vector_of(layout.lead)), Shift + 1));
}

[[gnu::always_inline]] inline std::optional<float> value_in(const Layout& layout,
                                                            __m128i view) noexcept {
  const ShapeCheck<1>& check = layout.check;
  const __m128i difference =
      _mm_xor_si128(_mm_or_si128(view, vector_of(check.folded)), vector_of(check.expected));
  const __m128i limit = vector_of(check.limit);
  const __m128i within = _mm_cmpeq_epi8(_mm_max_epu8(difference, limit), limit);
  const __m128i minus = _mm_cmpeq_epi8(view, vector_of(check.minus));
  const __m128i signs = _mm_or_si128(_mm_cmpeq_epi8(view, vector_of(check.plus)), minus);
  if (_mm_movemask_epi8(_mm_or_si128(within, signs)) != 0xFFFF) return {};
  // Where a digit is expected the difference is its value.
  const __m128i digits = layout.three_digit_exponent ? aligned_digits<5>(difference, layout)
                                                     : aligned_digits<4>(difference, layout);
  const std::uint64_t mantissa = value_of_sixteen_digits(digits);
  // The exponent's digits by one multiply-add of the view's upper half, in its two upper lanes.
  const __m128i exponent_lanes = _mm_madd_epi16(
      _mm_unpackhi_epi8(difference, _mm_setzero_si128()), layout.exponent_weights);
  const auto lanes = static_cast<std::uint64_t>(
      _mm_cvtsi128_si64(_mm_unpackhi_epi64(exponent_lanes, exponent_lanes)));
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

}  // namespace

// The last two layouts met; not copyable, as it points into itself.
struct FieldPath::State {
  explicit State(std::uint32_t field_width) noexcept
      : layouts{layout_of({}), layout_of({})}, width(field_width) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::optional<float> read(const char* field, bool before_readable) noexcept;
  bool learn_layout(__m128i view) noexcept;

  Layout layouts[2];
  const Layout* newest = &layouts[0];
  std::uint32_t width;
};

// Finds the arrangement of the shape in `view`, if it has the shape, and keeps it in place of the
// older one. Byte by byte, but only when a field is unlike the ones before it.
bool FieldPath::State::learn_layout(__m128i view) noexcept {
  unsigned char b[kViewBytes];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(b), view);
  const auto shape = describe_field(b, width);
  if (!shape) return false;
  Layout& layout = newest == &layouts[0] ? layouts[1] : layouts[0];
  layout = layout_of(shape);
  newest = &layout;
  return true;
}

// Inline: this is the reader's innermost loop.
[[gnu::always_inline]] inline std::optional<float> FieldPath::State::read(
    const char* field, bool before_readable) noexcept {
  const __m128i view =
      before_readable
          ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(field + width - kViewBytes))
          : assemble_view(field, width);
  if (const auto value = value_in(*newest, view)) return value;
  const Layout* const other = newest == &layouts[0] ? &layouts[1] : &layouts[0];
  if (const auto value = value_in(*other, view)) {
    newest = other;
    return value;
  }
  if (!learn_layout(view)) return {};
  return value_in(*newest, view);
}

FieldPath::FieldPath(std::uint32_t width) {
  if (width >= kLeastWidth && width <= kGreatestWidth) state_ = std::make_unique<State>(width);
}

// The bytes before a field, back to 16 before its end, belong to the line from the second field on
// (or the first, when it is that wide).
std::size_t FieldPath::read_fields(const char* line, float* out, std::size_t from,
                                   std::size_t count) noexcept {
  State& state = *state_;
  const std::uint32_t width = state.width;
  const bool first_has_room = width >= kViewBytes;
  const char* field = line + from * width;
  for (std::size_t k = from; k < count; ++k, field += width) {
    const auto value = state.read(field, k != 0 || first_has_room);
    if (!value) return k;
    out[k] = *value;
  }
  return count;
}

std::optional<float> FieldPath::read(const char* field, bool before_readable) noexcept {
  return state_->read(field, before_readable);
}

#else

// Without the vector unit every field takes parse_float32.
struct FieldPath::State {};

FieldPath::FieldPath(std::uint32_t) {}

std::size_t FieldPath::read_fields(const char*, float*, std::size_t from, std::size_t) noexcept {
  return from;
}

std::optional<float> FieldPath::read(const char*, bool) noexcept { return {}; }

#endif

FieldPath::~FieldPath() = default;

}  // namespace quorval::e_format
