#include "float_table.hpp"

#include "reader/plot_file.hpp"

namespace quorval::arrays {
namespace {

// Each column is released as soon as it is copied, so that the columns and the table are never
// both held in full for long.
FloatTable table_of(Columns& columns) {
  FloatTable table;
  table.parameters = columns.size();
  table.steps = columns.empty() ? 0 : columns.front().size();
  table.values.resize(table.steps * table.parameters);
  for (std::size_t j = 0; j < columns.size(); ++j) {
    float* cell = table.values.data() + j;
    for (float value : columns[j]) {
      *cell = value;
      cell += table.parameters;
    }
    Column().swap(columns[j]);
  }
  return table;
}

}  // namespace

FloatTable read_float_table(std::string_view file_path, std::uint32_t field_width) {
  Columns columns = read_plot_file(file_path, field_width);
  return table_of(columns);
}

}  // namespace quorval::arrays
