/*
 * Exercises the cache in two ways: through image_decode_with_mask on images from small test
 * documents, and through get_or_decode with hand-written steps where a certain outcome is needed.
 * The decode counter tells a hit from a miss, and the document's warning list shows what each draw
 * reported. In each test the streams are added before open(), and images are taken from the
 * document after it.
 */
#include "pdf/interpret/image_cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "pdf/interpret/context.h"
#include "testing/interpret/image_test_doc.h"

namespace folaria::interpret {
namespace {

using namespace syntax;
using testing::image_dict;
using testing::ImageDoc;

TEST(ImageCache, SecondDrawIsACopyWithoutDecode) {
  ImageDoc d;
  d.stream(10, image_dict(3, 1, 8, "/DeviceRGB"), "abcdefghi");
  d.stream(11, image_dict(3, 1, 8, "/DeviceRGB"), "abcdefghi");  // same text, elsewhere
  d.open();
  auto cache = std::make_shared<DecodedImageCache>();
  auto img = d.image(10, color_space_device_rgb(), cache);
  auto a = image_decode_with_mask(img, std::nullopt);
  // The image has no mask, so the key drops the 10 by 10 hint and this draw hits the entry made
  // without one.
  auto b = image_decode_with_mask(img, ImageSize{10, 10});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->color.data, b->color.data);
  // A hit reads the cached pixels rather than copying them.
  EXPECT_TRUE(a->color.data.shares_buffer_with(b->color.data));
  EXPECT_EQ(cache->decodes(), 1u);
  a->color.data[0] = 0;  // handed-out values are copies
  auto c = image_decode_with_mask(img, std::nullopt);
  EXPECT_EQ(c->color.data[0], 'a');
  EXPECT_EQ(b->color.data[0], 'a');
  // The write to a gave it a buffer of its own, while the cached pixels and b kept the old one.
  EXPECT_FALSE(a->color.data.shares_buffer_with(c->color.data));
  EXPECT_EQ(cache->decodes(), 1u);
  ASSERT_TRUE(image_decode_with_mask(d.image(11, color_space_device_rgb(), cache), std::nullopt));
  // The text of object 11 is equal, but its object number and its dictionary's address differ, so
  // it misses.
  EXPECT_EQ(cache->decodes(), 2u);
  // Two entries of 3 by 1 pixels at 3 bytes each: 9 + 9.
  EXPECT_EQ(cache->total_cost(), 18u);
  EXPECT_TRUE(d.warnings->empty());
}

TEST(ImageCache, FailuresReplayTheirWarnings) {
  ImageDoc d;
  d.stream(10, image_dict(3, 1, 8, "/DeviceRGB", "/Filter /DCTDecode"), "junk");
  d.stream(11, image_dict(3, 1, 8, "/DeviceGray", "/Filter /JBIG2Decode"), "junk");
  d.open();
  auto cache = std::make_shared<DecodedImageCache>();
  auto img = d.image(10, color_space_device_rgb(), cache);
  // Only the first draw reaches the decoder; the other two get warning 1 from the failure mark.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(image_decode_with_mask(img, std::nullopt));
  EXPECT_EQ(*d.warnings, (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_EQ(cache->decodes(), 1u);
  // A failure while the page's decode limit is spent is tried again on the next draw.
  d.warnings->clear();
  auto jb = d.image(11, color_space_device_gray(), cache);
  // With a budget of 0 store remembers no failure, so both draws below decode, bringing the count
  // from 1 to 3.
  d.page.decode.budget = 0;
  EXPECT_FALSE(image_decode_with_mask(jb, std::nullopt));
  EXPECT_FALSE(image_decode_with_mask(jb, std::nullopt));
  EXPECT_EQ(cache->decodes(), 3u);
  EXPECT_EQ(*d.warnings, (std::vector<uint8_t>{2, 2}));
}

TEST(ImageCache, RememberedJbig2Failures) {
  ImageDoc d;
  d.stream(10, image_dict(3, 1, 1, "/DeviceGray"), "x");
  d.open();
  auto cache = std::make_shared<DecodedImageCache>();
  ImageXObject img = d.image(10, color_space_device_gray(), cache);
  ImageSizeHint hint;
  auto key = image_cache_key(img, true, hint);
  ASSERT_TRUE(key);
  int runs = 0;
  // A lasting JBIG2 failure (outcome 1) is remembered with its mark.
  auto lasting = DecodedImageCache::DecodeStep<ImagePlane>([&](const ImageXObject& im) {
    ++runs;
    warn(im.warning_sink, 2);
    // Set before the step returns, because store reads the mark from the page right after the
    // decode.
    d.page.jbig2_failure_mark = true;
    return std::optional<ImagePlane>();
  });
  EXPECT_FALSE(cache->get_or_decode(*key, img, lasting));
  // Cleared so that the expectation below holds only if the replay sets the mark again.
  d.page.jbig2_failure_mark = false;
  EXPECT_FALSE(cache->get_or_decode(*key, img, lasting));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(d.page.jbig2_failure_mark);
  EXPECT_EQ(*d.warnings, (std::vector<uint8_t>{2, 2}));
  // The same failure of another class (no mark) is not remembered.
  ImageCacheKey other = *key;
  // A different target makes a different key; otherwise the failure remembered above would be
  // replayed and the step would not run.
  other.target = ImageSize{4, 4};
  auto passing = DecodedImageCache::DecodeStep<ImagePlane>([&](const ImageXObject& im) {
    ++runs;
    warn(im.warning_sink, 2);
    d.page.jbig2_failure_mark = false;
    return std::optional<ImagePlane>();
  });
  EXPECT_FALSE(cache->get_or_decode(other, img, passing));
  EXPECT_FALSE(cache->get_or_decode(other, img, passing));
  // One run of the lasting step plus two of the passing one, since a failure with warning 2 but no
  // mark is not kept.
  EXPECT_EQ(runs, 3);
  // A plane request does not take a stored image of the other kind.
  ImageCacheKey full = *key;
  // Only the plane flag differs from the key with the remembered failure. If the flag were not
  // part of the key, that failure would be replayed and no image returned.
  full.plane = false;
  auto image_step = DecodedImageCache::DecodeStep<DecodedImage>([&](const ImageXObject&) {
    DecodedImage di;
    di.color_kind = ColorKind::Luma8;
    di.color.width = di.color.height = 1;
    di.color.data = {7};
    return std::optional<DecodedImage>(di);
  });
  EXPECT_TRUE(cache->get_or_decode(full, img, image_step));
}

TEST(ImageCache, TransferFunctionsBypassTheCache) {
  ImageDoc d;
  d.stream(10, image_dict(2, 1, 8, "/DeviceGray"), "ab");
  d.open();
  auto cache = std::make_shared<DecodedImageCache>();
  auto img = d.image(10, color_space_device_gray(), cache);
  auto f = std::make_shared<PdfFunction>();
  img.transfer = TransferFunctions{TransferFunctions::Single, f, {}};
  ImageSizeHint h;
  EXPECT_FALSE(image_cache_key(img, false, h));
  EXPECT_TRUE(image_decode_with_mask(img, std::nullopt));
  EXPECT_TRUE(image_decode_with_mask(img, std::nullopt));
  // Both draws succeed, but without a key they never reach store, where decodes are counted.
  EXPECT_EQ(cache->decodes(), 0u);
}

// The budget is 67,108,864 bytes. One 4000 by 4000 RGB image takes 48,000,000 and fits, two would
// need 96,000,000, and a 5000 by 5000 one takes 75,000,000 and exceeds the budget alone.
TEST(ImageCache, BudgetClearsAndRefusesLargeEntries) {
  ImageDoc d;
  d.stream(10, image_dict(4000, 4000, 8, "/DeviceRGB"), std::string(48'000'000, '\x11'), true);
  d.stream(11, image_dict(4000, 4000, 8, "/DeviceRGB"), std::string(48'000'000, '\x22'), true);
  d.stream(12, image_dict(5000, 5000, 8, "/DeviceRGB"), std::string(75'000'000, '\x33'), true);
  d.open();
  auto cache = std::make_shared<DecodedImageCache>();
  ASSERT_TRUE(image_decode_with_mask(d.image(10, color_space_device_rgb(), cache), std::nullopt));
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(cache->total_cost(), 48'000'000u);
  ASSERT_TRUE(image_decode_with_mask(d.image(11, color_space_device_rgb(), cache), std::nullopt));
  EXPECT_EQ(cache->size(), 1u);  // cleared before the second was stored
  EXPECT_EQ(cache->total_cost(), 48'000'000u);
  auto big = image_decode_with_mask(d.image(12, color_space_device_rgb(), cache), std::nullopt);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->color.data.size(), 75'000'000u);
  EXPECT_EQ(cache->size(), 1u);  // returned, never stored
  EXPECT_EQ(cache->total_cost(), 48'000'000u);
}

TEST(ImageCache, HintNormalisation) {
  ImageDoc d;
  d.stream(10, image_dict(1000, 1000, 8, "/DeviceGray", "/SMask 11 0 R"), "x");
  d.stream(11, image_dict(2000, 2000, 8, "/DeviceGray"), "x");
  d.stream(12, image_dict(1000, 1000, 8, "/DeviceGray"), "x");
  d.stream(13, image_dict(1000, 1000, 8, "/DeviceGray", "/Filter /JPXDecode"), "x");
  d.stream(14, image_dict(1000, 1000, 8, "/DeviceGray", "/SMask 15 0 R"), "x");
  d.stream(15, image_dict(500, 500, 8, "/DeviceGray", "/Filter [/FlateDecode /JPXDecode]"), "x");
  d.open();
  // Object 10 has a soft mask larger than itself, so the hint is rounded up; 12 has no mask, so it
  // is dropped. 13 and 14 keep it exactly because JPEG 2000 data is involved, although the mask of
  // 14 is smaller than its image and names the filter inside an array.
  struct Case {
    uint32_t obj;
    ImageSizeHint want;
  } cases[] = {
      {10, ImageSize{512, 256}},
      {12, std::nullopt},
      {13, ImageSize{300, 200}},
      {14, ImageSize{300, 200}},  // its soft mask is JPEG 2000
  };
  for (const auto& c : cases) {
    ImageSizeHint h = ImageSize{300, 200};
    auto key = image_cache_key(d.image(c.obj, color_space_device_gray()), false, h);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->hint, c.want) << c.obj;
    // The caller's own hint must change together with the one in the key.
    EXPECT_EQ(h, c.want) << c.obj;
  }
}

TEST(ImageCache, EightThreadsDecodeOnce) {
  ImageDoc d;
  // Three components of 4 bits make 1.5 bytes a pixel, so the stream holds 360,000 bytes and
  // decodes to 720,000.
  d.stream(10, image_dict(600, 400, 4, "/DeviceRGB"), std::string(600 * 400 * 3 / 2, '\x5A'), true);
  d.open();
  auto cache = std::make_shared<DecodedImageCache>();
  ImageXObject img = d.image(10, color_space_device_rgb(), cache);
  std::vector<std::vector<uint8_t>> results(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      PageState page = ImageDoc::fresh_page();  // each thread draws its own page
      ImageXObject mine = img;
      // A decode reads and writes page state such as the JBIG2 mark, so the threads must not share
      // one page.
      mine.page = &page;
      // Keeps the threads from reporting into the document's one warning list.
      mine.warning_sink = nullptr;
      auto out = image_decode_with_mask(mine, std::nullopt);
      // Each thread writes only its own slot, and the vector is not resized meanwhile, so no lock
      // is needed.
      if (out) results[t] = out->color.data;
    });
  for (auto& th : threads) th.join();
  // Holds for any timing: a late thread either waits for the decode in flight or finds the stored
  // entry.
  EXPECT_EQ(cache->decodes(), 1u);
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(results[t].size(), 600u * 400 * 3) << t;
    EXPECT_EQ(results[t], results[0]) << t;
  }
}

