#pragma once
// The syntax layer's own cryptographic primitives: MD5 (RFC 1321), SHA-256/384/512 (FIPS 180-4),
// AES-128/256 (FIPS 197) in CBC mode (SP 800-38A), RC4, and the revision 5/6 password hash.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace folaria::syntax {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

std::array<uint8_t, 16> md5_digest(ByteView data);
std::array<uint8_t, 32> sha256_digest(ByteView data);

using Sha512State = std::array<uint64_t, 8>;
extern const Sha512State kSha512Initial;
extern const Sha512State kSha384Initial;
// Final state after padding and every block of `data`.
Sha512State sha512_core(ByteView data, const Sha512State& initial);
std::array<uint8_t, 64> sha512_digest(ByteView data);
std::array<uint8_t, 48> sha384_digest(ByteView data);

// Round keys, 4 words per round, in the order of the cipher.
struct AesKey {
  std::array<uint32_t, 60> enc{};  // cipher round keys
  std::array<uint32_t, 60> dec{};  // equivalent inverse cipher round keys
  int rounds = 0;                  // 10 or 14
};

std::optional<AesKey> aes128_expand_key(ByteView key);
std::optional<AesKey> aes256_expand_key(ByteView key);

void aes_encrypt_block(const AesKey& key, const uint8_t in[16], uint8_t out[16]);
void aes_decrypt_block(const AesKey& key, const uint8_t in[16], uint8_t out[16]);

// CBC decryption of the whole 16-byte blocks of `data` (a trailing partial block is dropped).
// With `remove_padding`, a last byte b in 1..16 whose last b bytes all equal b is removed.
Bytes aes_cbc_decrypt(const AesKey& key, ByteView data, const uint8_t iv[16], bool remove_padding);
Bytes aes256_cbc_decrypt(const AesKey& key, ByteView data, const uint8_t iv[16],
                         bool remove_padding);
// CBC encryption without padding; `data` must be a whole number of blocks.
Bytes aes_cbc_encrypt_nopad(const AesKey& key, ByteView data, const uint8_t iv[16]);

// ARC4; encryption and decryption are the same operation.
Bytes rc4_crypt(ByteView key, ByteView data);

// Password hash of security handler revisions 5 (one SHA-256) and 6 and above (ISO 32000-2,
// Algorithm 2.B). None when the AES key set-up fails.
std::optional<std::array<uint8_t, 32>> crypt_hash_r6(ByteView password, ByteView salt,
                                                     std::optional<ByteView> user_data,
                                                     uint32_t revision);

}  // namespace folaria::syntax
