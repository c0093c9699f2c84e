#include "reader/number/e_format/line_path.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "reader/number/e_format/shape.hpp"
#include "reader/number/parse_float.hpp"
#include "reader/text/whitespace.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUORVAL_HAS_AVX2_PATH 1
#define QUORVAL_AVX2_FMA [[gnu::target("avx2,fma")]]
#define QUORVAL_AVX2_FMA_INLINE [[gnu::target("avx2,fma"), gnu::always_inline]] inline
#define QUORVAL_AVX2_FMA_OUT_OF_LINE [[gnu::target("avx2,fma"), gnu::noinline]]
#endif

namespace quorval::e_format {
namespace {

constexpr unsigned kFieldsAtOnce = 4;
constexpr unsigned kMaxMantissaDigits = 9;  // two 32-bit parts, below 10^9 together
// A line whose fields include one of no shape is left to the general path for this many blocks.
constexpr std::uint8_t kRestingLines = 64;
constexpr std::uint8_t kNoValue = 0x80;  // a pshufb index that gives zero

// A shape for each of two fields side by side: their check, and how their digits are valued.
struct Pair {
  ShapeCheck<2> check;
  unsigned char digits[32];  // where each digit moves to be valued (pshufb indices)
  unsigned char signs[32];   // where the two signs' verdicts move
  unsigned char adjust[32];  // -(digits after the point), added to the exponent
};

// One shape's half of a Pair.
struct Lane {
  ShapeCheck<1> check;
  unsigned char digits[kViewBytes];
  unsigned char signs[kViewBytes];
  std::int32_t adjust;
};

// The digits move to 16 slots valued as four groups of four: slots 1..3 hold the exponent's
// digits, slots 7..15 the mantissa's (the lead digit and those after the point), right-aligned.
// The signs' verdicts fill the exponent's 32-bit part (bytes 0..3) and the last (bytes 12..15).
// With no shape (the slots no shape has taken yet), a lane that matches no field: a line with a
// field of no shape is not read here at all.
Lane lane_of(const std::optional<Shape>& shape) noexcept {
  Lane lane{check_of(shape), {}, {}, 0};
  std::memset(lane.digits, kNoValue, kViewBytes);
  std::memset(lane.signs, kNoValue, kViewBytes);
  if (!shape) return lane;
  // The exponent's digits end the view.
  const unsigned exponent_digits = shape->three_digit_exponent() ? 3 : 2;
  for (unsigned i = 0; i < exponent_digits; ++i) {
    lane.digits[4 - exponent_digits + i] =
        static_cast<unsigned char>(kViewBytes - exponent_digits + i);
  }
  unsigned slot = kViewBytes - 1;
  for (unsigned at = shape->letter - 1; at > shape->point; --at) {
    lane.digits[slot--] = static_cast<unsigned char>(at);
  }
  lane.digits[slot] = static_cast<unsigned char>(shape->lead);
  for (unsigned i = 0; i < 4; ++i) {
    lane.signs[i] = static_cast<unsigned char>(shape->exponent_sign_at());
    if (shape->sign_room()) lane.signs[12 + i] = static_cast<unsigned char>(shape->sign_at());
  }
  lane.adjust = -static_cast<std::int32_t>(shape->fraction_digits());
  return lane;
}

void put_pair_half(Pair& pair, unsigned half, const Lane& lane) noexcept {
  const unsigned at = half * kViewBytes;
  put_view(pair.check, half, lane.check);
  std::memcpy(pair.digits + at, lane.digits, kViewBytes);
  std::memcpy(pair.signs + at, lane.signs, kViewBytes);
  std::memset(pair.adjust + at, 0, kViewBytes);
  std::memcpy(pair.adjust + at, &lane.adjust, sizeof lane.adjust);
}

// The field's view as the reader sees it; the bytes before the line, which no check looks at,
// as zeros.
void view_of(std::string_view line, std::size_t end, unsigned char (&view)[kViewBytes]) noexcept {
  std::memset(view, 0, kViewBytes);
  const std::size_t start = end >= kViewBytes ? end - kViewBytes : 0;
  std::memcpy(view + (kViewBytes - (end - start)), line.data() + start, end - start);
}

// A field the fast arithmetic could not decide, by the general parser.
std::optional<float> value_alone(const char* field, unsigned width) noexcept {
  const ParseFloatResult number = parse_float32(trim_whitespace(std::string_view(field, width)));
  if (!number.ok) return {};
  return number.value;
}

#ifdef QUORVAL_HAS_AVX2_PATH

// 10^k as the nearest double, for k from -55 to 39; below, 0 stands for every power from 10^-56
// down: the value of a field of at most 9 digits with such an exponent is under 10^-47, less than
// half the least subnormal float. From 10^39 on every nonzero value is beyond the floats.
constexpr int kLeastExponent = -56;
constexpr int kGreatestExponent = 39;
constexpr double kPowersOfTen[] = {
    0.0, 1e-55, 1e-54, 1e-53, 1e-52, 1e-51, 1e-50, 1e-49, 1e-48, 1e-47, 1e-46, 1e-45, 1e-44,
    1e-43, 1e-42, 1e-41, 1e-40, 1e-39, 1e-38, 1e-37, 1e-36, 1e-35, 1e-34, 1e-33, 1e-32, 1e-31,
    1e-30, 1e-29, 1e-28, 1e-27, 1e-26, 1e-25, 1e-24, 1e-23, 1e-22, 1e-21, 1e-20, 1e-19, 1e-18,
    1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4,
    1e-3, 1e-2, 1e-1, 1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13,
    1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28,
    1e29, 1e30, 1e31, 1e32, 1e33, 1e34, 1e35, 1e36, 1e37, 1e38, 1e39};
static_assert(std::size(kPowersOfTen) == std::size_t{1} + kGreatestExponent - kLeastExponent);
// The same for every exponent a field read here can have (three digits at most, less up to eight
// digits after the point), so that no exponent is clamped on the way to its power.
constexpr int kLeastFieldExponent = -999 - (static_cast<int>(kMaxMantissaDigits) - 1);
constexpr int kGreatestFieldExponent = 999;
constexpr auto kAllPowers = [] {
  std::array<double, kGreatestFieldExponent - kLeastFieldExponent + 1> all{};
  for (int k = kLeastFieldExponent; k <= kGreatestFieldExponent; ++k) {
    all[k - kLeastFieldExponent] =
        kPowersOfTen[std::clamp(k, kLeastExponent, kGreatestExponent) - kLeastExponent];
  }
  return all;
}();
// Indexed by the exponent itself.
const double* const kPowerOf = kAllPowers.data() - kLeastFieldExponent;

// 2^-126 as a double: below it a float is subnormal, and rounds at another place.
constexpr long long kLeastNormalFloatBits = 0x3810000000000000LL;

struct PairParts {
  __m256i ok;     // 0xFF at each byte of a view that fits its shape
  __m256i parts;      // per field, 32-bit: unused, low 8 mantissa digits, the 9th, sign mask
  __m256i exponents;  // per field, its first 32 bits: the exponent of ten of its last digit
};

QUORVAL_AVX2_FMA inline __m256i constants(const unsigned char (&bytes)[32]) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

// Two fields, ending at `first_end` and `second_end`, against their pair of shapes.
QUORVAL_AVX2_FMA_INLINE PairParts read_pair(
    const char* first_end, const char* second_end, const Pair& pair) noexcept {
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first_end - 16));
  const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second_end - 16));
  const __m256i view = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
  const ShapeCheck<2>& check = pair.check;
  const __m256i difference =
      _mm256_xor_si256(_mm256_or_si256(view, constants(check.folded)), constants(check.expected));
  const __m256i limit = constants(check.limit);
  const __m256i within = _mm256_cmpeq_epi8(_mm256_max_epu8(difference, limit), limit);
  const __m256i minus = _mm256_cmpeq_epi8(view, constants(check.minus));
  const __m256i plus = _mm256_cmpeq_epi8(view, constants(check.plus));
  const __m256i ok = _mm256_or_si256(within, _mm256_or_si256(plus, minus));
  // Where a digit is expected the difference is its value.
  const __m256i digits = _mm256_shuffle_epi8(difference, constants(pair.digits));
  const __m256i quads = _mm256_madd_epi16(_mm256_maddubs_epi16(digits, _mm256_set1_epi16(0x010A)),
                                          _mm256_set1_epi32(0x00010064));
  // The exponent without its sign (unused: `exponents` below is the one read), the low eight
  // mantissa digits, the ninth, and zero.
  const __m256i parts = _mm256_madd_epi16(
      _mm256_packus_epi32(quads, quads),
      _mm256_setr_epi16(1, 0, 10000, 1, 0, 1, 0, 0, 1, 0, 10000, 1, 0, 1, 0, 0));
  const __m256i signs = _mm256_shuffle_epi8(minus, constants(pair.signs));
  // The exponent is the first group of four already: its sign applied there, (x ^ -1) - -1 = -x,
  // it is ready well before the mantissa, and the powers of ten it picks are loaded meanwhile.
  const __m256i exponents = _mm256_add_epi32(
      _mm256_sub_epi32(_mm256_xor_si256(quads, signs), signs), constants(pair.adjust));
  return {ok, _mm256_blend_epi32(parts, signs, 0x88), exponents};
}

