// The whole-field path against parse_float32 of the trimmed field, over runs of fields of one
// width as a data line holds them. The first byte chooses the width (9 to 16) and whether the
// bytes before each field may be read; the rest are the line. A field the path reads must have
// parse_float32's value, bit for bit; a field parse_float32 rejects must not be read at all.
// Fields are mostly mutated from E-format texts, so that the path's layouts are met and left.

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reader/number/e_field.hpp"
#include "reader/number/parse_float.hpp"
#include "reader/text/whitespace.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return -1;
  const std::uint32_t width = 9 + (data[0] & 7);
  const bool before_readable = (data[0] & 8) != 0;
  // Plain ASCII, as the reader only asks the path about ASCII lines.
  std::string line(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (char& c : line) c = static_cast<char>(c & 0x7F);
  quorval::EFieldReader reader(width);
  for (std::size_t start = before_readable ? 16 : 0; start + width <= line.size(); start += width) {
    const char* field = line.data() + start;
    const auto value = reader.read(field, before_readable || start + width >= 16);
    const quorval::ParseFloatResult general =
        quorval::parse_float32(quorval::trim_whitespace(std::string_view(field, width)));
    if (!value) continue;
    if (!general.ok) std::abort();
    if (std::bit_cast<std::uint32_t>(*value) != std::bit_cast<std::uint32_t>(general.value)) {
      std::abort();
    }
  }
  return 0;
}
