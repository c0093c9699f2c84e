#include "reader/parallel_blocks.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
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
// The most bytes a thread holds at a time: few enough to stay in its processor's cache between
// their count and their reading.
constexpr std::size_t kChunkBytes = std::size_t{512} << 10;
// At least this many chunks a thread, for a file of few: the machine's other work slows some
// threads more than others, and the ones given more time then take more chunks.
constexpr unsigned kChunksPerThread = 4;
// A part's last block runs on past its chunk: the bytes after it are read in small reads, as they
// hold the rest of one block at most.
constexpr std::size_t kReadOnBytes = std::size_t{16} << 10;

std::uint64_t lines_per_block(std::uint32_t parameters) {
  return 1 + (std::uint64_t{parameters} + kPlotFieldsPerLine - 1) / kPlotFieldsPerLine;
}

// The fewest bytes a block can take and be read: an empty header, and data lines of their fields
// alone, each line with its LF.
std::uint64_t shortest_block_bytes(std::uint32_t parameters, std::uint32_t width) {
  return lines_per_block(parameters) + std::uint64_t{parameters} * width;
}

// The bounds of `ranges` byte ranges from `begin` to `end`, as equal as bytes allow.
std::vector<std::uint64_t> range_bounds(std::uint64_t begin, std::uint64_t end, unsigned ranges) {
  const std::uint64_t bytes = end - begin;
  std::vector<std::uint64_t> bounds(ranges + 1);
  for (unsigned i = 0; i <= ranges; ++i) {
    bounds[i] = begin + bytes / ranges * i + std::min<std::uint64_t>(i, bytes % ranges);
  }
  return bounds;
}

// The chunks of the bytes from `begin` to `end` that `threads` share: as many as the bytes make
// with at most kChunkBytes each, and at least kChunksPerThread a thread.
std::vector<std::uint64_t> chunk_bounds(std::uint64_t begin, std::uint64_t end, unsigned threads) {
  const std::uint64_t bytes = end - begin;
  const std::uint64_t chunks = std::max<std::uint64_t>(
      std::uint64_t{threads} * kChunksPerThread, (bytes + kChunkBytes - 1) / kChunkBytes);
  return range_bounds(begin, end, static_cast<unsigned>(std::min(chunks, bytes)));
}

// The LFs of the chunks before each chunk, told from one chunk to the next as their counts come
// in: a chunk learns them from the one before it, and tells the next.
class LineEndsBefore {
 public:
  struct Lines {
    std::uint64_t before = 0;   // the LFs before the chunk
    std::uint64_t through = 0;  // and through its end
  };

  explicit LineEndsBefore(std::size_t chunks) : links_(std::make_unique<Link[]>(chunks)) {}

  // Chunk `chunk`'s lines, given its own LFs (none where its bytes could not be read), once the
  // chunk before has been told; none where a chunk so far could not be read. Every chunk must be
  // told exactly once, whatever goes wrong, for the next one waits for it.
  std::optional<Lines> tell(std::size_t chunk, std::optional<std::uint64_t> line_ends) noexcept {
    std::optional<std::uint64_t> before{0};
    if (chunk > 0) before = wait_for(links_[chunk - 1]);
    Link& own = links_[chunk];
    if (!before || !line_ends) {
      own.state.store(kUnknown, std::memory_order_release);
      own.state.notify_all();
      return std::nullopt;
    }
    own.through = *before + *line_ends;
    own.state.store(kKnown, std::memory_order_release);
    own.state.notify_all();
    return Lines{*before, own.through};
  }

 private:
  static constexpr int kPending = 0, kKnown = 1, kUnknown = 2;
  struct Link {
    std::atomic<int> state{kPending};
    std::uint64_t through = 0;  // written before the state says kKnown
  };

  static std::optional<std::uint64_t> wait_for(const Link& link) noexcept {
    int state = link.state.load(std::memory_order_acquire);
    while (state == kPending) {
      link.state.wait(kPending, std::memory_order_acquire);
      state = link.state.load(std::memory_order_acquire);
    }
    if (state == kUnknown) return std::nullopt;
    return link.through;
  }

  std::unique_ptr<Link[]> links_;
};

// A part's bytes: what is left of its chunk, then the file's on from the chunk's end.
class ChunkThenFile final : public ByteSource {
 public:
  ChunkThenFile(std::string_view held, const PositionedBytes& bytes, std::uint64_t after) noexcept
      : held_(held), bytes_(bytes), after_(after) {}