TEST(ImageCache, BrokenCacheDecodesWithoutItsLock) {
  ImageDoc d;
  d.stream(10, image_dict(2, 1, 8, "/DeviceGray"), "ab");
  d.open();
  auto cache = std::make_shared<DecodedImageCache>();
  ImageXObject img = d.image(10, color_space_device_gray(), cache);
  // Broken before its first use, so both the outer and the nested request take the bypass.
  cache->mark_broken();
  ImageSizeHint h;
  auto key = *image_cache_key(img, true, h);
  ImageCacheKey inner = key;
  inner.target = ImageSize{1, 1};
  // A decode step that goes through the cache again, as a shrunk mask does.
  auto outer_step = DecodedImageCache::DecodeStep<ImagePlane>([&](const ImageXObject& im) {
    return cache->get_or_decode(
        inner, im, DecodedImageCache::DecodeStep<ImagePlane>([](const ImageXObject& m) {
          return image_decode_mask_plane(m, std::nullopt);
        }));
  });
  // The outer step calls the cache again on the same thread. If the mutex were held around the
  // step, the nested call would block on it.
  auto out = cache->get_or_decode(key, img, outer_step);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_EQ(cache->size(), 0u);
  // The bypass leaves before anything is counted or stored.
  EXPECT_EQ(cache->decodes(), 0u);
}

}  // namespace
}  // namespace folaria::interpret
