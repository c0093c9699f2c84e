#include "reader/parallel_blocks.hpp"

#include <sched.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "reader/failure/failure.hpp"
#include "reader/failure/report_mode.hpp"
#include "reader/number/e_format/block_reader.hpp"
#include "reader/side_by_side.hpp"
#include "reader/text/line_ends.hpp"

namespace quorval {
namespace {

// Many more threads than processors only share them.
constexpr unsigned kMaxThreads = 256;
// The line ends are counted through a buffer that stays in the processor's cache.
constexpr std::size_t kCountingBuffer = std::size_t{256} << 10;
// More parts than threads, taken as threads come free: the machine's other work slows some threads
// more than others.
constexpr unsigned kPartsPerThread = 4;
// The few lines before a part's first block are looked through in smaller reads.
constexpr std::size_t kSkippingBuffer = std::size_t{16} << 10;

// The LFs of the bytes from `from` up to `to`; none where they cannot all be read (a failed read,
// a file cut shorter meanwhile).
std::optional<std::uint64_t> line_ends_between(const PositionedBytes& bytes, std::uint64_t from,
                                               std::uint64_t to) {
  const auto capacity =
      static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kCountingBuffer));
  const auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  std::uint64_t count = 0;
  while (from < to) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, capacity));
    const ssize_t got = bytes.read_at(buffer.get(), wanted, from);
    if (got <= 0) return std::nullopt;
    count += count_line_ends(buffer.get(), static_cast<std::size_t>(got));
    from += static_cast<std::uint64_t>(got);
  }
  return count;
}

// The offset just past the `wanted`-th LF from `from` on; none where the bytes end or fail first.
std::optional<std::uint64_t> offset_past_line_ends(const PositionedBytes& bytes,
                                                   std::uint64_t from, std::uint64_t wanted) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kSkippingBuffer);
  while (wanted > 0) {
    const ssize_t got = bytes.read_at(buffer.get(), kSkippingBuffer, from);
    if (got <= 0) return std::nullopt;
    const LineEndsFound found =
        find_line_ends(buffer.get(), static_cast<std::size_t>(got), wanted);
    wanted -= found.found;
    from += found.length;
  }
  return from;
}

std::uint64_t lines_per_block(std::uint32_t parameters) {
  return 1 + (std::uint64_t{parameters} + kPlotFieldsPerLine - 1) / kPlotFieldsPerLine;
}

// The blocks after the first that one thread reads: `count` of them from block `first` (0 is
// the second block of the file), which begins just past the `skip`-th LF from `range_start` on.
struct Part {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::uint64_t range_start = 0;
  std::uint64_t skip = 0;
  // Filled in by the thread that reads it:
  std::uint64_t start = 0;  // where its first block begins
  std::optional<PositionedStream> stream;
  std::optional<LineReader> lines;  // past its last block once it is read
  ReadProgress progress;
  bool read = false;  // every one of its blocks read
};

// The bounds of `ranges` byte ranges from `begin` to `end`, as equal as bytes allow.
std::vector<std::uint64_t> range_bounds(std::uint64_t begin, std::uint64_t end, unsigned ranges) {
  const std::uint64_t bytes = end - begin;
  std::vector<std::uint64_t> bounds(ranges + 1);
  for (unsigned i = 0; i <= ranges; ++i) {
    bounds[i] = begin + bytes / ranges * i + std::min<std::uint64_t>(i, bytes % ranges);
  }
  return bounds;
}

// The LFs of each range, counted by `threads` side by side; none where one range could not be read.
std::optional<std::vector<std::uint64_t>> line_ends_by_range(
    const PositionedBytes& bytes, const std::vector<std::uint64_t>& bounds, unsigned threads) {
  const std::size_t ranges = bounds.size() - 1;
  std::vector<std::optional<std::uint64_t>> counted(ranges);
  auto count = [&](std::size_t i) noexcept {
    // A thread's allocations fail as a quiet caller's do, with std::bad_alloc: the reading is
    // then done on one thread, which fails as its caller's failures fail.
    const QuietReporting quiet;
    try {
      counted[i] = line_ends_between(bytes, bounds[i], bounds[i + 1]);
    } catch (...) {
    }
  };
  share_out(ranges, threads, count);
  std::vector<std::uint64_t> counts;
  for (const std::optional<std::uint64_t>& each : counted) {
    if (!each) return std::nullopt;
    counts.push_back(*each);
  }
  return counts;
}

