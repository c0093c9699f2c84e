#pragma once
// The data lines of a block, each read by the fastest of four ways that can read it, all giving the
// same values: the line path on the line where it lies in the read buffer; else, for an ASCII line
// long enough for its fields, the field path with parse_float32 for the fields it leaves; else
// each field cut out by its byte range and parsed. Any departure from the layout throws a
// ReadFailure, whose report has already been written.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorval {

class LineReader;
struct ReadProgress;

namespace e_format {

class BlockReader {
 public:
  // For blocks of `parameters` fields of `width` bytes, `fields_per_line` to a data line (the last
  // line of a block may hold fewer). The line path only when `line_path_allowed`. `progress`
  // is told each data line begun and the column of a field that fails.
  BlockReader(std::uint32_t width, std::uint32_t parameters, std::uint32_t fields_per_line,
              bool line_path_allowed, ReadProgress& progress);
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // Reads the data lines of one block, its header already taken, into row[0 .. parameters).
  void read_block(LineReader& lines, float* row);

  // A reader outlives a reading when the next one resumes the same file (what it has learnt of
  // the lines' fields then stays learnt): that reading's progress is told from now on.
  void report_to(ReadProgress& progress) noexcept;
  // Whether it reads fields of `width` bytes, `parameters` to a block.
  bool reads(std::uint32_t width, std::uint32_t parameters) const noexcept;

 private:
  void read_line_another_way(LineReader& lines, float* out, std::size_t first,
                             std::size_t line_index, std::size_t count, bool unlike);

  struct Kernels;
  std::unique_ptr<Kernels> kernels_;
};

}  // namespace e_format
}  // namespace quorval
