#pragma once
// Decimal text to binary32, correctly rounded (ties to even) for texts of any length. Neither
// throws nor allocates, and does not depend on the locale.

#include <cstdint>
#include <optional>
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

// The bits of mantissa * 10^exponent10 rounded to binary32 (mantissa of at most 19 digits), for a
// value the exact double path has left undecided: from a 64x128-bit product with a tabled power of
// ten and its error bound; empty when only the exact path can decide. Kept out of line, so that the
// callers' common case pays for no registers it does not use.
[[gnu::noinline]] std::optional<std::uint32_t> field_beyond_double(
    std::uint64_t mantissa, std::int64_t exponent10) noexcept;

}  // namespace quorval
