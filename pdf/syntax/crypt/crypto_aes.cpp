// AES (FIPS 197) through lookup tables built at first use from the field arithmetic, and the
// cipher-block-chaining mode (SP 800-38A).
#include <cstring>

#include "pdf/syntax/crypt/crypto.h"
#include "pdf/syntax/crypt/crypto_aes_hw.h"

namespace folaria::syntax {
namespace {

uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b) {
    if (b & 1) p ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    b >>= 1;
  }
  return p;
}

inline uint32_t rotr8(uint32_t x) { return (x >> 8) | (x << 24); }

struct AesTables {
  uint8_t sbox[256];
  uint8_t inv[256];
  uint32_t te[4][256];
  uint32_t td[4][256];
  AesTables() {
    for (int x = 0; x < 256; ++x) {
      uint8_t b = 0;  // multiplicative inverse, 0 for 0
      for (int y = 1; y < 256 && x; ++y)
        if (gmul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
          b = static_cast<uint8_t>(y);
          break;
        }
      uint8_t s = b;
      for (int r = 1; r <= 4; ++r) s ^= static_cast<uint8_t>((b << r) | (b >> (8 - r)));
      s ^= 0x63;
      sbox[x] = s;
      inv[s] = static_cast<uint8_t>(x);
    }
    for (int x = 0; x < 256; ++x) {
      const uint8_t s = sbox[x];
      te[0][x] = (static_cast<uint32_t>(gmul(s, 2)) << 24) | (static_cast<uint32_t>(s) << 16) |
                 (static_cast<uint32_t>(s) << 8) | gmul(s, 3);
      const uint8_t i = inv[x];
      td[0][x] = (static_cast<uint32_t>(gmul(i, 14)) << 24) |
                 (static_cast<uint32_t>(gmul(i, 9)) << 16) |
                 (static_cast<uint32_t>(gmul(i, 13)) << 8) | gmul(i, 11);
      for (int t = 1; t < 4; ++t) {
        te[t][x] = rotr8(te[t - 1][x]);
        td[t][x] = rotr8(td[t - 1][x]);
      }
    }
  }
};

const AesTables& tables() {
  static const AesTables t;
  return t;
}

uint32_t sub_word(const AesTables& t, uint32_t w) {
  return (static_cast<uint32_t>(t.sbox[w >> 24]) << 24) |
         (static_cast<uint32_t>(t.sbox[(w >> 16) & 0xFF]) << 16) |
         (static_cast<uint32_t>(t.sbox[(w >> 8) & 0xFF]) << 8) | t.sbox[w & 0xFF];
}

std::optional<AesKey> expand(ByteView key, size_t nk, int rounds) {
  if (key.size() != nk * 4) return std::nullopt;
  const AesTables& t = tables();
  AesKey k;
  k.rounds = rounds;
  const size_t total = 4 * static_cast<size_t>(rounds + 1);
  for (size_t i = 0; i < nk; ++i)
    k.enc[i] = (static_cast<uint32_t>(key[4 * i]) << 24) |
               (static_cast<uint32_t>(key[4 * i + 1]) << 16) |
               (static_cast<uint32_t>(key[4 * i + 2]) << 8) | key[4 * i + 3];
  uint8_t rcon = 1;
  for (size_t i = nk; i < total; ++i) {
    uint32_t temp = k.enc[i - 1];
    if (i % nk == 0) {
      temp = sub_word(t, (temp << 8) | (temp >> 24)) ^ (static_cast<uint32_t>(rcon) << 24);
      rcon = gmul(rcon, 2);
    } else if (nk > 6 && i % nk == 4) {
      temp = sub_word(t, temp);
    }
    k.enc[i] = k.enc[i - nk] ^ temp;
  }
  // Equivalent inverse cipher: round keys in reverse, inner ones through InvMixColumns.
  for (int r = 0; r <= rounds; ++r)
    for (int j = 0; j < 4; ++j) {
      uint32_t w = k.enc[4 * static_cast<size_t>(rounds - r) + static_cast<size_t>(j)];
      if (r > 0 && r < rounds)
        w = t.td[0][t.sbox[w >> 24]] ^ t.td[1][t.sbox[(w >> 16) & 0xFF]] ^
            t.td[2][t.sbox[(w >> 8) & 0xFF]] ^ t.td[3][t.sbox[w & 0xFF]];
      k.dec[4 * static_cast<size_t>(r) + static_cast<size_t>(j)] = w;
    }
  return k;
}