// Four loads, not a gather: on some processors a gather is a long microcoded sequence. `low` holds
// the exponents of fields 0 and 2, `high` those of fields 1 and 3.
QUORVAL_AVX2_FMA_INLINE __m256d powers_of_ten(std::int64_t low, std::int64_t high) noexcept {
  const __m128d first = _mm_loadh_pd(_mm_load_sd(kPowerOf + static_cast<int>(low)),
                                     kPowerOf + static_cast<int>(high));
  const __m128d second = _mm_loadh_pd(_mm_load_sd(kPowerOf + static_cast<int>(low >> 32)),
                                      kPowerOf + static_cast<int>(high >> 32));
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(first), second, 1);
}

QUORVAL_AVX2_FMA_INLINE __m256d powers_of_ten(__m128i exponent) noexcept {
  const __m128i by_pairs = _mm_shuffle_epi32(exponent, _MM_SHUFFLE(3, 1, 2, 0));
  return powers_of_ten(_mm_cvtsi128_si64(by_pairs), _mm_extract_epi64(by_pairs, 1));
}

struct FourValues {
  __m128 values;
  unsigned undecided;  // bit j set where field j is left to the general parser
};

// The fields of a group the midpoint test left undecided, or whose value is subnormal, looked at
// again; returns those still undecided. Up to 10^22 the power of ten is exact, and a product or
// quotient the arithmetic made exactly (what a fused multiply-add finds left over is zero) is the
// field's own value, so it narrows right even on a midpoint. The subnormal floats are the
// multiples of 2^-149, their bits the multiple: a double below 2^-126 is rounded to one by integer
// rounding here, which goes right unless it lies close to an odd multiple of 2^-150 (the double is
// within 2^-52 of its size of the exact value, under 2^-29 of those multiples). Such doubles are
// kept from the processor's own narrowing, which some processors do only by a slow microcode
// assist.
QUORVAL_AVX2_FMA_OUT_OF_LINE FourValues look_again(__m256d value, __m256d mantissa,
                                                   __m128i exponent, unsigned near_midpoint,
                                                   unsigned subnormal, __m256i subnormal_mask,
                                                   __m128 narrowed) noexcept {
  const __m128i size = _mm_abs_epi32(exponent);
  const __m256i exact_power = _mm256_cvtepi32_epi64(_mm_cmpgt_epi32(_mm_set1_epi32(23), size));
  const __m256d power = powers_of_ten(_mm_min_epi32(size, _mm_set1_epi32(kGreatestExponent)));
  // A value made with a negative power was a product by an inexact 10^-k: it is the quotient by
  // 10^k made exactly only if times 10^k it gives the mantissa back.
  const __m256d left_over = _mm256_blendv_pd(_mm256_fmsub_pd(mantissa, power, value),
                                             _mm256_fmsub_pd(value, power, mantissa),
                                             _mm256_castsi256_pd(_mm256_cvtepi32_epi64(exponent)));
  const __m256d made_exactly = _mm256_and_pd(
      _mm256_castsi256_pd(exact_power), _mm256_cmp_pd(left_over, _mm256_setzero_pd(), _CMP_EQ_OQ));
  const auto exact = static_cast<unsigned>(_mm256_movemask_pd(made_exactly));
  const __m256d multiples = _mm256_mul_pd(value, _mm256_set1_pd(0x1p149));
  const __m256d from_half = _mm256_sub_pd(
      _mm256_sub_pd(multiples, _mm256_floor_pd(multiples)), _mm256_set1_pd(0.5));
  const __m256d distance = _mm256_andnot_pd(_mm256_set1_pd(-0.0), from_half);
  const auto near_subnormal_midpoint = static_cast<unsigned>(
      _mm256_movemask_pd(_mm256_cmp_pd(distance, _mm256_set1_pd(0x1p-27), _CMP_LE_OQ)));
  const __m128i subnormal_bits = _mm256_cvtpd_epi32(
      _mm256_round_pd(multiples, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  const __m128i in_lanes = _mm256_castsi256_si128(
      _mm256_permutevar8x32_epi32(subnormal_mask, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
  return {_mm_blendv_ps(narrowed, _mm_castsi128_ps(subnormal_bits), _mm_castsi128_ps(in_lanes)),
          (near_midpoint & ~subnormal & ~exact) | (near_subnormal_midpoint & subnormal)};
}

// The four values of two pairs' parts, each its mantissa times a power of ten: a product, and not
// a quotient by 10^k for a negative exponent, as a division takes several times as long. From 10^0
// to 10^22 the power is exact and the double correctly rounded; otherwise the power and the
// product are each rounded once, so the double lies within 3 of its units of the exact value.
// Narrowing to float then goes right unless the double lies that close to a midpoint between two
// floats: those fields are left undecided. This holds only with the floating-point unit as a
// process starts (LinePath checks it).
QUORVAL_AVX2_FMA_INLINE FourValues values_of_four(const PairParts& first,
                                                   const PairParts& second) noexcept {
  const __m256i a = first.parts;
  const __m256i b = second.parts;
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // The low eight digits of the four fields in the upper half, the unused parts in the lower.
  const __m256i lows = _mm256_permutevar8x32_epi32(_mm256_unpacklo_epi32(a, b), order);
  const __m256i highs_signs = _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi32(a, b), order);
  const __m256i exponent_pairs = _mm256_unpacklo_epi32(first.exponents, second.exponents);
  const std::int64_t low = _mm_cvtsi128_si64(_mm256_castsi256_si128(exponent_pairs));
  const std::int64_t high = _mm_cvtsi128_si64(_mm256_extracti128_si256(exponent_pairs, 1));
  const __m256d mantissa = _mm256_fmadd_pd(
      _mm256_cvtepi32_pd(_mm256_castsi256_si128(highs_signs)), _mm256_set1_pd(1e8),
      _mm256_cvtepi32_pd(_mm256_extracti128_si256(lows, 1)));
  const __m256d value = _mm256_mul_pd(mantissa, powers_of_ten(low, high));
  const __m256i bits = _mm256_castpd_si256(value);
  // The 29 bits below a float's last are 2^28 at a midpoint: within 3 below or 4 above it.
  const __m256i near_midpoint = _mm256_cmpeq_epi64(
      _mm256_and_si256(_mm256_add_epi64(bits, _mm256_set1_epi64x(3)),
                       _mm256_set1_epi64x(0x1FFFFFF8)),
      _mm256_set1_epi64x(0x10000000));
  const __m256i subnormal =
      _mm256_andnot_si256(_mm256_cmpeq_epi64(bits, _mm256_setzero_si256()),
                          _mm256_cmpgt_epi64(_mm256_set1_epi64x(kLeastNormalFloatBits), bits));
  // The sign mask is all ones or zero: shifted, it is the float's sign bit.
  const __m128i sign = _mm_slli_epi32(_mm256_extracti128_si256(highs_signs, 1), 31);
  FourValues four{_mm256_cvtpd_ps(_mm256_andnot_pd(_mm256_castsi256_pd(subnormal), value)), 0};
  // One test for both rare cases; which fields they are is worked out only when they are met.
  const __m256i rare = _mm256_or_si256(near_midpoint, subnormal);
  if (_mm256_testz_si256(rare, rare) == 0) [[unlikely]] {
    const __m128i exponent = _mm_setr_epi32(static_cast<int>(low), static_cast<int>(high),
                                            static_cast<int>(low >> 32),
                                            static_cast<int>(high >> 32));
    const auto undecided =
        static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(near_midpoint)));
    const auto subnormal_lanes =
        static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(subnormal)));
    four = look_again(value, mantissa, exponent, undecided, subnormal_lanes, subnormal,
                      four.values);
  }
  four.values = _mm_or_ps(four.values, _mm_castsi128_ps(sign));
  return four;
}

