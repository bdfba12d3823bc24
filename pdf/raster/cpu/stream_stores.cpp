// Leaf kernels of raw intrinsics, the drivers' stores. Stores that bypass the caches have no
// Highway op at the portable level, which streams too (SSE2 is x86-64's baseline), so the 16-byte
// forms are SSE2's own at every level and the 32-byte forms AVX2's, compiled for that target alone
// and chosen by the level the one probe of the processor gave. The string store is the
// processor's own instruction. Elsewhere (no x86-64) they are plain stores.
#include "pdf/raster/cpu/stream_stores.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace folaria::raster {
namespace {

// `npix` pixels of one colour from `dst` (4-byte aligned) on, with stores that bypass the
// caches: a target larger than they are is written at about twice the rate of plain or string
// stores, which first read every line they write.
void stream_run(uint8_t* dst, size_t npix, uint32_t colour) {
#if defined(__x86_64__)
  uint32_t* d = reinterpret_cast<uint32_t*>(dst);
  for (; npix && (reinterpret_cast<uintptr_t>(d) & 15); npix--) *d++ = colour;
  const __m128i v = _mm_set1_epi32(int(colour));
  // Eight stores a step: the loop's own instructions are about a third fewer.
  for (; npix >= 32; npix -= 32, d += 32)
    for (int k = 0; k < 8; k++) _mm_stream_si128(reinterpret_cast<__m128i*>(d + 4 * k), v);
  for (; npix >= 4; npix -= 4, d += 4) _mm_stream_si128(reinterpret_cast<__m128i*>(d), v);
  for (; npix; npix--) *d++ = colour;
#else
  for (size_t i = 0; i < npix; i++) std::memcpy(dst + i * 4, &colour, 4);
#endif
}

// `n` bytes from `src` to `dst` (both 4-byte aligned), stored as stream_run stores.
void stream_copy(uint8_t* dst, const uint8_t* src, size_t n) {
#if defined(__x86_64__)
  for (; n && (reinterpret_cast<uintptr_t>(dst) & 15); n -= 4, dst += 4, src += 4)
    std::memcpy(dst, src, 4);
  for (; n >= 64; n -= 64, dst += 64, src += 64) {
    const __m128i* s = reinterpret_cast<const __m128i*>(src);
    __m128i* d = reinterpret_cast<__m128i*>(dst);
    const __m128i a = _mm_loadu_si128(s), b = _mm_loadu_si128(s + 1), c = _mm_loadu_si128(s + 2),
                  e = _mm_loadu_si128(s + 3);
    _mm_stream_si128(d, a);
    _mm_stream_si128(d + 1, b);
    _mm_stream_si128(d + 2, c);
    _mm_stream_si128(d + 3, e);
  }
  for (; n >= 16; n -= 16, dst += 16, src += 16)
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
#endif
  std::memcpy(dst, src, n);
}

#if defined(__x86_64__)
// stream_run and stream_copy with 32-byte stores, for processors with AVX2: a large target is
// written with half the store instructions, which the streamed render otherwise spends about a
// quarter of its instructions on. Rows on 16 bytes take a 16-byte store at either end inline
// (a run of whole tiles on such a row starts and ends off 32 bytes); other ends go through the
// narrower functions.
inline bool off_16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) != 0; }
inline bool off_32(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 31) != 0; }
inline void stream16(uint8_t* dst, const uint8_t* src) {
  _mm_stream_si128(reinterpret_cast<__m128i*>(dst),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
}

__attribute__((target("avx2"))) void stream_run_avx2(uint8_t* dst, size_t npix, uint32_t colour) {
  if (off_16(dst)) {
    const size_t head = std::min(npix, size_t(16 - (reinterpret_cast<uintptr_t>(dst) & 15)) / 4);
    stream_run(dst, head, colour);
    dst += head * 4;
    npix -= head;
  }
  const __m256i v = _mm256_set1_epi32(int(colour));
  const __m128i v4 = _mm256_castsi256_si128(v);
  if (npix >= 4 && off_32(dst)) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst), v4);
    dst += 16;
    npix -= 4;
  }
  __m256i* d = reinterpret_cast<__m256i*>(dst);
  for (; npix >= 64; npix -= 64, d += 8)
    for (int k = 0; k < 8; k++) _mm256_stream_si256(d + k, v);
  for (; npix >= 8; npix -= 8, d++) _mm256_stream_si256(d, v);
  if (npix >= 4) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(d), v4);
    d = reinterpret_cast<__m256i*>(reinterpret_cast<uint8_t*>(d) + 16);
    npix -= 4;
  }
  if (npix) stream_run(reinterpret_cast<uint8_t*>(d), npix, colour);
}