inline uint32_t load_be(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void store_be(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

std::optional<AesKey> aes128_expand_key(ByteView key) { return expand(key, 4, 10); }
std::optional<AesKey> aes256_expand_key(ByteView key) { return expand(key, 8, 14); }

void aes_encrypt_block(const AesKey& key, const uint8_t in[16], uint8_t out[16]) {
  const AesTables& t = tables();
  const uint32_t* rk = key.enc.data();
  uint32_t s0 = load_be(in) ^ rk[0], s1 = load_be(in + 4) ^ rk[1], s2 = load_be(in + 8) ^ rk[2],
           s3 = load_be(in + 12) ^ rk[3];
  for (int r = 1; r < key.rounds; ++r) {
    rk += 4;
    const uint32_t t0 = t.te[0][s0 >> 24] ^ t.te[1][(s1 >> 16) & 0xFF] ^ t.te[2][(s2 >> 8) & 0xFF] ^
                        t.te[3][s3 & 0xFF] ^ rk[0];
    const uint32_t t1 = t.te[0][s1 >> 24] ^ t.te[1][(s2 >> 16) & 0xFF] ^ t.te[2][(s3 >> 8) & 0xFF] ^
                        t.te[3][s0 & 0xFF] ^ rk[1];
    const uint32_t t2 = t.te[0][s2 >> 24] ^ t.te[1][(s3 >> 16) & 0xFF] ^ t.te[2][(s0 >> 8) & 0xFF] ^
                        t.te[3][s1 & 0xFF] ^ rk[2];
    const uint32_t t3 = t.te[0][s3 >> 24] ^ t.te[1][(s0 >> 16) & 0xFF] ^ t.te[2][(s1 >> 8) & 0xFF] ^
                        t.te[3][s2 & 0xFF] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return ((static_cast<uint32_t>(t.sbox[a >> 24]) << 24) |
            (static_cast<uint32_t>(t.sbox[(b >> 16) & 0xFF]) << 16) |
            (static_cast<uint32_t>(t.sbox[(c >> 8) & 0xFF]) << 8) | t.sbox[d & 0xFF]) ^
           k;
  };
  store_be(out, last(s0, s1, s2, s3, rk[0]));
  store_be(out + 4, last(s1, s2, s3, s0, rk[1]));
  store_be(out + 8, last(s2, s3, s0, s1, rk[2]));
  store_be(out + 12, last(s3, s0, s1, s2, rk[3]));
}

void aes_decrypt_block(const AesKey& key, const uint8_t in[16], uint8_t out[16]) {
  const AesTables& t = tables();
  const uint32_t* rk = key.dec.data();
  uint32_t s0 = load_be(in) ^ rk[0], s1 = load_be(in + 4) ^ rk[1], s2 = load_be(in + 8) ^ rk[2],
           s3 = load_be(in + 12) ^ rk[3];
  for (int r = 1; r < key.rounds; ++r) {
    rk += 4;
    const uint32_t t0 = t.td[0][s0 >> 24] ^ t.td[1][(s3 >> 16) & 0xFF] ^ t.td[2][(s2 >> 8) & 0xFF] ^
                        t.td[3][s1 & 0xFF] ^ rk[0];
    const uint32_t t1 = t.td[0][s1 >> 24] ^ t.td[1][(s0 >> 16) & 0xFF] ^ t.td[2][(s3 >> 8) & 0xFF] ^
                        t.td[3][s2 & 0xFF] ^ rk[1];
    const uint32_t t2 = t.td[0][s2 >> 24] ^ t.td[1][(s1 >> 16) & 0xFF] ^ t.td[2][(s0 >> 8) & 0xFF] ^
                        t.td[3][s3 & 0xFF] ^ rk[2];
    const uint32_t t3 = t.td[0][s3 >> 24] ^ t.td[1][(s2 >> 16) & 0xFF] ^ t.td[2][(s1 >> 8) & 0xFF] ^
                        t.td[3][s0 & 0xFF] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return ((static_cast<uint32_t>(t.inv[a >> 24]) << 24) |
            (static_cast<uint32_t>(t.inv[(b >> 16) & 0xFF]) << 16) |
            (static_cast<uint32_t>(t.inv[(c >> 8) & 0xFF]) << 8) | t.inv[d & 0xFF]) ^
           k;
  };
  store_be(out, last(s0, s3, s2, s1, rk[0]));
  store_be(out + 4, last(s1, s0, s3, s2, rk[1]));
  store_be(out + 8, last(s2, s1, s0, s3, rk[2]));
  store_be(out + 12, last(s3, s2, s1, s0, rk[3]));
}

namespace {
void decrypt_blocks(const AesKey& key, const uint8_t* in, size_t blocks, const uint8_t iv[16],
                    uint8_t* out) {
  const uint8_t* prev = iv;
  for (size_t b = 0; b < blocks; ++b) {
    const uint8_t* c = in + 16 * b;
    uint8_t* p = out + 16 * b;
    aes_decrypt_block(key, c, p);
    for (int i = 0; i < 16; ++i) p[i] ^= prev[i];
    prev = c;
  }
}
}  // namespace

Bytes aes_cbc_decrypt(const AesKey& key, ByteView data, const uint8_t iv[16], bool remove_padding) {
  const size_t blocks = data.size() / 16;
  Bytes out(blocks * 16);
  if (aes_hw_available()) {
    aes_cbc_decrypt_hw(key, data.data(), blocks, iv, out.data());
  } else {
    decrypt_blocks(key, data.data(), blocks, iv, out.data());
  }
  if (remove_padding && !out.empty()) {
    const uint8_t pad = out.back();
    if (pad >= 1 && pad <= 16 && pad <= out.size()) {
      bool all = true;
      for (size_t i = out.size() - pad; i < out.size(); ++i) all = all && out[i] == pad;
      if (all) out.resize(out.size() - pad);
    }
  }
  return out;
}

Bytes aes256_cbc_decrypt(const AesKey& key, ByteView data, const uint8_t iv[16],
                         bool remove_padding) {
  return aes_cbc_decrypt(key, data, iv, remove_padding);
}

Bytes aes_cbc_encrypt_nopad(const AesKey& key, ByteView data, const uint8_t iv[16]) {
  const size_t blocks = data.size() / 16;
  Bytes out(blocks * 16);
  if (aes_hw_available()) {
    aes_cbc_encrypt_hw(key, data.data(), blocks, iv, out.data());
    return out;
  }
  uint8_t chain[16];
  std::memcpy(chain, iv, 16);
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = data[16 * b + static_cast<size_t>(i)] ^ chain[i];
    aes_encrypt_block(key, x, out.data() + 16 * b);
    std::memcpy(chain, out.data() + 16 * b, 16);
  }
  return out;
}

Bytes rc4_crypt(ByteView key, ByteView data) {
  Bytes out(data.size());
  if (key.empty()) {
    std::memcpy(out.data(), data.data(), data.size());
    return out;
  }
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + s[i] + key[static_cast<size_t>(i) % key.size()]);
    std::swap(s[i], s[j]);
  }
  uint8_t i = 0;
  j = 0;
  for (size_t n = 0; n < data.size(); ++n) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    out[n] = data[n] ^ s[static_cast<uint8_t>(s[i] + s[j])];
  }
  return out;
}

}  // namespace folaria::syntax
