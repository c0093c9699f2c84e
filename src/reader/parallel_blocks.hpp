#pragma once
// The blocks of one large plot file read by several threads, with exactly the result of the
// reading on one: the same values bit for bit, or the same failure at the same place.
//
// Every block has the same number of lines (a header and ceil(n/10) data lines), so where a block
// begins follows from the line ends before it, whatever the lines hold. Once the first block is
// read (and has told the width), the rest of the file is cut into chunks of a few hundred
// kilobytes, which the threads take in order as they come free. A thread reads its chunk's bytes
// once, counts their LFs, learns from the chunk before how many came before, tells the next, and
// then reads from the bytes it holds the whole blocks whose header begins in the chunk (the last
// one running on into the next chunk), into their own rows of the one table, claimed up front for
// as many blocks as the bytes can hold. Whatever is left after the last counted block (an
// unterminated last line, a block cut short, a line too many, bytes appended meanwhile) is read
// after the threads have ended, as the single reading would read it.
//
// A part that fails is not reported: its failure is the single reading's only if no earlier part
// failed, and the text must be that reading's, raised on the caller's thread as the caller reports
// failures. So the reading goes on there from the end of the last part before the earliest that
// failed (or whose chunk, or one before it, could not be read), as the single reading does.

#include <cstdint>

#include "reader/plot_file.hpp"
#include "reader/positioned_bytes.hpp"
#include "reader/read_progress.hpp"
#include "reader/table.hpp"
#include "reader/text/line_reader.hpp"

namespace quorval {

// Below this many bytes for each thread, fewer threads are used: a thread costs tens of
// microseconds to start, and the chunks cost a little each.
inline constexpr std::uint64_t kMinBytesPerThread = std::uint64_t{16} << 20;

struct SplitReport {
  std::uint64_t chunks = 0;           // the chunks the threads shared (0: not split)
  std::uint64_t blocks_in_parts = 0;  // the blocks they read, not the caller's thread after them
};

struct BlockSplit {
  // The line reader's bytes, readable at any offset; the line reader's first byte lies at
  // `start`.
  const PositionedBytes* bytes = nullptr;
  std::uint64_t start = 0;
  // At most this many threads, the caller's among them; 0: one for every processor the process
  // may run on.
  unsigned threads = 0;
  // At least this many bytes of the file for each thread. Tests make it small to split small files.
  std::uint64_t min_bytes_per_thread = kMinBytesPerThread;
  // Where given, told how the reading went.
  SplitReport* report = nullptr;
};

// The threads a reading of `bytes` bytes is split among (1: not split).
unsigned threads_for(const BlockSplit& split, std::uint64_t bytes) noexcept;

// The processors this process may run on (its affinity), at least 1.
unsigned usable_processors() noexcept;

// As read_blocks (plot_file.hpp), split as `split` allows.
void read_blocks_split(LineReader& lines, Table& table, std::uint32_t field_width,
                       VectorPaths paths, ReadProgress& progress, const BlockSplit& split);

// As read_blocks_after_first, split as `split` allows.
void read_blocks_after_first_split(LineReader& lines, Table& table, std::uint32_t field_width,
                                   std::uint64_t first_block_bytes, VectorPaths paths,
                                   ReadProgress& progress, const BlockSplit& split);

}  // namespace quorval
