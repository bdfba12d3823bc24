/*
 * Checks the digests, AES, RC4 and the password hash declared in crypto.h, mostly against fixed
 * answers. Inputs and answers stand as text: hex and text turn them into bytes, and to_hex turns
 * results back, so a mismatch prints as readable digits. Where no fixed answer is given, a result
 * is held against a second route to the same bytes, such as CBC chained by hand from single
 * blocks, or only against a neighbouring result it must differ from. The tests share no state and
 * can run in any order.
 */
#include "pdf/syntax/crypt/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace folaria::syntax {
namespace {

// Digits are taken in pairs, so an odd last digit is dropped: "abc" gives the single byte 0xab. A
// pair that is no number, such as "zz", makes std::stoi throw.
Bytes hex(std::string_view h) {
  Bytes out;
  // Written as i + 1 < size, since size - 1 would wrap round on an empty string.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The high four bits come first, so 0xd4 becomes "d4". Results are compared as text, so expected
// values must be in lower case too.
template <typename C>
std::string to_hex(const C& c) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : c) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// A view of the caller's characters, not a copy: the string behind it must outlive the view.
ByteView text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A null digest means that no value is given for that input, and the loop skips the check.
struct DigestCase {
  std::string input;
  const char* md5;
  const char* sha256;
  const char* sha384;
  const char* sha512;
};

TEST(Digests, PublishedVectors) {
  // 1,000,000 bytes are exactly 15,625 blocks of 64, so MD5 and SHA-256 must put their padding in
  // a block of its own after a long run.
  const std::string million(1000000, 'a');
  const std::vector<DigestCase> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f1489"
       "8b95b",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877"
       "eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c"
       "825a7",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "eebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       nullptr, nullptr,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa917"
       "46039",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b"
       "5433ac7d329eeb6dd26545e96e55b874be909"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", nullptr,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", nullptr, nullptr},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr, nullptr, nullptr},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", nullptr, nullptr, nullptr},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a", nullptr, nullptr, nullptr},
      {million, "7707d6ae4e027c70eea2a935c2296f21",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", nullptr, nullptr},
  };
  for (const DigestCase& c : cases) {
    const ByteView in = text(c.input);
    // The label is cut to 20 characters, or a failure on the long input would print a million
    // letters.
    const std::string what = c.input.substr(0, 20);
    if (c.md5) {
      EXPECT_EQ(to_hex(md5_digest(in)), c.md5) << what;
    }
    if (c.sha256) {
      EXPECT_EQ(to_hex(sha256_digest(in)), c.sha256) << what;
    }
    if (c.sha384) {
      EXPECT_EQ(to_hex(sha384_digest(in)), c.sha384) << what;
    }
    if (c.sha512) {
      EXPECT_EQ(to_hex(sha512_digest(in)), c.sha512) << what;
    }
  }
}

TEST(Digests, LengthsAroundTheBlockBoundary) {
  // 55/56/63/64 bytes change how the length field is placed; the digest of every prefix must
  // differ and SHA-384 must be the first six words of the SHA-384-initialised core.
  const std::string s(130, 'x');
  // With 64-byte blocks the end mark and length take 9 bytes: 55 + 9 = 64 still fits, while 56
  // spills into another block. With 128-byte blocks they take 17, so the step lies between 111 and
  // 112.
  for (size_t n : {55u, 56u, 63u, 64u, 111u, 112u, 127u, 128u}) {
    const ByteView in = text(std::string_view(s).substr(0, n));
    const auto core = sha512_core(in, kSha384Initial);
    const auto d = sha384_digest(in);
    // Words are written out with the most significant byte first: byte 0 is core[0] >> 56, byte 9
    // is core[1] >> 48. The 48 bytes use up words 0 to 5, and the last two are left out.
    for (size_t i = 0; i < 48; ++i)
      ASSERT_EQ(d[i], static_cast<uint8_t>(core[i / 8] >> (56 - 8 * (i % 8)))) << n;
    // Each length is compared with the one a byte shorter; the smallest is 55, so n - 1 cannot
    // wrap.
    EXPECT_NE(to_hex(md5_digest(in)),
              to_hex(md5_digest(text(std::string_view(s).substr(0, n - 1)))));
  }
}

