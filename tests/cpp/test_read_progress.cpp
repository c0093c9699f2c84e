// How far a reading got: where a failure lies (line, step, column) from the progress the reading
// keeps, and a reading resumed at a block's offset with the head known.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fake_source.hpp"
#include "reader/failure/failure.hpp"
#include "reader/failure/report_mode.hpp"
#include "reader/field_width.hpp"
#include "reader/plot_contents.hpp"
#include "reader/read_progress.hpp"
#include "support.hpp"

namespace quorval {
namespace {

using testing::FakeSource;

// Twelve parameters: two data lines a block, the second of two fields.
std::string twelve_parameter_file(int blocks) {
  std::string text = "progress 12\n";
  for (int j = 0; j < 12; ++j) text += " P" + std::to_string(j) + "\n";
  for (int s = 0; s < blocks; ++s) {
    text += " step\n";
    for (int j = 0; j < 12; ++j) {
      text += "  1.0000E+00";
      if (j == 9 || j == 11) text += "\n";
    }
  }
  return text;
}

struct Place {
  std::uint64_t line;
  std::optional<std::uint64_t> step;
  std::optional<std::uint32_t> column;
  bool operator==(const Place&) const = default;
};

Place place_of_failure(const std::string& text, std::optional<std::uint32_t> width) {
  const QuietReporting quiet;
  const AbortScope scope;
  FakeSource source(text);
  LineReader lines(source.chunk(5), 64);
  ReadRequest request;
  request.width = width;
  PlotContents contents;
  try {
    read_plot_contents_into(lines, request, contents);
  } catch (const ReadFailure&) {
  } catch (const UnclearFieldWidth&) {
  }
  const FailureLocation where = locate(contents.progress, 12, kPlotFieldsPerLine);
  return {where.line, where.step, where.column};
}

TEST(ReadProgress, PlacesEachFailureAtItsLineStepAndColumn) {
  const std::string whole = twelve_parameter_file(3);
  // Line 22 is block 3's second data line (1 first line, 12 names, three lines a block).
  for (const std::optional<std::uint32_t> width : {std::optional<std::uint32_t>(12),
                                                   std::optional<std::uint32_t>()}) {
    EXPECT_EQ(place_of_failure(whole.substr(0, whole.size() - 3), width),
              (Place{22, 3, 11}));  // a cut field
    EXPECT_EQ(place_of_failure(whole + " step\n", width), (Place{24, 4, std::nullopt}));
    EXPECT_EQ(place_of_failure("progress 12\n P0\n", width), (Place{3, std::nullopt,
                                                                    std::nullopt}));
    EXPECT_EQ(place_of_failure("progress x\n", width), (Place{1, std::nullopt, std::nullopt}));
  }
  const std::size_t third = whole.find(" step", whole.find(" step", whole.find(" step") + 1) + 1);
  std::string bad_third = whole;
  bad_third.replace(third + 6 + 2 * 12, 12, "  1.0y00E+00");
  EXPECT_EQ(place_of_failure(bad_third, 12), (Place{21, 3, 2}));  // block 3's first data line
}

TEST(ReadProgress, AResumedReadingGivesTheRowsAfterTheOffsetAndTheBytesOfItsCompleteBlocks) {
  const std::string whole = twelve_parameter_file(4);
  const std::size_t second = whole.find(" step", whole.find(" step") + 1);
  const QuietReporting quiet;
  FakeSource source(std::string_view(whole).substr(second));
  LineReader lines(source.chunk(9), 64);
  ReadRequest request;
  request.width = 12;
  request.resume = ReadRequest::Resume{12, 1};
  PlotContents contents;
  read_plot_contents_into(lines, request, contents);
  EXPECT_EQ(contents.table.steps, 3u);
  EXPECT_EQ(contents.progress.step, 5u);  // the block due after the last
  EXPECT_EQ(contents.progress.complete_bytes, whole.size() - second);
}

TEST(ReadProgress, AnUnterminatedTailIsNotYetALineForAGrowingFile) {
  const std::string whole = twelve_parameter_file(2);
  const std::string cut = whole.substr(0, whole.size() - 1);
  const QuietReporting quiet;
  const AbortScope scope;
  FakeSource source(cut);
  LineReader lines(source, 64);
  lines.treat_unterminated_as_end();
  ReadRequest request;
  request.width = 12;
  PlotContents contents;
  EXPECT_THROW(read_plot_contents_into(lines, request, contents), ReadFailure);
  EXPECT_TRUE(lines.ended());
  EXPECT_EQ(contents.table.steps, 2u);  // the second row claimed, not filled
  EXPECT_EQ(contents.progress.step, 2u);
  EXPECT_EQ(contents.progress.complete_bytes, whole.find(" step", whole.find(" step") + 1));
}

}  // namespace
}  // namespace quorval
