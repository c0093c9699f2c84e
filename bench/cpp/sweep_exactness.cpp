// The whole-field paths, a field at a time and a line at a time (where the processor has AVX2),
// against glibc's strtof in the "C" locale, over the fields E-format writers produce. Not a test of
// the normal run: it takes minutes.
//
//   sweep_exactness [--quick]
//
// Exhaustive: every [-]d.<k digits>E<sign><2 digits> field for k = 0 to 5 (both mantissa signs up
// to k = 4, the positive half for k = 5: the sign is one bit set after rounding, and every sign
// case is covered below 5), and every d.<k digits>E<sign><3 digits> field for k = 0 to 3.
// Sampled: k = 6 to 9 with two-digit exponents and k = 4 to 8 with three, a seeded random
// mantissa per field; the decimal neighbours of every 61st binary32 midpoint, written with 9 and
// 10 significant digits (above, below, and the 17-digit text nearest the midpoint itself); the
// round trip of every 61st binary32 bit pattern written with 9 significant digits. Prints the
// count of fields compared, read whole by each path and differing per group; exits 1 if any differ.

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "reader/number/e_format/field_path.hpp"
#include "reader/number/e_format/line_path.hpp"
#include "reader/number/parse_float.hpp"

namespace {

using quorval::e_format::LinePath;

struct Counts {
  std::uint64_t compared = 0;
  std::uint64_t whole = 0;
  std::uint64_t by_line = 0;
  std::uint64_t differing = 0;
};

// One reader of one-field lines per width, text length and sign, kept: it learns the shapes it
// meets, and a text of a shape it does not take (which makes it rest a while) keeps others apart.
LinePath& line_reader(std::size_t width, const std::string& text) {
  static std::unique_ptr<LinePath> readers[17][17][2];
  auto& reader = readers[width][text.size()][text[0] == '-'];
  if (!reader) reader = std::make_unique<LinePath>(static_cast<std::uint32_t>(width), 1, 10, true);
  return *reader;
}

// The field at the end of `line` read as a line of its own, when the line path takes it.
std::optional<float> read_as_line(const std::string& line, std::size_t width,
                                  const std::string& text) {
  LinePath& reader = line_reader(width, text);
  if (!reader.enabled()) return {};
  const char* field = line.data() + line.size() - width;
  float value;
  auto outcome = reader.read(field, &value, 0, 1);
  if (outcome == LinePath::Outcome::Unlike) {
    reader.learn(std::string_view(field, width), 0, 1);
    outcome = reader.read(field, &value, 0, 1);
  }
  if (outcome != LinePath::Outcome::Read) return {};
  return value;
}

void count_difference(const char* path, const std::string& text, float value, float expected,
                      Counts& counts);

std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Compares one field, right-aligned in a field one byte wider than its text (room for a sign) and
// at least as wide as the whole-field path takes, read with bytes before it as in a line.
void compare(const std::string& text, Counts& counts, std::size_t width = 0) {
  if (width == 0) width = std::max<std::size_t>(text.size() + 1, 9);
  if (text.size() > width || width > 16) return;
  const std::string line = std::string(16, '7') + std::string(width - text.size(), ' ') + text;
  quorval::e_format::FieldPath reader(static_cast<std::uint32_t>(width));
  const auto value = reader.read(line.data() + 16, true);
  const auto by_line = read_as_line(line, width, text);
  ++counts.compared;
  if (!value && !by_line) return;
  const float expected = std::strtof(text.c_str(), nullptr);
  if (value) {
    ++counts.whole;
    count_difference("whole", text, *value, expected, counts);
  }
  if (by_line) {
    ++counts.by_line;
    count_difference("line", text, *by_line, expected, counts);
  }
}

void count_difference(const char* path, const std::string& text, float value, float expected,
                      Counts& counts) {
  if (bits_of(value) == bits_of(expected)) return;
  if (++counts.differing <= 10) {
    std::printf("  differs: '%s' %s %a strtof %a\n", text.c_str(), path,
                static_cast<double>(value), static_cast<double>(expected));
  }
}

std::string field_text(bool negative, unsigned lead, const std::string& fraction, bool exp_negative,
                       unsigned exponent, int exponent_digits) {
  char text[48];
  std::snprintf(text, sizeof text, "%s%u.%sE%c%0*u", negative ? "-" : "", lead, fraction.c_str(),
                exp_negative ? '-' : '+', exponent_digits, exponent);
  return text;
}

std::string digits_of(std::uint64_t value, int count) {
  std::string digits(static_cast<std::size_t>(count), '0');
  for (int i = count - 1; i >= 0; --i, value /= 10) digits[static_cast<std::size_t>(i)] = char('0' + value % 10);
  return digits;
}

void report(const char* group, const Counts& counts, bool& failed) {
  std::printf("%-58s %12llu compared %12llu whole %12llu by line %6llu differing\n", group,
              static_cast<unsigned long long>(counts.compared),
              static_cast<unsigned long long>(counts.whole),
              static_cast<unsigned long long>(counts.by_line),
              static_cast<unsigned long long>(counts.differing));
  std::fflush(stdout);
  failed |= counts.differing != 0;
}

void exhaustive(int fraction_digits, int exponent_digits, bool both_signs, bool& failed) {
  Counts counts;
  std::uint64_t mantissas = 10;
  for (int i = 0; i < fraction_digits; ++i) mantissas *= 10;
  const unsigned exponents = exponent_digits == 2 ? 100 : 1000;
  const unsigned first_exponent = exponent_digits == 2 ? 0 : 100;
  for (std::uint64_t m = 0; m < mantissas; ++m) {
    const std::string fraction = digits_of(m, fraction_digits + 1);
    for (unsigned e = first_exponent; e < exponents; ++e) {
      for (int exp_sign = 0; exp_sign < 2; ++exp_sign) {
        for (int sign = 0; sign < (both_signs ? 2 : 1); ++sign) {
          compare(field_text(sign, static_cast<unsigned>(fraction[0] - '0'), fraction.substr(1),
                             exp_sign, e, exponent_digits),
                  counts);
        }
      }
    }
  }
  char group[96];
  std::snprintf(group, sizeof group, "exhaustive %sd.<%d digits>E+-<%d digits>",
                both_signs ? "[-]" : "", fraction_digits, exponent_digits);
  report(group, counts, failed);
}

void sampled(int fraction_digits, int exponent_digits, std::uint64_t samples, bool& failed) {
  std::mt19937_64 random(static_cast<std::uint64_t>(fraction_digits * 31 + exponent_digits));
  Counts counts;
  std::uint64_t mantissas = 1;
  for (int i = 0; i < fraction_digits; ++i) mantissas *= 10;
  for (std::uint64_t i = 0; i < samples; ++i) {
    const unsigned exponent = static_cast<unsigned>(
        exponent_digits == 2 ? random() % 100 : 100 + random() % 900);
    compare(field_text(random() & 1, static_cast<unsigned>(random() % 10),
                       digits_of(random() % mantissas, fraction_digits), random() & 1, exponent,
                       exponent_digits),
            counts);
  }
  char group[96];
  std::snprintf(group, sizeof group, "sampled [-]d.<%d digits>E+-<%d digits>", fraction_digits,
                exponent_digits);
  report(group, counts, failed);
}

// A value written in E format with `significant` digits, as a field text.
std::string written(double value, int significant) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*E", significant - 1, value);
  return text;
}

