#include "reader/plot_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "reader/text/byte_range.hpp"
#include "reader/text/count.hpp"
#include "reader/failure/failure.hpp"
#include "reader/text/line_reader.hpp"
#include "reader/number/e_field.hpp"
#include "reader/number/e_line.hpp"
#include "reader/number/parse_float.hpp"
#include "reader/failure/stdout_writer.hpp"
#include "reader/text/whitespace.hpp"

namespace quorval {
namespace {

constexpr std::uint32_t kFieldsPerLine = kPlotFieldsPerLine;

}  // namespace

FileDescriptor open_plot_file(std::string_view file_path, OpenMode mode,
                              Interruptions* interruptions) {
  // open(2) would stop at a NUL and quietly open another file.
  if (file_path.find('\0') != std::string_view::npos) {
    abort_with("Plot file not found!", kNulInPath);
  }
  const std::string terminated(file_path);
  const int flags = O_RDONLY | O_CLOEXEC | (mode == OpenMode::NonBlocking ? O_NONBLOCK : 0);
  int fd;
  for (;;) {
    fd = ::open(terminated.c_str(), flags);
    if (fd >= 0 || errno != EINTR) break;
    if (interruptions != nullptr) interruptions->interrupted();
  }
  if (fd < 0) abort_with("Plot file not found!", OsError{errno});
  return FileDescriptor(fd);
}

std::string_view take_first_line(LineReader& lines) {
  const NextLine first = lines.next_line();
  if (first.status == NextLine::Status::End) abort_with("Failed ot read line!");
  if (first.status == NextLine::Status::Error) abort_with("Failed to read line!", first.error);
  return first.line;
}

// The count is the first line's last token; a line without tokens declares no parameters.
std::uint32_t parameter_count(std::string_view first_line) {
  const std::vector<std::string_view> tokens = split_tokens(first_line);
  if (tokens.empty()) return 0;
  const std::optional<std::uint32_t> count = parse_count(tokens.back());
  if (!count) {
    print_stdout({"Error: '", tokens.back(), "' is not a valid number of parameters!\n"});
    std::string text = "The first line should end with the number of parameters:\n'";
    text.append(first_line);
    text.push_back('\'');
    abort_with_text(std::move(text));
  }
  return *count;
}

std::string_view take_name_line(LineReader& lines) {
  const NextLine name = lines.next_line();
  if (name.status == NextLine::Status::End) abort_with("Failed to read line!");
  if (name.status == NextLine::Status::Error) abort_with("Failed to read line!", name.error);
  return name.line;
}

namespace {

void skip_name_lines(LineReader& lines, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) take_name_line(lines);
}

}  // namespace

// The reading was first laid out over a table of n growable columns, three pointers each; a count
// that such a table could not hold is still refused with its text (on the 32-bit target, any
// above 178,956,970). The first row is claimed here, so that a count too large for memory ends the
// process before any block is read.
Table make_table(std::uint32_t count) {
  constexpr std::size_t kMaxParameters = PTRDIFF_MAX / (3 * sizeof(void*));
  if (count > kMaxParameters) abort_with("capacity overflow");
  Table table;
  table.parameters = count;
  table.values.reserve(count);
  return table;
}

// False at the end of the file, which is where a complete file ends.
bool take_block_header(LineReader& lines) {
  const NextLine header = lines.next_line();
  if (header.status == NextLine::Status::Error) abort_with("Failed to read line!", header.error);
  return header.status == NextLine::Status::Line;
}

namespace {

NextLine take_data_line(LineReader& lines) {
  const NextLine data = lines.next_line();
  if (data.status == NextLine::Status::End) abort_with("Error reading line");
  if (data.status == NextLine::Status::Error) abort_with("Failed to read line!", data.error);
  return data;
}

float parse_field(std::string_view field) {
  const ParseFloatResult number = parse_float32(trim_whitespace(field));
  if (!number.ok) [[unlikely]] abort_with("Could not parse line", number.error);
  return number.value;
}

// Fields k = 0 .. count-1 of a data line, written from `out` on, each cut by cut_byte_range.
// 64-bit offsets: a field's end can lie past 2^32 for a large width, and is then simply outside the
// line.
void read_fields_cut_one_by_one(std::string_view line, float* out, std::size_t count,
                                std::uint32_t width) {
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint64_t start = std::uint64_t{k} * width;
    const ByteRangeCut field = cut_byte_range(line, start, start + width);
    if (field.error) abort_with(*field.error);
    out[k] = parse_field(field.text);
  }
}

// The same, for the usual data line: all ASCII, so every offset is a character boundary, and long
// enough for all its fields, so no cut can fail. The result is the one cut_byte_range would give.
// A field of the usual shape is read whole; the bytes before a field, back to 16 before its end,
// belong to the line from the second field on (or the first, when it is that wide).
void read_fields_of_ascii_line(std::string_view line, float* out, std::size_t count,
                               std::uint32_t width, EFieldReader& e_fields) {
  const char* start = line.data();
  if (!e_fields.enabled()) {
    for (std::size_t k = 0; k < count; ++k, start += width) {
      out[k] = parse_field(std::string_view(start, width));
    }
    return;
  }
  const bool first_has_room = width >= 16;
  for (std::size_t k = 0; k < count; ++k, start += width) {
    if (const auto value = e_fields.read(start, k != 0 || first_has_room)) {
      out[k] = *value;
    } else {
      out[k] = parse_field(std::string_view(start, width));
    }
  }
}