// The undecided fields of a group, by the general parser.
bool settle(const char* line, unsigned width, std::size_t group, unsigned undecided,
            std::size_t real, float* out) noexcept {
  for (std::size_t j = 0; j < real; ++j) {
    if (((undecided >> j) & 1U) == 0) continue;
    const auto value = value_alone(line + (group + j) * width, width);
    if (!value) return false;
    out[group + j] = *value;
  }
  return true;
}

// The first `count` (1 to 3) of four values. Not a masked store: on some processors that is slow.
QUORVAL_AVX2_FMA_INLINE void store_first(float* out, __m128 values, std::size_t count) noexcept {
  if (count == 1) {
    _mm_store_ss(out, values);
    return;
  }
  _mm_storel_pi(reinterpret_cast<__m64*>(out), values);
  if (count == 3) _mm_store_ss(out + 2, _mm_movehl_ps(values, values));
}

QUORVAL_AVX2_FMA_INLINE bool fit_shapes(const PairParts& a, const PairParts& b) noexcept {
  return _mm256_movemask_epi8(_mm256_and_si256(a.ok, b.ok)) == -1;
}

// Groups of four fields, each read with the next two of the line's pairs; the last group, of one to
// three fields, repeats its last field to fill its pairs and stores only its own values.
QUORVAL_AVX2_FMA LinePath::Outcome read_line_avx2(
    const char* line, float* out, std::size_t count, unsigned width,
    const Pair* const* pairs) noexcept {
  const char* end = line + width;  // of the group's first field
  std::size_t g = 0;
  for (; g + kFieldsAtOnce <= count; g += kFieldsAtOnce, pairs += 2, end += kFieldsAtOnce * width) {
    const PairParts a = read_pair(end, end + width, *pairs[0]);
    const PairParts b = read_pair(end + 2 * width, end + 3 * width, *pairs[1]);
    if (!fit_shapes(a, b)) return LinePath::Outcome::Unlike;
    const FourValues four = values_of_four(a, b);
    _mm_storeu_ps(out + g, four.values);
    if (four.undecided != 0 && !settle(line, width, g, four.undecided, kFieldsAtOnce, out))
      return LinePath::Outcome::Undecided;
  }
  const std::size_t rest = count - g;
  if (rest == 0) return LinePath::Outcome::Read;
  const PairParts a = read_pair(end, rest >= 2 ? end + width : end, *pairs[0]);
  const PairParts b = rest == 3 ? read_pair(end + 2 * width, end + 2 * width, *pairs[1]) : a;
  if (!fit_shapes(a, b)) return LinePath::Outcome::Unlike;
  const FourValues four = values_of_four(a, b);
  store_first(out + g, four.values, rest);
  if (four.undecided != 0 && !settle(line, width, g, four.undecided, rest, out))
    return LinePath::Outcome::Undecided;
  return LinePath::Outcome::Read;
}

