// LineReader over a source that hands out the fuzz input in pieces, interrupted and perhaps failing
// part way, against the reference splitter. The first four bytes choose the read size, the number
// of interrupted reads before each read, the buffer capacity and the offset of a failing read.

#include <algorithm>  // before fake_source.hpp, which uses std::min without it
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fake_source.hpp"
#include "reader/text/line_reader.hpp"
#include "reference_lines.hpp"

namespace {

using quorval::LineReader;
using quorval::NextLine;
using quorval::fuzz::ReferenceLine;

struct Setup {
  std::size_t chunk;
  std::size_t interrupts;
  std::size_t capacity;
  std::size_t fail_at;  // SIZE_MAX: never
};

Setup setup_from(const std::uint8_t* data) {
  static constexpr std::size_t kCapacities[] = {1, 2, 3, 4, 7, 16, 64, 8192};
  const std::size_t chunk = data[0] < 0xC0 ? 1 + data[0] % 24 : SIZE_MAX;
  const std::size_t fail_at = data[3] < 0x40 ? SIZE_MAX : (data[3] - 0x40) * 3U;
  return {chunk, data[1] % 4U, kCapacities[data[2] % 8], fail_at};
}

[[noreturn]] void mismatch(std::size_t index, const char* what) {
  std::fprintf(stderr, "LineReader disagrees at line %zu: %s\n", index, what);
  std::abort();
}

void expect_line(LineReader& reader, const ReferenceLine& want, std::size_t index) {
  const NextLine got = reader.next_line();
  if (!want.valid) {
    if (got.status != NextLine::Status::Error) mismatch(index, "expected the invalid-data error");
    if (got.error.kind != quorval::LineError::Kind::InvalidData) mismatch(index, "wrong error kind");
    return;
  }
  if (got.status != NextLine::Status::Line) mismatch(index, "expected a line");
  if (got.line != want.text) mismatch(index, "different text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return -1;
  const Setup setup = setup_from(data);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 4, size - 4);
  quorval::testing::FakeSource source(bytes);
  source.chunk(setup.chunk).interrupts_before_each_read(setup.interrupts);
  const bool fails = setup.fail_at <= bytes.size();
  if (fails) source.fail_at(setup.fail_at, EIO);

  LineReader reader(source, setup.capacity);
  const std::string_view delivered = fails ? bytes.substr(0, setup.fail_at) : bytes;
  const auto want = fails ? quorval::fuzz::reference_complete_lines(delivered)
                          : quorval::fuzz::reference_lines(delivered);
  for (std::size_t i = 0; i < want.size(); ++i) expect_line(reader, want[i], i);

  const NextLine last = reader.next_line();
  if (fails) {
    if (last.status != NextLine::Status::Error || last.error.kind != quorval::LineError::Kind::Os ||
        last.error.os_error != EIO) {
      mismatch(want.size(), "expected the read error");
    }
    return 0;
  }
  if (last.status != NextLine::Status::End) mismatch(want.size(), "expected the end");
  // No end state is kept: asking again reads the source again and finds the end again.
  if (reader.next_line().status != NextLine::Status::End) mismatch(want.size(), "end not repeated");
  return 0;
}
