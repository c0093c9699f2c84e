#pragma once
// A table read in pieces whose storage never moves: a file followed as it grows gives its rows to
// consumers piece by piece, each piece lent out as soon as it is read, so the rows already read
// must stay where they are while later pieces are read after them. A chunk is a table with room
// for many rows, reserved once (large storage is mapped, in huge pages where the system has them,
// so that filling it takes a page fault per 2 MB rather than per 4 kB); every piece is read into
// its spare room, in place, and the reading stops at a block boundary before the room runs out.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "reader/number/e_format/block_reader.hpp"
#include "reader/plot_file.hpp"
#include "reader/read_progress.hpp"
#include "reader/table.hpp"

namespace quorval {

// An empty table of `parameters` values a row with room for `rows` rows.
Table make_chunk(std::uint32_t parameters, std::size_t rows);

// The rows that fit in the table's spare room.
std::size_t room_in_rows(const Table& table) noexcept;

// What readings in place carry from one to the next besides their rows: the block reader, with
// what it has learnt of the shapes of the lines' fields. A reading of a few blocks would otherwise
// spend most of its time learning them anew from its first lines.
class InPlaceReader {
 public:
  // The reader for blocks of `parameters` fields of `width` bytes, telling `progress`: the one
  // kept when it reads such blocks, else a new one.
  e_format::BlockReader& blocks_for(std::uint32_t width, std::uint32_t parameters,
                                    VectorPaths paths, ReadProgress& progress);

 private:
  std::unique_ptr<e_format::BlockReader> blocks_;
  VectorPaths paths_ = VectorPaths::Fastest;
};

// Every block from a block's header on, appended to `table` within its spare room: at the end of
// the lines, or at the first block for which no room is left, the reading stops, `progress` then
// standing at that block as at the end (its header due, the bytes before it complete). The storage
// never moves. A table without parameters has no rows: its blocks are read and checked.
void read_blocks_in_place(LineReader& lines, Table& table, std::uint32_t field_width,
                          VectorPaths paths, ReadProgress& progress, InPlaceReader& reader);

}  // namespace quorval
