/*
 * Builds small PDF image documents in memory, decodes them and compares the planes with bytes
 * worked out by hand, by a per-sample loop or by a second decode route. A test adds its streams to
 * an ImageDoc, calls open(), then has image() pair an object number with a colour space to get the
 * ImageXObject the decoders take. The helpers supply colour spaces, packed samples and fax rows.
 * Budget, marks and warnings belong to the ImageDoc and carry over from one decode to the next, so
 * the order of decodes within one document matters.
 */
#include "pdf/interpret/image.h"

#include <gtest/gtest.h>

#include <random>

#include "pdf/interpret/context.h"
#include "testing/interpret/image_test_doc.h"

namespace folaria::interpret {
namespace {

using namespace syntax;
using testing::image_dict;
using testing::ImageDoc;

ColorSpaceRef gray() { return color_space_device_gray(); }
ColorSpaceRef rgb() { return color_space_device_rgb(); }
ColorSpaceRef cmyk() { return color_space_device_cmyk(); }
// An Indexed space over DeviceRGB with entries (i*60, 255 - i*60, i*20).
ColorSpaceRef indexed(uint8_t hival) {
  IndexedSpace ix;
  ix.hival = hival;
  ix.base = rgb();
  // The counter is an int because hival is inclusive and may be 255, where a uint8_t counter would
  // wrap and never leave the loop. Products wrap at 256: entry 5 has red 300 % 256 = 44.
  for (int i = 0; i <= hival; ++i) {
    ix.table.push_back(static_cast<float>((i * 60) % 256) / 255.0f);
    ix.table.push_back(static_cast<float>(255 - (i * 60) % 256) / 255.0f);
    ix.table.push_back(static_cast<float>((i * 20) % 256) / 255.0f);
  }
  ix.filled = hival + 1u;
  return std::make_shared<const ColorSpace>(ColorSpace{ix});
}

// Packs samples of bpc bits, each row starting on a byte boundary.
std::string pack(const std::vector<uint32_t>& s, uint32_t per_row, int bpc) {
  // Bits go in from the top of each byte, so {0, 1, 2, 3} at 2 bits becomes 00 01 10 11, which is
  // 0x1B.
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  auto flush = [&] {
    if (bits) {
      // A part-filled byte is shifted up so its samples keep the high bits and zeros pad the low
      // end: three 1-bit samples 0, 1, 1 give 0x60.
      out.push_back(static_cast<char>(acc << (8 - bits)));
      acc = 0;
      bits = 0;
    }
  };
  for (size_t i = 0; i < s.size(); ++i) {
    for (int b = bpc - 1; b >= 0; --b) {
      acc = (acc << 1) | ((s[i] >> b) & 1);
      if (++bits == 8) {
        out.push_back(static_cast<char>(acc));
        acc = 0;
        bits = 0;
      }
    }
    // Three 12-bit samples take 36 bits, so this pads the row to 5 bytes before the next one
    // starts.
    if ((i + 1) % per_row == 0) flush();
  }
  // Matters only when the last row is short; after a full row no bits are pending and nothing is
  // added.
  flush();
  return out;
}

TEST(ImageDecode, BitDepthsToGray) {
  // The wanted bytes are v * 255 / (2^bpc - 1), rounded to nearest: at 3 bits, 1 gives 36.4, so
  // 36, and 6 gives 218.6, so 219. At 16 bits, 1000 must give 4 (3.9 rounded), while its high byte
  // alone would give 3.
  struct Case {
    int bpc;
    std::vector<uint32_t> samples;  // 3 x 2 gray
    std::vector<uint8_t> want;
  } cases[] = {
      {1, {0, 1, 1, 0, 0, 1}, {0, 255, 255, 0, 0, 255}},
      {2, {0, 1, 2, 3, 3, 0}, {0, 85, 170, 255, 255, 0}},
      {3, {0, 7, 1, 6, 2, 5}, {0, 255, 36, 219, 73, 182}},
      {4, {0, 15, 5, 10, 1, 14}, {0, 255, 85, 170, 17, 238}},
      {12, {0, 4095, 2048, 1, 4094, 1000}, {0, 255, 128, 0, 255, 62}},
      {16, {0, 65535, 32768, 257, 65278, 1000}, {0, 255, 128, 1, 254, 4}},
  };
  for (const auto& c : cases) {
    ImageDoc d;
    // 16-bit samples are written high byte first without pack(); no row padding arises, as they
    // already fill whole bytes.
    d.stream(10, image_dict(3, 2, c.bpc, "/DeviceGray", "/Decode [0 1]"),
             c.bpc == 16 ? [&] {
               std::string s;
               for (uint32_t v : c.samples) {
                 s.push_back(static_cast<char>(v >> 8));
                 s.push_back(static_cast<char>(v & 0xFF));
               }
               return s;
             }()
                         : pack(c.samples, 3, c.bpc));
    d.open();
    auto out = image_decode_color(d.image(10, gray()), std::nullopt);
    ASSERT_TRUE(out) << c.bpc;
    ASSERT_EQ(out->color_kind, ColorKind::Rgb8) << c.bpc;  // not 8 bits: the float path
    // Six pixels of three bytes each; the loop below reads the first byte of each pixel.
    ASSERT_EQ(out->plane.data.size(), 18u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out->plane.data[3 * i], c.want[i]) << c.bpc << " #" << i;
  }
}

TEST(ImageDecode, EightBitDevicePathsAndFitting) {
  ImageDoc d;
  std::string g(100 * 100, '\0');
  for (size_t i = 0; i < g.size(); ++i) g[i] = static_cast<char>(i * 7);
  d.stream(10, image_dict(100, 100, 8, "/DeviceGray"), g);
  d.stream(11, image_dict(100, 100, 8, "/DeviceGray"), g.substr(0, 950));  // half of row 10
  // A row of 100 one-bit pixels takes 13 bytes, so the data holds nine full rows and 48 pixels of
  // the tenth.
  d.stream(12, image_dict(100, 100, 1, "/DeviceGray"), std::string(13 * 9 + 6, '\xFF'));
  d.stream(13, image_dict(2, 1, 16, "/DeviceRGB"),
           std::string("\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00\x07", 13));
  d.stream(14, image_dict(2, 1, 8, "/DeviceRGB", "/Decode [1 0 1 0 1 0]"),
           std::string("\x00\x10\x20\x30\x40\x50", 6));
  d.stream(15, image_dict(1, 1, 8, "/DeviceCMYK"), std::string("\x00\x00\x00\x00", 4));
  d.open();

  auto full = image_decode_color(d.image(10, gray()), std::nullopt);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->color_kind, ColorKind::Luma8);
  EXPECT_EQ(testing::bytes_of(full->plane.data), g);