// Division by infinity, rounding to nearest and subnormal results are all relied on.
bool floating_point_as_at_start() noexcept {
  constexpr unsigned kAllMasked = 0x1F80;
  constexpr unsigned kModeBits = 0xFFC0;  // masks, rounding, flush to zero, denormals as zero
  return (_mm_getcsr() & kModeBits) == kAllMasked;
}

bool processor_has_avx2_and_fma() noexcept {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

#else

bool processor_has_avx2_and_fma() noexcept { return false; }
bool floating_point_as_at_start() noexcept { return false; }

#endif

}  // namespace

// What the path keeps: the shapes met, the pairs of them, and for each parameter and line of a
// block what it is read with.
struct LinePath::State {
  static constexpr unsigned kSlots = 8;  // slot 0 is no shape: it matches no field

  State(std::uint32_t width, std::uint32_t parameters, std::uint32_t fields_per_line);

  Outcome read(const char* line, float* out, std::size_t line_index, std::size_t count) noexcept;
  void learn(std::string_view line, std::size_t line_index, std::size_t count);

  std::uint8_t slot_for(const Shape& shape) noexcept;
  Lane lane_in(unsigned slot) const noexcept { return lane_of(shapes[slot]); }
  void set_pairs_of(unsigned slot) noexcept;
  void set_line_pairs(std::size_t line) noexcept;
  void add_lines_up_to(std::size_t line);
  [[gnu::noinline]] Outcome not_ready(std::size_t line_index) noexcept;

