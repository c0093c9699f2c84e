// The whole-field path against parse_float32 of the trimmed field, over runs of fields of one
// width as a data line holds them. The first byte chooses the width (9 to 16) and whether the
// bytes before each field may be read; the rest are the line. A field the path reads must have
// parse_float32's value, bit for bit; a field parse_float32 rejects must not be read at all.
// Fields are mostly mutated from E-format texts, so that the path's layouts are met and left.
// The line path (where the processor has AVX2) reads the raw bytes, up to ten fields after the
// first sixteen, with the shapes learnt from the line itself: when it reads the line, every field
// must have parse_float32's value.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "reader/number/e_format/field_path.hpp"
#include "reader/number/e_format/line_path.hpp"
#include "reader/number/parse_float.hpp"
#include "reader/text/whitespace.hpp"

namespace {

constexpr std::uint32_t kFieldsPerLine = 10;

void expect_general_value(const char* field, std::uint32_t width, float value) {
  const quorval::ParseFloatResult general =
      quorval::parse_float32(quorval::trim_whitespace(std::string_view(field, width)));
  if (!general.ok) std::abort();
  if (std::bit_cast<std::uint32_t>(value) != std::bit_cast<std::uint32_t>(general.value)) {
    std::abort();
  }
}

void check_line_path(const std::string& raw, std::uint32_t width) {
  if (raw.size() < 16 + width) return;
  const std::size_t count = std::min<std::size_t>(kFieldsPerLine, (raw.size() - 16) / width);
  quorval::e_format::LinePath reader(width, static_cast<std::uint32_t>(count), kFieldsPerLine,
                                     true);
  if (!reader.enabled()) return;
  const char* line = raw.data() + 16;
  float values[kFieldsPerLine];
  if (reader.read(line, values, 0, count) == quorval::e_format::LinePath::Outcome::Unlike) {
    reader.learn(std::string_view(line, count * width), 0, count);
  }
  if (reader.read(line, values, 0, count) != quorval::e_format::LinePath::Outcome::Read) return;
  for (std::size_t k = 0; k < count; ++k) expect_general_value(line + k * width, width, values[k]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return -1;
  const std::uint32_t width = 9 + (data[0] & 7);
  const bool before_readable = (data[0] & 8) != 0;
  std::string line(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_line_path(line, width);
  // Plain ASCII, as the reader only asks the field path about ASCII lines.
  for (char& c : line) c = static_cast<char>(c & 0x7F);
  quorval::e_format::FieldPath reader(width);
  if (!reader.enabled()) return 0;
  for (std::size_t start = before_readable ? 16 : 0; start + width <= line.size(); start += width) {
    const char* field = line.data() + start;
    const auto value = reader.read(field, before_readable || start + width >= 16);
    if (value) expect_general_value(field, width, *value);
  }
  return 0;
}
