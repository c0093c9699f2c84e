/*
 * Checks parse_float32 bit for bit against fixed tables, a corpus file and an exact decimal
 * reference built here. The reference turns a text, and the midpoints on both sides of a candidate
 * float, into digit strings and compares those, so no floating-point arithmetic takes part in its
 * verdict. Table, corpus and boundary tests compare hex bit patterns through parsed_bits; the
 * random tests either ask is_correct_rounding or start from bits and check that a text made from
 * them leads back. The generators have fixed seeds, so a failing text turns up again when the same
 * build is rerun.
 */
#include "reader/number/parse_float.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace quorval {
namespace {

// Results are compared as bits because float equality would take -0 for +0 and would find a NaN
// unequal to itself.
std::uint32_t bits_of(float value) { return std::bit_cast<std::uint32_t>(value); }

// Eight uppercase digits with leading zeros, so 1 becomes "00000001". The string comparisons with
// the corpus and with literals such as "4B800000" depend on this exact form.
std::string hex(std::uint32_t bits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%08X", bits);
  return buffer;
}

// Builds long texts without the temporaries of operator+.
template <typename... Parts>
std::string concat(const Parts&... parts) {
  // The left fold below appends the parts to this one string in order: concat("1", "00", "e-2")
  // gives "100e-2".
  std::string text;
  (text += ... += parts);
  return text;
}

// The bits parse_float32 gives, or a marker that it refused the text.
std::string parsed_bits(std::string_view text) {
  const ParseFloatResult result = parse_float32(text);
  // The marker can't equal eight hex digits, so a refusal shows up as a plain mismatch in any
  // comparison with expected bits.
  if (!result.ok) return "refused";
  return hex(bits_of(result.value));
}

// ---------------------------------------------------------------------------------------------
// An exact reference, independent of the parser: decimals as digit strings, compared exactly
// against the decimal expansions of the midpoints between neighbouring floats.

// 0.digits * 10^point, with no leading or trailing zero digit; zero has no digits.
struct Decimal {
  // For example 12.5 is digits "125" with point 2, and 0.05 is digits "5" with point -1.
  std::string digits;
  std::int64_t point = 0;
};

// Brings a number to its one Decimal form, which compare relies on. Dropping a leading zero lowers
// the point by one, while trailing zeros go without a change: "00120" with point 3 becomes "12"
// with point 1, both 1.2.
Decimal normalized(std::string digits, std::int64_t point) {
  const std::size_t first = digits.find_first_not_of('0');
  // Zero loses its point as well, so "0e99" and "0.000" end up as the same Decimal.
  if (first == std::string::npos) return {};
  digits.erase(0, first);
  point -= static_cast<std::int64_t>(first);
  digits.erase(digits.find_last_not_of('0') + 1);
  return {digits, point};
}

// A text of the accepted grammar (sign dropped) as a Decimal, the exponent read in full.
Decimal decimal_of_text(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  std::string digits;
  // Leading zeros are counted here too, since normalized takes them off again: "007.50" gives
  // "00750" with point 3, then "75" with point 1.
  std::int64_t integer_digits = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++integer_digits)
    digits += text[i];
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits += text[i];
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // stoll takes a leading plus or minus, but throws when the value does not fit 64 bits. Texts
    // with longer exponents therefore can't be judged by this reference and are tested against
    // known bits instead.
    exponent = std::stoll(std::string(text.substr(i + 1)));
  }
  return normalized(digits, integer_digits + exponent);
}

// Compares magnitudes and gives -1, 0 or 1. Both arguments must be normalized.
int compare(const Decimal& a, const Decimal& b) {
  if (a.digits.empty() || b.digits.empty()) {
    // Zero has no first digit to rank by its point, so it is settled first: below any nonzero
    // value and equal to another zero.
    return static_cast<int>(!a.digits.empty()) - static_cast<int>(!b.digits.empty());
  }
  // With a nonzero first digit the value lies in [0.1, 1) * 10^point, so the larger point wins
  // whatever the digits are: 0.1e2 is above 0.99e1.
  if (a.point != b.point) return a.point < b.point ? -1 : 1;
  const int order = a.digits.compare(b.digits);  // no trailing zeros, so a prefix is smaller
  return (order > 0) - (order < 0);
}

