// The leaf kernels of AES-NI: one round an instruction. Decryption runs eight blocks at once,
// since CBC decryption needs only the ciphertext; encryption is a chain and runs one at a time.
#include "pdf/syntax/crypt/crypto_aes_hw.h"

#include "pdf/base/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace folaria::syntax {

#if defined(__x86_64__)
namespace {

// The schedule's big-endian words as the byte order the instructions take.
struct RoundKeys {
  __m128i k[15];
};

__attribute__((target("aes,sse4.1"))) RoundKeys load_keys(const uint32_t* words, int rounds) {
  RoundKeys r;
  const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  for (int i = 0; i <= rounds; ++i)
    r.k[i] =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4 * i)), swap);
  return r;
}

__attribute__((target("aes,sse4.1"))) inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
__attribute__((target("aes,sse4.1"))) inline void store(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

}  // namespace

bool aes_hw_available() {
  const base::CpuFeatures& f = base::cpu_features();
  return f.aes && f.ssse3 && f.sse41;
}

__attribute__((target("aes,sse4.1"))) void aes_cbc_decrypt_hw(const AesKey& key, const uint8_t* in,
                                                              size_t blocks, const uint8_t iv[16],
                                                              uint8_t* out) {
  const int nr = key.rounds;
  const RoundKeys rk = load_keys(key.dec.data(), nr);
  __m128i prev = load(iv);
  size_t b = 0;
  constexpr size_t kLanes = 8;
  for (; b + kLanes <= blocks; b += kLanes) {
    __m128i c[kLanes], x[kLanes];
    for (size_t i = 0; i < kLanes; ++i) {
      c[i] = load(in + 16 * (b + i));
      x[i] = _mm_xor_si128(c[i], rk.k[0]);
    }
    for (int r = 1; r < nr; ++r)
      for (size_t i = 0; i < kLanes; ++i) x[i] = _mm_aesdec_si128(x[i], rk.k[r]);
    for (size_t i = 0; i < kLanes; ++i) {
      x[i] = _mm_aesdeclast_si128(x[i], rk.k[nr]);
      store(out + 16 * (b + i), _mm_xor_si128(x[i], i ? c[i - 1] : prev));
    }
    prev = c[kLanes - 1];
  }
  for (; b < blocks; ++b) {
    const __m128i c = load(in + 16 * b);
    __m128i x = _mm_xor_si128(c, rk.k[0]);
    for (int r = 1; r < nr; ++r) x = _mm_aesdec_si128(x, rk.k[r]);
    store(out + 16 * b, _mm_xor_si128(_mm_aesdeclast_si128(x, rk.k[nr]), prev));
    prev = c;
  }
}

__attribute__((target("aes,sse4.1"))) void aes_cbc_encrypt_hw(const AesKey& key, const uint8_t* in,
                                                              size_t blocks, const uint8_t iv[16],
                                                              uint8_t* out) {
  const int nr = key.rounds;
  const RoundKeys rk = load_keys(key.enc.data(), nr);
  __m128i chain = load(iv);
  for (size_t b = 0; b < blocks; ++b) {
    __m128i x = _mm_xor_si128(_mm_xor_si128(load(in + 16 * b), chain), rk.k[0]);
    for (int r = 1; r < nr; ++r) x = _mm_aesenc_si128(x, rk.k[r]);
    chain = _mm_aesenclast_si128(x, rk.k[nr]);
    store(out + 16 * b, chain);
  }
}

#else

bool aes_hw_available() { return false; }
void aes_cbc_decrypt_hw(const AesKey&, const uint8_t*, size_t, const uint8_t*, uint8_t*) {}
void aes_cbc_encrypt_hw(const AesKey&, const uint8_t*, size_t, const uint8_t*, uint8_t*) {}

#endif

}  // namespace folaria::syntax