// The parts of the blocks that follow the byte ranges `bounds`, at most one a range: the part of a
// range begins with the first block whose header begins inside it (the first part, at the first
// range's start) and ends where the next part begins; the last ends with the last block the LFs
// make whole. Fewer than two parts: not worth splitting.
std::vector<Part> parts_of(const std::vector<std::uint64_t>& bounds,
                           const std::vector<std::uint64_t>& line_ends, std::uint64_t per_block) {
  std::uint64_t total = 0;
  for (const std::uint64_t count : line_ends) total += count;
  const std::uint64_t blocks = total / per_block;
  // Each range's first block: the first whose header line begins past its start. Line k (from 0)
  // begins just past the k-th LF.
  std::vector<std::uint64_t> first(line_ends.size() + 1, blocks);
  std::vector<std::uint64_t> skip(line_ends.size(), 0);
  first[0] = 0;
  std::uint64_t before = 0;  // the LFs before the range
  for (std::size_t i = 1; i < line_ends.size(); ++i) {
    before += line_ends[i - 1];
    const std::uint64_t block = (before + 1 + per_block - 1) / per_block;
    first[i] = std::min(block, blocks);
    if (block <= blocks) skip[i] = block * per_block - before;
  }
  std::vector<Part> parts;
  parts.reserve(line_ends.size());
  for (std::size_t i = 0; i < line_ends.size(); ++i) {
    if (first[i + 1] <= first[i]) continue;
    Part& part = parts.emplace_back();
    part.first = first[i];
    part.count = first[i + 1] - first[i];
    part.range_start = bounds[i];
    part.skip = skip[i];
  }
  if (parts.size() < 2) parts.clear();
  return parts;
}

// Claims the rows of the counted blocks (the first block's row is there already), and room for
// the few that the rest may add: an unterminated last line that makes one more block whole, and a
// further block begun. More than that grows the table as the single reading grows it.
void claim_rows(Table& table, std::uint64_t blocks) {
  const std::size_t rows = 1 + static_cast<std::size_t>(blocks);
  table.values.reserve((rows + 2) * table.parameters);
  table.values.resize(rows * table.parameters);
  table.steps = rows;
}

struct Reading {
  const PositionedBytes& bytes;
  Table& table;
  std::uint32_t width;
  VectorPaths paths;
};

e_format::BlockReader block_reader(const Reading& reading, ReadProgress& progress) {
  return e_format::BlockReader(reading.width, reading.table.parameters, kPlotFieldsPerLine,
                               reading.paths == VectorPaths::Fastest, progress);
}

// Reads a part's blocks into their rows. Whatever goes wrong (a failure of the layout, a file
// that has changed since its LFs were counted, exhausted memory) leaves the part unread, to be
// read again on the caller's thread; nothing is reported from here.
void read_part(Part& part, const Reading& reading) noexcept {
  const QuietReporting quiet;
  const AbortScope scope;
  try {
    part.start = part.range_start;
    if (part.skip > 0) {
      const std::optional<std::uint64_t> start =
          offset_past_line_ends(reading.bytes, part.range_start, part.skip);
      if (!start) return;
      part.start = *start;
    }
    LineReader& lines = part.lines.emplace(part.stream.emplace(reading.bytes, part.start),
                                           kReadBufferCapacity);
    part.progress.part = ReadProgress::Part::BlockHeader;
    part.progress.step = 1 + part.first;
    e_format::BlockReader blocks = block_reader(reading, part.progress);
    const std::size_t n = reading.table.parameters;
    float* row = reading.table.values.data() + (1 + part.first) * n;
    for (std::uint64_t k = 0; k < part.count; ++k, row += n) {
      if (!begin_block(lines, part.progress)) return;
      blocks.read_block(lines, row);
    }
    part.read = true;
  } catch (...) {
  }
}

// On every way out of a reading that goes on from a row: the table cut to the rows begun, and the
// bytes of the complete blocks counted from the line reader's own start, `origin` bytes after the
// reading's.
class GoingOn {
 public:
  GoingOn(Table& table, std::size_t row, ReadProgress& progress, std::uint64_t origin) noexcept
      : table_(table), rows_(row), progress_(progress), origin_(origin) {}
  GoingOn(const GoingOn&) = delete;
  GoingOn& operator=(const GoingOn&) = delete;
  ~GoingOn() {
    table_.steps = rows_;
    table_.values.resize(rows_ * table_.parameters);
    progress_.complete_bytes += origin_;
  }

