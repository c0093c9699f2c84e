// parse_float32 against the slow exact model in reference_float.hpp, on three kinds of text chosen
// by the first byte: raw bytes; texts over the grammar's own alphabet; and decimals written at,
// just above or just below the midpoint between two neighbouring binary32 values, where a rounding
// shortcut goes wrong first.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "reader/number/parse_float.hpp"
#include "reference_float.hpp"

namespace {

using quorval::fuzz::exact_decimal;

struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t take() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::string_view rest() const { return {reinterpret_cast<const char*>(data), size}; }
};

std::string over_grammar_alphabet(std::string_view raw) {
  static constexpr std::string_view kAlphabet = "0123456789012345.eE+-0000.e+-iInNfFaAtTyY9";
  std::string text;
  for (char c : raw) text.push_back(kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()]);
  return text;
}

// The same number written in one of several equivalent ways.
std::string reformatted(const std::string& plain, std::uint8_t style) {
  const std::size_t point = plain.find('.');
  std::string digits = plain;
  std::int64_t places = 0;
  if (point != std::string::npos) {
    digits.erase(point, 1);
    places = static_cast<std::int64_t>(plain.size() - point - 1);
  }
  switch (style % 5) {
    case 0:
      return plain;
    case 1:
      return digits + "e" + std::to_string(-places);
    case 2:
      return "." + digits + "E+" + std::to_string(static_cast<std::int64_t>(digits.size()) - places);
    case 3:
      return "000" + plain + (point == std::string::npos ? ".000" : "000");
    default:
      return digits + "0000e-" + std::to_string(places + 4);
  }
}

// A decimal near the midpoint above the binary32 value with these bits.
std::string near_midpoint(std::uint32_t bits, std::uint8_t variant) {
  bits &= 0x7FFFFFFFU;
  if (bits >= 0x7F800000U) bits = 0x7F7FFFFFU;
  const std::uint32_t biased = bits >> 23;
  const std::uint64_t significand = (bits & 0x7FFFFFU) | (biased == 0 ? 0 : 0x800000U);
  const int power = biased == 0 ? -149 : static_cast<int>(biased) - 150;
  constexpr int kExtra = 38;  // room below the midpoint for a nudge of one unit
  const std::uint64_t midpoint = (2 * significand + 1) << kExtra;
  switch (variant % 4) {
    case 0:
      return exact_decimal(midpoint, power - 1 - kExtra);
    case 1:
      return exact_decimal(midpoint + 1, power - 1 - kExtra);
    case 2:
      return exact_decimal(midpoint - 1, power - 1 - kExtra);
    default:
      return exact_decimal(significand, power);
  }
}

std::string text_for(Bytes input) {
  const std::uint8_t mode = input.take();
  switch (mode % 4) {
    case 2: {
      std::uint32_t bits = 0;
      for (int i = 0; i < 4; ++i) bits = (bits << 8) | input.take();
      const std::uint8_t variant = input.take();
      const std::uint8_t style = input.take();
      const std::string sign[] = {"", "+", "-"};
      return sign[style % 3] + reformatted(near_midpoint(bits, variant), style / 3);
    }
    case 3:
      return over_grammar_alphabet(input.rest());
    default:
      return std::string(input.rest());
  }
}

[[noreturn]] void mismatch(const std::string& text, const quorval::ParseFloatResult& got,
                           const quorval::fuzz::ReferenceNumber& want) {
  std::fprintf(stderr, "parse_float32 disagrees on \"%s\":\n", text.c_str());
  std::fprintf(stderr, "  got      ok=%d kind=%d bits=%08x\n", got.ok, static_cast<int>(got.error.kind),
               got.ok ? std::bit_cast<std::uint32_t>(got.value) : 0U);
  std::fprintf(stderr, "  expected ok=%d empty=%d bits=%08x\n", want.valid, want.empty,
               want.valid ? std::bit_cast<std::uint32_t>(want.value) : 0U);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // libstdc++ matches regular expressions recursively; longer texts could exhaust the stack.
  if (size > 8192) return -1;
  const std::string text = text_for({data, size});
  const quorval::ParseFloatResult got = quorval::parse_float32(text);
  const quorval::fuzz::ReferenceNumber want = quorval::fuzz::reference_parse(text);
  if (got.ok != want.valid) mismatch(text, got, want);
  if (!got.ok) {
    const bool empty = got.error.kind == quorval::ParseFloatError::Kind::Empty;
    if (empty != want.empty) mismatch(text, got, want);
    return 0;
  }
  if (std::bit_cast<std::uint32_t>(got.value) != std::bit_cast<std::uint32_t>(want.value)) {
    mismatch(text, got, want);
  }
  return 0;
}
