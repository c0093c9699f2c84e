#pragma once
// A table read in pieces whose storage never moves: a file followed as it grows gives its rows to
// consumers piece by piece, each piece lent out as soon as it is read, so the rows already read
// must stay where they are while later pieces are read after them. A chunk is a table with room
// for many rows, reserved once (large storage is mapped, in huge pages where the system has them,
// so that filling it takes a page fault per 2 MB rather than per 4 kB); every piece is read into
// its spare room, in place, and the reading stops at a block boundary before the room runs out.

#include <cstddef>
#include <cstdint>

#include "reader/plot_file.hpp"
#include "reader/read_progress.hpp"
#include "reader/table.hpp"

namespace quorval {

// An empty table of `parameters` values a row with room for `rows` rows.
Table make_chunk(std::uint32_t parameters, std::size_t rows);

// The rows that fit in the table's spare room.
std::size_t room_in_rows(const Table& table) noexcept;

// Every block from a block's header on, appended to `table` within its spare room: at the end of
// the lines, or at the first block for which no room is left, the reading stops, `progress` then
// standing at that block as at the end (its header due, the bytes before it complete). The storage
// never moves. A table without parameters has no rows: its blocks are read and checked.
void read_blocks_in_place(LineReader& lines, Table& table, std::uint32_t field_width,
                          VectorPaths paths, ReadProgress& progress);

}  // namespace quorval