__attribute__((target("avx2"))) void stream_copy_avx2(uint8_t* dst, const uint8_t* src, size_t n) {
  if (off_16(dst)) {
    const size_t head = std::min(n, size_t(16 - (reinterpret_cast<uintptr_t>(dst) & 15)));
    stream_copy(dst, src, head);
    dst += head;
    src += head;
    n -= head;
  }
  if (n >= 16 && off_32(dst)) {
    stream16(dst, src);
    dst += 16;
    src += 16;
    n -= 16;
  }
  for (; n >= 128; n -= 128, dst += 128, src += 128) {
    const __m256i* s = reinterpret_cast<const __m256i*>(src);
    __m256i* d = reinterpret_cast<__m256i*>(dst);
    const __m256i a = _mm256_loadu_si256(s), b = _mm256_loadu_si256(s + 1),
                  c = _mm256_loadu_si256(s + 2), e = _mm256_loadu_si256(s + 3);
    _mm256_stream_si256(d, a);
    _mm256_stream_si256(d + 1, b);
    _mm256_stream_si256(d + 2, c);
    _mm256_stream_si256(d + 3, e);
  }
  for (; n >= 32; n -= 32, dst += 32, src += 32)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
  if (n >= 16) {
    stream16(dst, src);
    dst += 16;
    src += 16;
    n -= 16;
  }
  if (n) std::memcpy(dst, src, n);
}
#endif

#if defined(__x86_64__)
// copy_repeats with 32-byte vectors, period >= 32.
__attribute__((target("avx2"))) void copy_repeats_avx2(uint8_t* dst, size_t period, size_t n) {
  size_t i = 0;
#pragma GCC unroll 4
  for (; i + 32 <= n; i += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i - period)));
  std::memcpy(dst + i, dst + i - period, n - i);
}
#endif

}  // namespace

// `n` bytes from `dst` on that repeat the `period` bytes before them. With AVX2 one forward pass
// of vectors (each reads bytes a period behind, written before it), which copies a band of 256
// pixels about a third faster than the string move of memcpy; else a copy a period at a time.
void copy_repeats(uint8_t* dst, size_t period, size_t n, SimdLevel level) {
#if defined(__x86_64__)
  if (level == SimdLevel::Avx2 && period >= 32) return copy_repeats_avx2(dst, period, n);
#else
  (void)level;
#endif
  for (size_t done = 0; done < n; done += period)
    std::memcpy(dst + done, dst + done - period, std::min(period, n - done));
}

// `npix` pixels of one colour by the string store, for a streamed target's whole bands of one
// colour (the empty part of a page above and below what is drawn, say). A run that long is
// written in whole lines that are not read first, as the streamed stores write them, but into
// the caches, which hold most of a target the allocator has just had back: a blank 2048 px
// target took about 200 us streamed and 167 us so. Runs within a band stay streamed: their
// lines' ends are shared with the streamed tiles beside them.
void string_run(uint8_t* dst, size_t npix, uint32_t colour) {
#if defined(__x86_64__)
  asm volatile("rep stosl" : "+D"(dst), "+c"(npix) : "a"(colour) : "memory");
#else
  for (size_t i = 0; i < npix; i++) std::memcpy(dst + i * 4, &colour, 4);
#endif
}

StreamStores stream_stores(SimdLevel level) {
#if defined(__x86_64__)
  if (level == SimdLevel::Avx2) return {stream_run_avx2, stream_copy_avx2};
#else
  (void)level;
#endif
  return {stream_run, stream_copy};
}

void stream_fence() {
#if defined(__x86_64__)
  _mm_sfence();
#endif
}

}  // namespace folaria::raster