  // The next block's row: claimed already, or claimed now.
  float* next_row() {
    float* row = rows_ < table_.steps ? table_.values.data() + rows_ * table_.parameters
                                      : table_.append_row();
    ++rows_;
    return row;
  }

 private:
  Table& table_;
  std::size_t rows_;
  ReadProgress& progress_;
  std::uint64_t origin_;
};

// The single reading from the header of the block of row `row` on, from `lines` (which began
// `origin` bytes after the reading's own line reader) to the end of the file.
void read_on_from_row(LineReader& lines, const Reading& reading, std::size_t row,
                      ReadProgress& progress, std::uint64_t origin) {
  progress.part = ReadProgress::Part::BlockHeader;
  progress.step = row;  // row r holds the block of step r + 1
  e_format::BlockReader blocks = block_reader(reading, progress);
  GoingOn going_on(reading.table, row, progress, origin);
  while (begin_block(lines, progress)) blocks.read_block(lines, going_on.next_row());
}

// Reads the parts, `threads` side by side, then the rest from the end of the last part, or, where a part
// failed, from the end of the part before the earliest that failed.
void read_parts(std::vector<Part>& parts, unsigned threads, LineReader& lines,
                const Reading& reading, std::uint64_t reading_start, ReadProgress& progress) {
  auto read_one = [&](std::size_t i) noexcept { read_part(parts[i], reading); };
  share_out(parts.size(), threads, read_one);
  std::size_t failed = 0;
  while (failed < parts.size() && parts[failed].read) ++failed;
  const Part& last = parts.back();
  const std::uint64_t row =
      1 + (failed < parts.size() ? parts[failed].first : last.first + last.count);
  if (failed == 0) {
    read_on_from_row(lines, reading, row, progress, 0);
  } else {
    Part& before = parts[failed - 1];
    read_on_from_row(*before.lines, reading, row, progress, before.start - reading_start);
  }
}

}  // namespace

unsigned usable_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned threads_for(const BlockSplit& split, std::uint64_t bytes) noexcept {
  const std::uint64_t wanted = split.threads != 0 ? split.threads : usable_processors();
  const std::uint64_t affordable = bytes / std::max<std::uint64_t>(split.min_bytes_per_thread, 1);
  return static_cast<unsigned>(std::max<std::uint64_t>(
      1, std::min({wanted, affordable, std::uint64_t{kMaxThreads}})));
}

void read_blocks_after_first_split(LineReader& lines, Table& table, std::uint32_t field_width,
                                   std::uint64_t first_block_bytes, VectorPaths paths,
                                   ReadProgress& progress, const BlockSplit& split) {
  const std::uint64_t begin = split.start + lines.consumed();
  const std::uint64_t end = split.bytes->size();
  const unsigned threads = end > begin ? threads_for(split, end - begin) : 1;
  std::vector<Part> parts;
  if (threads > 1 && table.parameters > 0) {
    const std::vector<std::uint64_t> bounds = range_bounds(begin, end, threads * kPartsPerThread);
    if (const auto line_ends = line_ends_by_range(*split.bytes, bounds, threads)) {
      parts = parts_of(bounds, *line_ends, lines_per_block(table.parameters));
    }
  }
  if (parts.empty()) {
    read_blocks_after_first(lines, table, field_width, first_block_bytes, paths, &progress);
    return;
  }
  claim_rows(table, parts.back().first + parts.back().count);
  const Reading reading{*split.bytes, table, field_width, paths};
  read_parts(parts, threads, lines, reading, split.start, progress);
  discard_spare_capacity(table.values);
}

void read_blocks_split(LineReader& lines, Table& table, std::uint32_t field_width,
                       VectorPaths paths, ReadProgress& progress, const BlockSplit& split) {
  if (table.parameters == 0) {
    read_blocks(lines, table, field_width, paths, &progress);
    return;
  }
  const std::uint64_t start = lines.consumed();
  if (!begin_block(lines, progress)) return;
  {
    e_format::BlockReader first(field_width, table.parameters, kPlotFieldsPerLine,
                                paths == VectorPaths::Fastest, progress);
    first.read_block(lines, table.append_row());
  }
  read_blocks_after_first_split(lines, table, field_width, lines.consumed() - start, paths,
                                progress, split);
}

}  // namespace quorval