  std::uint32_t width;
  std::uint32_t parameters;
  std::uint32_t fields_per_line;
  std::uint32_t pairs_per_line;  // two for each group of four fields
  std::vector<std::uint8_t> slot_of;   // per parameter: the slot of its last shape
  std::vector<std::uint8_t> unknown;   // per line of a block: its fields of no known shape
  std::vector<std::uint8_t> resting;   // per line of a block with such fields: blocks to wait
  std::vector<Pair> pairs;             // kSlots * kSlots: [slot of the first][slot of the second]
  std::vector<const Pair*> line_pairs;  // per line of a block, pairs_per_line: what it is read with
  std::optional<Shape> shapes[kSlots];
  unsigned next_victim = 1;
};

LinePath::State::State(std::uint32_t field_width, std::uint32_t parameter_count,
                       std::uint32_t fields)
    : width(field_width),
      parameters(parameter_count),
      fields_per_line(fields),
      pairs_per_line(2 * ((fields + kFieldsAtOnce - 1) / kFieldsAtOnce)),
      pairs(kSlots * kSlots) {
  for (unsigned slot = 0; slot < kSlots; ++slot) set_pairs_of(slot);
}

// What is kept for each line grows with the lines met, not with the count the file declares,
// which may be far larger than its blocks.
void LinePath::State::add_lines_up_to(std::size_t line) {
  const std::size_t lines = line + 1;
  slot_of.resize(std::min<std::size_t>(parameters, lines * fields_per_line), 0);
  line_pairs.resize(lines * pairs_per_line);
  resting.resize(lines, 0);
  for (std::size_t next = unknown.size(); next < lines; ++next) {
    unknown.push_back(static_cast<std::uint8_t>(
        std::min<std::size_t>(fields_per_line, parameters - fields_per_line * next)));
    set_line_pairs(next);
  }
}