void midpoints_and_round_trips(std::uint32_t step, bool& failed) {
  Counts midpoint_counts;
  Counts round_trip_counts;
  for (std::uint64_t b = 1; b < 0x7F800000ULL; b += step) {
    float low;
    const auto low_bits = static_cast<std::uint32_t>(b);
    std::memcpy(&low, &low_bits, sizeof low);
    const float high = std::nextafter(low, INFINITY);
    const double midpoint = (static_cast<double>(low) + static_cast<double>(high)) / 2;
    for (int significant : {9, 10}) {
      compare(written(std::nextafter(midpoint, 0.0), significant), midpoint_counts, 16);
      compare(written(std::nextafter(midpoint, INFINITY), significant), midpoint_counts, 16);
    }
    compare(written(midpoint, 10), midpoint_counts, 16);
    compare(written(static_cast<double>(low), 9), round_trip_counts, 16);
    compare(written(-static_cast<double>(low), 9), round_trip_counts, 16);
  }
  report("binary32 midpoints: 9 and 10 digit neighbours", midpoint_counts, failed);
  report("binary32 round trips, 9 significant digits", round_trip_counts, failed);
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C");
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  bool failed = false;
  for (int k = 0; k <= (quick ? 3 : 4); ++k) exhaustive(k, 2, true, failed);
  if (!quick) exhaustive(5, 2, false, failed);
  for (int k = 0; k <= (quick ? 2 : 3); ++k) exhaustive(k, 3, false, failed);
  const std::uint64_t samples = quick ? 200000 : 20000000;
  for (int k = 6; k <= 9; ++k) sampled(k, 2, samples, failed);
  for (int k = 4; k <= 8; ++k) sampled(k, 3, samples, failed);
  midpoints_and_round_trips(quick ? 6101 : 61, failed);
  return failed ? 1 : 0;
}