// odd * 2^exponent2, exactly, by repeated doubling or by multiplying by 5 and moving the point.
Decimal decimal_of_dyadic(std::uint64_t odd, int exponent2) {
  std::string digits = std::to_string(odd);  // most significant first
  auto multiply = [&digits](int factor) {
    int carry = 0;
    for (std::size_t i = digits.size(); i-- > 0;) {
      const int d = (digits[i] - '0') * factor + carry;
      digits[i] = static_cast<char>('0' + d % 10);
      carry = d / 10;
    }
    // One digit is enough for the last carry: with a factor of at most 5, d is at most 9 * 5 + 4 =
    // 49, so the carry stays at 4 or less.
    if (carry != 0) digits.insert(digits.begin(), static_cast<char>('0' + carry));
  };
  for (int i = 0; i < exponent2; ++i) multiply(2);
  // At most one of the two loops runs. Halving is done as a multiplication by 5 and a division by
  // 10, the latter left to the point: 3 * 2^-2 becomes 75 with point 2 - 2 = 0, which is 0.75.
  for (int i = 0; i < -exponent2; ++i) multiply(5);
  const auto size = static_cast<std::int64_t>(digits.size());
  return normalized(digits, exponent2 < 0 ? size + exponent2 : size);
}

// The midpoint between the positive finite binary32 of `bits` and the next one up (infinity
// counting as 2^128 above the largest finite value).
Decimal midpoint_above(std::uint32_t bits) {
  const std::uint32_t field = bits >> 23;
  // The float equals mantissa * 2^exponent2. Subnormals lack the implicit leading bit and share
  // the exponent of the smallest normals, hence -149 for field 0 just as for field 1.
  const std::uint64_t mantissa = field == 0 ? (bits & 0x7FFFFF) : ((bits & 0x7FFFFF) | 0x800000);
  const int exponent2 = field == 0 ? -149 : static_cast<int>(field) - 150;
  // Half a unit above the mantissa is (2 * mantissa + 1) * 2^(exponent2 - 1). It also holds at the
  // top of a binade, as the gap to the next float still has the lower binade's size. Bits 0 give
  // 2^-150.
  return decimal_of_dyadic(2 * mantissa + 1, exponent2 - 1);
}

// Whether `bits` is the correctly rounded (ties to even) binary32 of the decimal `text`.
bool is_correct_rounding(std::string_view text, std::uint32_t bits) {
  // The sign is settled from the text alone, so "-0" and a negative value that rounds to zero must
  // both have the sign bit set. From here on only magnitudes are compared.
  const bool negative = !text.empty() && text[0] == '-';
  if (((bits >> 31) != 0) != negative) return false;
  bits &= 0x7FFFFFFF;
  // Patterns above infinity are NaNs, which no decimal rounds to.
  if (bits > 0x7F800000) return false;
  const Decimal value = decimal_of_text(text);
  // A value exactly on a midpoint belongs to the neighbour whose last bit is 0. Infinity counts as
  // even, so the tie above the largest finite float overflows.
  const bool even = (bits & 1) == 0;
  // Zero has no neighbour below it once the sign is gone, and bits - 1 would wrap around.
  if (bits > 0) {
    const int c = compare(value, midpoint_above(bits - 1));
    if (c < 0 || (c == 0 && !even)) return false;
  }
  // Infinity has no upper limit: whatever reaches its lower midpoint rounds to it.
  if (bits < 0x7F800000) {
    const int c = compare(value, midpoint_above(bits));
    if (c > 0 || (c == 0 && !even)) return false;
  }
  return true;
}

// The result fits the parser's grammar and decimal_of_text gives the same Decimal back, so
// midpoints can be fed to both.
std::string text_of(const Decimal& d) {
  if (d.digits.empty()) return "0";
  return "0." + d.digits + "e" + std::to_string(d.point);
}