  ssize_t read_some(char* buffer, std::size_t capacity) override {
    if (!held_.empty()) {
      const std::size_t n = std::min(capacity, held_.size());
      std::memcpy(buffer, held_.data(), n);
      held_.remove_prefix(n);
      return static_cast<ssize_t>(n);
    }
    const ssize_t got = bytes_.read_at(buffer, std::min(capacity, kReadOnBytes), after_);
    if (got > 0) after_ += static_cast<std::uint64_t>(got);
    return got;
  }

 private:
  std::string_view held_;
  const PositionedBytes& bytes_;
  std::uint64_t after_;
};

// The blocks after the first whose header begins in one chunk: `count` of them from block `first`
// (0 is the second block of the file).
struct Part {
  enum class State : std::uint8_t { Unknown, Read, Failed };
  State state = State::Unknown;  // Unknown: its chunk, or one before it, could not be read
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::uint64_t end = 0;  // where its last block ends, once read
};

struct Reading {
  const PositionedBytes& bytes;
  Table& table;
  std::uint32_t width;
  VectorPaths paths;
  std::uint64_t start;  // where the reading's own line reader began
};

e_format::BlockReader block_reader(const Reading& reading, ReadProgress& progress) {
  return e_format::BlockReader(reading.width, reading.table.parameters, kPlotFieldsPerLine,
                               reading.paths == VectorPaths::Fastest, progress);
}

// What one chunk's part takes: the blocks from the first whose header begins past the chunk's
// start (the first chunk's part, at its start) up to the first whose header begins past its end,
// or, for the last chunk, up to the last that its LFs make whole. Line k (from 0) begins just past
// the k-th LF.
struct PartLines {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::uint64_t skip = 0;  // the LFs in the chunk before the part's first block
};

PartLines part_lines(const LineEndsBefore::Lines& lines, std::uint64_t per_block, bool first_chunk,
                     bool last_chunk) {
  PartLines part;
  if (!first_chunk) {
    part.first = (lines.before + per_block) / per_block;
    part.skip = part.first * per_block - lines.before;
  }
  part.end = last_chunk ? lines.through / per_block : (lines.through + per_block) / per_block;
  part.end = std::max(part.end, part.first);
  return part;
}

// The bytes of the chunk from `from` up to `to`, all of them, into `buffer`; false where they
// cannot all be read (a failed read, a file cut shorter meanwhile).
bool read_chunk(const PositionedBytes& bytes, char* buffer, std::uint64_t from, std::uint64_t to) {
  while (from < to) {
    const ssize_t got = bytes.read_at(buffer, static_cast<std::size_t>(to - from), from);
    if (got <= 0) return false;
    buffer += got;
    from += static_cast<std::uint64_t>(got);
  }
  return true;
}

// What a thread keeps from one chunk to the next: the chunk's bytes, and the reader of blocks,
// which learns the shape of the lines once.
struct Worker {
  std::unique_ptr<char[]> chunk;
  ReadProgress progress;
  std::optional<e_format::BlockReader> blocks;
};

struct Chunks {
  std::vector<std::uint64_t> bounds;
  std::vector<Part> parts;  // one a chunk
  LineEndsBefore lines;
};

// Reads a part's blocks into their rows, from `bytes` on. Whatever goes wrong (a failure of the
// layout, a file that has changed since its chunks were read, exhausted memory) leaves the part
// failed, to be read again on the caller's thread; nothing is reported from here.
void read_part(Part& part, std::string_view held, std::uint64_t held_at, std::uint64_t after,
               const Reading& reading, Worker& worker) noexcept {
  const QuietReporting quiet;
  const AbortScope scope;
  part.state = Part::State::Failed;
  try {
    ChunkThenFile source(held, reading.bytes, after);
    LineReader lines(source, kReadBufferCapacity);
    ReadProgress& progress = worker.progress;
    progress = ReadProgress{};
    progress.step = 1 + part.first;
    // It reports to the worker's progress, the same for every part.
    if (!worker.blocks) {
      worker.blocks.emplace(reading.width, reading.table.parameters, kPlotFieldsPerLine,
                            reading.paths == VectorPaths::Fastest, progress);
    }
    const std::size_t n = reading.table.parameters;
    float* row = reading.table.values.data() + (1 + part.first) * n;
    for (std::uint64_t k = 0; k < part.count; ++k, row += n) {
      if (!begin_block(lines, progress)) return;
      worker.blocks->read_block(lines, row);
    }
    part.end = held_at + lines.consumed();
    part.state = Part::State::Read;
  } catch (...) {
  }
}

