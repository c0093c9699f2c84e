#pragma once
// Character properties the failure texts need to decide what to escape.

namespace quorval {

// Nonspacing and enclosing marks (Mn, Me) and other Grapheme_Extend characters.
bool is_combining_mark(char32_t c) noexcept;
// Printable as it stands: not a control, format, surrogate, private-use, unassigned, separator
// (other than U+0020 space) character.
bool is_printable(char32_t c) noexcept;

}  // namespace quorval
