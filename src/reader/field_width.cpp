#include "reader/field_width.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reader/failure/failure.hpp"
#include "reader/number/parse_float.hpp"
#include "reader/plot_file.hpp"
#include "reader/read_progress.hpp"
#include "reader/text/byte_range.hpp"
#include "reader/text/line_reader.hpp"
#include "reader/text/whitespace.hpp"

namespace quorval {
namespace {

// The first block read with one width: its values so far, or the first failure it met, raised
// only if this width is the one the file is read with.
class Candidate {
 public:
  Candidate(std::uint32_t width, std::uint32_t count) : width_(width), values_(count) {}

  bool reads() const noexcept { return !failure_; }
  std::uint32_t width() const noexcept { return width_; }
  const std::vector<float>& values() const noexcept { return values_; }

  // The fields first .. first+count-1 of a data line, cut and parsed as the whole reading does.
  void read_line(std::string_view line, std::size_t first, std::size_t count,
                 std::uint32_t line_index) {
    for (std::size_t k = 0; k < count && reads(); ++k) {
      const std::uint64_t start = std::uint64_t{k} * width_;
      const ByteRangeCut field = cut_byte_range(line, start, start + width_);
      if (field.error) {
        // The error's text quotes the line, which is gone once the next line is taken.
        failure_ = Failure{std::string(line), *field.error, {}, line_index,
                           static_cast<std::uint32_t>(first + k)};
        return;
      }
      const ParseFloatResult number = parse_float32(trim_whitespace(field.text));
      if (!number.ok) {
        failure_ = Failure{{}, std::nullopt, number.error, line_index,
                           static_cast<std::uint32_t>(first + k)};
        return;
      }
      values_[first + k] = number.value;
    }
  }

  // Throws the failure, when there is one, as the reading with this width would have.
  void raise_failure(ReadProgress& progress) const {
    if (!failure_) return;
    progress.data_line = failure_->line_index;
    progress.column = failure_->column;
    progress.unparsable_field = !failure_->cut;
    if (failure_->cut) {
      ByteRangeError cut = *failure_->cut;
      cut.line = failure_->line;
      abort_with(cut);
    }
    abort_with("Could not parse line", failure_->parse);
  }

 private:
  struct Failure {
    std::string line;
    std::optional<ByteRangeError> cut;
    ParseFloatError parse;
    std::uint32_t line_index;
    std::uint32_t column;
  };
  std::uint32_t width_;
  std::vector<float> values_;
  std::optional<Failure> failure_;
};

// A data line that cannot be had ends the reading with the narrow width there, unless one of
// its fields ended it before.
[[noreturn]] void raise_missing_line(const NextLine& data, const Candidate& narrow,
                                    ReadProgress& progress, std::uint32_t line_index) {
  narrow.raise_failure(progress);
  progress.data_line = line_index;
  if (data.status == NextLine::Status::End) abort_with("Error reading line");
  abort_with("Failed to read line!", data.error);
}

}  // namespace

std::uint32_t read_first_block_finding_width(LineReader& lines, float* row, std::uint32_t count,
                                             ReadProgress& progress) {
  Candidate narrow(kNarrowFieldWidth, count);
  Candidate wide(kWideFieldWidth, count);
  std::uint32_t line_index = 0;
  for (std::size_t first = 0; first < count; first += kPlotFieldsPerLine, ++line_index) {
    const std::size_t on_line = std::min<std::size_t>(kPlotFieldsPerLine, count - first);
    const NextLine data = lines.next_line();
    if (data.status != NextLine::Status::Line) {
      raise_missing_line(data, narrow, progress, line_index);
    }
    narrow.read_line(data.line, first, on_line, line_index);
    wide.read_line(data.line, first, on_line, line_index);
  }
  // A width the block does not tell is placed at its last data line.
  progress.data_line = line_index - 1;
  if (narrow.reads() == wide.reads()) throw UnclearFieldWidth(narrow.reads());
  const Candidate& chosen = narrow.reads() ? narrow : wide;
  std::copy(chosen.values().begin(), chosen.values().end(), row);
  return chosen.width();
}

}  // namespace quorval