// Chunk `i`: its bytes read and their LFs counted, told to the next chunk, and its part read from
// them.
void take_chunk(std::size_t i, Chunks& chunks, const Reading& reading, Worker& worker) noexcept {
  const std::uint64_t from = chunks.bounds[i];
  const std::uint64_t to = chunks.bounds[i + 1];
  std::optional<std::uint64_t> line_ends;
  try {
    if (worker.chunk && read_chunk(reading.bytes, worker.chunk.get(), from, to)) {
      line_ends = count_line_ends(worker.chunk.get(), static_cast<std::size_t>(to - from));
    }
  } catch (...) {
  }
  const std::optional<LineEndsBefore::Lines> lines = chunks.lines.tell(i, line_ends);
  if (!lines) return;
  const PartLines found = part_lines(*lines, lines_per_block(reading.table.parameters), i == 0,
                                     i + 2 == chunks.bounds.size());
  Part& part = chunks.parts[i];
  part.first = found.first;
  part.count = found.end - found.first;
  if (part.count == 0) {
    part.state = Part::State::Read;
    return;
  }
  // More blocks than the claimed rows, which the bytes hold at most: not all readable.
  if (1 + found.end > reading.table.steps) {
    part.state = Part::State::Failed;
    return;
  }
  const std::string_view bytes(worker.chunk.get(), static_cast<std::size_t>(to - from));
  const LineEndsFound skipped = find_line_ends(bytes.data(), bytes.size(), found.skip);
  if (skipped.found < found.skip) {  // a header past the chunk: its count was not this chunk's
    part.state = Part::State::Failed;
    return;
  }
  read_part(part, bytes.substr(skipped.length), from + skipped.length, to, reading, worker);
}

// Reads the chunks and their parts, `threads` side by side, each thread taking the next chunk that
// none has taken yet: as a chunk waits only for the count of the one before it, which was taken
// earlier, the counts are told on from chunk to chunk while the parts are read.
void read_chunks(Chunks& chunks, const Reading& reading, unsigned threads) {
  std::atomic<std::size_t> next{0};
  const std::size_t count = chunks.parts.size();
  std::uint64_t largest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    largest = std::max(largest, chunks.bounds[i + 1] - chunks.bounds[i]);
  }
  auto work = [&](std::size_t) noexcept {
    Worker worker;
    try {
      worker.chunk = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(largest));
    } catch (...) {
      // Its chunks are then told as unreadable, and read on the caller's thread.
    }
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      take_chunk(i, chunks, reading, worker);
    }
  };
  run_side_by_side(std::min<std::size_t>(threads, count), work);
}

// Claims the rows of `blocks` blocks after the first (whose row is there already), and room for
// the few that bytes appended meanwhile may add. More than that grows the table as the single
// reading grows it.
void claim_rows(Table& table, std::uint64_t blocks) {
  const std::size_t rows = 1 + static_cast<std::size_t>(blocks);
  table.values.reserve((rows + 2) * table.parameters);
  table.values.resize(rows * table.parameters);
  table.steps = rows;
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

// The single reading on from the end of the parts read, up to the first that failed or could not
// be read: the rest of the file after the last part, or the failure that the earliest failed part
// holds, told as the single reading tells it.
void read_on_after_parts(const std::vector<Part>& parts, LineReader& lines,
                         const Reading& reading, ReadProgress& progress) {
  std::size_t row = 1;
  std::optional<std::uint64_t> end;  // none: where the reading's own line reader stands
  for (const Part& part : parts) {
    if (part.state != Part::State::Read) break;
    if (part.count == 0) continue;
    row = static_cast<std::size_t>(1 + part.first + part.count);
    end = part.end;
  }
  if (!end) {
    read_on_from_row(lines, reading, row, progress, 0);
    return;
  }
  PositionedStream stream(reading.bytes, *end);
  LineReader on(stream, kReadBufferCapacity);
  read_on_from_row(on, reading, row, progress, *end - reading.start);
}

std::uint64_t blocks_in(const std::vector<Part>& parts) {
  std::uint64_t blocks = 0;
  for (const Part& part : parts) {
    if (part.state == Part::State::Read) blocks += part.count;
  }
  return blocks;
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
  if (threads < 2 || table.parameters == 0) {
    read_blocks_after_first(lines, table, field_width, first_block_bytes, paths, &progress);
    return;
  }
  std::vector<std::uint64_t> bounds = chunk_bounds(begin, end, threads);
  const std::size_t count = bounds.size() - 1;
  Chunks chunks{std::move(bounds), std::vector<Part>(count), LineEndsBefore(count)};
  // The threads only read table.steps, the rows claimed, until they have ended.
  claim_rows(table, (end - begin) / shortest_block_bytes(table.parameters, field_width));
  const Reading reading{*split.bytes, table, field_width, paths, split.start};
  read_chunks(chunks, reading, threads);
  if (split.report != nullptr) *split.report = {count, blocks_in(chunks.parts)};
  read_on_after_parts(chunks.parts, lines, reading, progress);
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
