/*
 * Runs the plot reader on temporary files, and once on a fake source that fails midway, and checks
 * values, failure texts and storage. Generated plots come from make_plot, which prints value_of;
 * expect_generated_values computes the same formula again, so a misplaced value shows up by its
 * column and block. For bad input, failure_of and failure_of_path turn a ReadFailure into its
 * text. The storage tests look below the values at capacity, alignment and resident pages, and so
 * depend on the memory calls of the platform.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fake_source.hpp"
#include "reader/failure/failure.hpp"
#include "reader/text/line_reader.hpp"
#include "reader/plot_file.hpp"
#include "support.hpp"

namespace quorval {
namespace {

using namespace std::string_literals;
using testing::Column;
using testing::Columns;
using testing::TempFile;

// The TempFile ends with this call, so the table returned has to hold its values without it.
Table read_table(std::string_view contents, std::uint32_t width) {
  TempFile file(contents);
  return read_plot_file(file.path(), width);
}

Columns read_text(std::string_view contents, std::uint32_t width) {
  return testing::columns_of(read_table(contents, width));
}

// The failure's text, or "<no failure>".
std::string failure_of(std::string_view contents, std::uint32_t width) {
  try {
    // Only the failure matters here, so the columns are dropped. An exception of another type is
    // not caught and fails the test.
    read_text(contents, width);
  } catch (const ReadFailure& failure) {
    return failure.text();
  }
  return "<no failure>";
}

std::string failure_of_path(std::string_view path) {
  try {
    read_plot_file(path, 12);
  } catch (const ReadFailure& failure) {
    return failure.text();
  }
  return "<no failure>";
}

// The value of parameter j in block b of a generated file; exactly representable in binary32.
float value_of(std::size_t j, std::size_t b) {
  // Parameter and block both show in the number, so a swap can't go unseen: j = 2, b = 3 gives
  // 203.25, and j = 1, b = 2 gives -102.25 because the sum 3 is divisible by 3.
  const float magnitude = static_cast<float>(j) * 100.0f + static_cast<float>(b) + 0.25f;
  return (j + b) % 3 == 0 ? -magnitude : magnitude;
}

// A plot file written as a Fortran E-format writer would: values right-aligned in their fields,
// negative ones touching the field before.
std::string make_plot(std::size_t n, std::size_t width, std::size_t blocks,
                      std::string_view eol = "\n") {
  std::string text = "generated run   " + std::to_string(n);
  text += eol;
  for (std::size_t j = 0; j < n; ++j) text += "PARAM_" + std::to_string(j) + std::string(eol);
  // Sign, first digit, point and a four-byte exponent take 7 bytes, so a negative value fills its
  // field completely. The decimals must hold value_of exactly: width 12 leaves 5, enough for
  // 2499.25 but not for 10000.25, so larger tables checked against value_of need wider fields.
  const int precision = static_cast<int>(width) - 7;
  for (std::size_t b = 0; b < blocks; ++b) {
    text += " step " + std::to_string(b) + std::string(eol);
    for (std::size_t j = 0; j < n; ++j) {
      char field[64];
      std::snprintf(field, sizeof field, "%*.*E", static_cast<int>(width), precision,
                    static_cast<double>(value_of(j, b)));
      text += field;
      // A line ends after ten fields or after the last one. With n a multiple of 10 both hold at
      // once and still give a single line end.
      if (j % 10 == 9 || j + 1 == n) text += eol;
    }
  }
  return text;
}

void expect_generated_values(const Columns& columns, std::size_t n, std::size_t blocks) {
  // The sizes are asserted before indexing; a column too short would otherwise be read past its
  // end.
  ASSERT_EQ(columns.size(), n);
  for (std::size_t j = 0; j < n; ++j) {
    ASSERT_EQ(columns[j].size(), blocks) << "column " << j;
    for (std::size_t b = 0; b < blocks; ++b) EXPECT_EQ(columns[j][b], value_of(j, b));
  }
}

TEST(ReadPlotFile, ReadsTheWorkedExample) {
  const std::string lf =
      "demo run   3\nTIME\nPRESSURE\nLEVEL\n step 1\n"
      "  0.0000E+00  1.0130E+05  2.5000E+00\n step 2\n"
      "  1.0000E+01-1.01250E+05  2.4000E+00\n";
  const Columns expected = {{0.0f, 10.0f}, {101300.0f, -101250.0f}, {2.5f, 2.4f}};
  EXPECT_EQ(read_text(lf, 12), expected);
  std::string crlf;
  // A carriage return before each line feed must reach neither the count nor the last field of a
  // line.
  for (char c : lf) crlf += c == '\n' ? "\r\n"s : std::string(1, c);
  EXPECT_EQ(read_text(crlf, 12), expected);
  // With width 15 the first field takes in the start of its neighbour, "  0.0000E+00  1", and the
  // blank inside is no part of a number.
  EXPECT_EQ(failure_of(lf, 15), "Could not parse line: ParseFloatError { kind: Invalid }");
}

TEST(ReadPlotFile, ReadsEveryLayout) {
  // The counts surround multiples of ten, where a block gains a data line. Zero blocks must still
  // give n columns, all empty.
  for (std::size_t n : {1, 9, 10, 11, 12, 20, 23}) {
    for (std::size_t width : {12, 15, 20}) {
      for (std::size_t blocks : {0, 1, 3}) {
        SCOPED_TRACE("n " + std::to_string(n) + " w " + std::to_string(width) + " blocks " +
                     std::to_string(blocks));
        expect_generated_values(read_text(make_plot(n, width, blocks), width), n, blocks);
        expect_generated_values(read_text(make_plot(n, width, blocks, "\r\n"), width), n, blocks);
      }
    }
  }
}

TEST(ReadPlotFile, LinesLongerThanTheReadBuffer) {
  // 900 parameters of 15 bytes: each block is ~13 kB over 90 data lines, names included.
  expect_generated_values(read_text(make_plot(900, 15, 4), 15), 900, 4);
  // 9000 spaces and "2.5" are exactly 9003 bytes, so a single field is longer than the buffer.
  const std::string wide = "1\nX\nh\n" + std::string(9000, ' ') + "2.5\n";
  EXPECT_EQ(read_text(wide, 9003), (Columns{{2.5f}}));
}

TEST(ReadPlotFile, FieldsAreCutByBytesAndTheRestOfTheLineIsIgnored) {
  // Field 1 fills its 12 bytes and touches field 0; bytes after the last field are ignored.
  EXPECT_EQ(read_text("2\na\nb\nh\n  1.0000E+00-1.01250E+05 trailing text\n", 12),
            (Columns{{1.0f}, {-101250.0f}}));
  // n = 12: the first data line's 11th and 12th fields are ignored.
  std::string twelve = "12\n";
  for (int j = 0; j < 12; ++j) twelve += "P\n";
  twelve += "h\n";
  // The first ten fields are 12 bytes wide, the last two 13. That does no harm, since a data line
  // gives ten values and parameters 10 and 11 come from the next line.
  for (int j = 0; j < 12; ++j) twelve += "         " + std::to_string(j) + ".0";
  twelve += "\n       100.0       101.0\n";
  const Columns got = read_text(twelve, 12);
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got[9], Column{9.0f});
  EXPECT_EQ(got[10], Column{100.0f});
  EXPECT_EQ(got[11], Column{101.0f});
  // Unicode whitespace around a value is trimmed; a tab and a no-break space take their bytes.
  EXPECT_EQ(read_text("1\nx\nh\n\t\u00A01.5\u3000\n", 9), (Columns{{1.5f}}));
}

TEST(ReadPlotFile, TheTableOfARegularFileTakesNoGrowthSlack) {
  const Table table = read_table(make_plot(23, 12, 300), 12);
  ASSERT_EQ(table.steps, 300u);
  ASSERT_EQ(table.values.size(), 300u * 23);
  expect_generated_values(testing::columns_of(table), 23, 300);
  // Block headers grow by a digit now and then, so the guess from the first block may be a little
  // high; doubling growth would leave up to twice the size.
  EXPECT_LE(table.values.capacity(), table.values.size() + 3 * 23);
}

TEST(ReadPlotFile, TheTableIsStepMajorAndItsStorageMovesOut) {
  const Table table = read_table(make_plot(23, 12, 3), 12);
  ASSERT_EQ(table.parameters, 23u);
  ASSERT_EQ(table.steps, 3u);
  for (std::size_t b = 0; b < 3; ++b) {
    // Step b starts at b * parameters, with the parameters of that step side by side.
    for (std::size_t j = 0; j < 23; ++j) EXPECT_EQ(table.values[b * 23 + j], value_of(j, b));
  }
  Table source = read_table(make_plot(23, 12, 3), 12);
  const float* const storage = source.values.data();
  const FloatStorage moved = std::move(source.values);
  // The same address shows that the values were handed over without a copy.
  EXPECT_EQ(moved.data(), storage);
}

TEST(ReadPlotFile, DiscardingTheFrontKeepsTheRest) {
  const Table read = read_table(make_plot(2000, 12, 8), 12);
  Table table = read;
  // Well past a page: the pages wholly before the cut go, what follows stays as it was.
  const std::size_t cut = 5 * 2000 + 7;
  // The cut is 10007 floats or 40028 bytes in, no whole number of 4096-byte pages. The page it
  // falls in can hold values from both sides and has to stay. `read` is kept as the standard to
  // compare with.
  discard_values_before(table.values, cut);
  // Starts at the cut, as nothing is promised about the values before it.
  for (std::size_t i = cut; i < table.values.size(); ++i) {
    ASSERT_EQ(table.values[i], read.values[i]) << i;
  }
}

// The pages wholly within [begin, end) that are resident.
std::size_t resident_pages(const void* begin, const void* end) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The start is rounded up and the end down, as a page shared with neighbouring data says nothing
  // about this range. With 4096-byte pages, 5000 to 13000 becomes 8192 to 12288, one page. The
  // mask needs a page size that is a power of two.
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
  // Without a whole page in between, last can lie below first, and the unsigned difference would
  // be huge.
  if (last <= first) return 0;
  std::vector<unsigned char> residency((last - first) / page);
  // mincore needs a page-aligned start and fails on unmapped memory, so this also checks that the
  // whole range is still mapped.
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(first), last - first, residency.data()), 0);
  std::size_t resident = 0;
  // Only the lowest bit of each byte tells whether the page is resident; the others are reserved.
  for (const unsigned char page_state : residency) resident += page_state & 1U;
  return resident;
}

TEST(ReadPlotFile, ALargeTableLiesOnHugePageBoundariesAndKeepsNoSparePageResident) {
  // Every block header but the first is long, so the guess of the blocks from the first is high
  // and the table's storage ends far beyond its values, inside huge pages where they are given.
  const std::string plot = make_plot(1000, 16, 1100);
  std::string text;
  std::size_t from = 0;
  // Puts 8000 spaces after "step" in the headers from step 1 on. The six bytes of "\n step" are
  // copied first, and `from` marks where the part not yet copied begins. Later blocks are then
  // about 24 kB against 16 kB for the first, so dividing the file by the first overstates their
  // number by about half.
  for (std::size_t at = plot.find("\n step 1"); at != std::string::npos;
       at = plot.find("\n step ", at + 1)) {
    text.append(plot, from, at + 6 - from).append(8000, ' ');
    from = at + 6;
  }
  text.append(plot, from);
  const Table table = read_table(text, 16);
  expect_generated_values(testing::columns_of(table), 1000, 1100);
  const float* const values = table.values.data();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values) % (std::uintptr_t{2} << 20), 0U);
  // More than 2 MiB must be spare, or the check for resident pages after it would have little to
  // look at.
  EXPECT_GT(table.values.capacity(), table.values.size() + (std::size_t{2} << 20) / sizeof(float));
  EXPECT_EQ(resident_pages(values + table.values.size(), values + table.values.capacity()), 0U);
}

TEST(ReadPlotFile, ATableInStorageAnEarlierOneGaveBackHoldsOnlyItsOwnValues) {
  const float* given_back = nullptr;
  {
    const Table earlier = read_table(make_plot(1000, 15, 1400), 15);
    // The inner scope ends the earlier table's life before the next read. The pointer is kept just
    // to compare addresses and is not followed.
    given_back = earlier.values.data();
  }
  const Table table = read_table(make_plot(1000, 15, 1100), 15);
  // The rest has a meaning only if the storage was in fact reused, so the test stops here
  // otherwise.
  ASSERT_EQ(table.values.data(), given_back);
  expect_generated_values(testing::columns_of(table), 1000, 1100);
  // The earlier table's values beyond this one's are no longer resident, up to the end of the
  // huge page that holds the last of them.
  const float* const end = table.values.data() + table.values.size();
  const auto huge = std::uintptr_t{2} << 20;
  // The values take 4.4 MB from a 2 MiB boundary, so the end rounds up to 6 MiB. The earlier
  // table's 5.6 MB end before that, and its leftover values all lie in the range checked.
  const auto mapping_end = (reinterpret_cast<std::uintptr_t>(end) + huge - 1) & ~(huge - 1);
  EXPECT_EQ(resident_pages(end, reinterpret_cast<const float*>(mapping_end)), 0U);
}

TEST(ReadPlotFile, BlocksUnlikeTheFirstReadTheSame) {
  // Sizing the columns from the first block is a guess only: later blocks may be longer or
  // shorter, and the values must come out the same either way.
  const std::string short_first = "2\na\nb\nh\n 1.0 2.0\n" +
                                  std::string("a much longer block header line\n") +
                                  " 3.0 4.0 and trailing text on the data line\nh\n 5.0 6.0\n";
  EXPECT_EQ(read_text(short_first, 4), (Columns{{1, 3, 5}, {2, 4, 6}}));
  // The opposite case: a 500-byte first header makes the guess too low, so the table has to grow
  // while reading.
  const std::string long_first = "1\na\n" + std::string(500, 'h') + "\n 1.0\nh\n 2.0\nh\n 3.0\n";
  EXPECT_EQ(read_text(long_first, 4), (Columns{{1, 2, 3}}));
}

TEST(ReadPlotFile, CountsAndNamesTakenAsTheyStand) {
  // A first line without a token counts as zero parameters. With none, no field is cut, so any
  // text and even width 0 pass; width 0 is also accepted with three parameters as long as no block
  // follows.
  EXPECT_EQ(read_text("\n", 12), Columns{});
  EXPECT_EQ(read_text(" \t \r\nany text\n\nmore\n", 12), Columns{});
  EXPECT_EQ(read_text("0\nlines of any text\n  1.0\n", 0), Columns{});
  EXPECT_EQ(read_text("params 3\na\nb\nc\n", 12), Columns(3));
  EXPECT_EQ(read_text("run +2\n\n\n", 12), Columns(2));
  EXPECT_EQ(read_text("3\na\nb\nc\n", 0), Columns(3));
  EXPECT_EQ(read_text("\xEF\xBB\xBF 1\nname\nh\n 7\n", 2), (Columns{{7.0f}}));
}

TEST(ReadPlotFile, EachFailureHasItsText) {
  const std::string bad_utf8 =
      "Failed to read line!: Error { kind: InvalidData, message: \"stream did not contain valid "
      "UTF-8\" }";
  struct Case {
    std::string contents;
    std::uint32_t width;
    std::string text;
  };
  // The same early end has different texts: "Failed to read line!" among the names, "Error reading
  // line" inside a block. UTF-8 is checked in lines whose content is ignored too, as the case with
  // 0 parameters shows. Byte indices count from the start of the line: three fields of 12 need 36
  // bytes where there are 35.
  const std::vector<Case> cases = {
      {"", 12, "Failed ot read line!"},
      {"", 0, "Failed ot read line!"},
      {"\xFF\n", 12, bad_utf8},
      {"0\nfine\nnot \xC3\x28 fine\n", 12, bad_utf8},
      {"2\nTIME\n\xFF\n", 12, bad_utf8},
      {"1\nT\nh\n\xED\xA0\x80\n", 12, bad_utf8},
      {"x\n", 12, "The first line should end with the number of parameters:\n'x'"},
      {"3 params\r\n", 12, "The first line should end with the number of parameters:\n'3 params'"},
      {"run -7\n", 12, "The first line should end with the number of parameters:\n'run -7'"},
      {"2\nTIME\n", 12, "Failed to read line!"},
      {"3\na\nb\nc\nh\n         1.0         2.0         3.0\n\n", 12, "Error reading line"},
      {"3\na\nb\nc\nh\n", 12, "Error reading line"},
      {"11\na\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nhead\n" + std::string(120, '1') + "\n", 12,
       "Error reading line"},
      {"3\na\nb\nc\nh\n         1.0         2.0        3.0\n", 12,
       "byte index 36 is out of bounds of `         1.0         2.0        3.0`"},
      {"1\na\nh\n            \n", 12, "Could not parse line: ParseFloatError { kind: Empty }"},
      {"1\na\nh\n     1.5D+00\n", 12, "Could not parse line: ParseFloatError { kind: Invalid }"},
      {"1\na\nh\n1.5\n", 0, "Could not parse line: ParseFloatError { kind: Empty }"},
      {"1\na\nh\n1.5\n", 4294967295u, "byte index 4294967295 is out of bounds of `1.5`"},
      {"1\na\nh\n1234567890a\u00E9\n", 12,
       "byte index 12 is not a char boundary; it is inside '\u00E9' (bytes 11..13) of "
       "`1234567890a\u00E9`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of(c.contents, c.width), c.text) << c.contents;
  }
}

TEST(ReadPlotFile, OpenFailuresNameTheirCause) {
  EXPECT_EQ(failure_of_path("/nonexistent/plot.txt"),
            "Plot file not found!: Os { code: 2, kind: NotFound, message: \"No such file or "
            "directory\" }");
  // The s suffix keeps the NUL and what follows it; a plain literal would be cut to "plot".
  const std::string with_nul = "plot\0file"s;
  EXPECT_EQ(failure_of_path(with_nul),
            "Plot file not found!: Error { kind: InvalidInput, message: \"file name contained an "
            "unexpected NUL byte\" }");
  // A directory can be opened for reading, so the failure comes from the first read and has that
  // text instead of the one for opening.
  EXPECT_EQ(failure_of_path("/"),
            "Failed to read line!: Os { code: 21, kind: IsADirectory, message: \"Is a "
            "directory\" }");
}

TEST(ReadPlotFile, AReadErrorInTheMiddleAbortsWithItsCause) {
  const std::string text = make_plot(3, 12, 2);
  testing::FakeSource source(text);
  // The error lies 10 bytes before the end, inside the last data line. The first block has been
  // read by then, yet the call must throw and not return what it has.
  source.chunk(5).fail_at(text.size() - 10, EIO);
  LineReader lines(source, 64);
  try {
    read_plot_lines(lines, 12);
    FAIL() << "no failure";
  } catch (const ReadFailure& failure) {
    EXPECT_EQ(failure.text(),
              "Failed to read line!: Os { code: 5, kind: Uncategorized, message: \"Input/output "
              "error\" }");
  }
}

TEST(ReadPlotFile, ClosesTheFileOnEveryPath) {
  auto open_descriptors = [] {
    int count = 0;
    // F_GETFD changes nothing and fails on a closed descriptor, so it can count the open ones.
    for (int fd = 0; fd < 1024; ++fd) count += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return count;
  };
  const int before = open_descriptors();
  // One round has a failure while parsing, a full read, and a path that opens but can't be read.
  // Fifty rounds would make even a single leak per round plain.
  for (int i = 0; i < 50; ++i) {
    (void)failure_of("3\na\nb\nc\nh\n   1.0\n", 12);
    (void)read_text(make_plot(3, 12, 2), 12);
    (void)failure_of_path("/");
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace quorval