TEST(Aes, BlockVectors) {
  const Bytes plain = hex("00112233445566778899aabbccddeeff");
  struct Case {
    const char* key;
    const char* cipher;
  };
  for (const Case& c :
       {Case{"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        Case{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
             "8ea2b7ca516745bfeafc49904b496089"}}) {
    const Bytes key = hex(c.key);
    // The key's length picks the cipher: 16 bytes for AES-128, otherwise AES-256, which takes 32.
    const auto k = key.size() == 16 ? aes128_expand_key(key) : aes256_expand_key(key);
    // ASSERT rather than EXPECT, because the lines below dereference k.
    ASSERT_TRUE(k);
    uint8_t out[16], back[16];
    aes_encrypt_block(*k, plain.data(), out);
    EXPECT_EQ(to_hex(ByteView(out, 16)), c.cipher);
    aes_decrypt_block(*k, out, back);
    EXPECT_EQ(to_hex(ByteView(back, 16)), to_hex(plain));
  }
}

// Four chained blocks under each key size, so an error in passing one cipher block on to the next
// shows from the second block.
TEST(Aes, CbcVectors) {
  const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain =
      hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc119"
          "1a0a52eff69f2445df4f9b17ad2b417be66c3710");
  struct Case {
    const char* key;
    const char* cipher;
  };
  for (const Case& c : {Case{"2b7e151628aed2a6abf7158809cf4f3c",
                             "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed"
                             "6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
                        Case{"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
                             "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23"
                             "369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"}}) {
    const Bytes key = hex(c.key);
    const auto k = key.size() == 16 ? aes128_expand_key(key) : aes256_expand_key(key);
    ASSERT_TRUE(k);
    EXPECT_EQ(to_hex(aes_cbc_encrypt_nopad(*k, plain, iv.data())), c.cipher);
    // Decryption starts from the listed cipher text, not from the output above, so the two
    // directions fail separately. The false keeps every byte, as this plaintext carries no
    // padding.
    EXPECT_EQ(to_hex(aes_cbc_decrypt(*k, hex(c.cipher), iv.data(), false)), to_hex(plain));
  }
}

// A key of the wrong length gives no schedule; it is neither cut nor filled up. The 16 bytes that
// suit AES-128 are refused for AES-256.
TEST(Aes, KeyLengthsAreExact) {
  EXPECT_FALSE(aes128_expand_key(Bytes(15)));
  EXPECT_FALSE(aes128_expand_key(Bytes(17)));
  EXPECT_TRUE(aes128_expand_key(Bytes(16)));
  EXPECT_FALSE(aes256_expand_key(Bytes(16)));
  EXPECT_TRUE(aes256_expand_key(Bytes(32)));
}

// Encrypts `plain` (whole blocks) so that decryption sees exactly that plaintext.
Bytes cbc_of(const AesKey& k, const Bytes& plain, const uint8_t* iv) {
  return aes_cbc_encrypt_nopad(k, plain, iv);
}

TEST(Aes, PartialBlocksAndPaddingRemoval) {
  const auto k = aes256_expand_key(Bytes(32, 7));
  ASSERT_TRUE(k);
  // The remaining thirteen bytes are zero.
  const uint8_t iv[16] = {1, 2, 3};
  Bytes plain(32, 0x41);
  Bytes c = cbc_of(*k, plain, iv);
  c.resize(40, 0x99);  // 8 trailing bytes are ignored
  EXPECT_EQ(aes256_cbc_decrypt(*k, c, iv, false), plain);
  // Less than one block decrypts to nothing, even with padding removal asked for, when there is no
  // last byte to look at.
  EXPECT_TRUE(aes256_cbc_decrypt(*k, Bytes(15, 1), iv, true).empty());

  struct Case {
    const char* what;
    Bytes tail;  // last bytes of the final block
    size_t removed;
  };
  // Padding goes only if the last byte n is from 1 to 16 and the last n bytes all equal n;
  // otherwise all 32 bytes stay. In 03 04 04 04 the last byte asks for four, but the fourth from
  // the end is 03, so nothing is removed.
  const std::vector<Case> cases = {
      {"zero", {0x00}, 0},
      {"seventeen", {0x11}, 0},
      {"four, not all four", {0x03, 0x04, 0x04, 0x04}, 0},
      {"four", {0x04, 0x04, 0x04, 0x04}, 4},
      {"five", {0x05, 0x05, 0x05, 0x05, 0x05}, 5},
      {"three two three", {0x03, 0x02, 0x03}, 0},
  };
  for (const Case& cs : cases) {
    Bytes p(32, 0x41);
    // The tail overwrites the end of the second block, and the 0x41 bytes before it can't pass for
    // padding.
    std::copy(cs.tail.begin(), cs.tail.end(), p.end() - static_cast<ptrdiff_t>(cs.tail.size()));
    const Bytes out = aes256_cbc_decrypt(*k, cbc_of(*k, p, iv), iv, true);
    EXPECT_EQ(out.size(), 32 - cs.removed) << cs.what;
  }
  // The upper limit counts as padding: a final block of sixteen 16s goes entirely, leaving 32 - 16
  // = 16 bytes.
  Bytes full(32, 0x41);
  std::fill(full.begin() + 16, full.end(), 16);
  EXPECT_EQ(aes256_cbc_decrypt(*k, cbc_of(*k, full, iv), iv, true).size(), 16u);
}