  auto cut = image_decode_color(d.image(11, gray()), std::nullopt);
  ASSERT_TRUE(cut);
  // The height shrinks to the rows the data reaches. 950 bytes at 100 a row reach into the tenth,
  // whose second half is filled with 0, so the plane is 1000 bytes and not 950.
  EXPECT_EQ(cut->plane.height, 10u);
  EXPECT_EQ(cut->plane.data.size(), 1000u);
  EXPECT_EQ(cut->plane.data[949], static_cast<uint8_t>(g[949]));
  EXPECT_EQ(cut->plane.data[950], 0);

  auto bits = image_decode_color(d.image(12, gray()), std::nullopt);
  ASSERT_TRUE(bits);
  EXPECT_EQ(bits->plane.height, 100u);  // missing samples read as 0 (black)
  // In the tenth row, pixel 40 lies within the 48 supplied and is white, while pixel 60 is past
  // them and reads as 0. Unlike the 8-bit case above, the height stays at 100.
  EXPECT_EQ(bits->plane.data[3 * (9 * 100 + 40)], 255);
  EXPECT_EQ(bits->plane.data[3 * (9 * 100 + 60)], 0);
  EXPECT_EQ(bits->plane.data[3 * (50 * 100 + 5)], 0);

  // Two RGB pixels of 16 bits need 12 bytes; the thirteenth is left over and must not add to the
  // plane.
  auto odd = image_decode_color(d.image(13, rgb()), std::nullopt);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->plane.data.size(), 6u);

  auto inv = image_decode_color(d.image(14, rgb()), std::nullopt);
  ASSERT_TRUE(inv);
  // Each byte v becomes 255 - v, so 0x10 gives 0xEF.
  EXPECT_EQ(inv->plane.data, (std::vector<uint8_t>{255, 0xEF, 0xDF, 0xCF, 0xBF, 0xAF}));

  auto k = image_decode_color(d.image(15, cmyk()), std::nullopt);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->color_kind, ColorKind::Rgb8);
  EXPECT_EQ(k->plane.data.size(), 3u);
}