// Tests the reference itself, with wrong neighbours as well as right ones, so that a checker that
// accepts too much is noticed before the random tests lean on it.
TEST(ParseFloat32Reference, AgreesWithKnownRoundings) {
  EXPECT_TRUE(is_correct_rounding("16777217", 0x4B800000));
  EXPECT_FALSE(is_correct_rounding("16777217", 0x4B800001));
  EXPECT_TRUE(is_correct_rounding("0.1", 0x3DCCCCCD));
  EXPECT_FALSE(is_correct_rounding("0.1", 0x3DCCCCCC));
  EXPECT_TRUE(is_correct_rounding("-7e-46", 0x80000000));
  EXPECT_TRUE(is_correct_rounding("340282356779733661637539395458142568448", 0x7F800000));
  EXPECT_FALSE(is_correct_rounding("340282356779733661637539395458142568448", 0x7F7FFFFF));
  // 5^150 has 105 digits, so 2^-150 has its point at 105 - 150 = -45.
  EXPECT_EQ(text_of(midpoint_above(0)), "0." + decimal_of_dyadic(1, -150).digits + "e-45");
}

// ---------------------------------------------------------------------------------------------
// The documented examples.

struct Example {
  const char* text;
  std::uint32_t bits;
};

// Several entries sit on a rounding boundary. 16777217 is halfway between 16777216 and 16777218
// and goes down to the even pattern, 16777219 goes up to the even one, and a single nonzero digit
// far behind 16777217 turns the tie into a round up. The two 39-digit integers lie one below and
// exactly on the overflow midpoint.
constexpr Example kExamples[] = {
    {"1.5", 0x3FC00000},
    {"-2.25e3", 0xC50CA000},
    {".5", 0x3F000000},
    {"5.", 0x40A00000},
    {"1.e5", 0x47C35000},
    {"+1.0E+05", 0x47C35000},
    {"1e0005", 0x47C35000},
    {"007.50", 0x40F00000},
    {"-0", 0x80000000},
    {"+0.0e-3", 0x00000000},
    {"0.1", 0x3DCCCCCD},
    {"2.4", 0x4019999A},
    {"16777217", 0x4B800000},
    {"16777219", 0x4B800002},
    {"16777217.000000000000000000001", 0x4B800001},
    {"3.4028235e38", 0x7F7FFFFF},
    {"340282356779733661637539395458142568447", 0x7F7FFFFF},
    {"340282356779733661637539395458142568448", 0x7F800000},
    {"3.4028236e38", 0x7F800000},
    {"-1e39", 0xFF800000},
    {"1e-45", 0x00000001},
    {"7e-46", 0x00000000},
    {"7.1e-46", 0x00000001},
    {"1.17549435e-38", 0x00800000},
    {"1e99999999999999", 0x7F800000},
    {"-1e-99999999999999", 0x80000000},
    {"0e99999999999", 0x00000000},
    {"inf", 0x7F800000},
    {"Infinity", 0x7F800000},
    {"INFINITY", 0x7F800000},
    {"-INF", 0xFF800000},
    {"nan", 0x7FC00000},
    {"NaN", 0x7FC00000},
    {"nAn", 0x7FC00000},
    {"-nan", 0xFFC00000},
    {"+iNfInItY", 0x7F800000},
};

TEST(ParseFloat32, DocumentedExamplesGiveTheirBits) {
  for (const Example& example : kExamples) {
    EXPECT_EQ(parsed_bits(example.text), hex(example.bits)) << example.text;
  }
}

struct Rejection {
  const char* text;
  ParseFloatError::Kind kind;
};

constexpr auto kInvalid = ParseFloatError::Kind::Invalid;

