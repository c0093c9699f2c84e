#pragma once

#include <cstdint>
#include <string_view>

#include "reader/table.hpp"

namespace quorval {

class LineReader;

// A read(2) costs about a microsecond besides its copy, and a data line that a refill cuts is read
// the general way. 64 kB makes both rare, and still comes from the heap, not from a fresh mapping
// for every call.
inline constexpr std::size_t kReadBufferCapacity = 65536;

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

}  // namespace quorval
