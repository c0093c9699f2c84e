// The block reader at any count of fields per line: every way it reads a data line gives
// parse_float32's value of each trimmed field, and a block's values land in their parameters'
// places, with the line path or without it.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fake_source.hpp"
#include "reader/failure/failure.hpp"
#include "reader/failure/report_mode.hpp"
#include "reader/number/e_format/block_reader.hpp"
#include "reader/read_progress.hpp"
#include "reader/number/parse_float.hpp"
#include "reader/text/line_reader.hpp"
#include "reader/text/whitespace.hpp"

namespace quorval {
namespace {

using e_format::BlockReader;

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

struct Blocks {
  std::string text;                 // the data lines of every block, nothing else
  std::vector<std::string> fields;  // block by block, parameter by parameter
};

// `blocks` blocks of `parameters` fields of `width` bytes, `per_line` to a line: mostly E fields
// of a few shapes, now and then one of another shape or one with a non-ASCII byte before it.
Blocks random_blocks(std::mt19937_64& random, std::uint32_t width, std::uint32_t parameters,
                     std::uint32_t per_line, int blocks) {
  Blocks out;
  for (int b = 0; b < blocks; ++b) {
    for (std::uint32_t j = 0; j < parameters; ++j) {
      char field[64];
      const double value = std::uniform_real_distribution<double>(-10, 10)(random) *
                           std::pow(10.0, std::uniform_int_distribution<int>(-40, 40)(random));
      const int kind = static_cast<int>(random() % 16);
      if (kind == 0) {
        std::snprintf(field, sizeof field, "%*.*f", static_cast<int>(width), 2, value / 1e30);
      } else {
        const int fraction = std::max(0, static_cast<int>(width) - 7 - kind % 3);
        std::snprintf(field, sizeof field, "%*.*E", static_cast<int>(width), fraction, value);
      }
      std::string text(field);
      if (text.size() != width) text = std::string(width - 3, ' ') + "1.5";
      out.fields.push_back(text);
      out.text += text;
      if (j % per_line == per_line - 1 || j + 1 == parameters) {
        out.text += random() % 5 ? "\n" : "\r\n";
      }
    }
  }
  return out;
}

std::vector<float> read_blocks(const Blocks& blocks, std::uint32_t width, std::uint32_t parameters,
                               std::uint32_t per_line, bool line_path, std::size_t chunk) {
  testing::FakeSource source(blocks.text);
  source.chunk(chunk);
  LineReader lines(source, 256);
  ReadProgress progress;
  BlockReader reader(width, parameters, per_line, line_path, progress);
  std::vector<float> values(blocks.fields.size());
  for (std::size_t row = 0; row < values.size(); row += parameters) {
    reader.read_block(lines, values.data() + row);
  }
  return values;
}

TEST(BlockReader, EveryCountOfFieldsPerLineGivesTheGeneralValues) {
  std::mt19937_64 random(20261221);
  for (std::uint32_t per_line : {1u, 3u, 4u, 5u, 7u, 10u, 12u}) {
    for (std::uint32_t width : {9u, 12u, 15u, 16u, 20u}) {
      const std::uint32_t parameters = 1 + static_cast<std::uint32_t>(random() % 30);
      const Blocks blocks = random_blocks(random, width, parameters, per_line, 12);
      for (bool line_path : {true, false}) {
        const std::size_t chunk = 1 + random() % 200;
        const std::vector<float> values =
            read_blocks(blocks, width, parameters, per_line, line_path, chunk);
        for (std::size_t i = 0; i < values.size(); ++i) {
          const ParseFloatResult general = parse_float32(trim_whitespace(blocks.fields[i]));
          ASSERT_TRUE(general.ok) << blocks.fields[i];
          ASSERT_EQ(bits(values[i]), bits(general.value))
              << "[" << blocks.fields[i] << "] " << per_line << " per line, width " << width;
        }
      }
    }
  }
}

TEST(BlockReader, AFieldNoWayCanReadEndsTheReadWithItsText) {
  const QuietReporting quiet;
  const std::string text = " 1.50000E+00 2.50000E+00\n 3.50000E+00 4.5x000E+00\n";
  for (bool line_path : {true, false}) {
    testing::FakeSource source(text);
    LineReader lines(source, 256);
    ReadProgress progress;
    BlockReader reader(12, 4, 2, line_path, progress);
    std::vector<float> row(4);
    try {
      reader.read_block(lines, row.data());
      ADD_FAILURE() << "read a field of no number";
    } catch (const ReadFailure& failure) {
      EXPECT_NE(failure.text().find("Could not parse line"), std::string::npos) << failure.text();
    }
    // The second line's second field: the block's last parameter.
    EXPECT_EQ(progress.data_line, 1u);
    EXPECT_EQ(progress.column, 3u);
    EXPECT_EQ(row[0], 1.5f);
    EXPECT_EQ(row[2], 3.5f);
  }
}

}  // namespace
}  // namespace quorval
