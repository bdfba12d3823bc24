// SipHash against the published SipHash-2-4 vectors (the routine takes the round counts), and
// the object keys and the cache built on its 1-3 form.
#include "pdf/interpret/colour_space_cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "pdf/interpret/colour_space.h"

namespace folaria::interpret {
namespace {

// These are the bytes 00 to 0f read as two little-endian words: kK0 holds bytes 0 to 7 with byte 0
// lowest, kK1 bytes 8 to 15.
constexpr uint64_t kK0 = 0x0706050403020100ull, kK1 = 0x0f0e0d0c0b0a0908ull;

CacheKey sip(int c, int d, bool wide, size_t len, uint64_t k0 = kK0, uint64_t k1 = kK1) {
  std::vector<uint8_t> msg(len);
  for (size_t i = 0; i < len; ++i) msg[i] = static_cast<uint8_t>(i);
  SipHasher h(k0, k1, c, d, wide);
  h.update(msg.data(), msg.size());
  return h.finish();
}

TEST(SipHash, PublishedVectors) {
  // Key 00..0f, message 00..(len-1).
  EXPECT_EQ(sip(2, 4, false, 0).lo, 0x726fdb47dd0e0e31ull);
  // Fifteen bytes are one full 8-byte word and a tail of seven, so both the block step and the
  // padded last word are covered.
  EXPECT_EQ(sip(2, 4, false, 15).lo, 0xa129ca6149be45e5ull);
  const CacheKey wide = sip(2, 4, true, 0);
  EXPECT_EQ(wide.lo, 0xe6a825ba047f81a3ull);
  EXPECT_EQ(wide.hi, 0x930255c71472f66dull);
}

TEST(SipHash, IncrementalFeedingMatchesOneCall) {
  std::vector<uint8_t> msg(100);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
  SipHasher whole = siphash13_128();
  whole.update(msg.data(), msg.size());
  // The splits lie below, at and above SipHash's 8-byte word. A split of 3 ends with one odd byte
  // (33 * 3 + 1), so partial words have to carry over between calls.
  for (size_t split : {1, 3, 7, 8, 9, 50}) {
    SipHasher parts = siphash13_128();
    for (size_t at = 0; at < msg.size(); at += split)
      parts.update(msg.data() + at, std::min(split, msg.size() - at));
    // Finishing a copy leaves whole as it was fed, so every split is compared from the same state.
    SipHasher copy = whole;
    EXPECT_EQ(parts.finish(), copy.finish()) << split;
  }
}

TEST(ObjectCacheKey, KeysByContent) {
  const CacheKey null_key = object_cache_key(syntax::PdfObject());
  // A null object adds no bytes, so its key equals the digest of an empty message.
  EXPECT_EQ(null_key, siphash13_128().finish());
  syntax::PdfNumber one_int{true, 1, 0}, one_real{false, 0, 1.0};
  EXPECT_EQ(object_cache_key(syntax::PdfObject(one_int)),
            object_cache_key(syntax::PdfObject(one_real)));
  EXPECT_NE(object_cache_key(syntax::PdfObject(one_int)), null_key);
  // Names and strings of the same bytes share a key (the kind is not part of the message).
  EXPECT_EQ(object_cache_key(syntax::PdfObject(syntax::PdfName::owned("ab"))),
            object_cache_key(syntax::PdfObject(syntax::PdfString{syntax::ByteStr::owned("ab")})));
}

TEST(ColorSpaceCache, FindInsertReplaceFromThreads) {
  ColorSpaceCache cache;
  const CacheKey k{1, 2};
  EXPECT_FALSE(cache.find(k));
  // A remembered failure is still a hit: find returns an engaged optional that holds monostate,
  // where a miss returns no optional value.
  cache.insert(k, CacheValue(std::monostate{}));
  ASSERT_TRUE(cache.find(k));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*cache.find(k)));
  cache.insert(k, CacheValue(color_space_device_gray()));
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const ColorSpace>>(*cache.find(k)));
  std::vector<std::thread> threads;
  // Each thread writes its own 200 keys and reads its neighbour's, so lookups run while other
  // threads make the map grow.
  for (uint64_t t = 0; t < 8; ++t) {
    threads.emplace_back([&cache, t] {
      for (uint64_t i = 0; i < 200; ++i) {
        cache.insert(CacheKey{t, i}, CacheValue(std::monostate{}));
        (void)cache.find(CacheKey{(t + 1) % 8, i});
      }
    });
  }
  for (auto& th : threads) th.join();
  // Thread 1 replaces the earlier {1, 2} at i = 2, so the total is 1600 and not 1601.
  EXPECT_EQ(cache.size(), 8u * 200u);  // {1, 2} among them
}

}  // namespace
}  // namespace folaria::interpret
