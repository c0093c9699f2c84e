#include "reader/number/e_field.hpp"

#include "reader/number/e_shape.hpp"


namespace quorval {

#if defined(__SSE2__) && defined(__x86_64__)
namespace {

using e_field::kViewBytes;

__m128i vector_of(const unsigned char (&bytes)[kViewBytes]) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

}  // namespace

EFieldReader::EFieldReader(std::uint32_t width) noexcept
    : width_(width), enabled_(width >= e_field::kMinWidth && width <= e_field::kViewBytes) {
  // 0x80 is no ASCII byte: every byte of a view differs from it by more than the limit 0.
  const __m128i none = _mm_set1_epi8(static_cast<char>(0x80));
  for (Layout& layout : layouts_) {
    layout = Layout{_mm_setzero_si128(), none, _mm_setzero_si128(), none, none,
                    _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), 16, 16, 0,
                    false};
  }
}

// Finds the arrangement of the shape in `view`, if it has the shape, and keeps it in place of the
// older one. Byte by byte, but only when a field is unlike the ones before it.
bool EFieldReader::learn_layout(__m128i view) noexcept {
  unsigned char b[kViewBytes];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(b), view);
  const auto shape = describe_e_field(b, width_);
  if (!shape) return false;
  const unsigned begin = shape->begin;
  const unsigned lead = shape->lead;
  const unsigned point = shape->point;
  const unsigned letter = shape->letter;

  const EShapeCheck check = check_bytes(*shape);
  unsigned char fraction[kViewBytes] = {};
  unsigned char lead_digit[kViewBytes] = {};
  for (unsigned i = point + 1; i < letter; ++i) fraction[i] = 0xFF;
  lead_digit[lead] = 0xFF;

  Layout& layout = newest_ == &layouts_[0] ? layouts_[1] : layouts_[0];
  layout.folded = vector_of(check.folded);
  layout.expected = vector_of(check.expected);
  layout.limit = vector_of(check.limit);
  layout.plus = vector_of(check.plus);
  layout.minus = vector_of(check.minus);
  layout.fraction = vector_of(fraction);
  layout.lead = vector_of(lead_digit);
  layout.sign_at = lead > begin ? lead - 1 : 16;
  layout.exponent_sign_at = letter + 1;
  layout.three_digit_exponent = letter == 11;
  // Lanes 8..15; lane 13 is the exponent's sign when it has two digits.
  layout.exponent_weights = _mm_set_epi16(1, 10, letter == 11 ? 100 : 0, 0, 0, 0, 0, 0);
  layout.adjust = -static_cast<std::int32_t>(letter - point - 1);
  newest_ = &layout;
  return true;
}

#else

// Without the vector unit every field takes parse_float32.
EFieldReader::EFieldReader(std::uint32_t width) noexcept : width_(width), enabled_(false) {}

#endif

}  // namespace quorval
