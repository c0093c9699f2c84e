/*
 * Turns one example field into positions, and those positions into byte tables for comparing later
 * fields. The search starts at the right end, where the exponent has fixed places, and walks left
 * to the point, the leading digit and the blanks. The tables are built from the shape without
 * checking it again, so its positions must be in order and inside the view.
 */
#include "reader/number/e_shape.hpp"

#include <cstring>

namespace quorval {
namespace {

bool is_digit(unsigned char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }
bool is_sign(unsigned char c) noexcept { return c == '+' || c == '-'; }
bool is_letter(unsigned char c) noexcept { return (c | 0x20) == 'e'; }

// The exponent letter's byte: its sign and two or three digits end the view.
std::optional<unsigned> exponent_letter(const unsigned char (&b)[kEViewBytes]) noexcept {
  if (is_letter(b[12]) && is_sign(b[13]) && is_digit(b[14]) && is_digit(b[15])) return 12;
  if (is_letter(b[11]) && is_sign(b[12]) && is_digit(b[13]) && is_digit(b[14]) && is_digit(b[15]))
    return 11;
  return {};
}

}  // namespace

std::optional<EShape> describe_e_field(const unsigned char (&b)[kEViewBytes],
                                       unsigned width) noexcept {
  if (width > kEViewBytes) return {};
  const unsigned begin = kEViewBytes - width;
  const auto letter = exponent_letter(b);
  // The letter is sought at fixed bytes, even ones before the field; this rejects such a find and
  // leaves room for a digit and the point.
  if (!letter || *letter < begin + 2) return {};
  unsigned point = *letter;
  while (point > begin && is_digit(b[point - 1])) --point;
  // Here `point` is still one past the point: for "-1.23456E+05", begin is 4, the walk stops at 7,
  // and point and lead become 6 and 5.
  if (point <= begin + 1) return {};
  --point;
  const unsigned lead = point - 1;
  if (b[point] != '.' || !is_digit(b[lead])) return {};
  // Written as i + 1 < lead because lead - 1 would wrap when lead is 0.
  for (unsigned i = begin; i + 1 < lead; ++i) {
    if (b[i] != ' ') return {};
  }
  if (lead > begin && b[lead - 1] != ' ' && !is_sign(b[lead - 1])) return {};
  return EShape{begin, lead, point, *letter};
}

EShapeCheck check_bytes(const EShape& shape) noexcept {
  EShapeCheck bytes{};
  // XOR with '0' takes '0'..'9' to 0..9, while ':' gives 10 and fails.
  const auto digit = [&bytes](unsigned at) {
    bytes.expected[at] = '0';
    bytes.limit[at] = 9;
  };
  for (unsigned i = 0; i < shape.begin; ++i) bytes.limit[i] = 0xFF;
  for (unsigned i = shape.begin; i < shape.lead; ++i) bytes.expected[i] = ' ';
  digit(shape.lead);
  bytes.expected[shape.point] = '.';
  for (unsigned i = shape.point + 1; i < shape.letter; ++i) digit(i);
  bytes.expected[shape.letter] = 'e';
  bytes.folded[shape.letter] = 0x20;
  bytes.expected[shape.letter + 1] = '+';
  for (unsigned i = shape.letter + 2; i < kEViewBytes; ++i) digit(i);
  // Within the field, plus and minus accept nothing but the signs and what the expected byte
  // already accepts, so that a view with the shape holds only ASCII there, whatever the line.
  std::memset(bytes.plus, 0x80, shape.begin);
  std::memset(bytes.minus, 0x80, shape.begin);
  std::memcpy(bytes.plus + shape.begin, bytes.expected + shape.begin, kEViewBytes - shape.begin);
  std::memcpy(bytes.minus + shape.begin, bytes.expected + shape.begin, kEViewBytes - shape.begin);
  // A blank still passes here through `expected`.
  if (shape.sign_room()) {
    bytes.plus[shape.lead - 1] = '+';
    bytes.minus[shape.lead - 1] = '-';
  }
  bytes.minus[shape.letter + 1] = '-';
  return bytes;
}

}  // namespace quorval
