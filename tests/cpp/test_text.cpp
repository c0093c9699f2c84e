// Whitespace, tokens, trimming, counts, byte ranges and UTF-8 well-formedness.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reader/text/byte_range.hpp"
#include "reader/text/count.hpp"
#include "reader/text/utf8.hpp"
#include "reader/text/whitespace.hpp"

namespace quorval {
namespace {

using namespace std::string_view_literals;

// Tries every value below 0x110000, surrogates included, and stops at the first mismatch instead
// of reporting up to a million.
TEST(Whitespace, IsExactlyTheTwentyFiveWhiteSpaceCodePoints) {
  const std::vector<char32_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                        0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                        0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                        0x2029, 0x202F, 0x205F, 0x3000};
  int counted = 0;
  for (char32_t c = 0; c < 0x110000; ++c) {
    const bool expected = std::find(spaces.begin(), spaces.end(), c) != spaces.end();
    ASSERT_EQ(is_whitespace(c), expected) << std::hex << static_cast<unsigned>(c);
    counted += is_whitespace(c) ? 1 : 0;
  }
  // Guards the list itself: a value entered twice would leave the loop satisfied but bring the
  // count down to 24.
  EXPECT_EQ(counted, 25);
}

TEST(SplitTokens, SplitsOnEveryWhitespaceCharacterOnly) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> tokens;
  };
  // Empty and all-blank texts give no tokens at all, not one empty token. NUL, U+200B, U+FEFF,
  // U+180E and 0x1C are ordinary characters here, so they stay inside a token. The sv suffix is
  // needed for the NUL case, since a view made from a plain literal would end at that byte.
  const std::vector<Case> cases = {
      {"  title\t12\r", {"title", "12"}},
      {"", {}},
      {" \t \u3000 ", {}},
      {"a\0b"sv, {"a\0b"sv}},
      {"a\u200Bb", {"a\u200Bb"}},
      {"a\uFEFFb", {"a\uFEFFb"}},
      {"a\u00A0b", {"a", "b"}},
      {"a\u0085b", {"a", "b"}},
      {"a\u3000b", {"a", "b"}},
      {"\uFEFFdemo run 3", {"\uFEFFdemo", "run", "3"}},
      {"x\x1Cy\u180Ez", {"x\x1Cy\u180Ez"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_tokens(c.text), c.tokens) << c.text;
  }
}

// Blanks within the text survive, as in "1 2", and a text of blanks only shrinks to nothing.
TEST(TrimWhitespace, DropsOnlyTheEnds) {
  EXPECT_EQ(trim_whitespace("            "), "");
  EXPECT_EQ(trim_whitespace("\t-2\r"), "-2");
  EXPECT_EQ(trim_whitespace("\u30001 2\u3000"), "1 2");
  EXPECT_EQ(trim_whitespace("\u00A0\u2009x\u0085"), "x");
  EXPECT_EQ(trim_whitespace("\u200Bx"), "\u200Bx");
  const std::string_view text = "  1.5  ";
  EXPECT_EQ(trim_whitespace(text).data(), text.data() + 2) << "a view, not a copy";
}

// Leading zeros do not count towards overflow, and one plus sign is allowed. The largest value is
// 4294967295.
TEST(ParseCount, AcceptsUnsignedDecimalsUpTo32Bits) {
  const std::vector<std::pair<std::string_view, std::uint32_t>> counts = {
      {"0", 0},
      {"+0", 0},
      {"7", 7},
      {"+7", 7},
      {"0042", 42},
      {"00000000000000000042", 42},
      {"99999999", 99999999},
      {"999999999", 999999999},
      {"4294967295", 4294967295u},
  };
  for (const auto& [text, value] : counts) {
    EXPECT_EQ(parse_count(text), std::optional<std::uint32_t>(value)) << text;
  }
  // A minus sign is refused even before zero, and so are surrounding blanks and digits outside
  // ASCII. The two powers of two, 4294967296 and 18446744073709551616, would wrap to 0 in a 32-bit
  // or 64-bit sum, so they catch a missing overflow check.
  for (std::string_view text : {"", "-7", "-0", "+", "-", "++1", "+-1", "12a", "1.0", "1e3",
                                "0x10", "1_0", "4294967296", "18446744073709551616",
                                "99999999999999999999999", " 1", "1 ", "\uFF11", "\u0661"}) {
    EXPECT_EQ(parse_count(text), std::nullopt) << text;
  }
}

