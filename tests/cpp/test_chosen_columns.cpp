// Some columns read into a table of their own: the chosen columns of the whole reading, bit for
// bit, and on a broken file its failure, with its text, at its place, however few are chosen.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "fake_source.hpp"
#include "reader/chosen_columns.hpp"
#include "reader/failure/failure.hpp"
#include "reader/failure/report_mode.hpp"
#include "reader/field_width.hpp"
#include "reader/plot_contents.hpp"
#include "support.hpp"

namespace quorval {
namespace {

using testing::Columns;
using testing::FakeSource;
using Choice = std::vector<std::uint32_t>;

// Each value's bits, so that NaN equals NaN and -0.0 differs from 0.0.
using Bits = std::vector<std::vector<std::uint32_t>>;

Bits bits_of(const Columns& columns) {
  Bits bits;
  for (const testing::Column& column : columns) {
    std::vector<std::uint32_t>& out = bits.emplace_back();
    for (float value : column) {
      std::uint32_t word;
      std::memcpy(&word, &value, sizeof word);
      out.push_back(word);
    }
  }
  return bits;
}

struct Unclear {
  bool both;
  bool operator==(const Unclear&) const = default;
};

// What a reading gives: the columns' bits, the abort text or an unclear width, and where it got.
struct Reading {
  std::variant<Bits, std::string, Unclear> outcome;
  std::uint32_t width = 0;
  std::vector<std::string> names;
  std::size_t steps = 0;  // the rows claimed, also when the reading failed
  ReadProgress progress;
};

// How the bytes arrive: in small pieces through a small buffer, which the line path seldom sees
// whole, or at once through a large one, where it reads most lines.
struct Feed {
  std::size_t chunk;
  std::size_t capacity;
};
constexpr Feed kFeeds[] = {{7, 64}, {static_cast<std::size_t>(-1), 65536}};

Reading read_with(std::string_view text, std::optional<std::uint32_t> width, Feed feed,
                  const std::optional<Choice>& choice, VectorPaths paths) {
  const QuietReporting quiet;
  FakeSource source(text);
  LineReader lines(source.chunk(feed.chunk), feed.capacity);
  ReadRequest request;
  request.width = width;
  request.paths = paths;
  if (choice) request.choose_columns = [&](const PlotHead&) { return *choice; };
  PlotContents contents;
  Reading reading;
  try {
    read_plot_contents_into(lines, request, contents);
    reading.outcome = bits_of(testing::columns_of(contents.table));
  } catch (const ReadFailure& failure) {
    reading.outcome = failure.text();
  } catch (const UnclearFieldWidth& unclear) {
    reading.outcome = Unclear{unclear.both_widths_read};
  }
  reading.width = contents.width;
  reading.names = contents.head.names;
  reading.steps = contents.table.steps;
  reading.progress = contents.progress;
  return reading;
}

// The whole reading's outcome with only the chosen columns kept.
Reading chosen_of(Reading whole, const Choice& choice) {
  if (Bits* columns = std::get_if<Bits>(&whole.outcome)) {
    Bits kept;
    for (std::uint32_t j : choice) kept.push_back((*columns)[j]);
    *columns = kept;
  }
  return whole;
}

void expect_same(const Reading& chosen, const Reading& expected) {
  EXPECT_EQ(chosen.outcome, expected.outcome);
  EXPECT_EQ(chosen.width, expected.width);
  EXPECT_EQ(chosen.names, expected.names);
  EXPECT_EQ(chosen.steps, expected.steps);
  const ReadProgress& a = chosen.progress;
  const ReadProgress& b = expected.progress;
  EXPECT_EQ(a.part, b.part);
  EXPECT_EQ(a.name_line, b.name_line);
  EXPECT_EQ(a.step, b.step);
  EXPECT_EQ(a.data_line, b.data_line);
  EXPECT_EQ(a.column, b.column);
  EXPECT_EQ(a.unparsable_field, b.unparsable_field);
  EXPECT_EQ(a.complete_bytes, b.complete_bytes);
}

// A field of `width` bytes for the value of parameter j at step s, of either sign and of many
// exponents; every eleventh a NaN, an infinity or a negative zero.
std::string field(std::uint32_t width, std::uint32_t j, std::uint32_t s) {
  const std::uint32_t k = j * 7 + s * 13;
  if (k % 11 == 0) {
    const char* special[] = {"nan", "-inf", "-0.0"};
    return std::string(width - 4, ' ') + std::string(special[k % 3]).append(4, ' ').substr(0, 4);
  }
  const double value = (k % 2 == 0 ? 1 : -1) * (1.0 + k % 97 / 97.0) * std::pow(10.0, k % 9 - 4);
  char text[32];
  std::snprintf(text, sizeof text, width == 12 ? "%12.4E" : "%15.8E", value);
  return text;
}

// A file of `count` parameters and `steps` blocks of fields `width` bytes wide.
std::string plot_text(std::uint32_t count, std::uint32_t steps, std::uint32_t width,
                      const char* line_end = "\n") {
  std::string text = " a run " + std::to_string(count) + line_end;
  for (std::uint32_t j = 0; j < count; ++j) text += "  P" + std::to_string(j) + line_end;
  for (std::uint32_t s = 0; s < steps; ++s) {
    text += " TIME STEP " + std::to_string(s + 1) + line_end;
    for (std::uint32_t j = 0; j < count; ++j) {
      text += field(width, j, s);
      if (j % kPlotFieldsPerLine == kPlotFieldsPerLine - 1 || j + 1 == count) text += line_end;
    }
  }
  return text;
}

// The start of the data line of step `step` (1-based) that holds parameter j's field.
std::size_t field_offset(const std::string& text, std::uint32_t step, std::uint32_t j,
                         std::uint32_t width) {
  std::size_t at = text.find(" TIME STEP " + std::to_string(step) + "\n");
  at = text.find('\n', at) + 1;
  for (std::uint32_t line = 0; line < j / kPlotFieldsPerLine; ++line) at = text.find('\n', at) + 1;
  return at + (j % kPlotFieldsPerLine) * width;
}

std::string with_field(std::string text, std::uint32_t step, std::uint32_t j, std::uint32_t width,
                       std::string_view replacement) {
  return text.replace(field_offset(text, step, j, width), width, replacement);
}

struct FileCase {
  const char* name;
  std::string text;
  std::uint32_t count;
  std::uint32_t width;  // the file's, given or found
};

std::vector<FileCase> file_cases() {
  const std::string wide = plot_text(23, 6, 15);
  const std::string narrow = plot_text(23, 6, 12);
  return {
      {"narrow", narrow, 23, 12},
      {"wide", wide, 23, 15},
      {"crlf", plot_text(23, 4, 12, "\r\n"), 23, 12},
      {"one step", plot_text(5, 1, 12), 5, 12},
      {"no steps", plot_text(5, 0, 12), 5, 12},
      {"bad field in a later block", with_field(narrow, 4, 17, 12, "  1.0X+00   "), 23, 12},
      {"bad field in the first block", with_field(wide, 1, 3, 15, "    not a value"), 23, 15},
      {"bad field in the last column", with_field(narrow, 6, 22, 12, "          --"), 23, 12},
      {"short data line", narrow.substr(0, field_offset(narrow, 3, 14, 12) + 5) + "\n" +
                              narrow.substr(field_offset(narrow, 3, 20, 12)), 23, 12},
      {"cut inside a block", narrow.substr(0, field_offset(narrow, 5, 12, 12)), 23, 12},
      {"cut after a header", narrow.substr(0, narrow.find("STEP 6") + 7), 23, 12},
      {"not UTF-8 in a field", with_field(narrow, 2, 9, 12, "  1.0\xff" "E+00  "), 23, 12},
  };
}

std::vector<Choice> choices_for(std::uint32_t count) {
  std::vector<Choice> choices = {{}, {0}, {count - 1}, {1, 2}, {0, 3, count - 1}};
  Choice all_but_one;
  for (std::uint32_t j = 1; j < count; ++j) all_but_one.push_back(j);
  choices.push_back(all_but_one);
  return choices;
}

TEST(ChosenColumns, AreTheWholeReadingsColumnsAndFailures) {
  for (const FileCase& c : file_cases()) {
    for (std::optional<std::uint32_t> width : {std::optional<std::uint32_t>(), {c.width}}) {
      for (const Feed& feed : kFeeds) {
        for (VectorPaths paths : {VectorPaths::Fastest, VectorPaths::Baseline}) {
          const Reading whole = read_with(c.text, width, feed, std::nullopt, paths);
          for (const Choice& choice : choices_for(c.count)) {
            SCOPED_TRACE(::testing::Message()
                         << c.name << ", width " << width.value_or(0) << ", chunk "
                         << feed.chunk << ", " << choice.size() << " chosen from "
                         << (choice.empty() ? 0 : choice[0]));
            expect_same(read_with(c.text, width, feed, choice, paths), chosen_of(whole, choice));
          }
        }
      }
    }
  }
}

TEST(ChosenColumns, AnUnclearWidthIsTheWholeReadings) {
  for (const char* text : {"t 1\nA\n b\n         1.5   \n", "t 1\nA\n b\n     1.5D+00\n"}) {
    for (const Feed& feed : kFeeds) {
      const Reading whole = read_with(text, std::nullopt, feed, std::nullopt, VectorPaths::Fastest);
      ASSERT_TRUE(std::holds_alternative<Unclear>(whole.outcome));
      expect_same(read_with(text, std::nullopt, feed, Choice{}, VectorPaths::Fastest), whole);
    }
  }
}

TEST(ChosenColumns, TheTableHoldsTheChosenColumnsAlone) {
  const std::string text = plot_text(40, 30, 12);
  FakeSource source(text);
  LineReader lines(source, 65536);
  ReadRequest request;
  std::vector<std::string> seen;
  request.choose_columns = [&](const PlotHead& head) {
    seen = head.names;
    return Choice{7, 39};
  };
  const PlotContents contents = read_plot_contents(lines, request);
  EXPECT_EQ(seen.size(), 40u);
  EXPECT_EQ(seen[39], "P39");
  EXPECT_EQ(contents.table.parameters, 2u);
  EXPECT_EQ(contents.table.steps, 30u);
  EXPECT_EQ(contents.table.values.size(), 60u);
}

TEST(ChosenColumns, AHeadOnlyReadChoosesNothing) {
  const std::string text = plot_text(3, 2, 15);
  FakeSource source(text);
  LineReader lines(source, 64);
  ReadRequest request;
  request.head_only = true;
  bool asked = false;
  request.choose_columns = [&](const PlotHead&) {
    asked = true;
    return Choice{1};
  };
  const PlotContents contents = read_plot_contents(lines, request);
  EXPECT_FALSE(asked);
  EXPECT_EQ(contents.width, 15u);
  EXPECT_EQ(contents.head.names.size(), 3u);
}

TEST(ChosenColumns, AChoiceOtherThanAscendingIndexesIsRefused) {
  for (const Choice& choice : {Choice{2, 1}, Choice{1, 1}, Choice{3}, Choice{0, 5}}) {
    EXPECT_THROW(ChosenColumns(choice, 3), std::invalid_argument);
  }
  EXPECT_TRUE(ChosenColumns(Choice{0, 1, 2}, 3).all());
  EXPECT_FALSE(ChosenColumns(Choice{0, 2}, 3).all());
  EXPECT_TRUE(ChosenColumns(Choice{}, 0).all());
}

}  // namespace
}  // namespace quorval
