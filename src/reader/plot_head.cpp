#include "reader/plot_head.hpp"

#include <string_view>

#include "reader/plot_file.hpp"
#include "reader/text/whitespace.hpp"

namespace quorval {
namespace {

std::string title_of(std::string_view first_line) {
  const std::vector<std::string_view> tokens = split_tokens(first_line);
  if (tokens.empty()) return {};
  const auto before_count = static_cast<std::size_t>(tokens.back().data() - first_line.data());
  return std::string(trim_whitespace(first_line.substr(0, before_count)));
}

std::string name_of(std::string_view name_line) {
  const std::vector<std::string_view> tokens = split_tokens(name_line);
  return tokens.empty() ? std::string() : std::string(tokens.back());
}

}  // namespace

PlotHead read_plot_head(LineReader& lines, ReadProgress* progress) {
  ReadProgress untracked;
  ReadProgress& kept = progress != nullptr ? *progress : untracked;
  PlotHead head;
  kept.part = ReadProgress::Part::FirstLine;
  const std::string_view first = take_first_line(lines);
  const std::uint32_t count = parameter_count(first);
  // The line is gone at the next line taken.
  head.title = title_of(first);
  // Not reserved: a count far beyond the file's lines is refused where its name lines end.
  kept.part = ReadProgress::Part::NameLine;
  for (std::uint32_t i = 0; i < count; ++i) {
    kept.name_line = i;
    head.names.push_back(name_of(take_name_line(lines)));
  }
  return head;
}

}  // namespace quorval
