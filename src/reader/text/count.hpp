#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorval {

// An unsigned 32-bit decimal count: an optional leading '+', then ASCII digits only. Anything else,
// a '-' included, is no count.
std::optional<std::uint32_t> parse_count(std::string_view text) noexcept;

}  // namespace quorval