// The empty text alone has the kind Empty; a lone sign or point is Invalid. The entries with '/'
// and ':' use the ASCII neighbours of '0' and '9', and bytes such as \xB5 are digits with the top
// bit set, which a check by masking would let through. Some literals are split because a hex
// escape would swallow the digits after it.
const Rejection kRejections[] = {
    {"", ParseFloatError::Kind::Empty},
    {"+", kInvalid}, {"-", kInvalid}, {".", kInvalid}, {"+.", kInvalid}, {"-.", kInvalid},
    {"e5", kInvalid}, {".e1", kInvalid}, {"1e", kInvalid}, {"1e+", kInvalid}, {"1e+-5", kInvalid},
    {"1.5-300", kInvalid}, {"1.5D+00", kInvalid}, {"1.5d0", kInvalid}, {"0x1A", kInvalid},
    {"0x1p3", kInvalid}, {"1_000", kInvalid}, {"1,5", kInvalid}, {"1 5", kInvalid},
    {"--1", kInvalid}, {"+-1", kInvalid}, {"1..2", kInvalid}, {"1.2.3", kInvalid},
    {"1e5.5", kInvalid}, {"nan(1)", kInvalid}, {"nan()", kInvalid}, {"infinit", kInvalid},
    {"infinityx", kInvalid}, {"infx", kInvalid}, {"na", kInvalid}, {"in", kInvalid},
    {"\xD9\xA3", kInvalid},        // ARABIC-INDIC DIGIT THREE
    {"\xEF\xBC\x91", kInvalid},    // FULLWIDTH DIGIT ONE
    {"1\xEF\xBC\x91", kInvalid},
    {" 1", kInvalid}, {"1 ", kInvalid}, {"1\t", kInvalid}, {"\n1", kInvalid},
    {"1e 5", kInvalid}, {"- 1", kInvalid}, {"1e5x", kInvalid},
    {"12345678x", kInvalid}, {"1234567:", kInvalid}, {"1234567/", kInvalid},
    {"123456789012345678901234567890 ", kInvalid}, {"1e99999999999999999999x", kInvalid},
    {"inf ", kInvalid}, {"+inf+", kInvalid}, {"i", kInvalid}, {"ionf", kInvalid},
    {"\xB9nf", kInvalid}, {"1e\xB5", kInvalid}, {"\xB0\xB1\xB2\xB3\xB4\xB5\xB6\xB7", kInvalid},
    {"1234\xB5" "678", kInvalid}, {"1234567\xB9", kInvalid}, {"12345678\xC0", kInvalid},
};

TEST(ParseFloat32, RejectsTextsOutsideTheGrammarWithTheirKind) {
  for (const Rejection& rejection : kRejections) {
    const ParseFloatResult result = parse_float32(rejection.text);
    EXPECT_FALSE(result.ok) << '"' << rejection.text << '"';
    // EXPECT_FALSE lets the test go on, so the error is read only where there was a refusal.
    if (!result.ok) {
      EXPECT_EQ(result.error.kind, rejection.kind) << '"' << rejection.text << '"';
    }
  }
  // A NUL inside the text is a character like any other, not an end.
  EXPECT_FALSE(parse_float32(std::string_view("1\0", 2)).ok);
  // The length is given because a view made from the bare literal would end at the NUL and leave a
  // valid number.
  EXPECT_FALSE(parse_float32(std::string_view("12345678\0" "9", 10)).ok);
}

TEST(ParseFloat32, ReadsOnlyItsViewNotBeyond) {
  const std::string backing = "1.25e1junk";
  EXPECT_EQ(parsed_bits(std::string_view(backing).substr(0, 6)), hex(bits_of(12.5F)));
  const std::string digits = "123456789012";
  // The backing string goes on with digits, so reading past the view would give another number
  // instead of a refusal.
  EXPECT_EQ(parsed_bits(std::string_view(digits).substr(0, 9)), hex(bits_of(123456789.0F)));
}

