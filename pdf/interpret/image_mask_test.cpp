#include <gtest/gtest.h>

#include "pdf/interpret/context.h"
#include "pdf/interpret/image.h"
#include "testing/interpret/image_test_doc.h"

namespace folaria::interpret {
namespace {

using namespace syntax;
using testing::image_dict;
using testing::ImageDoc;

TEST(ImageMasks, SoftMaskWithMatte) {
  ImageDoc d;
  d.stream(10, image_dict(2, 1, 8, "/DeviceGray", "/SMask 11 0 R"), "\xC8\xC8");
  d.stream(11, image_dict(2, 1, 8, "/DeviceGray", "/Matte [1]"), std::string("\x80\x00", 2));
  d.stream(12, image_dict(2, 1, 8, "/DeviceGray", "/SMask 13 0 R"), "\xC8\xC8");
  d.stream(13, image_dict(2, 1, 8, "/DeviceGray", "/Matte [1 1 1]"), std::string("\x80\x00", 2));
  d.stream(14, image_dict(2, 1, 8, "/DeviceGray", "/SMask 15 0 R"), "\xC8\xC8");
  d.stream(15, image_dict(4, 1, 8, "/DeviceGray", "/Matte [1]"),
           std::string("\x80\x00\x10\x20", 4));
  d.open();
  auto a = image_decode_full(d.image(10, color_space_device_gray()), std::nullopt);
  ASSERT_TRUE(a && a->alpha);
  EXPECT_EQ(a->color.data, (std::vector<uint8_t>{145, 200}));  // trunc((200-255)*255/128+255)
  EXPECT_EQ(a->alpha->data, (std::vector<uint8_t>{128, 0}));
  // A matte of the wrong length is ignored: the soft mask still gives the alpha.
  auto b = image_decode_full(d.image(12, color_space_device_gray()), std::nullopt);
  ASSERT_TRUE(b && b->alpha);
  EXPECT_EQ(b->color.data, (std::vector<uint8_t>{200, 200}));
  EXPECT_EQ(b->alpha->data, (std::vector<uint8_t>{128, 0}));
  // A matte soft mask of another size: no matte removal, the mask at its own size.
  auto c = image_decode_full(d.image(14, color_space_device_gray()), std::nullopt);
  ASSERT_TRUE(c && c->alpha);
  EXPECT_EQ(c->color.data, (std::vector<uint8_t>{200, 200}));
  EXPECT_EQ(c->alpha->width, 4u);
}

TEST(ImageMasks, ColourKeys) {
  ImageDoc d;
  d.stream(10, image_dict(8, 1, 1, "/DeviceGray", "/Mask [0 0]"), "\x0F");
  d.stream(11, image_dict(2, 1, 8, "/DeviceGray", "/Mask [7]"), "\x01\x09");
  d.stream(12, image_dict(3, 1, 8, "/DeviceRGB", "/Mask [5 10 0]"),
           std::string("\x05\xFF\xFF\x0B\x00\x00\x0A\x01\x02", 9));
  d.stream(13, image_dict(2, 1, 8, "/DeviceGray", "/Mask [1 /x]"), "\x01\x09");
  d.open();
  auto a = image_decode_full(d.image(10, color_space_device_gray()), std::nullopt);
  ASSERT_TRUE(a && a->alpha);
  EXPECT_EQ(a->alpha->data, (std::vector<uint8_t>{0, 0, 0, 0, 255, 255, 255, 255}));
  auto b = image_decode_full(d.image(11, color_space_device_gray()), std::nullopt);
  ASSERT_TRUE(b && b->alpha);
  EXPECT_EQ(b->alpha->data, (std::vector<uint8_t>{0, 0}));  // no pair: every pixel masked
  auto c = image_decode_full(d.image(12, color_space_device_rgb()), std::nullopt);
  ASSERT_TRUE(c && c->alpha);
  EXPECT_EQ(c->alpha->data, (std::vector<uint8_t>{0, 255, 0}));  // red alone compared
  auto e = image_decode_full(d.image(13, color_space_device_gray()), std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->alpha);
}

TEST(ImageMasks, ExplicitMasks) {
  ImageDoc d;
  d.stream(10, image_dict(4, 1, 8, "/DeviceGray", "/Mask 11 0 R"), "abcd");
  d.stream(11, image_dict(4, 1, 0, "", "/ImageMask true"), "\x50");  // 0101
  d.stream(12, image_dict(4, 1, 8, "/DeviceGray", "/Mask 13 0 R"), "abcd");
  d.stream(13, image_dict(4, 1, 1, ""), "\x50");
  d.stream(14, image_dict(4, 1, 8, "/DeviceGray", "/Mask 15 0 R"), "abcd");
  d.stream(15, "/Subtype /Image /BitsPerComponent 1", "\x50");  // no size: no alpha
  d.open();
  auto a = image_decode_full(d.image(10, color_space_device_gray()), std::nullopt);
  ASSERT_TRUE(a && a->alpha);
  EXPECT_EQ(a->alpha->data, (std::vector<uint8_t>{255, 0, 255, 0}));
  auto b = image_decode_full(d.image(12, color_space_device_gray()), std::nullopt);
  ASSERT_TRUE(b && b->alpha);
  EXPECT_EQ(b->alpha->data, (std::vector<uint8_t>{0, 255, 0, 255}));
  auto c = image_decode_full(d.image(14, color_space_device_gray()), std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->alpha);
  // A stencil sent to the full decode is not an image with its own colours.
  EXPECT_FALSE(image_decode_with_mask(d.image(11, nullptr), std::nullopt));
}

TEST(ImageMasks, FailedMasks) {
  ImageDoc d;
  d.stream(10, image_dict(2, 1, 8, "/DeviceGray", "/SMask 11 0 R"), "ab");
  d.stream(11, image_dict(2, 1, 1, "/DeviceGray", "/Filter /JBIG2Decode"), "junk");
  d.stream(12, image_dict(2, 1, 8, "/DeviceGray", "/SMask 13 0 R"), "ab");
  d.stream(13, image_dict(2, 1, 8, "/DeviceGray", "/Filter /DCTDecode"), "junk");
  d.open();
  // A JBIG2 soft mask that fails while the page's decode limit is spent: the image disappears.
  d.page.decode.budget = 0;
  EXPECT_FALSE(image_decode_full(d.image(10, color_space_device_gray()), std::nullopt));
  d.page = ImageDoc::fresh_page();
  // A DCT soft mask that fails: the image is drawn without alpha.
  auto b = image_decode_full(d.image(12, color_space_device_gray()), std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->alpha);
  EXPECT_EQ(d.warnings->back(), 1);
}

TEST(ImageMasks, LargeSoftMasksShrinkToTheDrawingSize) {
  ImageDoc d;
  d.stream(10, image_dict(1000, 1000, 8, "/DeviceGray", "/SMask 11 0 R"),
           std::string(1000 * 1000, '\x40'), true);
  std::string mask(4000 * 4000, '\0');
  for (size_t y = 0; y < 4000; ++y)
    for (size_t x = 0; x < 4000; ++x) mask[y * 4000 + x] = static_cast<char>((x / 8) & 0xFF);
  d.stream(11, image_dict(4000, 4000, 8, "/DeviceGray"), mask, true);
  d.stream(12, image_dict(1000, 1000, 8, "/DeviceGray", "/SMask 13 0 R"),
           std::string(1000 * 1000, '\x40'), true);
  d.stream(13, image_dict(1000, 1000, 8, "/DeviceGray"), std::string(1000 * 1000, '\x7F'), true);
  d.open();
  struct Case {
    uint32_t image;
    uint32_t hint;
    uint32_t want;
  } cases[] = {
      {10, 300, 512}, {10, 1500, 2048}, {10, 2500, 4000}, {12, 100, 1000}, {12, 5000, 1000},
  };
  auto cache = std::make_shared<DecodedImageCache>();
  for (bool cached : {false, true}) {
    for (const auto& c : cases) {
      d.page = ImageDoc::fresh_page();
      auto img = d.image(c.image, color_space_device_gray(), cached ? cache : nullptr);
      auto out = image_decode_with_mask(img, ImageSize{c.hint, c.hint});
      ASSERT_TRUE(out && out->alpha) << c.image << " " << c.hint;
      EXPECT_EQ(out->alpha->width, c.want) << c.image << " " << c.hint << " cached " << cached;
      EXPECT_EQ(out->alpha->height, c.want) << c.image << " " << c.hint;
      if (c.image == 10 && c.want == 512) {
        // Column x of the 512-wide plane averages mask columns 7.8x to 7.8x + 7.8.
        EXPECT_NEAR(out->alpha->data[100], (100 * 4000 / 512) / 8, 1);
      }
    }
  }
  // Two draw sizes that round to the same power of two share the shrunk plane; the capped
  // 4,096 decode is shared by every smaller target.
  uint64_t before = cache->plane_decodes();
  d.page = ImageDoc::fresh_page();
  auto img = d.image(10, color_space_device_gray(), cache);
  ASSERT_TRUE(image_decode_with_mask(img, ImageSize{290, 290}));
  EXPECT_EQ(cache->plane_decodes(), before);
}

TEST(ImageMasks, Downscale) {
  ImagePlane p;
  p.width = 4;
  p.height = 2;
  p.data = {0, 10, 20, 30, 40, 50, 60, 70};
  p.scale_x = 2;
  auto half = image_plane_downscale(p, 2, 1);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->data, (std::vector<uint8_t>{25, 45}));
  EXPECT_EQ(half->scale_x, 2.0f);
  auto same = image_plane_downscale(p, 10, 10);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->data, p.data);
  p.data.mut().pop_back();
  EXPECT_FALSE(image_plane_downscale(p, 1, 1));
  EXPECT_EQ(next_power_of_two(0), 1u);
  EXPECT_EQ(next_power_of_two(300), 512u);
  EXPECT_EQ(next_power_of_two(512), 512u);
  EXPECT_EQ(next_power_of_two(0x80000001u), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace folaria::interpret

namespace folaria::interpret {
namespace {

// testdata/state/rgba_4x2.jp2: opj_compress (lossless) of a 4 x 2 RGBA image whose alpha is
// 0, 85, 170, 255 along each row.
std::string read_testdata(const char* name) {
  std::string path = std::string(OV_INTERPRET_TESTDATA) + "/state/" + name;
  FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_TRUE(f) << path;
  std::string s;
  if (!f) return s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

TEST(ImageMasks, AlphaInTheImageData) {
  std::string jp2 = read_testdata("rgba_4x2.jp2");
  ImageDoc d;
  // Declared at twice the coded size: the plane keeps the decoded size with scale 2.
  d.stream(10, image_dict(8, 4, 0, "/DeviceRGB", "/Filter /JPXDecode /SMaskInData 1 /SMask 11 0 R"),
           jp2);
  d.stream(11, image_dict(4, 2, 8, "/DeviceGray"), std::string(8, '\x10'));
  d.stream(12, image_dict(8, 4, 0, "/DeviceRGB", "/Filter /JPXDecode /SMask 11 0 R"), jp2);
  d.open();
  auto a = image_decode_full(d.image(10, color_space_device_rgb()), std::nullopt);
  ASSERT_TRUE(a && a->alpha);
  EXPECT_EQ(a->color.width, 4u);
  EXPECT_EQ(a->color.scale_x, 2.0f);
  EXPECT_EQ(a->color.scale_y, 2.0f);
  EXPECT_EQ(a->alpha->data, (std::vector<uint8_t>{0, 85, 170, 255, 0, 85, 170, 255}));
  EXPECT_EQ(a->color.data[3 * 5], 60);  // x 1, y 1: red
  EXPECT_EQ(a->color.data[3 * 5 + 1], 100);
  // Without /SMaskInData the soft mask stream gives the alpha.
  auto b = image_decode_full(d.image(12, color_space_device_rgb()), std::nullopt);
  ASSERT_TRUE(b && b->alpha);
  EXPECT_EQ(b->alpha->data, std::vector<uint8_t>(8, 0x10));
}

}  // namespace
}  // namespace folaria::interpret
