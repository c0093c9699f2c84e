// read_plot_lines on whole files. The first byte chooses the field width (0, 1, 12, 15, a small
// one, or any 32-bit value taken from the next four bytes) and the read size of a second reading
// of the same bytes, which takes only the baseline vector paths: both readings must end alike, with
// the same columns bit for bit or the same abort text. The fuller reading (read_plot_contents) must
// end as they do with the width given, and without it as the plain reading with the width it
// found, or with 12 or 15 where it failed, unless it found the width unclear. Split among 2 to 5
// threads (one byte a thread at least), the fuller reading with the width given must end as it
// does on one (for every other input). Every abort writes its failure report to descriptor 2; run with
// -close_fd_mask=2
// (scripts/fuzz.sh does) so that libFuzzer keeps its own output and the sanitizers' reports.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>  // before fake_source.hpp, which uses std::min without it
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <optional>
#include <string_view>
#include <variant>

#include "fake_source.hpp"
#include "memory_positions.hpp"
#include "reader/failure/failure.hpp"
#include "reader/text/line_reader.hpp"
#include "reader/field_width.hpp"
#include "reader/plot_contents.hpp"
#include "reader/plot_file.hpp"

namespace {

using quorval::Table;

constexpr std::size_t kHeader = 5;

std::uint32_t width_from(const std::uint8_t* header) {
  const std::uint32_t value = std::uint32_t{header[1]} << 24 | std::uint32_t{header[2]} << 16 |
                              std::uint32_t{header[3]} << 8 | header[4];
  switch (header[0] % 8) {
    case 0: return 0;
    case 1: return 1;
    case 2: case 3: return 12;
    case 4: case 5: return 15;
    case 6: return header[1] % 40;
    default: return value;
  }
}

using Outcome = std::variant<Table, std::string>;

Outcome read_all(std::string_view bytes, std::uint32_t width, std::size_t chunk, std::size_t interrupts,
                 quorval::VectorPaths paths) {
  quorval::testing::FakeSource source(bytes);
  source.chunk(chunk).interrupts_before_each_read(interrupts);
  quorval::LineReader lines(source, quorval::kReadBufferCapacity);
  // The boundary's part: each reading starts with no abort in flight.
  const quorval::AbortScope scope;
  try {
    return quorval::read_plot_lines(lines, width, paths);
  } catch (const quorval::ReadFailure& failure) {
    if (failure.text().empty()) std::abort();
    return failure.text();
  }
}

bool same_bits(const Table& a, const Table& b) {
  if (a.parameters != b.parameters || a.steps != b.steps || a.values.size() != b.values.size() ||
      a.values.size() != a.steps * a.parameters)
    return false;
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a.values[i]) != std::bit_cast<std::uint32_t>(b.values[i])) return false;
  }
  return true;
}

bool same_outcome(const Outcome& a, const Outcome& b) {
  if (a.index() != b.index()) return false;
  if (a.index() == 1) return std::get<1>(a) == std::get<1>(b);
  return same_bits(std::get<0>(a), std::get<0>(b));
}

struct Contents {
  Outcome outcome;
  std::uint32_t width = 0;
  bool unclear = false;
};

// `threads` 0: on one thread.
Contents read_contents(std::string_view bytes, std::optional<std::uint32_t> width,
                       unsigned threads = 0) {
  quorval::testing::FakeSource source(bytes);
  // A copy of the input for the split to read from, made only for a split reading.
  std::optional<quorval::testing::MemoryPositions> positions;
  quorval::LineReader lines(source, quorval::kReadBufferCapacity);
  const quorval::AbortScope scope;
  try {
    quorval::ReadRequest request;
    request.width = width;
    if (threads > 0) {
      positions.emplace(bytes);
      request.split = quorval::BlockSplit{&*positions, 0, threads, 1};
    }
    quorval::PlotContents contents = quorval::read_plot_contents(lines, request);
    if (contents.head.names.size() != contents.table.parameters) std::abort();
    return {std::move(contents.table), contents.width};
  } catch (const quorval::ReadFailure& failure) {
    return {failure.text()};
  } catch (const quorval::UnclearFieldWidth&) {
    return {std::string(), 0, true};
  }
}

void check_split(std::string_view bytes, std::optional<std::uint32_t> width, unsigned threads,
                 const Contents& single) {
  const Contents split = read_contents(bytes, width, threads);
  if (split.unclear != single.unclear || split.width != single.width ||
      !same_outcome(split.outcome, single.outcome)) {
    std::abort();
  }
}

void check_contents(std::string_view bytes, std::uint32_t width, const Outcome& whole,
                    unsigned threads) {
  const Contents given = read_contents(bytes, width);
  if (!same_outcome(given.outcome, whole)) std::abort();
  if (threads > 0) check_split(bytes, width, threads, given);
  const Contents found = read_contents(bytes, std::nullopt);
  if (found.unclear) return;
  if (found.outcome.index() == 0) {
    if (!same_outcome(found.outcome, read_all(bytes, found.width, SIZE_MAX, 0,
                                              quorval::VectorPaths::Fastest))) {
      std::abort();
    }
    return;
  }
  for (const std::uint32_t candidate : {12u, 15u}) {
    if (same_outcome(found.outcome,
                     read_all(bytes, candidate, SIZE_MAX, 0, quorval::VectorPaths::Fastest))) {
      return;
    }
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The bad-count line goes to descriptor 1, which libFuzzer does not use.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 1);
    ::close(null);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return -1;
  const std::uint32_t width = width_from(data);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + kHeader, size - kHeader);
  const Outcome whole = read_all(bytes, width, SIZE_MAX, 0, quorval::VectorPaths::Fastest);
  const Outcome pieces =
      read_all(bytes, width, 1 + (data[0] >> 3), data[0] % 3, quorval::VectorPaths::Baseline);
  if (whole.index() != pieces.index()) std::abort();
  if (whole.index() == 1) {
    if (std::get<1>(whole) != std::get<1>(pieces)) std::abort();
  } else if (!same_bits(std::get<0>(whole), std::get<0>(pieces))) {
    std::abort();
  }
  // Every other input only: a thread costs much more under the sanitizers than a small read.
  check_contents(bytes, width, whole, data[1] % 2 == 0 ? 0 : 2 + (data[1] >> 1) % 4);
  return 0;
}