// The pairs a line's fields are read in: fields (0, 1), (2, 3) of each group of four, and in a
// last group of fewer the last field repeated.
void LinePath::State::set_line_pairs(std::size_t line) noexcept {
  const std::size_t first = line * fields_per_line;
  const std::size_t count = std::min<std::size_t>(fields_per_line, slot_of.size() - first);
  const auto pair = [this, first](std::size_t k, std::size_t k2) {
    return &pairs[slot_of[first + k] * kSlots + slot_of[first + k2]];
  };
  const Pair** out = &line_pairs[line * pairs_per_line];
  for (std::size_t g = 0; g < count; g += kFieldsAtOnce, out += 2) {
    const std::size_t last = count - 1;
    out[0] = pair(g, std::min(g + 1, last));
    out[1] = pair(std::min(g + 2, last), std::min(g + 3, last));
  }
}

// Rewrites every pair with `slot` on either side, after its shape changed.
void LinePath::State::set_pairs_of(unsigned slot) noexcept {
  const Lane lane = lane_in(slot);
  for (unsigned other = 0; other < kSlots; ++other) {
    const Lane other_lane = lane_in(other);
    put_pair_half(pairs[slot * kSlots + other], 0, lane);
    put_pair_half(pairs[slot * kSlots + other], 1, other_lane);
    put_pair_half(pairs[other * kSlots + slot], 0, other_lane);
    put_pair_half(pairs[other * kSlots + slot], 1, lane);
  }
}

