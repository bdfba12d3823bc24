// SHA-256, SHA-384 and SHA-512 (FIPS 180-4). The constants are derived from the fractional parts
// of square and cube roots of primes, as the standard defines them.
#include <cstring>

#include "pdf/syntax/crypt/crypto.h"
#include "pdf/syntax/crypt/crypto_sha_hw.h"

namespace folaria::syntax {
namespace {

using Quad = __float128;

constexpr int kPrimes[80] = {2,   3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,
                             47,  53,  59,  61,  67,  71,  73,  79,  83,  89,  97,  101, 103, 107,
                             109, 113, 127, 131, 137, 139, 149, 151, 157, 163, 167, 173, 179, 181,
                             191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251, 257, 263,
                             269, 271, 277, 281, 283, 293, 307, 311, 313, 317, 331, 337, 347, 349,
                             353, 359, 367, 373, 379, 383, 389, 397, 401, 409};

// The first 64 bits of the fractional part of x.
constexpr uint64_t frac64(Quad x) {
  const Quad whole = static_cast<Quad>(static_cast<uint64_t>(x));
  Quad f = x - whole;
  f *= static_cast<Quad>(4294967296.0);
  const uint64_t hi = static_cast<uint64_t>(f);
  f -= static_cast<Quad>(hi);
  f *= static_cast<Quad>(4294967296.0);
  const uint64_t lo = static_cast<uint64_t>(f);
  return (hi << 32) | lo;
}

// Newton's iterations from above decrease until they reach the root; they stop when one no
// longer does, which leaves far more than the 64 fractional bits needed.
constexpr Quad quad_sqrt(int p) {
  Quad x = p;
  for (int i = 0; i < 100; ++i) {
    const Quad next = (x + static_cast<Quad>(p) / x) / 2;
    if (!(next < x)) break;
    x = next;
  }
  return x;
}

constexpr Quad quad_cbrt(int p) {
  Quad x = p;
  for (int i = 0; i < 200; ++i) {
    const Quad next = (2 * x + static_cast<Quad>(p) / (x * x)) / 3;
    if (!(next < x)) break;
    x = next;
  }
  return x;
}

struct Sha2Constants {
  uint64_t k512[80];
  uint32_t k256[64];
  uint32_t h256[8];
  Sha512State h512, h384;
};

// Derived while compiling, so that no program pays for it at start-up.
constexpr Sha2Constants derive_constants() {
  Sha2Constants c{};
  for (int i = 0; i < 80; ++i) c.k512[i] = frac64(quad_cbrt(kPrimes[i]));
  for (int i = 0; i < 64; ++i) c.k256[i] = static_cast<uint32_t>(c.k512[i] >> 32);
  for (int i = 0; i < 8; ++i) {
    c.h512[i] = frac64(quad_sqrt(kPrimes[i]));
    c.h256[i] = static_cast<uint32_t>(c.h512[i] >> 32);
    c.h384[i] = frac64(quad_sqrt(kPrimes[i + 8]));
  }
  return c;
}

constexpr Sha2Constants kConstants = derive_constants();
static_assert(kConstants.k512[0] == 0x428a2f98d728ae22ull && kConstants.h256[0] == 0x6a09e667u);

const Sha2Constants& constants() { return kConstants; }

// What SHA-256 (32-bit words) and SHA-512 (64-bit words) differ in: the rounds and the rotation
// and shift counts of their four mixing functions.
template <class Word>
struct Sha2Shape;
template <>
struct Sha2Shape<uint32_t> {
  static constexpr int kRounds = 64;
  static constexpr int kSigma0[3] = {7, 18, 3}, kSigma1[3] = {17, 19, 10};
  static constexpr int kSum0[3] = {2, 13, 22}, kSum1[3] = {6, 11, 25};
};
template <>
struct Sha2Shape<uint64_t> {
  static constexpr int kRounds = 80;
  static constexpr int kSigma0[3] = {1, 8, 7}, kSigma1[3] = {19, 61, 6};
  static constexpr int kSum0[3] = {28, 34, 39}, kSum1[3] = {14, 18, 41};
};

template <class Word>
inline Word rotr(Word x, int n) {
  return (x >> n) | (x << (static_cast<int>(sizeof(Word)) * 8 - n));
}

// One block (16 big-endian words) into the state h.
template <class Word>
void sha2_block(Word h[8], const uint8_t* p, const Word* k) {
  using S = Sha2Shape<Word>;
  constexpr int kBytes = sizeof(Word);
  Word w[S::kRounds];
  for (int i = 0; i < 16; ++i) {
    Word v = 0;
    for (int j = 0; j < kBytes; ++j) v = static_cast<Word>(v << 8) | p[kBytes * i + j];
    w[i] = v;
  }
  for (int i = 16; i < S::kRounds; ++i) {
    const Word x = w[i - 15], y = w[i - 2];
    const Word s0 = rotr(x, S::kSigma0[0]) ^ rotr(x, S::kSigma0[1]) ^ (x >> S::kSigma0[2]);
    const Word s1 = rotr(y, S::kSigma1[0]) ^ rotr(y, S::kSigma1[1]) ^ (y >> S::kSigma1[2]);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  Word a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int i = 0; i < S::kRounds; ++i) {
    const Word S1 = rotr(e, S::kSum1[0]) ^ rotr(e, S::kSum1[1]) ^ rotr(e, S::kSum1[2]);
    const Word ch = (e & f) ^ (~e & g);
    const Word t1 = hh + S1 + ch + k[i] + w[i];
    const Word S0 = rotr(a, S::kSum0[0]) ^ rotr(a, S::kSum0[1]) ^ rotr(a, S::kSum0[2]);
    const Word maj = (a & b) ^ (a & c) ^ (b & c);
    const Word t2 = S0 + maj;
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += hh;
}

void sha256_blocks(uint32_t h[8], const uint8_t* p, size_t blocks, const uint32_t* k) {
  if (sha_hw_available()) return sha256_blocks_hw(h, p, blocks, k);
  for (size_t i = 0; i < blocks; ++i) sha2_block<uint32_t>(h, p + 64 * i, k);
}

}  // namespace

const Sha512State kSha512Initial = kConstants.h512;
const Sha512State kSha384Initial = kConstants.h384;

std::array<uint8_t, 32> sha256_digest(ByteView data) {
  const Sha2Constants& c = constants();
  uint32_t h[8];
  std::memcpy(h, c.h256, sizeof h);
  const size_t full = data.size() / 64;
  sha256_blocks(h, data.data(), full, c.k256);
  uint8_t tail[128] = {};
  const size_t rest = data.size() - full * 64;
  if (rest) std::memcpy(tail, data.data() + full * 64, rest);
  tail[rest] = 0x80;
  const size_t tail_len = rest < 56 ? 64 : 128;
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  sha256_blocks(h, tail, tail_len / 64, c.k256);
  std::array<uint8_t, 32> out;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
  return out;
}

Sha512State sha512_core(ByteView data, const Sha512State& initial) {
  const Sha2Constants& c = constants();
  Sha512State h = initial;
  const size_t full = data.size() / 128;
  for (size_t i = 0; i < full; ++i) sha2_block<uint64_t>(h.data(), data.data() + 128 * i, c.k512);
  uint8_t tail[256] = {};
  const size_t rest = data.size() - full * 128;
  if (rest) std::memcpy(tail, data.data() + full * 128, rest);
  tail[rest] = 0x80;
  const size_t tail_len = rest < 112 ? 128 : 256;
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;  // the high 64 bits stay 0
  for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t off = 0; off < tail_len; off += 128)
    sha2_block<uint64_t>(h.data(), tail + off, c.k512);
  return h;
}

namespace {
template <size_t N>
std::array<uint8_t, N> state_bytes(const Sha512State& h) {
  std::array<uint8_t, N> out;
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(h[i / 8] >> (56 - 8 * (i % 8)));
  return out;
}
}  // namespace

std::array<uint8_t, 64> sha512_digest(ByteView data) {
  return state_bytes<64>(sha512_core(data, constants().h512));
}

std::array<uint8_t, 48> sha384_digest(ByteView data) {
  return state_bytes<48>(sha512_core(data, constants().h384));
}

std::optional<std::array<uint8_t, 32>> crypt_hash_r6(ByteView password, ByteView salt,
                                                     std::optional<ByteView> user_data,
                                                     uint32_t revision) {
  const ByteView user = user_data.value_or(ByteView{});
  Bytes buf(password.begin(), password.end());
  buf.insert(buf.end(), salt.begin(), salt.end());
  buf.insert(buf.end(), user.begin(), user.end());
  const auto first = sha256_digest(buf);
  if (revision == 5) return first;

  uint8_t k[64];
  size_t k_len = 32;
  std::memcpy(k, first.data(), 32);
  Bytes k1, e;
  for (uint32_t round = 1;; ++round) {
    const size_t unit = password.size() + k_len + user.size();
    k1.resize(unit * 64);
    for (size_t r = 0; r < 64; ++r) {
      uint8_t* dst = k1.data() + r * unit;
      if (!password.empty()) std::memcpy(dst, password.data(), password.size());
      std::memcpy(dst + password.size(), k, k_len);
      if (!user.empty()) std::memcpy(dst + password.size() + k_len, user.data(), user.size());
    }
    const auto key = aes128_expand_key(ByteView(k, 16));
    if (!key) return std::nullopt;
    e = aes_cbc_encrypt_nopad(*key, k1, k + 16);
    // The first 16 bytes as a big-endian number modulo 3: 256 = 1 (mod 3), so the byte sum.
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i) sum += e[static_cast<size_t>(i)];
    switch (sum % 3) {
      case 0: {
        const auto d = sha256_digest(e);
        std::memcpy(k, d.data(), 32);
        k_len = 32;
        break;
      }
      case 1: {
        const auto d = sha384_digest(e);
        std::memcpy(k, d.data(), 48);
        k_len = 48;
        break;
      }
      default: {
        const auto d = sha512_digest(e);
        std::memcpy(k, d.data(), 64);
        k_len = 64;
        break;
      }
    }
    const uint32_t last = e.back();
    if (round >= 64 && !(last + 32 > round)) break;
  }
  std::array<uint8_t, 32> out;
  std::memcpy(out.data(), k, 32);
  return out;
}

}  // namespace folaria::syntax
