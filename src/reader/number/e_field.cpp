#include "reader/number/e_field.hpp"

#include <bit>
#include <cstring>


namespace quorval {

#if defined(__SSE2__) && defined(__x86_64__)
namespace {

bool is_digit(unsigned char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }
bool is_sign(unsigned char c) noexcept { return c == '+' || c == '-'; }
bool is_letter(unsigned char c) noexcept { return (c | 0x20) == 'e'; }

using e_field::kViewBytes;

struct LayoutBytes {
  unsigned char folded[kViewBytes] = {};
  unsigned char expected[kViewBytes] = {};
  unsigned char limit[kViewBytes] = {};
  unsigned char plus[kViewBytes] = {};
  unsigned char minus[kViewBytes] = {};
  unsigned char fraction[kViewBytes] = {};
  unsigned char lead[kViewBytes] = {};

  void fixed(unsigned at, unsigned char byte) noexcept { expected[at] = byte; }
  void digit(unsigned at) noexcept {
    expected[at] = '0';
    limit[at] = 9;
  }
};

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
  const unsigned begin = kViewBytes - width_;
  unsigned letter = 0;
  if (is_letter(b[12]) && is_sign(b[13]) && is_digit(b[14]) && is_digit(b[15])) {
    letter = 12;
  } else if (is_letter(b[11]) && is_sign(b[12]) && is_digit(b[13]) && is_digit(b[14]) &&
             is_digit(b[15])) {
    letter = 11;
  } else {
    return false;
  }
  unsigned point = letter;
  while (point > begin && is_digit(b[point - 1])) --point;
  if (point <= begin + 1) return false;
  --point;
  const unsigned lead = point - 1;
  if (b[point] != '.' || !is_digit(b[lead])) return false;
  for (unsigned i = begin; i + 1 < lead; ++i) {
    if (b[i] != ' ') return false;
  }
  if (lead > begin && b[lead - 1] != ' ' && !is_sign(b[lead - 1])) return false;

  LayoutBytes bytes;
  for (unsigned i = 0; i < begin; ++i) bytes.limit[i] = 0xFF;
  for (unsigned i = begin; i < lead; ++i) bytes.fixed(i, ' ');
  std::memset(bytes.plus, 0x80, kViewBytes);
  std::memset(bytes.minus, 0x80, kViewBytes);
  if (lead > begin) {
    bytes.plus[lead - 1] = '+';
    bytes.minus[lead - 1] = '-';
  }
  bytes.digit(lead);
  bytes.lead[lead] = 0xFF;
  bytes.fixed(point, '.');
  for (unsigned i = point + 1; i < letter; ++i) {
    bytes.digit(i);
    bytes.fraction[i] = 0xFF;
  }
  bytes.fixed(letter, 'e');
  bytes.folded[letter] = 0x20;
  bytes.fixed(letter + 1, '+');
  bytes.minus[letter + 1] = '-';
  for (unsigned i = letter + 2; i < kViewBytes; ++i) bytes.digit(i);

  Layout& layout = newest_ == &layouts_[0] ? layouts_[1] : layouts_[0];
  layout.folded = vector_of(bytes.folded);
  layout.expected = vector_of(bytes.expected);
  layout.limit = vector_of(bytes.limit);
  layout.plus = vector_of(bytes.plus);
  layout.minus = vector_of(bytes.minus);
  layout.fraction = vector_of(bytes.fraction);
  layout.lead = vector_of(bytes.lead);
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