// The slot holding `shape`, taking the oldest learnt slot's place when it is new. Parameters that
// pointed there find their fields Unlike and learn again.
std::uint8_t LinePath::State::slot_for(const Shape& shape) noexcept {
  for (unsigned slot = 1; slot < kSlots; ++slot) {
    if (shapes[slot] == shape) return static_cast<std::uint8_t>(slot);
  }
  const unsigned slot = next_victim;
  next_victim = next_victim + 1 == kSlots ? 1 : next_victim + 1;
  shapes[slot] = shape;
  set_pairs_of(slot);
  return static_cast<std::uint8_t>(slot);
}

LinePath::Outcome LinePath::State::read(const char* line, float* out, std::size_t line_index,
                                        std::size_t count) noexcept {
#ifdef QUORVAL_HAS_AVX2_PATH
  if (line_index >= unknown.size() || unknown[line_index] != 0) [[unlikely]] {
    return not_ready(line_index);
  }
  return read_line_avx2(line, out, count, width, &line_pairs[line_index * pairs_per_line]);
#else
  (void)line, (void)out, (void)line_index, (void)count;
  return Outcome::Undecided;
#endif
}

// A line not met before, to be learnt, or one with fields of no known shape, which may rest.
LinePath::Outcome LinePath::State::not_ready(std::size_t line_index) noexcept {
  if (line_index >= unknown.size() || resting[line_index] == 0) return Outcome::Unlike;
  --resting[line_index];
  return Outcome::Undecided;
}

void LinePath::State::learn(std::string_view line, std::size_t line_index, std::size_t count) {
  if (line.size() < count * width) return;
  if (line_index >= unknown.size()) add_lines_up_to(line_index);
  const std::size_t first = line_index * fields_per_line;
  std::uint8_t unknown_fields = 0;
  for (std::size_t k = 0; k < count; ++k) {
    unsigned char view[kViewBytes];
    view_of(line, (k + 1) * width, view);
    const auto shape = describe_field(view, width);
    if (shape && shape->fraction_digits() + 1 <= kMaxMantissaDigits) {
      slot_of[first + k] = slot_for(*shape);
    } else {
      slot_of[first + k] = 0;
      ++unknown_fields;
    }
  }
  unknown[line_index] = unknown_fields;
  set_line_pairs(line_index);
  if (unknown_fields != 0) resting[line_index] = kRestingLines;
}

LinePath::LinePath(std::uint32_t width, std::uint32_t parameters, std::uint32_t fields_per_line,
                   bool allowed) {
  // A line's count of fields of no known shape is kept in a byte.
  if (allowed && width >= kLeastWidth && width <= kGreatestWidth && fields_per_line > 0 &&
      fields_per_line <= UINT8_MAX && processor_has_avx2_and_fma() &&
      floating_point_as_at_start()) {
    state_ = std::make_unique<State>(width, parameters, fields_per_line);
  }
}

LinePath::~LinePath() = default;

LinePath::Outcome LinePath::read(const char* line, float* out, std::size_t line_index,
                                 std::size_t count) noexcept {
  return state_->read(line, out, line_index, count);
}

void LinePath::learn(std::string_view line, std::size_t line_index, std::size_t count) {
  state_->learn(line, line_index, count);
}

}  // namespace quorval::e_format