// The fixed-width shape "[sign]d.ddddE+dd" has a scan of its own; near misses of that shape must
// still be judged by the grammar, and valid near misses still give their value.
TEST(ParseFloat32, FieldShapedTextsAreCheckedByteByByte) {
  const char* const refused[] = {
      "1.2345E+0x", "1.2345E+ 5", "1.23a5E+05", "1.2345F+05", "1.2345E*05", "1,2345E+05",
      "1.2345E+5 ", " 1.2345E+5", "1.2345D+05", "1.234:E+05", "1.234/E+05", "1.2\xB5" "45E+05",
      "x1.2345E+05", "1.2345E++5", "1.2345E--5", "1.2345E+05x", "+-1.2345E+05",
      ".12345E+05x", "1..2345E+05", "1.2345.E+05", "1.2345E+0.", "1.\x80" "2345E+05",
  };
  for (const char* text : refused) {
    const ParseFloatResult result = parse_float32(text);
    EXPECT_FALSE(result.ok) << '"' << text << '"';
    if (!result.ok) {
      EXPECT_EQ(result.error.kind, kInvalid) << '"' << text << '"';
    }
  }
  // The split literal keeps \0 from joining the 5 into one octal escape. The length 10 counts the
  // NUL, which stands in a digit's place.
  EXPECT_FALSE(parse_float32(std::string_view("1.23\0" "5E+05", 10)).ok);
  // These differ from the fixed shape in sign, digit count, exponent length or letter case, or fit
  // it with a value at an edge: 1.67772170E+07 is a tie, and -3.40282347E+38 rounds to the largest
  // finite magnitude, not to infinity.
  const Example accepted[] = {
      {"12.345E+05", bits_of(1234500.0F)}, {"1.2345e-05", bits_of(1.2345e-05F)},
      {"+1.2345E+05", bits_of(123450.0F)}, {"-0.00000E+00", 0x80000000},
      {"1.2345E+123", 0x7F800000},          {"1.23456789E-99", 0x00000000},
      {"0.0000E+00", 0x00000000},           {"9.99999999E+38", 0x7F800000},
      {"1.67772170E+07", 0x4B800000},       {"1.67772190E+07", 0x4B800002},
      {"1.40129846E-45", 0x00000001},       {"-3.40282347E+38", 0xFF7FFFFF},
      {"1.23456789E+0", bits_of(1.23456789F)}, {"0.0000E-30", 0x00000000},
      {"-0.00000000E+35", 0x80000000},      {"0.00000000E-99", 0x00000000},
  };
  for (const Example& example : accepted) {
    EXPECT_EQ(parsed_bits(example.text), hex(example.bits)) << example.text;
  }
}

