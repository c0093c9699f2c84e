#pragma once
// A plot file's values as one contiguous step-major table of 32-bit floats, the shape an array
// library takes without a copy. Plain C++: nothing here knows about Python.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorval::arrays {

struct FloatTable {
  std::vector<float> values;  // row s holds block s: values[s * parameters + j]
  std::size_t steps = 0;      // 0 for a file without parameters, as there are no values
  std::size_t parameters = 0;
};

// Reads like read_plot_file, and fails the same way.
FloatTable read_float_table(std::string_view file_path, std::uint32_t field_width);

}  // namespace quorval::arrays
