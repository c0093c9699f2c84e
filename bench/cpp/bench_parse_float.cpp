// Times parse_float32 on fields as a plot file holds them, trimmed: 12-byte fields with 6
// significant digits ("-1.01250E+05") and 15-byte fields with 9 ("1.23456789E-03"), beside
// std::from_chars<float> on the same texts. Prints ns per field and MB/s.
//   bench_parse_float [fields] [repeats]
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "reader/number/parse_float.hpp"

namespace {

struct Fields {
  std::string bytes;                   // all texts back to back
  std::vector<std::string_view> texts;
};

// Values spread over many binades, a tenth of them negative, printed the way a writer of
// fixed-width E-format fields prints them, then trimmed as the reader trims them.
Fields make_fields(std::size_t count, int significant_digits) {
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::vector<std::string> texts;
  texts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    double value = mantissa(random) * std::pow(10.0, exponent(random));
    if (random() % 10 == 0) value = -value;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*E", significant_digits - 1, value);
    texts.emplace_back(buffer);
  }
  Fields fields;
  for (const std::string& text : texts) fields.bytes += text;
  std::size_t offset = 0;
  for (const std::string& text : texts) {
    fields.texts.emplace_back(fields.bytes.data() + offset, text.size());
    offset += text.size();
  }
  return fields;
}

template <typename Parse>
double best_seconds(const Fields& fields, int repeats, Parse parse, float& sink) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    float sum = 0;
    for (const std::string_view text : fields.texts) sum += parse(text);
    const auto stop = std::chrono::steady_clock::now();
    sink += sum;
    best = std::min(best, std::chrono::duration<double>(stop - start).count());
  }
  return best;
}

float with_parse_float32(std::string_view text) {
  const quorval::ParseFloatResult result = quorval::parse_float32(text);
  if (!result.ok) std::abort();
  return result.value;
}

float with_from_chars(std::string_view text) {
  float value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc()) std::abort();
  return value;
}

void report(const char* name, const Fields& fields, double seconds) {
  const double count = static_cast<double>(fields.texts.size());
  // Bytes as the file holds them: the field width, blanks before the trimmed text included.
  const double field_bytes = static_cast<double>(fields.bytes.size()) / count + 1.0;
  std::printf("  %-22s %7.2f ns/field  %8.1f MB/s (of %.0f-byte fields)\n", name,
              seconds / count * 1e9, count * field_bytes / seconds / 1e6, field_bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 10;
  float sink = 0;
  for (const int digits : {6, 9}) {
    const Fields fields = make_fields(count, digits);
    std::printf("%d significant digits, %zu fields, e.g. \"%.*s\"; best of %d runs\n", digits,
                fields.texts.size(), static_cast<int>(fields.texts[0].size()),
                fields.texts[0].data(), repeats);
    report("parse_float32", fields, best_seconds(fields, repeats, with_parse_float32, sink));
    report("std::from_chars<float>", fields, best_seconds(fields, repeats, with_from_chars, sink));
  }
  std::printf("(checksum %g)\n", static_cast<double>(sink));
  return 0;
}