// Group 4 rows of an 8-pixel-wide all-black image, each in horizontal mode: 001, the white run
// 0 (00110101), the black run 8 (000101); then the end-of-block code when asked for.
std::string black_g4_rows(int rows, bool end_of_block = false) {
  // Horizontal mode states its run lengths outright, so the same 17 bits code a black row whatever
  // the row above holds. Ten rows make 170 bits, padded to 22 bytes.
  std::string bits;
  for (int i = 0; i < rows; ++i) bits += "00100110101000101";
  if (end_of_block) bits += "000000000001000000000001";
  while (bits.size() % 8) bits += '0';
  // The padding above gives every slice eight digits. Without it a final "101" would be read as
  // 0x05 instead of 0xA0.
  std::string out;
  for (size_t i = 0; i < bits.size(); i += 8)
    out.push_back(static_cast<char>(std::stoi(bits.substr(i, 8), nullptr, 2)));
  return out;
}

TEST(ImageDecode, FaxRowsMissingFromTheDataAreWhiteAndMarkThePage) {
  // The parameter dictionary is left open so that each case can add entries before closing it with
  // >>. No case gives /Rows, so only the image's height of 10 tells how many rows are due.
  const std::string g4 = " /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 8";
  struct Case {
    const char* name;
    std::string extra;
    int coded_rows;
    uint8_t white;
    bool end_of_block = false;
  } cases[] = {
      {"whole", g4 + " >>", 10, 255},
      {"whole, end of block", g4 + " >>", 10, 255, true},
      {"cut", g4 + " >>", 4, 255},
      {"cut, black is 1", g4 + " /BlackIs1 true >>", 4, 0},
      {"early end of block", g4 + " /EndOfBlock true >>", 1, 255, true},
  };
  for (const Case& c : cases) {
    ImageDoc d;
    d.stream(10, image_dict(8, 10, 1, "/DeviceGray", c.extra),
             black_g4_rows(c.coded_rows, c.end_of_block));
    d.open();
    auto img = image_decode_color(d.image(10, gray()), std::nullopt);
    ASSERT_TRUE(img) << c.name;
    ASSERT_EQ(img->plane.height, 10u) << c.name;
    ASSERT_EQ(img->plane.data.size(), 80u) << c.name;
    // BlackIs1 swaps the two sample values, so the coded black rows then come out as 255 and the
    // filled white rows as 0.
    const uint8_t black = c.white == 255 ? 0 : 255;
    for (size_t i = 0; i < 80; ++i)
      ASSERT_EQ(img->plane.data[i], int(i) / 8 < c.coded_rows ? black : c.white)
          << c.name << " pixel " << i;
    // The page is marked only when rows are missing, with or without an end-of-block code: 4 or 1
    // coded rows of 10 set it, 10 do not.
    EXPECT_EQ(d.page.incomplete, c.coded_rows < 10) << c.name;
  }
}

TEST(ImageDecode, DecodeArraysAndDefaults) {
  ImageDoc d;
  std::vector<uint32_t> s = {0, 3, 9, 15, 7, 12};
  // Inverting the samples must equal inverting the Decode array: sample 3 under [1 0] gives 1 -
  // 3/15 = 0.8, and its complement 12 gives 12/15 = 0.8 by default.
  std::vector<uint32_t> inv;
  for (uint32_t v : s) inv.push_back(15 - v);
  d.stream(10, image_dict(3, 2, 4, "/DeviceGray", "/Decode [1 0]"), pack(s, 3, 4));
  d.stream(11, image_dict(3, 2, 4, "/DeviceGray"), pack(inv, 3, 4));
  d.stream(12, image_dict(4, 1, 2, "", ""), pack({0, 1, 2, 3}, 4, 2));
  d.stream(13, image_dict(4, 1, 0, "", "/ImageMask true"), pack({0, 1, 1, 0}, 4, 1));
  d.stream(14, image_dict(4, 1, 0, "/DeviceGray"), std::string("\x00\x40\x80\xFF", 4));
  d.open();
  auto a = image_decode_color(d.image(10, gray()), std::nullopt);
  auto b = image_decode_color(d.image(11, gray()), std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->plane.data, b->plane.data);

  // Indexed at 2 bits uses [0 3]: every sample addresses the palette directly.
  auto ix = image_decode_color(d.image(12, indexed(3)), std::nullopt);
  ASSERT_TRUE(ix);
  std::vector<uint8_t> want;
  for (int i = 0; i < 4; ++i) {
    want.push_back(static_cast<uint8_t>((i * 60) % 256));
    want.push_back(static_cast<uint8_t>(255 - (i * 60) % 256));
    want.push_back(static_cast<uint8_t>((i * 20) % 256));
  }
  EXPECT_EQ(ix->plane.data, want);
  // The upper bound is 2^2 - 1 = 3, which maps sample 2 to palette entry 2 and not to the fraction
  // 2/3.
  EXPECT_EQ(image_default_decode(*indexed(3), 2)[0], (ValuePair{0, 3}));

  // No /BitsPerComponent: 1 for an image mask, 8 otherwise.
  auto st = image_decode_stream(d.image(13, nullptr), std::nullopt);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->bits_per_component, 1);
  auto mp = image_decode_mask_plane(d.image(13, nullptr), std::nullopt);
  ASSERT_TRUE(mp);
  EXPECT_EQ(mp->data, (std::vector<uint8_t>{255, 0, 0, 255}));  // a stencil paints its 0 samples
  auto eight = image_decode_stream(d.image(14, gray()), std::nullopt);
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->bits_per_component, 8);
}

