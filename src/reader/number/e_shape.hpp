#pragma once
// Where the parts of an E-format field stand, "[blanks][sign]d.<k digits>E<sign><2 or 3 digits>"
// filling the right end of a 16-byte view. Found byte by byte, once for each new arrangement: the
// readers that read such fields whole keep what this finds and check later fields against it.

#include <cstdint>
#include <optional>

namespace quorval {

inline constexpr unsigned kEViewBytes = 16;

struct EShape {
  unsigned begin;   // the field's first byte in the view: 16 - width
  unsigned lead;    // the digit before the point
  unsigned point;
  unsigned letter;  // the exponent letter; its sign follows, then the digits up to byte 15
  bool sign_room() const noexcept { return lead > begin; }  // byte lead - 1 may hold a sign
  unsigned fraction_digits() const noexcept { return letter - point - 1; }
  bool three_digit_exponent() const noexcept { return letter == 11; }
};

// The bytes a view is checked against for one shape, a byte each: a view has the shape when every
// byte b satisfies ((b | folded) ^ expected) <= limit, or equals plus or minus.
struct EShapeCheck {
  unsigned char folded[kEViewBytes];    // 0x20 at the exponent letter, so that E and e compare alike
  unsigned char expected[kEViewBytes];  // '0' at a digit, a blank where a sign may stand
  unsigned char limit[kEViewBytes];     // 9 at a digit, 0xFF before the field, 0 elsewhere
  unsigned char plus[kEViewBytes];      // '+' where a sign may stand, else the expected byte
  unsigned char minus[kEViewBytes];     // '-' likewise
};

EShapeCheck check_bytes(const EShape& shape) noexcept;

// The shape of the field in bytes begin .. 15 of `view`, when it has one. The bytes before `begin`
// are not looked at.
std::optional<EShape> describe_e_field(const unsigned char (&view)[kEViewBytes],
                                       unsigned width) noexcept;

}  // namespace quorval
