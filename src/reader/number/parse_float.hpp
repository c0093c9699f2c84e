#pragma once
// Decimal text to binary32, correctly rounded (ties to even) for texts of any length. Neither
// throws nor allocates, and does not depend on the locale.

#include <cstdint>
#include <string_view>

namespace quorval {

struct ParseFloatError {
  enum class Kind : std::uint8_t { Empty, Invalid };
  Kind kind;
};

struct ParseFloatResult {
  float value;     // meaningful only when ok
  bool ok;
  ParseFloatError error;  // meaningful only when !ok
};

// The whole of `text` must be: an optional sign, then a decimal (digits with an optional point and
// an optional exponent "e"/"E" with optional sign) or one of "inf", "infinity", "nan" in any case.
// No whitespace, no hexadecimal, no NaN payload.
ParseFloatResult parse_float32(std::string_view text) noexcept;

}  // namespace quorval
