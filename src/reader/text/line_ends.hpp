#pragma once
// Line ends counted and found in bulk, without looking at what the lines hold: the pass that
// splits a file into parts of whole blocks before any line of them is read.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace quorval {

// The LF bytes among the `size` bytes from `bytes` on.
inline std::uint64_t count_line_ends(const char* bytes, std::size_t size) noexcept {
  std::uint64_t count = 0;
  std::size_t done = 0;
#if defined(__SSE2__) && defined(__x86_64__)
  // Each LF becomes a 0xFF byte of the comparison, that is 1 subtracted from its lane: up to 255
  // rounds are summed per lane before the lanes are added up, with no carry lost.
  const __m128i lf = _mm_set1_epi8('\n');
  while (size - done >= 16) {
    const std::size_t rounds = (size - done) / 16 < 255 ? (size - done) / 16 : 255;
    __m128i lanes = _mm_setzero_si128();
    for (std::size_t r = 0; r < rounds; ++r, done += 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + done));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(chunk, lf));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; done < size; ++done) count += bytes[done] == '\n' ? 1 : 0;
  return count;
}

struct LineEndsFound {
  std::size_t length;  // up to and including the last LF counted, or all the bytes
  std::uint64_t found;  // at most the LFs wanted
};

// Finds up to `wanted` LFs from `bytes` on, as memchr finds them: far apart, a few at a time.
inline LineEndsFound find_line_ends(const char* bytes, std::size_t size,
                                    std::uint64_t wanted) noexcept {
  std::size_t done = 0;
  std::uint64_t found = 0;
  while (found < wanted) {
    const void* lf = std::memchr(bytes + done, '\n', size - done);
    if (lf == nullptr) return {size, found};
    done = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes) + 1;
    ++found;
  }
  return {done, found};
}

}  // namespace quorval
