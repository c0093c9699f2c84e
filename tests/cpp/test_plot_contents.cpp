// The fuller reading: title and names by the token rules, the width found from the first block,
// and on every file the values or the failure text of the plain reading with that width.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "fake_source.hpp"
#include "reader/failure/failure.hpp"
#include "reader/failure/report_mode.hpp"
#include "reader/field_width.hpp"
#include "reader/plot_contents.hpp"
#include "support.hpp"

namespace quorval {
namespace {

using testing::Columns;
using testing::FakeSource;

struct Unclear {
  bool both;
  bool operator==(const Unclear&) const = default;
};
// The columns, the abort text, or an unclear width.
using Outcome = std::variant<Columns, std::string, Unclear>;

Outcome plain(std::string_view text, std::uint32_t width) {
  const QuietReporting quiet;
  FakeSource source(text);
  LineReader lines(source.chunk(7), 64);
  try {
    return testing::columns_of(read_plot_lines(lines, width));
  } catch (const ReadFailure& failure) {
    return failure.text();
  }
}

Outcome contents(std::string_view text, std::optional<std::uint32_t> width,
                 PlotContents* kept = nullptr, bool head_only = false) {
  const QuietReporting quiet;
  FakeSource source(text);
  LineReader lines(source.chunk(7), 64);
  try {
    ReadRequest request;
    request.width = width;
    request.head_only = head_only;
    PlotContents read = read_plot_contents(lines, request);
    Columns columns = testing::columns_of(read.table);
    if (kept != nullptr) *kept = std::move(read);
    return columns;
  } catch (const ReadFailure& failure) {
    return failure.text();
  } catch (const UnclearFieldWidth& unclear) {
    return Unclear{unclear.both_widths_read};
  }
}

TEST(PlotContents, TitleAndNamesByTheTokenRules) {
  PlotContents read;
  const std::string text =
      "\xe3\x80\x80 demo\xc2\xa0run \t 3 \r\n  1  TIME\n\n2 A\x1c" "B\r\n s\n"
      "  0.0000E+00  1.0130E+05  2.5000E+00\n";
  ASSERT_EQ(contents(text, 12, &read), plain(text, 12));
  EXPECT_EQ(read.head.title, "demo\xc2\xa0run");
  EXPECT_EQ(read.head.names, (std::vector<std::string>{"TIME", "", "A\x1c" "B"}));
  EXPECT_EQ(read.width, 12u);
}

TEST(PlotContents, AFirstLineWithoutTokensHasNoTitleAndNoParameters) {
  PlotContents read;
  EXPECT_EQ(contents(" \t\n b\n b\n", std::nullopt, &read), Outcome(Columns{}));
  EXPECT_EQ(read.head.title, "");
  EXPECT_TRUE(read.head.names.empty());
  EXPECT_EQ(read.table.steps, 0u);  // blocks without parameters hold no values, and no rows
  EXPECT_EQ(read.width, 12u);
}

struct WidthCase {
  const char* name;
  std::string text;
  Outcome found;  // what the reading without a width gives
  std::uint32_t read_with;  // the width whose plain reading it must equal, if any
};

const std::string kTwelve = "  1.0000E+00-2.50000E+00";
const std::string kFifteen = " 1.00000000E+00-2.50000000E+00";

std::vector<WidthCase> width_cases() {
  return {
      {"twelve", "t 2\nA\nB\n b\n" + kTwelve + "\n b\n" + kTwelve + "\n", {}, 12},
      {"fifteen", "t 2\nA\nB\n b\n" + kFifteen + "\n", {}, 15},
      {"no blocks", "t 2\nA\nB\n", {}, 12},
      {"both", "t 1\nA\n b\n         1.5   \n", Unclear{true}, 0},
      {"neither", "t 1\nA\n b\n     1.5D+00\n", Unclear{false}, 0},
      // The block cannot be had whole: it is the reading with 12, failing where that fails.
      {"block ends", "t 11\n" + std::string(22, 'A').replace(1, 21, "\nA\nA\nA\nA\nA\nA\nA\nA\nA\nA\n") +
                         " b\n" + kTwelve + kTwelve + kTwelve + kTwelve + kTwelve + "\n",
       {}, 12},
      {"bad field before the end", "t 11\nA\nA\nA\nA\nA\nA\nA\nA\nA\nA\nA\n b\n" + kFifteen +
                                       "\n",
       {}, 12},
      {"short line before the end",
       "t 11\nA\nA\nA\nA\nA\nA\nA\nA\nA\nA\nA\n b\n  1.0\n", {}, 12},
      {"not UTF-8 in the block", "t 1\nA\n b\n  1.0\xff\n", {}, 12},
      {"header not UTF-8", "t 1\nA\n b\xff\n  1.0\n", {}, 12},
      {"bad count", "t 3x\nA\n", {}, 12},
      {"names end", "t 2\nA\n", {}, 12},
  };
}

TEST(PlotContents, TheWidthIsFoundFromTheFirstBlockOrTheReadingWith12Fails) {
  for (const WidthCase& c : width_cases()) {
    SCOPED_TRACE(c.name);
    PlotContents read;
    const Outcome found = contents(c.text, std::nullopt, &read);
    if (c.read_with == 0) {
      EXPECT_EQ(found, c.found);
      continue;
    }
    EXPECT_EQ(found, plain(c.text, c.read_with));
    if (std::holds_alternative<Columns>(found)) {
      EXPECT_EQ(read.width, c.read_with);
    }
    for (std::uint32_t width : {12u, 15u}) EXPECT_EQ(contents(c.text, width), plain(c.text, width));
  }
}

TEST(PlotContents, AHeadOnlyReadStopsOnceTheWidthIsKnown) {
  // The second block is broken; only the first is read, to find the width.
  const std::string text = "t 2\nA\nB\n b\n" + kFifteen + "\n b\n";
  PlotContents read;
  EXPECT_EQ(contents(text, std::nullopt, &read, true), Outcome(Columns{}));
  EXPECT_EQ(read.width, 15u);
  EXPECT_EQ(read.head.names, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(read.table.steps, 0u);
  // With the width given not even the first block is read.
  EXPECT_EQ(contents("t 1\nA\n b\nno number\n", 12, &read, true), Outcome(Columns{}));
  EXPECT_EQ(contents("t 1\nA\n b\n     1.5D+00\n", std::nullopt, nullptr, true),
            Outcome(Unclear{false}));
}

}  // namespace
}  // namespace quorval
