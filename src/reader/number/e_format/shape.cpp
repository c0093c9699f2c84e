#include "reader/number/e_format/shape.hpp"

namespace quorval::e_format {
namespace {

bool is_digit(unsigned char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }
bool is_sign(unsigned char c) noexcept { return c == '+' || c == '-'; }
bool is_letter(unsigned char c) noexcept { return (c | 0x20) == 'e'; }

// The exponent letter's byte: its sign and two or three digits end the view.
std::optional<unsigned> exponent_letter(const unsigned char (&b)[kViewBytes]) noexcept {
  if (is_letter(b[12]) && is_sign(b[13]) && is_digit(b[14]) && is_digit(b[15])) return 12;
  if (is_letter(b[11]) && is_sign(b[12]) && is_digit(b[13]) && is_digit(b[14]) && is_digit(b[15]))
    return 11;
  return {};
}

// 0x80 is no ASCII byte: every byte of a view differs from it by more than the limit 0, and
// equals neither sign.
constexpr unsigned char kNoByte = 0x80;

}  // namespace

std::optional<Shape> describe_field(const unsigned char (&b)[kViewBytes],
                                    unsigned width) noexcept {
  if (width > kViewBytes) return {};
  const unsigned begin = kViewBytes - width;
  const auto letter = exponent_letter(b);
  if (!letter || *letter < begin + 2) return {};
  unsigned point = *letter;
  while (point > begin && is_digit(b[point - 1])) --point;
  if (point <= begin + 1) return {};
  --point;
  const unsigned lead = point - 1;
  if (b[point] != '.' || !is_digit(b[lead])) return {};
  for (unsigned i = begin; i + 1 < lead; ++i) {
    if (b[i] != ' ') return {};
  }
  if (lead > begin && b[lead - 1] != ' ' && !is_sign(b[lead - 1])) return {};
  return Shape{begin, lead, point, *letter};
}

ShapeCheck<1> check_of(const std::optional<Shape>& shape) noexcept {
  ShapeCheck<1> bytes{};
  if (!shape) {
    std::memset(bytes.expected, kNoByte, kViewBytes);
    std::memset(bytes.plus, kNoByte, kViewBytes);
    std::memset(bytes.minus, kNoByte, kViewBytes);
    return bytes;
  }
  const auto digit = [&bytes](unsigned at) {
    bytes.expected[at] = '0';
    bytes.limit[at] = 9;
  };
  for (unsigned i = 0; i < shape->begin; ++i) bytes.limit[i] = 0xFF;
  for (unsigned i = shape->begin; i < shape->lead; ++i) bytes.expected[i] = ' ';
  digit(shape->lead);
  bytes.expected[shape->point] = '.';
  for (unsigned i = shape->point + 1; i < shape->letter; ++i) digit(i);
  bytes.expected[shape->letter] = 'e';
  bytes.folded[shape->letter] = 0x20;
  bytes.expected[shape->exponent_sign_at()] = '+';
  for (unsigned i = shape->letter + 2; i < kViewBytes; ++i) digit(i);
  // Within the field, plus and minus accept nothing but the signs and what the expected byte
  // already accepts, so that a view with the shape holds only ASCII there, whatever the line.
  const unsigned begin = shape->begin;
  std::memset(bytes.plus, kNoByte, begin);
  std::memset(bytes.minus, kNoByte, begin);
  std::memcpy(bytes.plus + begin, bytes.expected + begin, kViewBytes - begin);
  std::memcpy(bytes.minus + begin, bytes.expected + begin, kViewBytes - begin);
  if (shape->sign_room()) {
    bytes.plus[shape->sign_at()] = '+';
    bytes.minus[shape->sign_at()] = '-';
  }
  bytes.minus[shape->exponent_sign_at()] = '-';
  return bytes;
}

}  // namespace quorval::e_format
