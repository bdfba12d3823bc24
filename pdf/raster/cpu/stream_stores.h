#pragma once
// Leaf kernels of the drivers, of raw intrinsics (see stream_stores.cpp): the stores of large
// targets that bypass the caches, the string store of whole bands, the forward copy of repeated
// bands and the compare of a few commands.
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "pdf/raster/core/types.h"

namespace folaria::raster {

using RunFn = void (*)(uint8_t* dst, size_t npix, uint32_t colour);
using CopyFn = void (*)(uint8_t* dst, const uint8_t* src, size_t n);

// The level's streamed stores: `run` writes npix pixels of one colour from dst (4-byte
// aligned) on, `copy` n bytes (both 4-byte aligned). AVX2's are 32 bytes wide, the others 16.
struct StreamStores {
  RunFn run;
  CopyFn copy;
};
StreamStores stream_stores(SimdLevel level);
// Orders the streamed stores before the ones that follow (before the target is handed on).
void stream_fence();

// npix pixels of one colour by the string store: whole lines written without being read first,
// into the caches.
void string_run(uint8_t* dst, size_t npix, uint32_t colour);

// n bytes from dst on that repeat the `period` bytes before them.
void copy_repeats(uint8_t* dst, size_t period, size_t n, SimdLevel level);

// Whether the first `bytes` bytes (a multiple of 32) of a and b are the same; inline, for the few
// commands of a rectangle's row, where a call costs more than the compare.
inline bool same_small(const void* a, const void* b, size_t bytes) {
#if defined(__x86_64__)
  const __m128i* x = static_cast<const __m128i*>(a);
  const __m128i* y = static_cast<const __m128i*>(b);
  __m128i diff = _mm_setzero_si128();
  for (size_t i = 0; i < bytes / 16; i += 2) {  // a command a step
    const __m128i lo = _mm_xor_si128(_mm_loadu_si128(x + i), _mm_loadu_si128(y + i));
    const __m128i hi = _mm_xor_si128(_mm_loadu_si128(x + i + 1), _mm_loadu_si128(y + i + 1));
    diff = _mm_or_si128(diff, _mm_or_si128(lo, hi));
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xFFFF;
#else
  return std::memcmp(a, b, bytes) == 0;
#endif
}

}  // namespace folaria::raster