TEST(ImageDecode, TableEqualsGeneralPath) {
  // A fixed seed makes a failure repeatable. The generator runs on from case to case, so inserting
  // one changes the random bytes of those after it.
  std::mt19937 rng(7);
  struct Case {
    const char* name;
    uint32_t w, h;
    int bpc;
    ColorSpaceRef cs;
    size_t n;
    std::string extra;
    size_t cut;  // bytes removed from the end
  } cases[] = {
      {"1-bit gray", 300, 200, 1, gray(), 1, "", 0},
      {"2-bit gray", 1000, 1000, 2, gray(), 1, "", 0},
      {"2-bit gray decode", 500, 300, 2, gray(), 1, "/Decode [0.9 0.1]", 0},
      {"4-bit RGB", 300, 100, 4, rgb(), 3, "", 0},
      {"2-bit RGB truncated", 301, 90, 2, rgb(), 3, "", 1000},
      {"2-bit indexed", 640, 480, 2, indexed(3), 1, "", 0},
      {"4-bit indexed", 320, 240, 4, indexed(15), 1, "", 0},
      {"8-bit gray with decode", 700, 500, 8, gray(), 1, "/Decode [0.2 0.7]", 0},
      {"8-bit gray cut mid pixel", 700, 500, 8, gray(), 1, "/Decode [1 0]", 12345},
      {"16-bit gray", 300, 300, 16, gray(), 1, "/Decode [0 0.5]", 3},
      {"8-bit indexed", 400, 300, 8, indexed(255), 1, "", 0},
      {"4-bit CMYK", 300, 300, 4, cmyk(), 4, "", 0},
  };
  for (const auto& c : cases) {
    // Rows round up to whole bytes: 301 RGB pixels at 2 bits take 1806 bits, so 226 bytes.
    uint64_t row_bytes = (uint64_t{c.w} * c.n * c.bpc + 7) / 8;
    std::string data(row_bytes * c.h - c.cut, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    ImageDoc d;
    d.stream(10, image_dict(c.w, c.h, c.bpc, "/X", c.extra), data, true);
    d.open();
    ImageXObject img = d.image(10, c.cs);
    // Both routes get the same image, so neither needs hand-worked bytes. Heights are compared as
    // well, since cut data must shorten or fill both planes alike.
    auto table = image_decode_color(img, std::nullopt);
    auto general = image_decode_color_general(img, std::nullopt);
    ASSERT_TRUE(table && general) << c.name;
    EXPECT_EQ(table->plane.height, general->plane.height) << c.name;
    EXPECT_TRUE(table->plane.data == general->plane.data) << c.name;
  }
}

// One-bit planes (stencils and grey masks of scans) are unpacked a byte at a time: odd widths,
// rows padded to whole bytes, an inverted Decode and data cut short (its missing samples read as
// 0) give what each sample's bit says.
TEST(ImageDecode, OneBitPlanesFollowEverySampleBit) {
  std::mt19937 rng(11);
  struct Case {
    const char* name;
    uint32_t w, h;
    bool mask, inverted;
    size_t cut;  // bytes removed from the end
  } cases[] = {
      {"stencil 13 wide", 13, 7, true, false, 0},
      {"stencil inverted", 300, 20, true, true, 0},
      {"stencil cut mid row", 301, 30, true, false, 17},
      {"grey 8 wide", 8, 5, false, false, 0},
      {"grey inverted cut", 77, 40, false, true, 100},
  };
  for (const auto& c : cases) {
    // A row 13 pixels wide takes 2 bytes, and its last 3 bits are padding that must not show up as
    // pixels.
    const size_t stride = (c.w + 7) / 8;
    std::string data(stride * c.h - c.cut, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    std::string extra = c.mask ? "/ImageMask true" : "/ColorSpace /DeviceGray";
    if (c.inverted) extra += " /Decode [1 0]";
    ImageDoc d;
    d.stream(10, image_dict(c.w, c.h, 1, "", extra), data);
    d.open();
    auto plane = image_decode_mask_plane(d.image(10, c.mask ? nullptr : gray()), std::nullopt);
    ASSERT_TRUE(plane) << c.name;
    std::vector<uint8_t> want;
    for (uint32_t y = 0; y < c.h; ++y)
      for (uint32_t x = 0; x < c.w; ++x) {
        const size_t at = y * stride + x / 8;
        // The leftmost pixel is the top bit. The bounds test comes first, so a sample past the cut
        // reads as 0: the 77-wide case keeps 30 of its 40 rows, and its last 10 come out as 255
        // because Decode is inverted.
        const bool bit = at < data.size() && (uint8_t(data[at]) >> (7 - x % 8)) & 1;
        const bool value = bit != c.inverted;
        want.push_back(value != c.mask ? 255 : 0);  // a stencil paints its 0 samples
      }
    EXPECT_TRUE(plane->data == want) << c.name;
    // Kept packed (the stencil entry's form), the plane spreads out into the same bytes.
    auto bits = image_decode_mask_plane(d.image(10, c.mask ? nullptr : gray()), std::nullopt, true);
    ASSERT_TRUE(bits && bits->packed) << c.name;
    // The packed plane has its full size even when data was cut, so the missing rows are there to
    // unpack.
    EXPECT_EQ(bits->data.size(), stride * c.h) << c.name;
    image_plane_unpack(*bits);
    EXPECT_TRUE(!bits->packed && bits->data == want) << c.name;
  }
}

// A fax stencil comes from the decoder packed: whole or cut, with BlackIs1 and an inverted
// Decode, both the byte plane and the packed one paint what each sample says.
TEST(ImageDecode, FaxStencilsPaintTheirSamplesPackedOrNot) {
  const std::string g4 = " /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 8";
  struct Case {
    const char* name;
    std::string extra;
    int coded_rows;
    bool black_is_1, inverted;
  } cases[] = {
      {"whole", g4 + " >>", 10, false, false},
      {"cut", g4 + " >>", 4, false, false},
      {"cut, black is 1", g4 + " /BlackIs1 true >>", 4, true, false},
      {"inverted", g4 + " >> /Decode [1 0]", 6, false, true},
  };
  for (const Case& c : cases) {
    ImageDoc d;
    d.stream(10, image_dict(8, 10, 1, "", "/ImageMask true" + c.extra),
             black_g4_rows(c.coded_rows));
    d.open();
    std::vector<uint8_t> want;
    for (int y = 0; y < 10; ++y) {
      const bool black = y < c.coded_rows;
      // A black row is sample 0 unless BlackIs1 is set. In the cut case the missing rows are
      // white, sample 1, and stay unpainted; with BlackIs1 they are sample 0 and paint.
      const bool sample = black == c.black_is_1;                      // the sample's bit
      want.insert(want.end(), 8, (!sample) != c.inverted ? 255 : 0);  // 0 samples paint
    }
    for (bool keep : {false, true}) {
      auto plane = image_decode_mask_plane(d.image(10, nullptr), std::nullopt, keep);
      ASSERT_TRUE(plane) << c.name;
      EXPECT_EQ(plane->packed, keep) << c.name;
      // Also called on a plane that is already bytes, which it must leave unchanged.
      image_plane_unpack(*plane);
      EXPECT_TRUE(plane->data == want) << c.name << (keep ? " packed" : " bytes");
    }
  }
}

TEST(ImageDecode, LimitsAndWarnings) {
  ImageDoc d;
  d.stream(10, image_dict(20000, 20000, 8, "/DeviceGray"), "x");
  d.stream(11, image_dict(20000, 20000, 1, "/DeviceGray", "/Filter /JBIG2Decode"), "x");
  d.stream(12, image_dict(10, 10, 8, "/DeviceGray", "/Filter /DCTDecode"), "not a jpeg");
  d.open();
  auto big = d.image(10, gray());
  EXPECT_FALSE(image_decode_stream(big, std::nullopt));
  auto mask = d.image(11, gray());
  mask.from_mask_entry = true;
  EXPECT_FALSE(image_decode_stream(mask, std::nullopt));
  // The mark is set for this failed JBIG2 mask and is false again after the DCT failure below,
  // though the test never resets it: it must not outlast the decode that set it.
  EXPECT_TRUE(d.page.jbig2_failure_mark);
  auto bad = d.image(12, gray());
  EXPECT_FALSE(image_decode_stream(bad, std::nullopt));
  EXPECT_FALSE(d.page.jbig2_failure_mark);
  // Warnings pile up over the whole document, so adding or reordering the decodes above changes
  // this list.
  EXPECT_EQ(*d.warnings, (std::vector<uint8_t>{1, 2, 1}));
  EXPECT_TRUE(image_has_filter(d.get(11), "JBIG2Decode"));
  // The whole filter name has to match; a prefix is not enough.
  EXPECT_FALSE(image_has_filter(d.get(11), "JBIG2"));
}

TEST(ImageDecode, DecodeLimitBoundsTheOutput) {
  // A small Flate stream that expands to 64 MB of samples cannot take more than the page has.
  ImageDoc d;
  d.stream(10, image_dict(4000, 4000, 8, "/DeviceRGB"), std::string(4000u * 4000 * 3, '\x10'),
           true);
  d.open();
  d.page.decode.budget = 10'000'000;
  auto out = image_decode_color(d.image(10, rgb()), std::nullopt);
  EXPECT_FALSE(out);  // the RGB plane alone would need 48 MB
  // A decode that fails still uses up part of the page's budget.
  EXPECT_LT(d.page.decode.budget, 10'000'000u);
}

}  // namespace
}  // namespace folaria::interpret

