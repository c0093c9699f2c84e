#pragma once
// The shape of the fields E-format writers produce, "[blanks][sign]d.<k digits>E<sign><2 or 3
// digits>", filling the right end of a 16-byte view: where its parts stand, and the bytes a view is
// checked against to have it. The field path and the line path are both built on these: each
// finds a field's shape byte by byte once, for a new arrangement, and checks later fields against
// it by vector arithmetic.

#include <cstring>
#include <optional>

namespace quorval::e_format {

inline constexpr unsigned kViewBytes = 16;
// The shortest field whose view can be put together from two eight-byte words, and the widest a
// view holds.
inline constexpr unsigned kLeastWidth = 9;
inline constexpr unsigned kGreatestWidth = kViewBytes;

struct Shape {
  unsigned begin;   // the field's first byte in the view: 16 - width
  unsigned lead;    // the digit before the point
  unsigned point;
  unsigned letter;  // the exponent letter; its sign follows, then the digits up to byte 15
  bool sign_room() const noexcept { return lead > begin; }  // byte lead - 1 may hold a sign
  // The mantissa sign's byte; kViewBytes (no byte) without room for one.
  unsigned sign_at() const noexcept { return sign_room() ? lead - 1 : kViewBytes; }
  unsigned exponent_sign_at() const noexcept { return letter + 1; }
  unsigned fraction_digits() const noexcept { return letter - point - 1; }
  bool three_digit_exponent() const noexcept { return letter == 11; }
  bool operator==(const Shape&) const noexcept = default;
};

// The shape of the field in bytes begin .. 15 of `view`, when it has one. The bytes before `begin`
// are not looked at.
std::optional<Shape> describe_field(const unsigned char (&view)[kViewBytes],
                                    unsigned width) noexcept;

// The bytes `Views` views side by side are checked against, a shape for each, a byte each: a view
// has its shape when every byte b satisfies ((b | folded) ^ expected) <= limit, or equals plus or
// minus. Where a digit is expected, (b | folded) ^ expected is its value.
template <unsigned Views>
struct ShapeCheck {
  alignas(16) unsigned char folded[kViewBytes * Views];  // 0x20 at the exponent letter: E as e
  alignas(16) unsigned char expected[kViewBytes * Views];  // '0' at a digit, a blank at a sign's
  alignas(16) unsigned char limit[kViewBytes * Views];  // 9 at a digit, 0xFF before the field
  alignas(16) unsigned char plus[kViewBytes * Views];   // '+' where a sign may stand, else expected
  alignas(16) unsigned char minus[kViewBytes * Views];  // '-' likewise
};

// The check of one view for `shape`; with no shape, a check no view passes.
ShapeCheck<1> check_of(const std::optional<Shape>& shape) noexcept;

// Puts the check of one view in place of view `view` of `into`.
template <unsigned Views>
void put_view(ShapeCheck<Views>& into, unsigned view, const ShapeCheck<1>& one) noexcept {
  const unsigned at = view * kViewBytes;
  std::memcpy(into.folded + at, one.folded, kViewBytes);
  std::memcpy(into.expected + at, one.expected, kViewBytes);
  std::memcpy(into.limit + at, one.limit, kViewBytes);
  std::memcpy(into.plus + at, one.plus, kViewBytes);
  std::memcpy(into.minus + at, one.minus, kViewBytes);
}

}  // namespace quorval::e_format