TEST(CutByteRange, CutsOnlyWithinTheLineOnCharBoundaries) {
  const std::string line = "abcdefghijk\u00E9mnopqrstuv";  // é at bytes 11 and 12
  ASSERT_EQ(line.size(), 23u);
  using Kind = ByteRangeError::Kind;
  // An empty kind means the cut succeeds, and offending is then not looked at.
  struct Case {
    std::uint64_t start, end;
    std::optional<Kind> kind;
    std::uint64_t offending;
  };
  // When several things are wrong, the order of the checks shows. 12..24 splits the é and also
  // passes the end, yet it is reported as out of bounds; 30..24 is reversed as well, but names 30
  // as out of bounds. An empty range is still checked, so 12..12 fails while 23..23 at the very
  // end is fine. The last case would pass as 0..0 if offsets were cut to 32 bits.
  const std::vector<Case> cases = {
      {0, 11, {}, 0},
      {11, 22, {}, 0},
      {0, 13, {}, 0},
      {0, 23, {}, 0},
      {0, 0, {}, 0},
      {23, 23, {}, 0},
      {0, 12, Kind::NotCharBoundary, 12},
      {12, 20, Kind::NotCharBoundary, 12},
      {12, 12, Kind::NotCharBoundary, 12},
      {0, 24, Kind::OutOfBounds, 24},
      {12, 24, Kind::OutOfBounds, 24},
      {30, 24, Kind::OutOfBounds, 30},
      {5, 4, Kind::StartAfterEnd, 5},
      {0, 1ull << 40, Kind::OutOfBounds, 1ull << 40},
  };
  for (const Case& c : cases) {
    const ByteRangeCut cut = cut_byte_range(line, c.start, c.end);
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    if (!c.kind) {
      ASSERT_FALSE(cut.error);
      EXPECT_EQ(cut.text, std::string_view(line).substr(c.start, c.end - c.start));
      // Compares addresses, so that even an empty cut must point into the line at its start
      // offset.
      EXPECT_EQ(cut.text.data(), line.data() + c.start);
    } else {
      ASSERT_TRUE(cut.error);
      EXPECT_EQ(cut.error->kind, *c.kind);
      EXPECT_EQ(cut.error->offending_offset(), c.offending);
    }
  }
}

TEST(Utf8, AcceptsWellFormedAndRejectsEverythingElse) {
  // These sit on the edges of what is allowed: E0 A0 80 is the lowest three-byte form, ED 9F BF
  // the last before the surrogates, and F4 8F BF BF the highest code point, U+10FFFF.
  const std::vector<std::string_view> good = {
      ""sv,       "plain ascii text, long enough for the word loop\n"sv,
      "\0"sv,     "\xC3\xA9"sv,
      "\xE0\xA0\x80"sv, "\xED\x9F\xBF"sv,
      "\xEF\xBB\xBF"sv, "\xF0\x90\x80\x80"sv,
      "\xF4\x8F\xBF\xBF"sv, "0123456789abcdef\xC3\xA9 0123456789"sv,
  };
  // Just past those edges lie overlong forms such as C0 80 and E0 9F BF, the surrogate ED A0 80,
  // and F4 90 80 80 above U+10FFFF. The others are stray or missing continuation bytes, some
  // placed after 16 ASCII bytes so that a fast path over plain text cannot skip them.
  const std::vector<std::string_view> bad = {
      "\xFF"sv,         "\xC0\x80"sv,         "\xC1\xBF"sv,     "\xED\xA0\x80"sv,
      "\xE0\x9F\xBF"sv, "\xF0\x8F\xBF\xBF"sv, "\xF4\x90\x80\x80"sv, "\xF5\x80\x80\x80"sv,
      "\x80"sv,         "\xC3"sv,             "\xE2\x82"sv,     "abcdefgh12345678\xC3"sv,
      "\xC3\x28"sv,     "0123456789abcdef\xBF"sv,
  };
  for (std::string_view text : good) EXPECT_NE(classify_utf8(text), Utf8Form::Malformed) << text;
  for (std::string_view text : bad) EXPECT_EQ(classify_utf8(text), Utf8Form::Malformed) << text;
}

TEST(Utf8, DecodesCharactersBothWays) {
  const std::string_view text = "a\u00E9\u20AC\U0001F600";
  const std::vector<std::pair<char32_t, std::size_t>> expected = {
      {U'a', 1}, {0xE9, 2}, {0x20AC, 3}, {0x1F600, 4}};
  std::size_t offset = 0;
  for (const auto& [code_point, length] : expected) {
    const DecodedChar c = decode_char(text, offset);
    EXPECT_EQ(c.code_point, code_point);
    EXPECT_EQ(c.length, length);
    // Moved past the character first, because decode_char_before takes the offset where a
    // character ends. The offsets run 0, 1, 3, 6 and 10, and each character is read forwards from
    // its start and backwards from its end.
    offset += length;
    const DecodedChar back = decode_char_before(text, offset);
    EXPECT_EQ(back.code_point, code_point);
  }
}

}  // namespace
}  // namespace quorval