// The CBC functions run on the processor's AES instructions where it has them, eight blocks at a
// time when decrypting; chaining the table-driven block functions by hand gives the same bytes
// for every block count around the eight-block step, both key sizes.
TEST(Aes, CbcMatchesTheBlockCipherChainedByHand) {
  for (size_t key_size : {16u, 32u}) {
    Bytes key_bytes(key_size);
    for (size_t i = 0; i < key_size; ++i) key_bytes[i] = static_cast<uint8_t>(i * 37 + 5);
    const auto k = key_size == 16 ? aes128_expand_key(key_bytes) : aes256_expand_key(key_bytes);
    ASSERT_TRUE(k);
    uint8_t iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(200 - i);
    // No blocks at all, then counts on both sides of one and two steps of eight; 33 is four steps
    // and one block over.
    for (size_t blocks : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 33u}) {
      Bytes plain(16 * blocks);
      // The i >> 4 term adds the block number. Without it the pattern would repeat every 256
      // bytes, making block 16 equal to block 0 and hiding a mix-up between them.
      for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 131 + (i >> 4));
      Bytes want(plain.size());
      uint8_t chain[16];
      std::copy(iv, iv + 16, chain);
      for (size_t b = 0; b < blocks; ++b) {
        uint8_t x[16];
        // CBC by hand: each plain block is XORed with the cipher block before it, the first one
        // with the IV.
        for (int i = 0; i < 16; ++i) x[i] = plain[16 * b + static_cast<size_t>(i)] ^ chain[i];
        aes_encrypt_block(*k, x, want.data() + 16 * b);
        std::copy(want.data() + 16 * b, want.data() + 16 * b + 16, chain);
      }
      const Bytes got = aes_cbc_encrypt_nopad(*k, plain, iv);
      EXPECT_EQ(to_hex(got), to_hex(want)) << key_size << " bytes of key, " << blocks << " blocks";
      // Decrypts the hand-made bytes, so a fault in the CBC encryption can't cancel out here.
      EXPECT_EQ(to_hex(aes_cbc_decrypt(*k, want, iv, false)), to_hex(plain))
          << key_size << " bytes of key, " << blocks << " blocks";
    }
  }
}

TEST(Rc4, PublishedVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  for (const Case& c :
       {Case{"Key", "Plaintext", "bbf316e8d940af0ad3"}, Case{"Wiki", "pedia", "1021bf0420"},
        Case{"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"}}) {
    const Bytes out = rc4_crypt(text(c.key), text(c.plain));
    EXPECT_EQ(to_hex(out), c.cipher);
    // RC4 XORs the data with a key stream, so running it again with the same key restores the
    // plaintext.
    EXPECT_EQ(rc4_crypt(text(c.key), out), Bytes(text(c.plain).begin(), text(c.plain).end()));
  }
  // RFC 6229, key 0102030405, key stream at offset 0.
  EXPECT_EQ(to_hex(rc4_crypt(hex("0102030405"), Bytes(16, 0))), "b2396305f03dc027ccc3524a0a1118a8");
}

TEST(HashR6, RevisionFiveIsOneSha256AndSixIterates) {
  const Bytes pw = {'p', 'w'};
  const Bytes salt(8, 0x11);
  // The hash input is the password followed by the salt; the order matters to the digest.
  Bytes cat = pw;
  cat.insert(cat.end(), salt.begin(), salt.end());
  const auto r5 = crypt_hash_r6(pw, salt, std::nullopt, 5);
  ASSERT_TRUE(r5);
  EXPECT_EQ(*r5, sha256_digest(cat));
  const auto r6 = crypt_hash_r6(pw, salt, std::nullopt, 6);
  ASSERT_TRUE(r6);
  // Revision 6 has no fixed answer here: the test shows only that it differs from revision 5, and
  // below that the user bytes change it.
  EXPECT_NE(*r6, *r5);
  const Bytes user(48, 0x22);
  const auto r6u = crypt_hash_r6(pw, salt, ByteView(user), 6);
  ASSERT_TRUE(r6u);
  EXPECT_NE(*r6u, *r6);
  // Both sides are optionals, and r6 is known to hold a value, so an empty result for 7 fails as
  // well.
  EXPECT_EQ(crypt_hash_r6(pw, salt, std::nullopt, 7), r6);  // later revisions hash as 6
}

}  // namespace
}  // namespace folaria::syntax
