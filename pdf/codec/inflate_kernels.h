#pragma once
// Leaf kernels of raw SSE2 intrinsics for the Flate decoder (x86-64's baseline, which the codec
// builds for; it has no per-level copies): the sets of symbols of each code length, and the
// short copies and fills of its tables. Without SSE2 the decoder takes its plain loops.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>

namespace folaria::codec {

// Of the n code lengths (each below 16; readable in whole 16-byte pieces), for each length 1 to
// the longest (at most 15, in max): the bit sets `of` of its symbols, `words` 64-bit words each,
// and their count. Lengths above the longest are left as they were.
template <size_t kWords>
inline void length_sets(const uint8_t* lengths, size_t n, size_t words, uint64_t (*of)[kWords],
                        uint32_t* count, uint32_t& max) {
  // Read in 16-byte pieces, as few as hold the symbols (two for a distance code, not four).
  const size_t pieces = (n + 15) / 16;
  // Copied in whole pieces (the caller's lengths are readable so far), the bytes past the
  // symbols cleared after: a copy of exactly n bytes would be a call into the library.
  alignas(16) uint8_t padded[kWords * 64];
  for (size_t i = 0; i < pieces * 16; i += 16)
    _mm_store_si128(reinterpret_cast<__m128i*>(padded + i),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(lengths + i)));
  const __m128i past =
      _mm_cmpgt_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                     _mm_set1_epi8(static_cast<char>(n - (pieces - 1) * 16 - 1)));
  __m128i* const last = reinterpret_cast<__m128i*>(padded + (pieces - 1) * 16);
  _mm_store_si128(last, _mm_andnot_si128(past, _mm_load_si128(last)));
  __m128i top = _mm_setzero_si128();
  for (size_t i = 0; i < pieces * 16; i += 16)
    top = _mm_max_epu8(top, _mm_load_si128(reinterpret_cast<const __m128i*>(padded + i)));
  top = _mm_max_epu8(top, _mm_srli_si128(top, 8));
  top = _mm_max_epu8(top, _mm_srli_si128(top, 4));
  top = _mm_max_epu8(top, _mm_srli_si128(top, 2));
  top = _mm_max_epu8(top, _mm_srli_si128(top, 1));
  max = std::min<uint32_t>(static_cast<uint32_t>(_mm_cvtsi128_si32(top)) & 0xFF, 15);
  for (uint32_t len = 1; len <= max; ++len) {
    const __m128i want = _mm_set1_epi8(static_cast<char>(len));
    // Counted per byte lane as the sets are made (each lane sees at most 20 symbols).
    __m128i lanes = _mm_setzero_si128();
    for (size_t w = 0; w < words; ++w) {
      uint64_t m = 0;
      for (size_t k = 0; k < 4 && w * 4 + k < pieces; ++k) {
        const __m128i v =
            _mm_load_si128(reinterpret_cast<const __m128i*>(padded + w * 64 + k * 16));
        const __m128i eq = _mm_cmpeq_epi8(v, want);
        m |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(eq))} << (k * 16);
        lanes = _mm_sub_epi8(lanes, eq);
      }
      of[len][w] = m;
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count[len] = static_cast<uint32_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
  }
}

// n entries (a multiple of 4) from src to dst, 16 bytes a step.
inline void copy_words_16(uint32_t* dst, const uint32_t* src, size_t n) {
  for (size_t i = 0; i < n; i += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
}

// n bytes of val from p on, in whole 16-byte stores (up to 15 bytes past n are written too).
inline void fill_bytes_16(uint8_t* p, uint8_t val, size_t n) {
  const __m128i v = _mm_set1_epi8(static_cast<char>(val));
  for (size_t k = 0; k < n; k += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + k), v);
}

}  // namespace folaria::codec
#endif