TEST(ParseFloat32, RandomFieldShapedTextsRoundCorrectly) {
  std::mt19937_64 random(12);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  std::size_t failures = 0;
  for (int i = 0; i < quorval::testing::random_cases(100000) && failures < 10; ++i) {
    // Four to eight fraction digits. The cycles of 5 and 2 share no factor, so ten cases in a row
    // cover each length both with "E" and with a minus sign and "e".
    const int fraction_digits = 4 + i % 5;
    // Decimal exponents from -49 to 49 reach past both ends of the float range, so zero and
    // infinity come up as results too. Rounding in this double does no harm, since the printed
    // text itself is what gets judged.
    const double value = mantissa(random) * std::pow(10.0, static_cast<int>(random() % 99) - 49);
    char text[64];
    std::snprintf(text, sizeof text, i % 2 == 0 ? "%.*E" : "-%.*e", fraction_digits, value);
    const ParseFloatResult result = parse_float32(text);
    if (!result.ok || !is_correct_rounding(text, bits_of(result.value))) {
      ++failures;
      ADD_FAILURE() << text << " gave " << parsed_bits(text);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The corpus of decimal texts with known binary32 bits.

TEST(ParseFloat32, EveryCorpusVectorGivesItsBits) {
  std::ifstream file(QUORVAL_VECTORS_FILE);
  ASSERT_TRUE(file) << "cannot open " << QUORVAL_VECTORS_FILE;
  std::string line;
  std::size_t checked = 0;
  std::size_t mismatches = 0;
  std::ostringstream first_mismatches;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.find(' ');
    // A vector is eight hex digits, one space and the text. The text is taken as it stands from
    // byte 9, so spaces inside it would reach the parser.
    ASSERT_EQ(space, 8U) << line;
    const std::string expected = line.substr(0, 8);
    const std::string text = line.substr(9);
    const std::string got = parsed_bits(text);
    ++checked;
    // The increment runs only on a mismatch, so all of them are counted while the report keeps the
    // first ten.
    if (got != expected && ++mismatches <= 10) {
      first_mismatches << "  " << text << ": expected " << expected << ", got " << got << '\n';
    }
  }
  // Without a lower limit, an empty or cut-off corpus file would pass.
  EXPECT_GT(checked, 40000U);
  EXPECT_EQ(mismatches, 0U) << mismatches << " of " << checked << " vectors wrong, first:\n"
                            << first_mismatches.str();
}

// ---------------------------------------------------------------------------------------------
// Long texts: every digit counts, and no length breaks the parser.

TEST(ParseFloat32, DigitFarBeyondATieDecidesIt) {
  const std::string zeros(1200, '0');
  EXPECT_EQ(parsed_bits("16777217." + zeros), "4B800000");
  EXPECT_EQ(parsed_bits("16777217." + zeros + "1"), "4B800001");
  // 16777218 is a float itself, so the far digit must leave it where it is; only next to a tie
  // does such a digit decide.
  EXPECT_EQ(parsed_bits("16777218." + zeros + "1"), "4B800001");
  EXPECT_EQ(parsed_bits("16777216." + std::string(1200, '9')), "4B800000");
  EXPECT_EQ(parsed_bits("16777218." + zeros + "1e0"), "4B800001");
  // The same value as an integer: 1209 digits with the exponent -1201 leave eight before the
  // point, so the digit that decides is found only after the exponent has moved the point.
  EXPECT_EQ(parsed_bits("1677721" + std::string(1, '7') + zeros + "1e-1201"), "4B800001");
  // The overflow tie and just below it, the tie followed by a long run of zeros.
  const std::string tie = "340282356779733661637539395458142568448";
  EXPECT_EQ(parsed_bits(tie + "." + zeros), "7F800000");
  EXPECT_EQ(parsed_bits("340282356779733661637539395458142568447." + std::string(1200, '9')),
            "7F7FFFFF");
  // Half the smallest subnormal goes to zero; anything above it, however far down, does not.
  const std::string half_min = text_of(midpoint_above(0));
  EXPECT_EQ(parsed_bits(half_min), "00000000");
  const Decimal h = midpoint_above(0);
  // The tie's own digits, then 1200 zeros and a 1. A parser that keeps a limited number of digits
  // must still remember that something nonzero followed.
  EXPECT_EQ(parsed_bits("0." + h.digits + zeros + "1e" + std::to_string(h.point)), "00000001");
  EXPECT_EQ(parsed_bits("-0." + h.digits + zeros + "1e" + std::to_string(h.point)), "80000001");
}

TEST(ParseFloat32, LongTextsRoundCorrectly) {
  // The exponents offset the lengths: 2000 ones with e-2030 are about 1.1e-31, while with e-1960
  // they are about 1.1e39 and overflow. The 20000 zeros with e20010 leave about 7.8e9.
  const std::vector<std::string> texts = {
      concat("0.", std::string(5000, '1')),                        // 1/9
      concat(std::string(38, '9'), ".", std::string(3000, '9')),  // just under 10^38
      concat("0.", std::string(20000, '0'), std::string(3000, '7'), "e20010"),
      concat(std::string(3000, '0'), "3.14159265358979323846264338327950288"),
      concat("1", std::string(38, '0'), "e-83"),  // 1e-45 written out long
      concat(std::string(2000, '1'), "e-2030"),
      concat(std::string(2000, '1'), "e-1960"),
  };
  for (const std::string& text : texts) {
    const ParseFloatResult result = parse_float32(text);
    ASSERT_TRUE(result.ok) << text.substr(0, 60);
    EXPECT_TRUE(is_correct_rounding(text, bits_of(result.value)))
        << text.substr(0, 60) << "... gave " << hex(bits_of(result.value));
  }
}

TEST(ParseFloat32, HugeExponentTextsAreAcceptedAndSaturate) {
  const std::string nines(100000, '9');
  // An exponent of 100000 digits fits no integer type, so it has to saturate; the sign survives
  // and a zero mantissa stays zero.
  EXPECT_EQ(parsed_bits("1e" + nines), "7F800000");
  EXPECT_EQ(parsed_bits("-1e-" + nines), "80000000");
  EXPECT_EQ(parsed_bits("0.0e+" + nines), "00000000");
  // Leading zeros in the exponent do not count towards the cap.
  EXPECT_EQ(parsed_bits("1e-" + std::string(100000, '0') + "1"), hex(bits_of(0.1F)));
  // An exponent just below the cap cancels an equally long run of zeros.
  EXPECT_EQ(parsed_bits("0." + std::string(59999, '0') + "15e60000"), hex(bits_of(1.5F)));
  // The mirror case: 15 * 10^60000 * 10^-60001 is 1.5, so capping the exponent too early would
  // show.
  EXPECT_EQ(parsed_bits("15" + std::string(60000, '0') + "e-60001"), hex(bits_of(1.5F)));
  // The exponent 1000001 stops growing at 100000 (the first value past 65536) and its last digit
  // is ignored: 10^-100000 * 10^100000, where the exact exponent would give infinity.
  EXPECT_EQ(parsed_bits(concat("0.", std::string(99999, '0'), "1e1000001")), hex(bits_of(1.0F)));
  // Saturation must not end the scan: a bad byte after the ignored digits still makes the text
  // invalid.
  EXPECT_FALSE(parse_float32("1e" + nines + "x").ok);
  EXPECT_FALSE(parse_float32(std::string(100000, '1') + "x").ok);
}

// ---------------------------------------------------------------------------------------------
// Randomized cross-checks against the exact reference.

std::uint32_t random_finite_bits(std::mt19937_64& random) {
  // Uniform over bit patterns covers subnormals and every binade alike.
  return static_cast<std::uint32_t>(random() % 0x7F800000U);
}

// The same decimal written in one of several shapes: point moved, zeros padded, exponent forms.
std::string random_shape(const Decimal& d, std::mt19937_64& random) {
  // Up to two zeros go in front, and line by line the shapes below keep the value of d. d must be
  // nonzero, as an empty digit string can't be split into first digit and rest.
  const std::string digits = std::string(random() % 3, '0') + d.digits;
  // From -3 to 3, but no further left than there are digits, or the insert position for the point
  // would fall before the start.
  const std::int64_t shift = std::max(static_cast<std::int64_t>(random() % 7) - 3,
                                      -static_cast<std::int64_t>(digits.size()));
  // Each zero put in front moves the point one up: "5" with point 1 becomes "005" with point 3.
  const std::int64_t point = d.point + static_cast<std::int64_t>(digits.size() - d.digits.size());
  switch (random() % 3) {
    case 0:  // d.ddd e X
      return digits.substr(0, 1) + "." + digits.substr(1) + "E" + std::to_string(point - 1);
    case 1: {  // digits moved by `shift`, exponent with explicit sign
      // Read as an integer, the digits need the exponent point - size, and the shift is taken back
      // here. 1.25 is "125e-2" for shift 0, "12.5e-1" for -1 and "12500e-4" for 2.
      const std::int64_t exponent = point - static_cast<std::int64_t>(digits.size()) - shift;
      std::string text = digits;
      if (shift > 0) text += std::string(static_cast<std::size_t>(shift), '0');
      if (shift < 0) text.insert(text.size() - static_cast<std::size_t>(-shift), ".");
      return text + (exponent >= 0 ? "e+" : "e") + std::to_string(exponent);
    }
    default:
      return "." + digits + "e" + std::to_string(point);
  }
}

// Exact midpoints, and values just below and above them, are where double rounding and
// approximations go wrong.
TEST(ParseFloat32, MidpointsTieToEvenAndNeighboursRoundAway) {
  std::mt19937_64 random(20240613);
  std::size_t failures = 0;
  for (int i = 0; i < 20000 && failures < 10; ++i) {
    std::uint32_t bits = random_finite_bits(random);
    // The first three cases are fixed to zero, the largest finite float and the largest subnormal,
    // edges that random draws would hardly hit.
    if (i < 3) bits = i == 0 ? 0 : (i == 1 ? 0x7F7FFFFF : 0x007FFFFF);
    const Decimal mid = midpoint_above(bits);
    Decimal below = mid;
    // A normalized Decimal ends in a nonzero digit, so this needs no borrow. The nines then bring
    // it close under the midpoint: 0.75 becomes 0.74999.
    below.digits.back() = static_cast<char>(below.digits.back() - 1);
    below.digits += std::string(1 + random() % 40, '9');
    Decimal above = mid;
    above.digits += std::string(random() % 40, '0') + "1";
    // Adding 1 to the bits gives the next float up, across binades and from the largest finite
    // value to infinity, so the edge cases need no branch.
    const std::uint32_t tie = (bits & 1) == 0 ? bits : bits + 1;
    const struct {
      Decimal value;
      std::uint32_t expected;
    } cases[] = {{mid, tie}, {below, bits}, {above, bits + 1}};
    for (const auto& c : cases) {
      const std::string text = random_shape(c.value, random);
      const std::string got = parsed_bits(text);
      if (got != hex(c.expected)) {
        ++failures;
        ADD_FAILURE() << text << ": expected " << hex(c.expected) << ", got " << got;
      }
    }
  }
}

TEST(ParseFloat32, ShortestAndLongRoundTripsGiveTheSameBits) {
  std::mt19937_64 random(7);
  std::size_t failures = 0;
  for (int i = 0; i < 200000 && failures < 10; ++i) {
    const std::uint32_t bits = random_finite_bits(random) | (random() % 2 == 0 ? 0 : 0x80000000U);
    const float value = std::bit_cast<float>(bits);
    char buffer[128];
    // Nine significant digits identify a binary32. The first two formats give at most that many,
    // the third 21. The cast to double is exact and adds no rounding.
    const char* const formats[] = {"%.9g", "%.8E", "%.20e"};
    std::snprintf(buffer, sizeof buffer, formats[i % 3], static_cast<double>(value));
    if (parsed_bits(buffer) != hex(bits)) {
      ++failures;
      ADD_FAILURE() << buffer << ": expected " << hex(bits) << ", got " << parsed_bits(buffer);
    }
  }
}

// Random decimals of the lengths a plot file holds and far longer, checked exactly.
TEST(ParseFloat32, RandomDecimalsRoundCorrectly) {
  std::mt19937_64 random(99);
  std::size_t failures = 0;
  // The lengths straddle 19 and 20 digits, where a number stops being sure to fit an unsigned
  // 64-bit integer, and go on to lengths no fixed-size integer holds.
  const int lengths[] = {1, 6, 7, 9, 12, 16, 17, 19, 20, 25, 40, 120, 300};
  for (int i = 0; i < quorval::testing::random_cases(60000) && failures < 10; ++i) {
    const int length = lengths[static_cast<std::size_t>(i) % std::size(lengths)];
    std::string digits;
    for (int k = 0; k < length; ++k) digits += static_cast<char>('0' + random() % 10);
    const int exponent = static_cast<int>(random() % 100) - 55;
    std::string text = random() % 2 == 0 ? "-" : "";
    // A length of 1 gives a text such as "7.e5", with no digit after the point, which the grammar
    // accepts.
    text += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(exponent);
    const ParseFloatResult result = parse_float32(text);
    if (!result.ok || !is_correct_rounding(text, bits_of(result.value))) {
      ++failures;
      ADD_FAILURE() << text << " gave " << parsed_bits(text);
    }
  }
}

}  // namespace
}  // namespace quorval
