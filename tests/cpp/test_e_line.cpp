// The four-at-a-time line path against the general parser, field by field, and the whole reader
// with it against the reader without it.

#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "fake_source.hpp"
#include "support.hpp"
#include "reader/failure/failure.hpp"
#include "reader/failure/report_mode.hpp"
#include "reader/number/e_format/line_path.hpp"
#include "reader/number/parse_float.hpp"
#include "reader/plot_file.hpp"
#include "reader/text/line_reader.hpp"
#include "reader/text/whitespace.hpp"

namespace quorval {
namespace {

using e_format::LinePath;

// As in a plot file.
constexpr std::uint32_t kFieldsPerLine = 10;

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

float general_value(const std::string& field) {
  const ParseFloatResult result = parse_float32(trim_whitespace(field));
  EXPECT_TRUE(result.ok) << field;
  return result.value;
}

std::string joined(const std::vector<std::string>& fields) {
  std::string line;
  for (const std::string& field : fields) line += field;
  return line;
}

// A line as it lies in the reader's buffer: 16 bytes of the line before it ahead, readable.
struct BufferedLine {
  explicit BufferedLine(const std::string& line, char before = '\n')
      : bytes(std::string(16, before) + line) {}
  const char* line() const { return bytes.data() + 16; }
  std::string bytes;
};

// Reads the line with a reader that has learnt its shapes from it; the values, or the outcome.
std::variant<std::vector<float>, LinePath::Outcome> read_learnt(
    LinePath& reader, const std::vector<std::string>& fields, const std::string& learn_from) {
  std::vector<float> out(fields.size());
  const BufferedLine teacher(learn_from);
  if (reader.read(teacher.line(), out.data(), 0, fields.size()) == LinePath::Outcome::Unlike)
    reader.learn(learn_from, 0, fields.size());
  const BufferedLine line(joined(fields));
  const auto outcome = reader.read(line.line(), out.data(), 0, fields.size());
  if (outcome != LinePath::Outcome::Read) return outcome;
  return out;
}

void expect_general_values(const std::vector<std::string>& fields) {
  const auto width = static_cast<std::uint32_t>(fields[0].size());
  LinePath reader(width, static_cast<std::uint32_t>(fields.size()), kFieldsPerLine, true);
  if (!reader.enabled()) GTEST_SKIP() << "no AVX2 on this processor";
  const auto result = read_learnt(reader, fields, joined(fields));
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(result)) << joined(fields);
  const auto& values = std::get<std::vector<float>>(result);
  for (std::size_t k = 0; k < fields.size(); ++k) {
    EXPECT_EQ(bits(values[k]), bits(general_value(fields[k]))) << "[" << fields[k] << "]";
  }
}

// Fields of one width, five to a line, each line read as one: a line of more shapes than the
// reader keeps is left to the general path.
void expect_lines_of(const std::vector<std::string>& fields) {
  for (std::size_t first = 0; first < fields.size(); first += 5) {
    const std::size_t count = std::min<std::size_t>(5, fields.size() - first);
    expect_general_values({fields.begin() + first, fields.begin() + first + count});
  }
}

TEST(ELine, ReadsTheUsualShapesAsTheGeneralPathDoes) {
  expect_lines_of({" 1.23450E+05", "-1.23450E+05", "+1.23450E+05", " 0.00000E+00",
                   "-0.00000E+00", " 9.99999E-01", " 1.00000E-38", " 1.17549E-38",
                   " 3.40282E+38", " 3.40283E+38", "-9.99999E+99", " 1.40130E-45",
                   " 7.00000E-46", " 7.00649E-46", " 7.00650E-46", "-1.2345E-100",
                   " 1.2345E+100", "  1.2345e+05", "1.234567E+05", "    -1.2E+05", "      5.E+00",
                   " 1.00000e-05", " 2.23157E+08", "-2.40759E+08", " 3.35544E+07",
                   " 1.00000E+22", " 1.00000E+23", " 1.00000E-22", " 1.00000E-23",
                   " 9.99999E-56", " 9.99999E-57", " 1.00000E+39", "-0.00000E+99",
                   " 0.00000E-99"});
  expect_lines_of({"-1.23456789E+05", " 1.23456789E-05", "  1.2345678E+05", "-1.2345678E-100",
                   "  3.4028235E+38", "  3.4028236E+38", "-1.17549435E-38", " 8.38860750E+06",
                   " 8.38860850E+06", " 1.67772170E+07", " 1.67772190E+07", " 1.00000000E+23",
                   " 1.00000000E-23", " 1.40129846E-45", " 2.80259693E-45", " 4.20389539E-45",
                   " 7.00649232E-46", " 7.00649233E-46", " 1.17549421E-38", " 1.17549428E-38"});
  expect_lines_of({"1.2345E+05", "-1.234E+05", "1.234E-100", "0.0000E+00"});  // width 10
  expect_lines_of({"1.234E+05", "-1.23E+05", "1.23E-100"});                   // width 9
  expect_lines_of({" -1.23456789E+05", "  1.23456789E-05", "  1.2345678E+100"});  // width 16
  // The least and greatest exponents of ten a field of the path can have, zeros among them.
  expect_lines_of({"-9.99999999E-999", " 9.99999999E+999", " 0.00000000E+999", "-0.00000000E-999",
                   " 1.00000000E-046", " 1.00000000E-047", " 3.40282357E+038"});
  expect_lines_of(
      {" 9.9999E+999", "-9.9999E-999", " 0.0000E+999", "-1.0000E-045", " 1.0000E+039"});
}

TEST(ELine, LinesOfEveryLengthFromOneToTen) {
  std::vector<std::string> fields;
  for (int k = 0; k < 10; ++k) {
    char field[32];
    std::snprintf(field, sizeof field, "%12.5E", (k % 2 ? -1.0 : 1.0) * (k + 1) * 1.25e3);
    fields.push_back(field);
    expect_general_values(fields);
  }
}

TEST(ELine, ALineIsNotReadUntilItsShapesAreLearnt) {
  const std::vector<std::string> fields(10, " 1.50000E+00");
  LinePath reader(12, 10, kFieldsPerLine, true);
  if (!reader.enabled()) GTEST_SKIP() << "no AVX2 on this processor";
  std::vector<float> out(10);
  const BufferedLine line(joined(fields));
  EXPECT_EQ(reader.read(line.line(), out.data(), 0, 10), LinePath::Outcome::Unlike);
  reader.learn(joined(fields), 0, 10);
  EXPECT_EQ(reader.read(line.line(), out.data(), 0, 10), LinePath::Outcome::Read);
  EXPECT_EQ(out, std::vector<float>(10, 1.5f));
  // Ten digits are more than the path values: such a line is left alone for a while.
  const std::string ten_digits = "    1.500000E+00-1.234567890E+05";
  LinePath wide(16, 2, kFieldsPerLine, true);
  wide.learn(ten_digits, 0, 2);
  const BufferedLine long_line(ten_digits);
  for (int i = 0; i < 100; ++i) {
    EXPECT_NE(wide.read(long_line.line(), out.data(), 0, 2), LinePath::Outcome::Read);
  }
}

// A count the file declares is not memory claimed: a reader for four thousand million parameters
// keeps only what the lines it meets need.
TEST(ELine, WhatItKeepsGrowsWithTheLinesMet) {
  LinePath reader(12, 4'000'000'000U, kFieldsPerLine, true);
  if (!reader.enabled()) GTEST_SKIP() << "no AVX2 on this processor";
  const std::string fields = joined(std::vector<std::string>(10, "-2.50000E+00"));
  const BufferedLine line(fields);
  std::vector<float> out(10);
  for (std::size_t line_index : {std::size_t{0}, std::size_t{1}, std::size_t{10}}) {
    EXPECT_EQ(reader.read(line.line(), out.data(), line_index, 10), LinePath::Outcome::Unlike);
    reader.learn(fields, line_index, 10);
    EXPECT_EQ(reader.read(line.line(), out.data(), line_index, 10), LinePath::Outcome::Read);
    EXPECT_EQ(out, std::vector<float>(10, -2.5f));
  }
}

// Whatever the bytes that replace one of a learnt field's, the line is never read as if it were
// of that shape, unless the field still is.
TEST(ELine, AnyOtherByteInAFieldMakesTheLineUnlike) {
  const std::vector<std::string> good = {" 1.23450E+05", "-1.23450E-05", " 1.2345E-100"};
  for (std::size_t k = 0; k < good.size(); ++k) {
    for (std::size_t at = 0; at < 12; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::vector<std::string> fields = good;
        fields[k][at] = static_cast<char>(byte);
        LinePath reader(12, 3, kFieldsPerLine, true);
        if (!reader.enabled()) GTEST_SKIP() << "no AVX2 on this processor";
        const auto result = read_learnt(reader, fields, joined(good));
        const bool same_shape =
            fields[k] == good[k] ||
            (at == 0 && (byte == '+' || byte == '-' || byte == ' ')) ||
            (at == 8 - (k == 2) && (byte == 'e' || byte == 'E')) ||
            (at == 9 - (k == 2) && (byte == '+' || byte == '-')) ||
            (at != 2 && at != 8 - (k == 2) && at != 9 - (k == 2) && at != 0 && byte >= '0' &&
             byte <= '9');
        if (same_shape) {
          ASSERT_TRUE(std::holds_alternative<std::vector<float>>(result)) << fields[k];
          EXPECT_EQ(bits(std::get<std::vector<float>>(result)[k]), bits(general_value(fields[k])));
        } else {
          ASSERT_TRUE(std::holds_alternative<LinePath::Outcome>(result))
              << "byte " << byte << " at " << at << " of field " << k;
          EXPECT_EQ(std::get<LinePath::Outcome>(result), LinePath::Outcome::Unlike);
        }
      }
    }
  }
}

TEST(ELine, NonAsciiBytesBeforeTheLineDoNotCount) {
  const std::vector<std::string> fields = {"-1.23450E+05", " 2.50000E-01"};
  LinePath reader(12, 2, kFieldsPerLine, true);
  if (!reader.enabled()) GTEST_SKIP() << "no AVX2 on this processor";
  reader.learn(joined(fields), 0, 2);
  const BufferedLine line(joined(fields), '\x80');
  std::vector<float> out(2);
  ASSERT_EQ(reader.read(line.line(), out.data(), 0, 2), LinePath::Outcome::Read);
  EXPECT_EQ(out, (std::vector<float>{-123450.0f, 0.25f}));
}

// A writer's E field for `value` at `width` with `fraction` digits after the point, or "" when it
// does not fit.
std::string e_field(double value, int width, int fraction) {
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%*.*E", width, fraction, value);
  return length == width ? std::string(text) : std::string();
}

// Random fields of every width and digit count the path takes, exponents from far below the
// subnormals to past the largest float, and decimals next to midpoints between floats.
TEST(ELine, RandomFieldsAgreeWithTheGeneralPath) {
  std::mt19937_64 random(20261220);
  for (int width = 9; width <= 16; ++width) {
    std::vector<std::string> fields;
    while (fields.size() < static_cast<std::size_t>(quorval::testing::random_cases(20000))) {
      const int fraction = std::uniform_int_distribution<int>(1, std::min(8, width - 7))(random);
      double value;
      if (random() % 4 == 0) {
        // Near the midpoint between a float and the next.
        const auto lower = static_cast<std::uint32_t>(random() % 0x7F7FFFFF);
        value = (double{std::bit_cast<float>(lower)} + double{std::bit_cast<float>(lower + 1)}) / 2;
      } else {
        const double digits = std::uniform_real_distribution<double>(1, 10)(random);
        value = digits * std::pow(10.0, std::uniform_int_distribution<int>(-60, 45)(random));
      }
      if (random() % 2 == 0) value = -value;
      if (random() % 50 == 0) value = 0;
      const std::string field = e_field(value, width, fraction);
      if (!field.empty()) fields.push_back(field);
    }
    expect_lines_of(fields);
  }
}

// The same decimal in E format, "[-]d.dddE+dd" (or three exponent digits), when it has at most nine
// significant digits and the exponent fits; "" otherwise. Exact: digits are moved, not valued.
std::string as_e_field(const std::string& text) {
  std::size_t at = 0;
  const bool negative = at < text.size() && text[at] == '-';
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  std::string digits;
  long exponent = 0;
  bool point = false;
  for (; at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.');
       ++at) {
    if (text[at] == '.') {
      point = true;
    } else if (digits.empty() && text[at] == '0') {
      if (point) --exponent;
    } else {
      digits += text[at];
      if (!point) ++exponent;
    }
  }
  if (at < text.size()) {
    if ((text[at] | 0x20) != 'e' || at + 1 == text.size()) return "";
    const std::string rest = text.substr(at + 1);
    if (rest.find_first_not_of("+-0123456789") != std::string::npos || rest.size() > 6) return "";
    exponent += std::stol(rest);
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (digits.empty() || digits.size() > 9) return "";
  exponent -= 1;  // one digit before the point
  if (exponent < -999 || exponent > 999) return "";
  char field[32];
  std::snprintf(field, sizeof field, "%s%c.%sE%c%02ld", negative ? "-" : "", digits[0],
                digits.substr(1).c_str(), exponent < 0 ? '-' : '+', std::labs(exponent));
  return field;
}

// The public vectors of at most nine significant digits, written as E fields, each right-aligned
// in a field one byte wider (room for a sign) as a line of its own.
TEST(ELine, TheBinary32VectorsOfNineDigitsOrFewer) {
  if (!LinePath(12, 1, kFieldsPerLine, true).enabled()) {
    GTEST_SKIP() << "no AVX2 on this processor";
  }
  std::ifstream file(QUORVAL_VECTORS_FILE);
  ASSERT_TRUE(file) << "cannot open " << QUORVAL_VECTORS_FILE;
  std::string entry;
  std::size_t read = 0;
  while (std::getline(file, entry)) {
    if (entry.empty() || entry[0] == '#') continue;
    const std::string text = as_e_field(entry.substr(9));
    if (text.empty()) continue;
    const std::size_t width = std::max<std::size_t>(9, text.size() + 1);
    const std::string field = std::string(width - text.size(), ' ') + text;
    LinePath reader(static_cast<std::uint32_t>(width), 1, kFieldsPerLine, true);
    const BufferedLine line(field);
    float value;
    reader.learn(field, 0, 1);
    ASSERT_EQ(reader.read(line.line(), &value, 0, 1), LinePath::Outcome::Read) << field;
    ++read;
    EXPECT_EQ(bits(value), std::stoul(entry.substr(0, 8), nullptr, 16)) << entry << " as " << text;
  }
  EXPECT_GT(read, 10000U);
}

// ---------------------------------------------------------------------------------------------
// The whole reader, with and without the line path, on files of every kind of fault.

using Outcome = std::variant<Table, std::string>;

Outcome read_with(const std::string& text, std::uint32_t width, VectorPaths paths,
                  std::size_t chunk, std::size_t capacity) {
  const QuietReporting quiet;
  testing::FakeSource source(text);
  source.chunk(chunk);
  LineReader lines(source, capacity);
  try {
    return read_plot_lines(lines, width, paths);
  } catch (const ReadFailure& failure) {
    return failure.text();
  }
}

std::string random_field(std::mt19937_64& random, int width) {
  const double value = std::uniform_real_distribution<double>(1, 10)(random) *
                       std::pow(10.0, std::uniform_int_distribution<int>(-50, 40)(random)) *
                       (random() % 3 == 0 ? -1 : 1);
  switch (random() % 12) {
    case 0: {
      std::string field = std::to_string(value).substr(0, static_cast<std::size_t>(width));
      return std::string(static_cast<std::size_t>(width) - field.size(), ' ') + field;
    }
    case 1:
      return std::string(static_cast<std::size_t>(width) - 3, ' ') + "inf";
    default: {
      const std::string field = e_field(value, width, std::max(0, width - 8));
      return field.empty() ? std::string(static_cast<std::size_t>(width), ' ') : field;
    }
  }
}

// A file a writer could have written, then hurt in a few random places.
std::string random_file(std::mt19937_64& random, int width, std::size_t n) {
  const char* eol = random() % 4 == 0 ? "\r\n" : "\n";
  std::string text = " run \xC3\xA9 " + std::to_string(n) + eol;
  for (std::size_t j = 0; j < n; ++j) {
    text += 'P';
    text += std::to_string(j);
    text += eol;
  }
  const std::size_t blocks = 1 + random() % 8;
  for (std::size_t b = 0; b < blocks; ++b) {
    text += " TIME ";
    text += std::to_string(b);
    text += eol;
    for (std::size_t j = 0; j < n; ++j) {
      text += random_field(random, width);
      if (j % 10 == 9 || j + 1 == n) text += eol;
    }
  }
  const std::size_t hurts = random() % 4;
  for (std::size_t h = 0; h < hurts && !text.empty(); ++h) {
    const std::size_t at = random() % text.size();
    switch (random() % 4) {
      case 0:
        text[at] = static_cast<char>(random() % 256);
        break;
      case 1:
        text.erase(at, 1);
        break;
      case 2:
        text.insert(at, 1, static_cast<char>(" \n\r-0E\x80"[random() % 7]));
        break;
      default:
        text.insert(at, "\xC3\xA9");
        break;
    }
  }
  return text;
}

TEST(ELine, TheReaderReadsEveryFileAsWithoutTheLinePath) {
  if (!LinePath(12, 1, kFieldsPerLine, true).enabled()) {
    GTEST_SKIP() << "no AVX2 on this processor";
  }
  std::mt19937_64 random(7);
  for (int round = 0; round < 3000; ++round) {
    const int width = 9 + static_cast<int>(random() % 8);
    const std::size_t n = 1 + random() % 25;
    const std::string text = random_file(random, width, n);
    const std::size_t chunk = 1 + random() % 300;
    const std::size_t capacity = 32 + random() % 400;
    const auto w = static_cast<std::uint32_t>(width);
    const Outcome fast = read_with(text, w, VectorPaths::Fastest, chunk, capacity);
    const Outcome baseline = read_with(text, w, VectorPaths::Baseline, chunk, capacity);
    ASSERT_EQ(fast.index(), baseline.index()) << text;
    if (const auto* failure = std::get_if<std::string>(&fast)) {
      EXPECT_EQ(*failure, std::get<std::string>(baseline)) << text;
      continue;
    }
    const Table& a = std::get<Table>(fast);
    const Table& b = std::get<Table>(baseline);
    ASSERT_EQ(a.steps, b.steps) << text;
    ASSERT_EQ(a.values.size(), b.values.size()) << text;
    for (std::size_t i = 0; i < a.values.size(); ++i) {
      ASSERT_EQ(bits(a.values[i]), bits(b.values[i])) << "value " << i << " of\n" << text;
    }
  }
}

}  // namespace
}  // namespace quorval
