// A file read by several threads gives what it gives read by one: the same values bit for bit,
// or the same failure at the same place (line, step, column), the earliest in the file winning.
// The threads are made to split even tiny files (one byte a thread at least).
#include <gtest/gtest.h>

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "memory_positions.hpp"
#include "reader/failure/failure.hpp"
#include "reader/failure/report_mode.hpp"
#include "reader/field_width.hpp"
#include "reader/parallel_blocks.hpp"
#include "reader/plot_contents.hpp"

namespace quorval {
namespace {

using testing::MemoryPositions;

struct Outcome {
  std::string failure;  // the abort text; "unclear" for an unclear width; "" for none
  std::uint32_t width = 0;
  std::vector<std::uint32_t> bits;  // the values, row after row
  std::size_t steps = 0;
  FailureLocation where;
  bool unparsable_field = false;
  std::uint64_t complete_bytes = 0;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << "{failure \"" << outcome.failure << "\", width " << outcome.width << ", steps "
       << outcome.steps << ", line " << outcome.where.line << ", step "
       << outcome.where.step.value_or(0) << ", column " << outcome.where.column.value_or(99999)
       << ", complete bytes " << outcome.complete_bytes << "}";
}

bool operator==(const Outcome& a, const Outcome& b) {
  return a.failure == b.failure && a.width == b.width && a.bits == b.bits && a.steps == b.steps &&
         a.where.line == b.where.line && a.where.step == b.where.step &&
         a.where.column == b.where.column && a.unparsable_field == b.unparsable_field &&
         a.complete_bytes == b.complete_bytes;
}

Outcome outcome_of(const PlotContents& contents) {
  Outcome outcome;
  outcome.width = contents.width;
  outcome.steps = contents.table.steps;
  for (const float value : contents.table.values) {
    outcome.bits.push_back(std::bit_cast<std::uint32_t>(value));
  }
  outcome.complete_bytes = contents.progress.complete_bytes;
  return outcome;
}

Outcome failed(std::string text, const PlotContents& contents) {
  Outcome outcome;
  outcome.failure = std::move(text);
  outcome.where = locate(contents.progress, static_cast<std::uint32_t>(contents.head.names.size()),
                         kPlotFieldsPerLine);
  outcome.unparsable_field = contents.progress.unparsable_field;
  outcome.complete_bytes = contents.progress.complete_bytes;
  return outcome;
}

// Read whole from `bytes`: on one thread (threads 0: no split asked for), or split among at most
// `threads`, told to `report`.
Outcome read(const MemoryPositions& bytes, std::optional<std::uint32_t> width, unsigned threads,
             SplitReport* report = nullptr) {
  const QuietReporting quiet;
  const AbortScope scope;
  PositionedStream stream(bytes, 0);
  LineReader lines(stream, kReadBufferCapacity);
  ReadRequest request;
  request.width = width;
  if (threads > 0) request.split = BlockSplit{&bytes, 0, threads, 1, report};
  PlotContents contents;
  try {
    read_plot_contents_into(lines, request, contents);
  } catch (const ReadFailure& failure) {
    return failed(failure.text(), contents);
  } catch (const UnclearFieldWidth&) {
    return failed("unclear", contents);
  }
  return outcome_of(contents);
}

Outcome read_serially(std::string_view text, std::optional<std::uint32_t> width) {
  return read(MemoryPositions(text), width, 0);
}

// Splits of `text` among 2, 3, 4 and 7 threads reads as the single reading does.
void expect_as_one_thread_reads(std::string_view text, std::optional<std::uint32_t> width) {
  const Outcome serial = read_serially(text, width);
  for (const unsigned threads : {2u, 3u, 4u, 7u}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    EXPECT_EQ(read(MemoryPositions(text), width, threads), serial);
  }
}

std::string field(double value, std::uint32_t width) {
  char text[64];
  std::snprintf(text, sizeof text, "%*.*E", static_cast<int>(width),
                static_cast<int>(width) - 8, value);
  return text;
}

struct Layout {
  std::uint32_t parameters = 23;
  std::uint32_t width = 12;
  std::size_t blocks = 40;
  const char* line_end = "\n";
};

// A well-formed file; each value differs from the others.
std::string plot_text(const Layout& layout) {
  const std::string end = layout.line_end;
  std::string text = " TALVOR demo " + std::to_string(layout.parameters) + end;
  for (std::uint32_t j = 0; j < layout.parameters; ++j) text += "  P" + std::to_string(j) + end;
  for (std::size_t b = 0; b < layout.blocks; ++b) {
    text += " TIME = " + std::to_string(b) + end;
    for (std::uint32_t j = 0; j < layout.parameters; ++j) {
      text += field(static_cast<double>(b * 131 + j * 7) / 7.0 - 50.0, layout.width);
      if (j % kPlotFieldsPerLine == kPlotFieldsPerLine - 1 || j + 1 == layout.parameters) {
        text += end;
      }
    }
  }
  return text;
}

TEST(ParallelBlocks, AWellFormedFileIsReadBySeveralThreadsToTheSameValues) {
  const std::string text = plot_text({});
  SplitReport report;
  const Outcome split = read(MemoryPositions(text), std::nullopt, 4, &report);
  // Every block after the first read in parts, whichever threads took them: on a busy machine one
  // may take them all.
  EXPECT_EQ(report.blocks_in_parts, 39u);
  EXPECT_EQ(split.failure, "");
  EXPECT_EQ(split.steps, 40u);
  EXPECT_EQ(split, read_serially(text, std::nullopt));
}

struct ShapeCase {
  const char* name;
  Layout layout;
};

class Shapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Shapes, EachSplitReadsAsOneThreadReads) {
  const Layout& layout = GetParam().layout;
  const std::string text = plot_text(layout);
  expect_as_one_thread_reads(text, std::nullopt);
  expect_as_one_thread_reads(text, layout.width);
}

INSTANTIATE_TEST_SUITE_P(
    ParallelBlocks, Shapes,
    ::testing::Values(
        // A block of two lines; of three; of four, the last data line short.
        ShapeCase{"one_parameter", {1, 12, 60}}, ShapeCase{"ten", {10, 12, 50}},
        ShapeCase{"twenty", {20, 15, 30}}, ShapeCase{"twenty_three", {23, 12, 40}},
        ShapeCase{"crlf", {23, 12, 40, "\r\n"}}, ShapeCase{"fewer_blocks_than_threads", {3, 12, 3}},
        ShapeCase{"one_block", {3, 12, 1}}, ShapeCase{"no_block", {3, 12, 0}},
        ShapeCase{"wide", {2000, 12, 5}}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// Ends the single reading meets after the blocks the LFs make whole.
TEST(ParallelBlocks, WhatFollowsTheCountedBlocksIsReadAsOneThreadReadsIt) {
  const std::string text = plot_text({});
  const std::string last_line_unterminated = text.substr(0, text.size() - 1);
  for (const std::string& ending :
       {last_line_unterminated, text + "\n", text + " TIME = 40\n", text + " TIME = 40",
        text + " TIME = 40\n" + field(1, 12) + "\n", text + "garbage\xff\n", text + "\n\n\n\n",
        last_line_unterminated.substr(0, last_line_unterminated.size() - 3)}) {
    SCOPED_TRACE(ending.substr(ending.size() - 20));
    expect_as_one_thread_reads(ending, std::nullopt);
    expect_as_one_thread_reads(ending, 12);
  }
}

// A fault of one kind or another in block `block` of a file of 23 parameters.
std::string damaged(std::string text, std::size_t block, std::size_t kind) {
  const std::size_t at = text.find(" TIME = " + std::to_string(block) + "\n");
  const std::size_t data = text.find('\n', at) + 1;  // the first data line
  switch (kind % 6) {
    case 0: text[data + 5] = 'x'; break;                  // a field that is no number
    case 1: text[at + 3] = '\xff'; break;                 // a header that is no UTF-8
    case 2: text[data + 130] = '\xc3'; break;             // a data line that is no UTF-8
    case 3: text = text.substr(0, data) + "\n" + text.substr(data); break;  // all lines shift
    case 4: text.erase(text.find('\n', data), 1); break;  // two data lines made one
    default: text.erase(data + 30, 40); break;            // a data line too short
  }
  return text;
}

// A file of some megabytes is cut into chunks of at most half a megabyte, many more than the
// threads, each thread taking one after another: the LFs before each are told on from chunk to
// chunk, whichever thread read it.
TEST(ParallelBlocks, AFileOfManyChunksForEachThreadReadsAsOneThreadReadsIt) {
  const std::string text = plot_text({23, 12, 20000});
  ASSERT_GT(text.size(), std::size_t{5} << 20);
  const Outcome serial = read_serially(text, 12);
  SplitReport report;
  EXPECT_EQ(read(MemoryPositions(text), 12, 2, &report), serial);
  EXPECT_GE(report.chunks, 10u);
  EXPECT_EQ(report.blocks_in_parts, 19999u);
  const std::string bad = damaged(text, 15000, 0);
  EXPECT_EQ(read(MemoryPositions(bad), 12, 2), read_serially(bad, 12));
}

TEST(ParallelBlocks, AFaultInAnyBlockFailsAsOneThreadFailsThere) {
  const std::string text = plot_text({});
  for (std::size_t block = 0; block < 40; ++block) {
    SCOPED_TRACE(::testing::Message() << "block " << block);
    const std::string bad = damaged(text, block, block);
    expect_as_one_thread_reads(bad, std::nullopt);
    expect_as_one_thread_reads(bad, 12);
    EXPECT_NE(read_serially(bad, 12).failure, "");
    // Read in parts, not on one thread after all: else the comparisons above prove nothing. (A
    // fault in the first block ends the reading before it is split: that block tells the width.)
    SplitReport report;
    read(MemoryPositions(bad), 12, 4, &report);
    if (block > 0) {
      EXPECT_GT(report.chunks, 1u);
    }
  }
}

// With faults in several parts, the earliest is the one reported, wherever the others lie.
TEST(ParallelBlocks, TheEarliestOfFaultsInSeveralPartsWins) {
  const std::string text = plot_text({23, 12, 80});
  const std::vector<std::size_t> faulty = {9, 29, 49, 69};  // one in each quarter
  for (std::size_t first = 0; first < faulty.size(); ++first) {
    std::string bad = text;
    // From the end, so that the offsets of the earlier blocks stay as they are.
    for (std::size_t k = faulty.size(); k-- > first;) bad = damaged(bad, faulty[k], 1);
    SCOPED_TRACE(::testing::Message() << "first fault in block " << faulty[first]);
    const Outcome serial = read_serially(bad, 12);
    EXPECT_EQ(serial.where.step, faulty[first] + 1);
    SplitReport report;
    EXPECT_EQ(read(MemoryPositions(bad), 12, 4, &report), serial);
    EXPECT_GT(report.blocks_in_parts, 0u);
  }
}

TEST(ParallelBlocks, AFailingReadFailsAsItDoesForOneThread) {
  const std::string text = plot_text({});
  for (const std::size_t offset : {std::size_t{400}, text.size() / 3, text.size() - 10}) {
    SCOPED_TRACE(offset);
    Outcome serial = read(MemoryPositions(text).fail_at(offset, EIO), 12, 0);
    EXPECT_NE(serial.failure.find("Input/output error"), std::string::npos);
    EXPECT_EQ(read(MemoryPositions(text).fail_at(offset, EIO), 12, 4), serial);
  }
}

// The LFs are counted in the bytes there were when the reading began; bytes appended since are
// read on after the counted blocks, and a file cut shorter since is read by one thread.
TEST(ParallelBlocks, AFileThatChangedSizeIsReadAsItIsNow) {
  const std::string text = plot_text({});
  const Outcome serial = read_serially(text, 12);
  for (const std::uint64_t size : {text.size() / 2, text.size() - 100, text.size() + 1000}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(read(MemoryPositions(text).claim_size(size), 12, 4), serial);
  }
}

std::vector<std::string> fuzz_seeds() {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(QUORVAL_PLOT_FILE_CORPUS)) {
    std::ifstream file(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return seeds;
}

// The fuzzing seeds, each with its first five bytes (the fuzzer's choice of width) left off, and
// each repeated so that its blocks are spread over the threads.
TEST(ParallelBlocks, TheFuzzingSeedsReadAsOneThreadReadsThem) {
  const std::vector<std::string> seeds = fuzz_seeds();
  ASSERT_GE(seeds.size(), 10u);
  for (const std::string& seed : seeds) {
    const std::string text = seed.size() > 5 ? seed.substr(5) : seed;
    const std::size_t head = text.find('\n', text.find('\n') + 1);
    std::string longer = text;
    if (head != std::string::npos) {
      for (int k = 0; k < 8; ++k) longer += text.substr(head + 1);
    }
    for (const std::string& bytes : {text, longer}) {
      for (const std::optional<std::uint32_t> width :
           {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{12},
            std::optional<std::uint32_t>{15}, std::optional<std::uint32_t>{0}}) {
        expect_as_one_thread_reads(bytes, width);
      }
    }
  }
}

TEST(ParallelBlocks, ThreadsAreAsManyAsAskedForAndTheBytesAfford) {
  BlockSplit split;
  split.min_bytes_per_thread = 100;
  split.threads = 8;
  EXPECT_EQ(threads_for(split, 99), 1u);
  EXPECT_EQ(threads_for(split, 450), 4u);
  EXPECT_EQ(threads_for(split, 100000), 8u);
  split.threads = 0;
  EXPECT_EQ(threads_for(split, 1u << 30), std::min(usable_processors(), 256u));
  split.threads = 100000;
  EXPECT_EQ(threads_for(split, 1u << 30), 256u);
  split.min_bytes_per_thread = 0;
  EXPECT_EQ(threads_for(split, 0), 1u);
}

}  // namespace
}  // namespace quorval
