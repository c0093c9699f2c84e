#pragma once
// Whitespace is exactly Unicode's White_Space property (25 code points), whatever the locale.

#include <string_view>
#include <vector>

namespace quorval {

bool is_whitespace(char32_t c) noexcept;

// The non-empty maximal runs of non-whitespace characters of `text`, as views into it.
std::vector<std::string_view> split_tokens(std::string_view text);

// `text` without its leading and trailing whitespace; a view, never a copy.
std::string_view trim_whitespace(std::string_view text) noexcept;

}  // namespace quorval
