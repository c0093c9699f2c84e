#pragma once
// The one pass over buffered bytes that finds where a line ends and tells whether the bytes before
// it are all ASCII, so that only a line with other bytes needs the full UTF-8 check.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace quorval {

struct LineScan {
  std::size_t length;  // up to and including the first LF, or all the bytes when there is none
  bool found_lf;
  bool ascii;          // every byte of those `length` is below 0x80
};

namespace line_scan {

inline LineScan finish(const unsigned char* p, std::size_t size, std::size_t done,
                       unsigned char high) noexcept {
  for (; done < size; ++done) {
    high |= p[done];
    if (p[done] == '\n') return {done + 1, true, high < 0x80};
  }
  return {size, false, high < 0x80};
}

// Eight bytes at a time: a byte equal to LF becomes zero after the XOR, and the lowest zero byte
// of a word is found exactly by the borrow trick (a borrow only disturbs the bytes above it).
inline LineScan scan_words(const char* bytes, std::size_t size) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t high = 0;
  std::size_t done = 0;
  for (; done + 8 <= size; done += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + done, sizeof word);
    const std::uint64_t x = word ^ (kOnes * '\n');
    const std::uint64_t lf = (x - kOnes) & ~x & kHigh;
    if (lf != 0) {
      const auto at = static_cast<std::size_t>(__builtin_ctzll(lf)) / 8;
      // Only the bytes up to the LF count for the ASCII verdict.
      const std::uint64_t upto = at == 7 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * at + 8)) - 1;
      high |= word & upto;
      return {done + at + 1, true, (high & kHigh) == 0};
    }
    high |= word;
  }
  return finish(p, size, done, (high & kHigh) != 0 ? 0x80 : 0);
}

#if defined(__SSE2__) && defined(__x86_64__)
// The verdict for a chunk whose LF bits are `lf_bits` (not zero) and high bits `high_bits`, after
// chunks with high bits `before`: only the bytes up to the LF count.
inline LineScan found_in_chunk(std::size_t offset, std::uint32_t lf_bits, std::uint32_t high_bits,
                               bool before) noexcept {
  const auto at = static_cast<unsigned>(__builtin_ctz(lf_bits));
  const std::uint32_t upto = at == 31 ? ~0U : (2U << at) - 1;
  return {offset + at + 1, true, !before && (high_bits & upto) == 0};
}

// 32 bytes a round, with one test for an LF in either half.
inline LineScan scan_vectors(const char* bytes, std::size_t size) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  const __m128i lf = _mm_set1_epi8('\n');
  __m128i high = _mm_setzero_si128();
  std::size_t done = 0;
  for (; size - done >= 32; done += 32) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done + 16));
    const __m128i first_lfs = _mm_cmpeq_epi8(first, lf);
    const __m128i second_lfs = _mm_cmpeq_epi8(second, lf);
    if (_mm_movemask_epi8(_mm_or_si128(first_lfs, second_lfs)) != 0) {
      const auto lf_bits = static_cast<std::uint32_t>(_mm_movemask_epi8(first_lfs)) |
                           static_cast<std::uint32_t>(_mm_movemask_epi8(second_lfs)) << 16;
      const auto high_bits = static_cast<std::uint32_t>(_mm_movemask_epi8(first)) |
                             static_cast<std::uint32_t>(_mm_movemask_epi8(second)) << 16;
      return found_in_chunk(done, lf_bits, high_bits, _mm_movemask_epi8(high) != 0);
    }
    high = _mm_or_si128(high, _mm_or_si128(first, second));
  }
  if (size - done >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done));
    const auto lf_bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, lf)));
    if (lf_bits != 0) {
      return found_in_chunk(done, lf_bits, static_cast<std::uint32_t>(_mm_movemask_epi8(chunk)),
                            _mm_movemask_epi8(high) != 0);
    }
    high = _mm_or_si128(high, chunk);
    done += 16;
  }
  return finish(p, size, done, _mm_movemask_epi8(high) != 0 ? 0x80 : 0);
}
#endif

}  // namespace line_scan

inline LineScan scan_line(const char* bytes, std::size_t size) noexcept {
#if defined(__SSE2__) && defined(__x86_64__)
  return line_scan::scan_vectors(bytes, size);
#else
  return line_scan::scan_words(bytes, size);
#endif
}

}  // namespace quorval