namespace folaria::interpret {
namespace {

TEST(ImageDecode, TransferFunctionLeavesTheFastPath) {
  ImageDoc d;
  d.stream(10, image_dict(3, 1, 8, "/DeviceGray"), std::string("\x00\x40\xFF", 3));
  // With C0 1, C1 0 and N 1 the function is 1 - x, so sample 0x40 (64) becomes 191 in the last
  // check.
  d.object(11, "<< /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>");
  d.open();
  auto fn = resolve_chain<ReadObject>(PdfObjRef{11, 0}, pdf_parse_context_new(d.doc().xref));
  ASSERT_TRUE(fn);
  ImageXObject img = d.image(10, gray());
  auto plain = image_decode_color(img, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->color_kind, ColorKind::Luma8);
  img.transfer =
      TransferFunctions{TransferFunctions::Single, function_from_object(*fn, nullptr), {}};
  ASSERT_TRUE(img.transfer->single);
  auto inverted = image_decode_color(img, std::nullopt);
  ASSERT_TRUE(inverted);
  EXPECT_EQ(inverted->color_kind, ColorKind::Rgb8);
  EXPECT_EQ(inverted->plane.data, (std::vector<uint8_t>{255, 255, 255, 191, 191, 191, 0, 0, 0}));
}

TEST(ImageDecode, StencilPlanesThroughTheCache) {
  ImageDoc d;
  d.stream(10, image_dict(4, 1, 0, "", "/ImageMask true"), "\x50");
  d.open();
  auto cache = std::make_shared<DecodedImageCache>();
  ImageXObject img = d.image(10, nullptr, cache);
  auto a = image_decode_mask_plane_cached(img, ImageSize{100, 100});
  auto b = image_decode_mask_plane_cached(img, ImageSize{7, 7});
  ASSERT_TRUE(a && b && a->packed);
  // Compared before the unpack below, which rewrites a in place and would end its packed form.
  EXPECT_EQ(b->data, a->data);
  image_plane_unpack(*a);
  EXPECT_EQ(a->data, (std::vector<uint8_t>{255, 0, 255, 0}));
  // The two draw sizes differ, yet the counts stay at 1, so the second call was served from the
  // cache.
  EXPECT_EQ(cache->decodes(), 1u);
  EXPECT_EQ(cache->plane_decodes(), 1u);
}

}  // namespace
}  // namespace folaria::interpret
