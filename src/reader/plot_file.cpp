#include "reader/plot_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "reader/text/count.hpp"
#include "reader/failure/failure.hpp"
#include "reader/text/line_reader.hpp"
#include "reader/number/e_format/block_reader.hpp"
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

bool begin_block(LineReader& lines, ReadProgress& progress) {
  progress.complete_bytes = lines.consumed();
  progress.part = ReadProgress::Part::BlockHeader;
  ++progress.step;
  if (!take_block_header(lines)) return false;
  progress.part = ReadProgress::Part::DataLine;
  return true;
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

namespace {

e_format::BlockReader block_reader_for(const Table& table, std::uint32_t field_width,
                                       VectorPaths paths, ReadProgress& progress) {
  return e_format::BlockReader(field_width, table.parameters, kFieldsPerLine,
                               paths == VectorPaths::Fastest, progress);
}

void read_later_blocks(LineReader& lines, Table& table, std::uint64_t first_block_bytes,
                       e_format::BlockReader& blocks, ReadProgress& progress) {
  reserve_for_blocks_like_the_first(table, lines, first_block_bytes);
  while (begin_block(lines, progress)) blocks.read_block(lines, table.append_row());
  discard_spare_capacity(table.values);
}

}  // namespace

void read_blocks_after_first(LineReader& lines, Table& table, std::uint32_t field_width,
                             std::uint64_t first_block_bytes, VectorPaths paths,
                             ReadProgress* progress) {
  ReadProgress untracked;
  ReadProgress& kept = progress != nullptr ? *progress : untracked;
  e_format::BlockReader blocks = block_reader_for(table, field_width, paths, kept);
  read_later_blocks(lines, table, first_block_bytes, blocks, kept);
}

void read_blocks(LineReader& lines, Table& table, std::uint32_t field_width, VectorPaths paths,
                 ReadProgress* progress) {
  ReadProgress untracked;
  ReadProgress& kept = progress != nullptr ? *progress : untracked;
  // A block of a file without parameters is its header alone: read and checked, it holds no
  // values and makes no row.
  if (table.parameters == 0) {
    while (begin_block(lines, kept)) {
    }
    return;
  }
  const std::uint64_t start = lines.consumed();
  if (!begin_block(lines, kept)) return;
  e_format::BlockReader blocks = block_reader_for(table, field_width, paths, kept);
  blocks.read_block(lines, table.append_row());
  read_later_blocks(lines, table, lines.consumed() - start, blocks, kept);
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
