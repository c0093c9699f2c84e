#pragma once
// The head of a plot file as a reader that keeps it sees it: the title and the parameters' names,
// taken from the lines by the same token rules that find the parameter count.

#include <string>
#include <vector>

namespace quorval {

class LineReader;
struct ReadProgress;

struct PlotHead {
  // The first line before its last token (the count), trimmed of whitespace; "" for a first line
  // without tokens.
  std::string title;
  // One per name line: its last token, or "" for a line without tokens.
  std::vector<std::string> names;
};

// Takes the first line and the name lines, with the failures of the whole reading.
// `progress`, when given, is told each name line begun.
PlotHead read_plot_head(LineReader& lines, ReadProgress* progress = nullptr);

}  // namespace quorval
