/*
 * Drives LineReader over in-memory fake sources and compares what it returns with lists of
 * expected text. The helpers below turn each result, be it a line, a malformed line, a read error
 * or the end, into one string, so a whole reading is checked by a single vector comparison. The
 * cases vary the line ends, the bytes, the buffer capacity and the way the source delivers or
 * fails its reads.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_source.hpp"
#include "reader/text/line_reader.hpp"

namespace quorval {
namespace {

using namespace std::string_literals;
using testing::FakeSource;

// A line as text, "<end>" for the end of input, "<invalid utf-8>" or "<errno N>" for an error.
std::vector<std::string> all_lines(ByteSource& source, std::size_t capacity = 8192) {
  LineReader reader(source, capacity);
  std::vector<std::string> out;
  for (;;) {
    const NextLine next = reader.next_line();
    if (next.status == NextLine::Status::Line) {
      // Makes a string of its own from the line before the next call to next_line.
      out.emplace_back(next.line);
      continue;
    }
    if (next.status == NextLine::Status::End) {
      out.emplace_back("<end>");
      return out;
    }
    out.push_back(next.error.kind == LineError::Kind::InvalidData
                      ? "<invalid utf-8>"
                      : "<errno " + std::to_string(next.error.os_error) + ">");
    // A malformed line lets the reading go on, but a read error ends the list, so no "<end>"
    // follows "<errno N>". A source that kept failing would otherwise keep this loop running.
    if (next.error.kind == LineError::Kind::Os) return out;
  }
}

std::vector<std::string> all_lines(std::string_view bytes) {
  FakeSource source(bytes);
  return all_lines(source);
}

using Lines = std::vector<std::string>;

TEST(LineReader, EndsLinesAtLfAndDropsOneCrBeforeIt) {
  // A CR is dropped just when an LF follows it: "a\r" keeps its CR at the end of input, and
  // "a\r\r\n" loses one of two. The NUL case needs the s suffix, or its string would stop at
  // "nul".
  const std::vector<std::pair<std::string, Lines>> cases = {
      {"", {"<end>"}},
      {"\n", {"", "<end>"}},
      {"a\nb\n", {"a", "b", "<end>"}},
      {"a\nb", {"a", "b", "<end>"}},
      {"a\r\n", {"a", "<end>"}},
      {"a\r", {"a\r", "<end>"}},
      {"a\r\r\n", {"a\r", "<end>"}},
      {"a\rb\n", {"a\rb", "<end>"}},
      {"\r\n", {"", "<end>"}},
      {"x\ry\rz\r", {"x\ry\rz\r", "<end>"}},
      {"\xEF\xBB\xBFtitle 3\n", {"\xEF\xBB\xBFtitle 3", "<end>"}},
      {"nul\0inside\n"s, {"nul\0inside"s, "<end>"}},
  };
  for (const auto& [bytes, lines] : cases) EXPECT_EQ(all_lines(bytes), lines) << bytes;
}

TEST(LineReader, RejectsMalformedUtf8PerLineAndGoesOn) {
  // Besides a stray 0xFF, the malformed cases are an encoded surrogate (ED A0 80), an overlong NUL
  // (C0 80) and a sequence cut off by the end of input.
  const std::vector<std::pair<std::string, Lines>> cases = {
      {"ok\nbad\xFF\nnext\n", {"ok", "<invalid utf-8>", "next", "<end>"}},
      {"\xED\xA0\x80\n", {"<invalid utf-8>", "<end>"}},
      {"\xC0\x80\n", {"<invalid utf-8>", "<end>"}},
      {"caf\xC3\xA9\n", {"caf\xC3\xA9", "<end>"}},
      {"cut short \xE2\x82", {"<invalid utf-8>", "<end>"}},
      // The LF cannot complete a sequence: a lead byte right before it is malformed.
      {"a\xC3\nb\n", {"<invalid utf-8>", "b", "<end>"}},
  };
  for (const auto& [bytes, lines] : cases) EXPECT_EQ(all_lines(bytes), lines) << bytes;
}

TEST(LineReader, LinesLongerThanTheBufferComeBackWhole) {
  const std::string long_line(20000, 'x');
  EXPECT_EQ(all_lines(long_line + "\nshort\n" + long_line),
            (Lines{long_line, "short", long_line, "<end>"}));
  // A multi-byte character split across two buffer fills is still one character.
  const std::string split = std::string(8191, 'a') + "\xC3\xA9\n";
  // With the default capacity of 8192, the 8191 letters and the byte C3 fill the buffer, and A9
  // comes with the next fill.
  EXPECT_EQ(all_lines(split), (Lines{split.substr(0, split.size() - 1), "<end>"}));
}

TEST(LineReader, ShortAndInterruptedReadsChangeNothing) {
  const std::string bytes = "first 3\r\nTIME\n\n" + std::string(300, 'v') + "\r\nlast\xC3\xA9";
  const Lines expected = all_lines(bytes);
  for (std::size_t chunk : {1, 2, 3, 7, 64}) {
    for (std::size_t interrupts : {0, 1, 3}) {
      FakeSource source(bytes);
      source.chunk(chunk).interrupts_before_each_read(interrupts);
      // At capacity 16 the line of 300 letters spans many fills, and a chunk of 1 parts the CR
      // from its LF and C3 from A9.
      EXPECT_EQ(all_lines(source, 16), expected) << "chunk " << chunk << " interrupts " << interrupts;
    }
  }
}

TEST(LineReader, AFailedReadDropsTheBytesGatheredForItsLine) {
  FakeSource source("one\ntwo half");
  // Offset 8 is the "h" of "half": "one" is complete by then, while the four bytes "two " are
  // gathered and must not come back as a line.
  source.chunk(1).fail_at(8, EIO);
  EXPECT_EQ(all_lines(source), (Lines{"one", "<errno 5>"}));

  // The read error wins over bytes that are also malformed.
  FakeSource malformed("\xFF\xFF");
  malformed.fail_at(1, EIO);
  EXPECT_EQ(all_lines(malformed), (Lines{"<errno 5>"}));
}

TEST(LineReader, AskedAgainAfterTheEndFindsTheEndAgain) {
  FakeSource source("only\n");
  LineReader reader(source, 8192);
  EXPECT_EQ(reader.next_line().line, "only");
  EXPECT_EQ(reader.next_line().status, NextLine::Status::End);
  EXPECT_EQ(reader.next_line().status, NextLine::Status::End);
}

}  // namespace
}  // namespace quorval
