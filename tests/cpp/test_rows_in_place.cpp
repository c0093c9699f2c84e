// A table read in pieces into a chunk's spare room: the rows stay where they were put while later
// pieces are read after them, and the reading stops at a block boundary where the room ends.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_source.hpp"
#include "reader/failure/failure.hpp"
#include "reader/failure/report_mode.hpp"
#include "reader/plot_contents.hpp"
#include "reader/rows_in_place.hpp"
#include "support.hpp"

namespace quorval {
namespace {

using testing::FakeSource;

constexpr std::uint32_t kParameters = 12;  // two data lines a block

// Builds one block in fixed columns of 12 characters, right-aligned: step 1, column 0 is
// "1.0000E+00" with two spaces before it. A field must not exceed 12 characters, since the
// unsigned subtraction for the padding would wrap.
std::string block(int step) {
  std::string text = " step " + std::to_string(step) + "\n";
  for (std::uint32_t j = 0; j < kParameters; ++j) {
    const std::string field = std::to_string(step) + "." + std::to_string(j) + "000E+00";
    text += std::string(12 - field.size(), ' ') + field;
    // Ten fields fill the first data line, so columns 10 and 11 go on the second.
    if (j == 9 || j == kParameters - 1) text += "\n";
  }
  return text;
}

// Parses the same digits that block() prints, without the trailing zeros and exponent, so both
// sides round to the same float. Column 10 of step 1 is "1.10", the same number as column 1.
std::vector<float> row_of(int step) {
  std::vector<float> row;
  for (std::uint32_t j = 0; j < kParameters; ++j) {
    row.push_back(std::stof(std::to_string(step) + "." + std::to_string(j)));
  }
  return row;
}

// What one reading achieved: rows it added, not the chunk's total, and the step number expected
// next, which is 3 after blocks 1 and 2.
struct Piece {
  std::size_t rows;
  std::uint64_t complete;  // bytes of the piece's complete blocks
  std::uint64_t step_due;
};

// Reads `text` (blocks only) into the chunk, in place, from the block numbered steps_before + 1,
// with the reader that the readings before it used.
Piece read_piece(std::string_view text, Table& chunk, std::uint64_t steps_before,
                 InPlaceReader& reader) {
  const QuietReporting quiet;
  FakeSource source(text);
  LineReader lines(source.chunk(7), 64);
  ReadRequest request;
  request.width = 12;
  request.resume = ReadRequest::Resume{kParameters, steps_before, &reader};
  PlotContents contents;
  // Moved in here and moved back after the reading, never copied, so the callers can compare the
  // address of the values. If the reading throws, the table stays behind in contents and the
  // caller's chunk is not restored; the failure test therefore sets up its reading itself.
  contents.table = std::move(chunk);
  const std::size_t before = contents.table.steps;
  read_plot_contents_into(lines, request, contents);
  chunk = std::move(contents.table);
  return {chunk.steps - before, contents.progress.complete_bytes, contents.progress.step};
}

// Row s must hold step first_step + s. Every row that chunk.steps claims is compared bit by bit,
// so a part-written last row has to be taken off the count first.
void expect_rows(const Table& chunk, int first_step) {
  for (std::size_t s = 0; s < chunk.steps; ++s) {
    const std::vector<float> expected = row_of(first_step + static_cast<int>(s));
    EXPECT_EQ(std::memcmp(chunk.values.data() + s * kParameters, expected.data(),
                          kParameters * sizeof(float)), 0) << "row " << s;
  }
}

TEST(RowsInPlace, PiecesGoAfterTheRowsAlreadyReadWithoutMovingThem) {
  Table chunk = make_chunk(kParameters, 6);
  const float* const storage = chunk.values.data();
  EXPECT_EQ(room_in_rows(chunk), 6u);
  InPlaceReader reader;
  const Piece first = read_piece(block(1) + block(2), chunk, 0, reader);
  EXPECT_EQ(first.rows, 2u);
  EXPECT_EQ(first.complete, (block(1) + block(2)).size());
  EXPECT_EQ(first.step_due, 3u);
  // Two steps came before, so the block must be numbered 3. It takes one of the four rows left and
  // leaves room for three.
  const Piece second = read_piece(block(3), chunk, 2, reader);
  EXPECT_EQ(second.rows, 1u);
  EXPECT_EQ(chunk.values.data(), storage);
  EXPECT_EQ(chunk.steps, 3u);
  EXPECT_EQ(room_in_rows(chunk), 3u);
  expect_rows(chunk, 1);
}

TEST(RowsInPlace, TheReadingStopsAtTheBlockWhereTheRoomEnds) {
  Table chunk = make_chunk(kParameters, 2);
  const float* const storage = chunk.values.data();
  const std::string text = block(5) + block(6) + block(7) + block(8);
  InPlaceReader reader;
  // Four blocks meet room for two: 5 and 6 are stored, while 7 and 8 stay unread by this piece's
  // count.
  const Piece piece = read_piece(text, chunk, 4, reader);
  EXPECT_EQ(piece.rows, 2u);
  EXPECT_EQ(piece.complete, (block(5) + block(6)).size());  // where the next reading resumes
  EXPECT_EQ(piece.step_due, 7u);
  EXPECT_EQ(chunk.values.data(), storage);
  EXPECT_EQ(room_in_rows(chunk), 0u);
  expect_rows(chunk, 5);
  Table next = make_chunk(kParameters, 4);
  // Continues at the byte where the complete blocks ended, with six steps behind it and the same
  // reader but a new chunk, so blocks 7 and 8 become rows 0 and 1.
  const Piece rest = read_piece(std::string_view(text).substr(piece.complete), next, 6, reader);
  EXPECT_EQ(rest.rows, 2u);
  expect_rows(next, 7);
}

TEST(RowsInPlace, AFailureIsToldToItsOwnReadingAndLeavesTheRowsBeforeItInPlace) {
  Table chunk = make_chunk(kParameters, 4);
  const float* const storage = chunk.values.data();
  InPlaceReader reader;
  read_piece(block(1), chunk, 0, reader);
  std::string broken = block(2);
  // Counting back from the final newline, the fifth character is the 'E' of the last number, so
  // "2.11000E+00" becomes "2.11000y+00" and parsing fails in column 11.
  broken[broken.size() - 5] = 'y';  // in its last field
  const QuietReporting quiet;
  const AbortScope scope;
  FakeSource source(broken);
  LineReader lines(source.chunk(7), 64);
  ReadRequest request;
  request.width = 12;
  request.resume = ReadRequest::Resume{kParameters, 1, &reader};
  PlotContents contents;  // another progress than the first reading's, which is gone
  contents.table = std::move(chunk);
  EXPECT_THROW(read_plot_contents_into(lines, request, contents), ReadFailure);
  EXPECT_EQ(contents.table.values.data(), storage);
  EXPECT_EQ(contents.table.steps, 2u);  // block 2's row claimed, part-written
  EXPECT_EQ(contents.progress.step, 2u);
  EXPECT_EQ(contents.progress.column, std::optional<std::uint32_t>(kParameters - 1));
  // Data lines count from zero: column 11 is on the second line of the block.
  EXPECT_EQ(contents.progress.data_line, 1u);
  // Takes the claimed but unfinished row off again, leaving only block 1's row to compare.
  contents.table.steps = 1;
  expect_rows(contents.table, 1);
}

TEST(RowsInPlace, AChunkWithoutParametersHasNoRowsAndNoRoom) {
  Table chunk = make_chunk(0, 4);
  EXPECT_EQ(room_in_rows(chunk), 0u);
  const QuietReporting quiet;
  FakeSource source(" step 1\n step 2\n");
  LineReader lines(source, 64);
  ReadProgress progress;
  InPlaceReader reader;
  read_blocks_in_place(lines, chunk, 12, VectorPaths::Fastest, progress, reader);
  EXPECT_EQ(chunk.steps, 0u);
  // Both step lines were consumed although the chunk had no room, so zero room does not stop the
  // reading when a row has no columns; the next step due is 3.
  EXPECT_EQ(progress.step, 3u);
}

}  // namespace
}  // namespace quorval