// The paths that read fields whole: a line at a time where the processor allows, else a field.
struct WholeFields {
  EFieldReader fields;
  ELineReader lines;
};

// A data line that lies whole in the buffer with its line end right after its last field, read by
// the line path; Unlike or Undecided when the line is to be read the general way.
ELineReader::Outcome read_line_in_place(LineReader& lines, float* out, std::size_t first,
                                        std::size_t count, std::uint32_t width,
                                        ELineReader& e_lines) {
  const std::string_view unread = lines.unread();
  const std::size_t length = count * width;
  // The views of the first field reach back up to 16 bytes before the line.
  if (unread.size() <= length || lines.unread_offset() < kEViewBytes) {
    return ELineReader::Outcome::Undecided;
  }
  std::size_t line_end = length + 1;
  if (unread[length] == '\r') {
    if (unread.size() <= length + 1 || unread[length + 1] != '\n') {
      return ELineReader::Outcome::Undecided;
    }
    line_end = length + 2;
  } else if (unread[length] != '\n') {
    return ELineReader::Outcome::Undecided;
  }
  // A field that has its shape holds ASCII and no LF, so the line ends where it was assumed to.
  const ELineReader::Outcome outcome = e_lines.read(unread.data(), out, first, count);
  if (outcome == ELineReader::Outcome::Read) lines.skip(line_end);
  return outcome;
}

void read_block_fields(LineReader& lines, Table& table, std::uint32_t width, WholeFields& whole) {
  const std::size_t count = table.parameters;
  float* const row = table.append_row();
  for (std::size_t first = 0; first < count; first += kFieldsPerLine) {
    const std::size_t on_line = std::min<std::size_t>(kFieldsPerLine, count - first);
    auto outcome = ELineReader::Outcome::Undecided;
    if (whole.lines.enabled()) {
      outcome = read_line_in_place(lines, row + first, first, on_line, width, whole.lines);
      if (outcome == ELineReader::Outcome::Read) continue;
    }
    const NextLine data = take_data_line(lines);
    if (data.ascii && std::uint64_t{on_line} * width <= data.line.size()) {
      read_fields_of_ascii_line(data.line, row + first, on_line, width, whole.fields);
      if (outcome == ELineReader::Outcome::Unlike) whole.lines.learn(data.line, first, on_line);
    } else {
      read_fields_cut_one_by_one(data.line, row + first, on_line, width);
    }
  }
}

// Blocks of a plot file are all about as long as the first, so the rest of the file tells how many
// rows the table will hold. Reserving them at once spares the table its repeated growth, each a
// copy into freshly touched memory, and the slack that growth leaves. A wrong guess costs nothing
// but that: the table still grows as needed.
void reserve_for_blocks_like_the_first(Table& table, const LineReader& lines,
                                       std::uint64_t first_block_bytes) {
  const std::uint64_t total = lines.source().size_hint();
  const std::uint64_t consumed = lines.consumed();
  if (table.parameters == 0 || first_block_bytes == 0 || total <= consumed) return;
  const std::uint64_t blocks = 1 + (total - consumed) / first_block_bytes;
  // Never more storage than the file has bytes: fields of fewer than four bytes, or a file whose
  // first block is unlike the rest, just grow.
  if (blocks * table.parameters > total / sizeof(float)) return;
  table.values.reserve(blocks * table.parameters);
}

}  // namespace

namespace {

WholeFields whole_fields_for(const Table& table, std::uint32_t field_width, VectorPaths paths) {
  return WholeFields{EFieldReader(field_width),
                     ELineReader(field_width, table.parameters, paths == VectorPaths::Fastest)};
}

void read_later_blocks(LineReader& lines, Table& table, std::uint32_t field_width,
                       std::uint64_t first_block_bytes, WholeFields& whole) {
  reserve_for_blocks_like_the_first(table, lines, first_block_bytes);
  while (take_block_header(lines)) read_block_fields(lines, table, field_width, whole);
  discard_spare_capacity(table.values);
}

}  // namespace

void read_blocks_after_first(LineReader& lines, Table& table, std::uint32_t field_width,
                             std::uint64_t first_block_bytes, VectorPaths paths) {
  WholeFields whole = whole_fields_for(table, field_width, paths);
  read_later_blocks(lines, table, field_width, first_block_bytes, whole);
}

void read_blocks(LineReader& lines, Table& table, std::uint32_t field_width, VectorPaths paths) {
  // A block of a file without parameters is its header alone: read and checked, it holds no
  // values and makes no row.
  if (table.parameters == 0) {
    while (take_block_header(lines)) {
    }
    return;
  }
  const std::uint64_t start = lines.consumed();
  if (!take_block_header(lines)) return;
  WholeFields whole = whole_fields_for(table, field_width, paths);
  read_block_fields(lines, table, field_width, whole);
  read_later_blocks(lines, table, field_width, lines.consumed() - start, whole);
}

Table read_plot_lines(LineReader& lines, std::uint32_t field_width, VectorPaths paths) {
  const std::uint32_t count = parameter_count(take_first_line(lines));
  skip_name_lines(lines, count);
  Table table = make_table(count);
  read_blocks(lines, table, field_width, paths);
  return table;
}

Table read_plot_file(std::string_view file_path, std::uint32_t field_width) {
  FdSource file(open_plot_file(file_path));
  LineReader lines(file, kReadBufferCapacity);
  return read_plot_lines(lines, field_width);
}

}  // namespace quorval
