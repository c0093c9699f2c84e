// The whole-field path against parse_float32 of the trimmed field, which decides every text.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "reader/number/e_format/field_path.hpp"
#include "reader/number/parse_float.hpp"
#include "reader/text/whitespace.hpp"

namespace quorval {
using namespace std::string_literals;
namespace {

using e_format::FieldPath;

// The field at the end of a line that has `before` bytes ahead of it, read whole (or not).
std::optional<float> read_whole(FieldPath& reader, const std::string& field,
                                const std::string& before = std::string(16, '9')) {
  if (!reader.enabled()) return {};
  const std::string line = before + field;
  return reader.read(line.data() + before.size(), before.size() + field.size() >= 16);
}

float general_value(const std::string& field) {
  const ParseFloatResult result = parse_float32(trim_whitespace(field));
  EXPECT_TRUE(result.ok) << field;
  return result.value;
}

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

#if defined(__SSE2__) && defined(__x86_64__)

TEST(EField, ReadsTheUsualShapesAsTheGeneralPathDoes) {
  const std::vector<std::string> fields = {
      " 1.23450E+05", "-1.23450E+05", "+1.23450E+05", " 0.00000E+00", "-0.00000E+00",
      " 9.99999E-01", " 1.00000E-38", " 1.17549E-38", " 3.40282E+38", " 3.40283E+38",
      "-9.99999E+99", " 1.40130E-45", " 7.00000E-46", "-1.2345E-100", " 1.2345E+100",
      "  1.2345e+05", "   1.2345E-05", "1.234567E+05", "  -1.2E+05", "   5.E+00",
      " 1.00000e-05", "-1.23456789E+05", " 1.23456789E-05", "  1.2345678E+05", "-1.2345678E-100",
      " 3.4028235E+38", " 3.4028236E+38", "-1.17549435E-38",
      " 8.38860750E+06", " 1.00000000E+23", " 1.00000000E-23"};
  for (const std::string& field : fields) {
    FieldPath reader(static_cast<std::uint32_t>(field.size()));
    const auto value = read_whole(reader, field);
    ASSERT_TRUE(value) << field;
    EXPECT_EQ(bits(*value), bits(general_value(field))) << field;
  }
  // Exact ties between two floats: only the exact path may decide them.
  for (const std::string field : {" 1.6777217E+07", " 1.6777219E+07"}) {
    FieldPath reader(static_cast<std::uint32_t>(field.size()));
    EXPECT_FALSE(read_whole(reader, field)) << field;
  }
}

TEST(EField, FirstFieldOfALineAndAFieldTouchingTheOneBefore) {
  FieldPath reader(12);
  // No readable bytes before: the view is put together from the field alone.
  const auto first = read_whole(reader, "-1.01250E+05", "");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, -101250.0f);
  // The previous field's digits lie in the view, outside the field: they do not count.
  const auto touching = read_whole(reader, "-1.01250E+05", "  1.0000E+01");
  ASSERT_TRUE(touching);
  EXPECT_EQ(*touching, -101250.0f);
  FieldPath wide(15);
  const auto fifteen = read_whole(wide, "-1.23456789E+05", "");
  ASSERT_TRUE(fifteen);
  EXPECT_EQ(bits(*fifteen), bits(general_value("-1.23456789E+05")));
}

TEST(EField, LeavesEveryOtherShapeToTheGeneralPath) {
  const std::vector<std::string> fields = {
      "        1.5", "   1.5E+05  ", "  12.345E+05", "  .12345E+05", " 1.2345D+05",
      " 1.2345E 05", " 1.2345E+5 ", " 1.23-45E+05", "       inf", "       nan",
      "  1.2345E+05"s.replace(0, 1, "x"), "--1.2345E+05", " 1,2345E+05", " 1.2345E++05",
      "+-1.234E+05", " 1.2345E-1000", "            ", "1.2.345E+05", " 1.2345Ee05",
      " 12345678901"};
  for (const std::string& field : fields) {
    FieldPath reader(static_cast<std::uint32_t>(field.size()));
    EXPECT_FALSE(read_whole(reader, field)) << field;
    // The same after the reader has learnt the usual layout of its width.
    std::string usual = " 1.23456789012345";
    usual = usual.substr(0, field.size() - 4) + "E+05";
    usual[2] = '.';
    ASSERT_TRUE(read_whole(reader, usual)) << usual;
    EXPECT_FALSE(read_whole(reader, field)) << field;
  }
}

TEST(EField, OnlyWidthsFromNineToSixteen) {
  for (std::uint32_t width : {0u, 1u, 8u, 17u, 20u}) EXPECT_FALSE(FieldPath(width).enabled());
  for (std::uint32_t width = 9; width <= 16; ++width) EXPECT_TRUE(FieldPath(width).enabled());
}

// Random fields of every layout, mixed in one reader so that it switches between layouts, against
// the general path: signs, blanks, 0 to 9 digits after the point, two- and three-digit exponents.
TEST(EField, AgreesWithTheGeneralPathOnRandomFields) {
  std::mt19937_64 random(20240601);
  for (std::uint32_t width = 9; width <= 16; ++width) {
    FieldPath reader(width);
    int read = 0;
    for (int i = 0; i < 20000; ++i) {
      const bool three = random() % 4 == 0;
      const int fraction_max = static_cast<int>(width) - 6 - (three ? 1 : 0);
      if (fraction_max < 0) continue;
      const int fraction = static_cast<int>(random() % static_cast<unsigned>(fraction_max + 1));
      std::string text = std::string(random() % 2 ? "-" : "") + char('0' + random() % 10) + ".";
      for (int d = 0; d < fraction; ++d) text += char('0' + random() % 10);
      text += random() % 5 ? 'E' : 'e';
      text += random() % 2 ? '-' : '+';
      const unsigned exponent = static_cast<unsigned>(random() % (three ? 1000 : 100));
      std::string digits = std::to_string(exponent);
      digits.insert(0, (three ? 3 : 2) - digits.size(), '0');
      text += digits;
      if (text.size() > width) continue;
      const std::string field = std::string(width - text.size(), ' ') + text;
      const auto value = read_whole(reader, field, i % 2 ? "" : "-9.99999E+99XYZ");
      if (!value) continue;  // left to the general path
      ++read;
      ASSERT_EQ(bits(*value), bits(general_value(field))) << field;
    }
    EXPECT_GT(read, 15000) << width;
  }
}

#else

TEST(EField, WithoutTheVectorUnitEveryFieldTakesTheGeneralPath) {
  FieldPath reader(12);
  EXPECT_FALSE(reader.enabled());
  EXPECT_FALSE(read_whole(reader, " 1.23450E+05"));
}

#endif

}  // namespace
}  // namespace quorval
