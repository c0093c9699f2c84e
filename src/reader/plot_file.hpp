#pragma once

#include <cstdint>
#include <string_view>

#include "reader/read_progress.hpp"
#include "reader/table.hpp"
#include "reader/text/line_reader.hpp"

namespace quorval {

// A read(2) costs about a microsecond besides its copy, and a data line that a refill cuts is read
// the general way. 64 kB makes both rare, and still comes from the heap, not from a fresh mapping
// for every call.
inline constexpr std::size_t kReadBufferCapacity = 65536;

// A data line holds the values of at most this many parameters.
inline constexpr std::uint32_t kPlotFieldsPerLine = 10;

// Reads the plot file at `file_path` (UTF-8, handed to open(2) unchanged) with fields of
// `field_width` bytes. Any departure from the layout throws a ReadFailure, whose report has
// already been written.
// The result has one row per block and one value per parameter in each, in the order of the
// file's name lines.
Table read_plot_file(std::string_view file_path, std::uint32_t field_width);

// Which vector paths the reader may take: the fastest the processor has, or only those of the
// x86-64 baseline (so that tests can compare the two).
enum class VectorPaths : std::uint8_t { Fastest, Baseline };

// The same reading over lines from any source (the file is already open).
Table read_plot_lines(LineReader& lines, std::uint32_t field_width,
                      VectorPaths paths = VectorPaths::Fastest);

// The steps of that reading, for a reader that keeps more of the file (plot_contents.hpp). Each
// throws the ReadFailure the whole reading would throw at that point.

// Blocking: an open that waits as open(2) does (for a FIFO's writer, say). NonBlocking: one that
// never waits, the descriptor left non-blocking.
enum class OpenMode : std::uint8_t { Blocking, NonBlocking };
// An interrupted open is made again, after `interruptions` has had its say when there is one.
FileDescriptor open_plot_file(std::string_view file_path, OpenMode mode = OpenMode::Blocking,
                              Interruptions* interruptions = nullptr);
std::string_view take_first_line(LineReader& lines);
// The count is the first line's last token; a line without tokens declares no parameters.
std::uint32_t parameter_count(std::string_view first_line);
std::string_view take_name_line(LineReader& lines);
// A table for `count` parameters, its first row claimed.
Table make_table(std::uint32_t count);
// False at the end of the file, which is where a complete file ends.
bool take_block_header(LineReader& lines);
// Every block, from the first block's header on, into the table; `progress`, when given, kept up
// to date block by block and line by line.
void read_blocks(LineReader& lines, Table& table, std::uint32_t field_width,
                 VectorPaths paths = VectorPaths::Fastest, ReadProgress* progress = nullptr);
// Room for as many more rows as blocks like the first, of `first_block_bytes`, fit in the rest of
// the file, where its size is known.
void reserve_for_blocks_like_the_first(Table& table, const LineReader& lines,
                                       std::uint64_t first_block_bytes);
// Takes the next block's header, `progress` moved on to that block: false at the end.
bool begin_block(LineReader& lines, ReadProgress& progress);
// The blocks after the first, whose row the table already holds and which took
// `first_block_bytes` of the file, header included.
void read_blocks_after_first(LineReader& lines, Table& table, std::uint32_t field_width,
                             std::uint64_t first_block_bytes,
                             VectorPaths paths = VectorPaths::Fastest,
                             ReadProgress* progress = nullptr);

}  // namespace quorval
