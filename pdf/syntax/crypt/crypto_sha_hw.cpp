// The leaf kernel of the SHA-256 instructions, of raw intrinsics (Highway has no op for the
// rounds): four to five times the speed of the portable rounds, which counts wherever every
// stream of a file is hashed.
#include "pdf/syntax/crypt/crypto_sha_hw.h"

#include "pdf/base/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace folaria::syntax {

#if defined(__x86_64__)
namespace {

// The instructions keep the state as the word quadruples (a, b, e, f) and (c, d, g, h), and each
// runs two rounds.
__attribute__((target("sha,ssse3,sse4.1"))) void sha256_blocks_x86(uint32_t h[8], const uint8_t* p,
                                                                   size_t blocks,
                                                                   const uint32_t* k) {
  const __m128i big_endian = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
  const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  const __m128i hgfe =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i abef = _mm_alignr_epi8(cdab, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, cdab, 0xF0);
  for (; blocks; --blocks, p += 64) {
    const __m128i abef_in = abef, cdgh_in = cdgh;
    __m128i w[4];  // the schedule's last sixteen words, four a group
    for (int g = 0; g < 16; ++g) {
      __m128i m;
      if (g < 4) {
        m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)),
                             big_endian);
      } else {
        m = _mm_sha256msg1_epu32(w[g % 4], w[(g + 1) % 4]);
        m = _mm_add_epi32(m, _mm_alignr_epi8(w[(g + 3) % 4], w[(g + 2) % 4], 4));
        m = _mm_sha256msg2_epu32(m, w[(g + 3) % 4]);
      }
      w[g % 4] = m;
      __m128i kw = _mm_add_epi32(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 4 * g)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, kw);
      kw = _mm_shuffle_epi32(kw, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, kw);
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace
#endif

bool sha_hw_available() {
#if defined(__x86_64__)
  const base::CpuFeatures& f = base::cpu_features();
  return f.sha && f.ssse3 && f.sse41;
#else
  return false;
#endif
}

void sha256_blocks_hw(uint32_t h[8], const uint8_t* p, size_t blocks, const uint32_t* k) {
#if defined(__x86_64__)
  sha256_blocks_x86(h, p, blocks, k);
#else
  (void)h, (void)p, (void)blocks, (void)k;
#endif
}

}  // namespace folaria::syntax
