#include "reader/number/e_format/block_reader.hpp"

#include <algorithm>
#include <string_view>

#include "reader/failure/failure.hpp"
#include "reader/number/e_format/field_path.hpp"
#include "reader/number/e_format/line_path.hpp"
#include "reader/number/e_format/shape.hpp"
#include "reader/number/parse_float.hpp"
#include "reader/read_progress.hpp"
#include "reader/text/byte_range.hpp"
#include "reader/text/line_reader.hpp"
#include "reader/text/whitespace.hpp"

namespace quorval::e_format {
namespace {

NextLine take_data_line(LineReader& lines) {
  const NextLine data = lines.next_line();
  if (data.status == NextLine::Status::End) abort_with("Error reading line");
  if (data.status == NextLine::Status::Error) abort_with("Failed to read line!", data.error);
  return data;
}

[[noreturn]] [[gnu::cold]] void fail_field(ParseFloatError error, ReadProgress& progress,
                                            std::size_t column) {
  progress.column = static_cast<std::uint32_t>(column);
  progress.unparsable_field = true;
  abort_with("Could not parse line", error);
}

// `column` is the field's parameter, told to `progress` should it fail.
float parse_field(std::string_view field, ReadProgress& progress, std::size_t column) {
  const ParseFloatResult number = parse_float32(trim_whitespace(field));
  if (!number.ok) [[unlikely]] fail_field(number.error, progress, column);
  return number.value;
}

// Fields k = 0 .. count-1 of a data line, written from `out` on, each cut by cut_byte_range.
// 64-bit offsets: a field's end can lie past 2^32 for a large width, and is then simply outside the
// line.
// `first` is the parameter of the line's first field.
void read_fields_cut_one_by_one(std::string_view line, float* out, std::size_t count,
                                std::uint32_t width, ReadProgress& progress, std::size_t first) {
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint64_t start = std::uint64_t{k} * width;
    const ByteRangeCut field = cut_byte_range(line, start, start + width);
    if (field.error) {
      progress.column = static_cast<std::uint32_t>(first + k);
      abort_with(*field.error);
    }
    out[k] = parse_field(field.text, progress, first + k);
  }
}

// The same, for the usual data line: all ASCII, so every offset is a character boundary, and long
// enough for all its fields, so no cut can fail. The result is the one cut_byte_range would give.
// A field of the usual shape is read whole by the field path.
void read_fields_of_ascii_line(std::string_view line, float* out, std::size_t count,
                               std::uint32_t width, FieldPath& fields, ReadProgress& progress,
                               std::size_t first) {
  const char* const start = line.data();
  if (!fields.enabled()) {
    for (std::size_t k = 0; k < count; ++k) {
      out[k] = parse_field(std::string_view(start + k * width, width), progress, first + k);
    }
    return;
  }
  for (std::size_t k = fields.read_fields(start, out, 0, count); k < count;
       k = fields.read_fields(start, out, k + 1, count)) {
    out[k] = parse_field(std::string_view(start + k * width, width), progress, first + k);
  }
}

// A data line that lies whole in the buffer with its line end right after its last field, read by
// the line path; Unlike or Undecided when the line is to be read another way.
LinePath::Outcome read_line_in_place(LineReader& lines, float* out, std::size_t line_index,
                                     std::size_t count, std::uint32_t width, LinePath& path) {
  const std::string_view unread = lines.unread();
  const std::size_t length = count * width;
  // The views of the first field reach back up to 16 bytes before the line.
  if (unread.size() <= length || lines.unread_offset() < kViewBytes) {
    return LinePath::Outcome::Undecided;
  }
  std::size_t line_end = length + 1;
  if (unread[length] == '\r') {
    if (unread.size() <= length + 1 || unread[length + 1] != '\n') {
      return LinePath::Outcome::Undecided;
    }
    line_end = length + 2;
  } else if (unread[length] != '\n') {
    return LinePath::Outcome::Undecided;
  }
  // A field that has its shape holds ASCII and no LF, so the line ends where it was assumed to.
  const LinePath::Outcome outcome = path.read(unread.data(), out, line_index, count);
  if (outcome == LinePath::Outcome::Read) lines.skip(line_end);
  return outcome;
}

}  // namespace

struct BlockReader::Kernels {
  std::uint32_t width;
  std::uint32_t parameters;
  std::uint32_t fields_per_line;
  FieldPath fields;
  LinePath lines;
  ReadProgress* progress;
};

BlockReader::BlockReader(std::uint32_t width, std::uint32_t parameters,
                         std::uint32_t fields_per_line, bool line_path_allowed,
                         ReadProgress& progress)
    : kernels_(new Kernels{width, parameters, fields_per_line, FieldPath(width),
                           LinePath(width, parameters, fields_per_line, line_path_allowed),
                           &progress}) {}

BlockReader::~BlockReader() = default;

void BlockReader::report_to(ReadProgress& progress) noexcept { kernels_->progress = &progress; }

bool BlockReader::reads(std::uint32_t width, std::uint32_t parameters) const noexcept {
  return kernels_->width == width && kernels_->parameters == parameters;
}

// A line the line path did not read: by the field path or cut field by field, then learnt by the
// line path when it found the line `unlike`. Out of line, so that the loop over the lines that the
// line path reads keeps its values in registers.
[[gnu::noinline]] void BlockReader::read_line_another_way(LineReader& lines, float* out,
                                                         std::size_t first,
                                                         std::size_t line_index,
                                                         std::size_t count, bool unlike) {
  Kernels& k = *kernels_;
  k.progress->data_line = static_cast<std::uint32_t>(line_index);
  const NextLine data = take_data_line(lines);
  if (data.ascii && std::uint64_t{count} * k.width <= data.line.size()) {
    read_fields_of_ascii_line(data.line, out, count, k.width, k.fields, *k.progress, first);
    if (unlike) k.lines.learn(data.line, line_index, count);
  } else {
    read_fields_cut_one_by_one(data.line, out, count, k.width, *k.progress, first);
  }
}

void BlockReader::read_block(LineReader& lines, float* row) {
  Kernels& k = *kernels_;
  const std::size_t count = k.parameters;
  std::size_t line_index = 0;
  for (std::size_t first = 0; first < count; first += k.fields_per_line, ++line_index) {
    const std::size_t on_line = std::min<std::size_t>(k.fields_per_line, count - first);
    auto outcome = LinePath::Outcome::Undecided;
    if (k.lines.enabled()) {
      outcome = read_line_in_place(lines, row + first, line_index, on_line, k.width, k.lines);
      if (outcome == LinePath::Outcome::Read) continue;
    }
    read_line_another_way(lines, row + first, first, line_index, on_line,
                          outcome == LinePath::Outcome::Unlike);
  }
}

}  // namespace quorval::e_format
