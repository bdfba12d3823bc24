// Image filters against real files: img2pdf JPEG and JPEG 2000 wrappers, tiff2pdf G4, and
// hand-written image streams for the size and colour rules.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include "pdf/syntax/image_filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "pdf/syntax/document.h"
#include "testing/pdf/test_pdf_writer.h"

namespace folaria::syntax {
namespace {

namespace fs = std::filesystem;

// Owns one temporary directory. The path stays empty if creation fails, and the destructor then
// removes nothing.
struct TempDir {
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/image_filters_test_XXXXXX";
    if (const char* d = mkdtemp(tmpl)) path = d;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which matters inside a
    // destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};
// The directory is created on first use and removed when the process ends. Tests in one process
// share it, so their file names must differ.
const fs::path& dir() {
  static TempDir d;
  return d.path;
}

// A file that cannot be opened gives empty bytes, so a missing tool output shows up later as a
// file that does not parse.
Bytes read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
void write_all(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
void write_all(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Builds repeatable sample data: a ramp of 7 per byte, a step of 13 every 97 bytes and noise from
// 0 to 7, modulo 256. At index 100 that is 700 + 13 = 713, which wraps to 201, plus the noise. The
// same size and seed give the same bytes.
Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>((i * 7 + (i / 97) * 13 + rng() % 8) & 0xFF);
  return b;
}

// Compresses pattern samples to a JPEG in memory. The first colour space describes the samples
// handed in, the second the one written to the file, and libjpeg converts between them. With
// jpeg_std_error a libjpeg failure ends the whole test process.
Bytes encode_jpeg(uint32_t w, uint32_t h, int comps, J_COLOR_SPACE in, J_COLOR_SPACE stored) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = w;
  c.image_height = h;
  c.input_components = comps;
  c.in_color_space = in;
  // The defaults are derived from in_color_space, so that field must be set before this call, and
  // the stored colour space and quality must be set after it.
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, stored);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  const Bytes px = pattern(static_cast<size_t>(w) * h * static_cast<size_t>(comps), w + h);
  while (c.next_scanline < h) {
    // libjpeg's row type is not const, although the compressor only reads the samples.
    JSAMPROW row = const_cast<JSAMPROW>(px.data() + static_cast<size_t>(c.next_scanline) * w *
                                                        static_cast<size_t>(comps));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // The buffer pointer and length are final only after jpeg_finish_compress, because the memory
  // destination may have moved the buffer as it grew.
  Bytes out(buf, buf + len);
  // jpeg_mem_dest allocates the buffer with malloc when given a null pointer, and destroying the
  // compressor does not release it.
  free(buf);
  return out;
}

// Decodes with plain libjpeg to give the reference samples that the filter's output is compared
// with.
Bytes decode_jpeg_direct(const Bytes& data, J_COLOR_SPACE out_cs) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&d, TRUE);
  // Reading the header fills in a default output colour space, so the override belongs after it
  // and before decompression starts.
  d.out_color_space = out_cs;
  jpeg_start_decompress(&d);
  // The output width and component count are settled by jpeg_start_decompress, so the stride
  // cannot be computed earlier.
  const size_t stride =
      static_cast<size_t>(d.output_width) * static_cast<size_t>(d.output_components);
  Bytes out(stride * d.output_height);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.data() + stride * d.output_scanline;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

// Keeps the image dictionary next to the result so that a test can still read the decode
// parameters the file was written with.
struct Decoded {
  StreamDecodeResult r;
  DictRef dict;
};

// The first image XObject of a file, decoded through the chain with the image dictionary's hint.
std::optional<Decoded> first_image(const Bytes& file) {
  auto fb = FileBytes::from_vector(file);
  PdfOpenResult open = open_document(fb, {});
  if (!open.doc) return std::nullopt;
  auto ctx = pdf_parse_context_new(open.doc->xref);
  // Tries object numbers 1 to 63 with generation 0 in numeric order, so "first" means the lowest
  // number, not the order on the page. An image numbered 64 or higher is not found.
  for (uint32_t n = 1; n < 64; ++n) {
    auto s = resolve_chain<ReadStream>(PdfObjRef{n, 0}, ctx);
    if (!s || !pdf_dict_name_is(*s->dict, "Subtype", "Image")) continue;
    ImageDecodeHint hint;
    // A missing width or height becomes 0, which the filters read as no size given.
    hint.width = pdf_dict_get_u32(*s->dict, "Width").value_or(0);
    hint.height = pdf_dict_get_u32(*s->dict, "Height").value_or(0);
    if (auto b = pdf_dict_get_u8(*s->dict, "BitsPerComponent")) hint.bits_per_component = *b;
    RawData raw = pdf_stream_raw_data(*s);
    // Uses the chain's entry point without a context, so no budget carries over from one image to
    // the next.
    Decoded d{filter_decode_chain(*s->dict, raw.view, hint), s->dict};
    return d;
  }
  return std::nullopt;
}

// The three colour spaces are those of the input samples, of the stored file and of the reference
// decode. The kind is the expected color_kind: 0 for gray, 1 for RGB and 2 for CMYK.
struct JpegCase {
  const char* name;
  int comps;
  J_COLOR_SPACE in, stored, direct;
  uint8_t kind;
};

class Img2PdfJpeg : public ::testing::TestWithParam<JpegCase> {};

// Sends a JPEG through img2pdf and compares the chain's samples with a direct decode of the same
// file. The exact match relies on img2pdf embedding the JPEG data without recompressing it.
// Neither 33 nor 21 is a multiple of 8, so the blocks at the right and bottom edges are only
// partly used.
TEST_P(Img2PdfJpeg, SamplesEqualADirectDecode) {
  const JpegCase& c = GetParam();
  const Bytes jpg = encode_jpeg(33, 21, c.comps, c.in, c.stored);
  const fs::path src = dir() / (std::string(c.name) + ".jpg");
  const fs::path pdf = dir() / (std::string(c.name) + ".pdf");
  write_all(src, jpg);
  ASSERT_EQ(std::system(("img2pdf " + src.string() + " -o " + pdf.string()).c_str()), 0);
  auto d = first_image(read_all(pdf));
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->r.ok());
  ASSERT_TRUE(d->r.image);
  EXPECT_EQ(d->r.image->width, 33u);
  EXPECT_EQ(d->r.image->height, 21u);
  EXPECT_EQ(d->r.image->color_kind, c.kind);
  const Bytes want = decode_jpeg_direct(jpg, c.direct);
  const ByteView got = d->r.bytes();
  // The sizes must match before the samples are compared, because this form of std::equal has no
  // end for the second range and would read past a shorter one.
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
}

// The case name serves as both the test name suffix and the file name in the shared directory, so
// it must be unique and plain alphanumeric.
INSTANTIATE_TEST_SUITE_P(ColourKinds, Img2PdfJpeg,
                         ::testing::Values(JpegCase{"gray", 1, JCS_GRAYSCALE, JCS_GRAYSCALE,
                                                    JCS_GRAYSCALE, 0},
                                           JpegCase{"rgb", 3, JCS_RGB, JCS_YCbCr, JCS_RGB, 1},
                                           JpegCase{"cmyk", 4, JCS_CMYK, JCS_CMYK, JCS_CMYK, 2}),
                         [](const auto& i) { return std::string(i.param.name); });

// Calls the DCT filter directly to test how the hint and the frame header combine. A hint of 16x8
// on a 64x48 frame yields 16x8 pixels, which is 384 bytes at three components.
TEST(DctDecode, FrameSizeRulesAndYcck) {
  const Bytes big = encode_jpeg(64, 48, 3, JCS_RGB, JCS_YCbCr);
  std::optional<StreamImageInfo> info;
  ImageDecodeHint small;
  small.width = 16;
  small.height = 8;
  auto out = filter_decode_dct(nullptr, big, small, info);
  ASSERT_TRUE(out);
  EXPECT_EQ(info->width, 16u);
  EXPECT_EQ(info->height, 8u);
  EXPECT_EQ(out->size(), 16u * 8u * 3u);
  // A hint that gives no size replaces nothing.
  out = filter_decode_dct(nullptr, big, ImageDecodeHint{}, info);
  ASSERT_TRUE(out);
  EXPECT_EQ(info->width, 64u);
  EXPECT_EQ(info->height, 48u);
  // Sizes of 65536 or more and data of fewer than 2 bytes fail before decoding.
  ImageDecodeHint huge;
  // The first width that no longer fits in 16 bits.
  huge.width = 65536;
  huge.height = 1;
  EXPECT_FALSE(filter_decode_dct(nullptr, big, huge, info));
  // A single byte cannot even hold the two-byte marker that starts a JPEG.
  EXPECT_FALSE(filter_decode_dct(nullptr, Bytes{0xFF}, ImageDecodeHint{}, info));
  // A component count of 0 from the colour space fails.
  ImageDecodeHint zero;
  zero.component_count = 0;
  EXPECT_FALSE(filter_decode_dct(nullptr, big, zero, info));

  // Adobe YCCK comes back as CMYK, as libjpeg's own conversion gives it (within rounding).
  const Bytes ycck = encode_jpeg(20, 10, 4, JCS_CMYK, JCS_YCCK);
  out = filter_decode_dct(nullptr, ycck, ImageDecodeHint{}, info);
  ASSERT_TRUE(out);
  EXPECT_EQ(info->color_kind, 2);
  const Bytes want = decode_jpeg_direct(ycck, JCS_CMYK);
  ASSERT_EQ(out->size(), want.size());
  // A tolerance of 2 per sample leaves room for different rounding in the two YCCK conversions.
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR((*out)[i], want[i], 2) << i;
}

// JP2 files from opj_compress (lossless by default): decoding gives the source samples.
Bytes jp2_of(const std::string& name, uint32_t w, uint32_t h, int depth, const Bytes& px) {
  // opj_compress picks its input reader by file extension, so the extension has to agree with the
  // header written below. Depth 4 uses PAM because PPM and PGM have no alpha channel.
  const fs::path src = dir() / (name + (depth == 4 ? ".pam" : depth == 3 ? ".ppm" : ".pgm"));
  std::string head;
  if (depth == 4)
    head = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
           "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  else
    head = std::string(depth == 3 ? "P6\n" : "P5\n") + std::to_string(w) + " " + std::to_string(h) +
           "\n255\n";
  write_all(src, head + std::string(px.begin(), px.end()));
  const fs::path out = dir() / (name + ".jp2");
  // Three resolution levels mean only two halvings, which even the smallest picture used here,
  // 17x9, has room for.
  const std::string cmd =
      "opj_compress -n 3 -i " + src.string() + " -o " + out.string() + " >/dev/null 2>&1";
  // Failure is reported as empty bytes, so callers must check for that before decoding.
  if (std::system(cmd.c_str()) != 0) return {};
  return read_all(out);
}

// Covers two routes into the JPX filter: an RGB file wrapped by img2pdf and an RGBA file placed in
// a hand-written PDF. Because the encoding is lossless, the samples are compared exactly.
TEST(JpxDecode, Img2PdfRgbAndHandWrittenAlpha) {
  const Bytes rgb = pattern(40 * 30 * 3, 5);
  const Bytes jp2 = jp2_of("rgb", 40, 30, 3, rgb);
  ASSERT_FALSE(jp2.empty());
  const fs::path pdf = dir() / "jp2.pdf";
  // Reads the rgb.jp2 that jp2_of left in the shared directory, so the name here must match the
  // one passed to it.
  ASSERT_EQ(
      std::system(("img2pdf " + (dir() / "rgb.jp2").string() + " -o " + pdf.string()).c_str()), 0);
  auto d = first_image(read_all(pdf));
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->r.ok());
  EXPECT_EQ(d->r.image->width, 40u);
  EXPECT_EQ(d->r.image->height, 30u);
  EXPECT_EQ(d->r.image->color_kind, 1);
  EXPECT_FALSE(d->r.image->alpha);
  // The form with two end iterators also fails when the lengths differ, so no separate size check
  // is needed.
  EXPECT_TRUE(std::equal(d->r.bytes().begin(), d->r.bytes().end(), rgb.begin(), rgb.end()));

  // img2pdf refuses alpha: the JP2 goes into a stream of our own.
  const Bytes rgba = pattern(24 * 16 * 4, 6);
  const Bytes ajp2 = jp2_of("rgba", 24, 16, 4, rgba);
  ASSERT_FALSE(ajp2.empty());
  testing::PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 24 16] >>");
  // The SMaskInData value of 1 asks for the alpha held in the JPEG 2000 data to be used as the
  // soft mask. The test expects it in a plane of its own, apart from the colour bytes.
  w.stream(4,
           " /Type /XObject /Subtype /Image /Width 24 /Height 16 /SMaskInData 1 /Filter /JPXDecode",
           std::string(ajp2.begin(), ajp2.end()));
  w.xref_table("/Root 1 0 R");
  const std::string& b = w.bytes();
  auto a = first_image(Bytes(b.begin(), b.end()));
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->r.ok());
  ASSERT_TRUE(a->r.image->alpha);
  const ByteView colour = a->r.bytes();
  ASSERT_EQ(colour.size(), 24u * 16u * 3u);
  ASSERT_EQ(a->r.image->alpha->size(), 24u * 16u);
  // The source has four bytes a pixel and the colour output three. For pixel 2, colour byte 6
  // matches source byte 8, and alpha byte 2 matches source byte 11.
  for (size_t i = 0; i < 24u * 16u; ++i) {
    ASSERT_EQ(colour[3 * i], rgba[4 * i]) << i;
    ASSERT_EQ(colour[3 * i + 2], rgba[4 * i + 2]) << i;
    ASSERT_EQ((*a->r.image->alpha)[i], rgba[4 * i + 3]) << i;
  }
}

// One gray component must come back byte for byte with color_kind 0, while cut-off and meaningless
// data must give no image.
TEST(JpxDecode, GrayAndBrokenData) {
  const Bytes gray = pattern(17 * 9, 8);
  const Bytes jp2 = jp2_of("gray", 17, 9, 1, gray);
  ASSERT_FALSE(jp2.empty());
  std::optional<StreamImageInfo> info;
  auto out = filter_decode_jpx(jp2, ImageDecodeHint{}, info);
  ASSERT_TRUE(out);
  EXPECT_EQ(info->color_kind, 0);
  EXPECT_EQ(*out, gray);
  // Forty bytes are too few for the signature, file type and image header boxes of a JP2 file, so
  // the picture data is missing altogether.
  EXPECT_FALSE(filter_decode_jpx(Bytes(jp2.begin(), jp2.begin() + 40), ImageDecodeHint{}, info));
  EXPECT_FALSE(filter_decode_jpx(Bytes{1, 2, 3}, ImageDecodeHint{}, info));
}

// The header's size is held against the caller's limit and the decoder's sample budget before
// anything is decoded: a few hundred bytes may claim a picture of gigabytes.
TEST(JpxDecode, SizeCheckedBeforeDecoding) {
  const Bytes gray = pattern(17 * 9, 9);
  const Bytes jp2 = jp2_of("sized", 17, 9, 1, gray);
  ASSERT_FALSE(jp2.empty());
  std::optional<StreamImageInfo> info;
  // The picture needs 17 * 9 = 153 bytes. A limit of 152 must refuse it and a limit of exactly 153
  // must accept it, which fixes the comparison as inclusive.
  EXPECT_FALSE(filter_decode_jpx(jp2, ImageDecodeHint{}, info, 17 * 9 - 1));
  auto exact = filter_decode_jpx(jp2, ImageDecodeHint{}, info, 17 * 9);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, gray);

  // The same codestream claiming 20000 x 20000 pixels (in one tile): over the budget, refused.
  Bytes huge = jp2;
  // The start-of-codestream marker followed directly by the size marker. Searching for the pair
  // finds the codestream inside the JP2 boxes without parsing them.
  const uint8_t marker[] = {0xFF, 0x4F, 0xFF, 0x51};
  auto at = std::search(huge.begin(), huge.end(), std::begin(marker), std::end(marker));
  ASSERT_NE(at, huge.end());
  const size_t cs = static_cast<size_t>(at - huge.begin());
  // Counted from the start of the codestream, these are the image width and height at 8 and 12 and
  // the tile width and height at 24 and 28. Changing the tile size too keeps the picture in one
  // tile.
  for (size_t field : {8u, 12u, 24u, 28u}) {
    const uint32_t v = 20000;
    // The fields are big-endian: 20000 is 0x4E20 and is written as 00 00 4E 20.
    for (size_t i = 0; i < 4; ++i) huge[cs + field + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  // No limit is passed, so the refusal of these 400 million pixels has to come from the decoder's
  // own budget.
  EXPECT_FALSE(filter_decode_jpx(huge, ImageDecodeHint{}, info));
}

// The width of 203 is not a multiple of 8: each packed row takes 26 bytes, the last with 5 padding
// bits. That checks that padding does not appear as pixels.
TEST(CcittFaxDecode, Tiff2PdfGroup4) {
  // A PBM picture through ppm2tiff, tiffcp (G4) and tiff2pdf.
  const uint32_t w = 203, h = 57;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h);
  // Draws diagonal steps of 9x5 blocks plus scattered dots. Since x * y is 0 along the edges, the
  // whole first row and first column are black.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      px[y * w + x] = ((x / 9 + y / 5) % 3 == 0) || ((x * y) % 31 == 0);
  // In this binary PBM format a 1 bit is black and the leftmost pixel is the highest bit of its
  // byte.
  std::string pbm = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t xb = 0; xb < (w + 7) / 8; ++xb) {
      uint8_t v = 0;
      for (uint32_t k = 0; k < 8; ++k)
        if (xb * 8 + k < w && px[y * w + xb * 8 + k]) v |= static_cast<uint8_t>(0x80 >> k);
      pbm += static_cast<char>(v);
    }
  write_all(dir() / "g4.pbm", pbm);
  const std::string d = dir().string();
  // The commands are joined with && so that a failure in any of the three tools gives a nonzero
  // status for the whole line.
  const std::string cmd = "ppm2tiff " + d + "/g4.pbm " + d + "/g4raw.tif && tiffcp -c g4 " + d +
                          "/g4raw.tif " + d + "/g4.tif && tiff2pdf -o " + d + "/g4.pdf " + d +
                          "/g4.tif";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto dec = first_image(read_all(dir() / "g4.pdf"));
  ASSERT_TRUE(dec);
  ASSERT_TRUE(dec->r.ok());
  EXPECT_EQ(dec->r.image->width, w);
  EXPECT_EQ(dec->r.image->height, h);
  EXPECT_EQ(dec->r.image->color_kind, 0);
  // The polarity is read from the file itself, so the check holds whichever way tiff2pdf chose to
  // write it.
  bool black_is_1 = false;
  if (auto parms = pdf_dict_get_dict(*dec->dict, "DecodeParms"))
    black_is_1 = pdf_dict_get_bool(**parms, "BlackIs1").value_or(false);
  const ByteView got = dec->r.bytes();
  ASSERT_EQ(got.size(), px.size());
  // With BlackIs1 false a black pixel must be 0x00 and a white one 0xFF; with it true the two
  // swap.
  for (size_t i = 0; i < px.size(); ++i)
    ASSERT_EQ(got[i], (px[i] != 0) == black_is_1 ? 0xFF : 0x00) << i;
}

// Tests both ends of the column range, then the defaults that apply without a parameter
// dictionary.
TEST(CcittFaxDecode, ParameterChecks) {
  std::optional<StreamImageInfo> info;
  // The length of 16 counts the characters of the literal and must change with it.
  PdfReader r0(reinterpret_cast<const uint8_t*>("<< /Columns 0 >>"), 16);
  auto zero = pdf_parse_dict(r0, PdfObjectContext::detached(false));
  ASSERT_TRUE(zero);
  EXPECT_FALSE(filter_decode_ccitt(zero->get(), Bytes{0xFF}, ImageDecodeHint{}, 1u << 20, info));
  // One more than the largest accepted column count of 1048576.
  const std::string huge = "<< /Columns 1048577 >>";
  PdfReader r1(reinterpret_cast<const uint8_t*>(huge.data()), huge.size());
  auto wide = pdf_parse_dict(r1, PdfObjectContext::detached(false));
  EXPECT_FALSE(filter_decode_ccitt(wide->get(), Bytes{0xFF}, ImageDecodeHint{}, 1u << 20, info));
  // Without parameters: one-dimensional Group 3, 1728 columns. One all-white row: the white
  // run 1728 (make-up 010011011) then 0 (00110101).
  const Bytes row = {0x4D, 0x9A, 0xA0};
  ImageDecodeHint one;
  one.height = 1;
  auto out = filter_decode_ccitt(nullptr, row, one, 1u << 20, info);
  ASSERT_TRUE(out);
  EXPECT_EQ(info->width, 1728u);
  EXPECT_EQ(*out, Bytes(1728, 0xFF));
}

}  // namespace
}  // namespace folaria::syntax
#include <thread>

#include "pdf/codec/jbig2/jbig2.h"
#include "pdf/syntax/reader.h"
#include "testing/jbig2/encoder.h"
namespace folaria::syntax {
namespace {

// Walks one context through a zero budget, a budget one unit short and an unlimited one, and then
// checks how the status changes after a failure and a success.
TEST(Jbig2Decode, BudgetAndOutput) {
  std::mt19937 rng(3);
  ovtest::jbig2::StreamBuilder b;
  b.page_info(30, 20);
  b.generic_region(ovtest::jbig2::random_img(rng, 30, 20, 70, true), 0, 0, 0, 0, false);
  b.end_of_page();
  const Bytes data = b.bytes;
  std::optional<StreamImageInfo> info;

  DecodeContext ctx{.budget = 0};
  EXPECT_FALSE(filter_decode_jbig2(nullptr, data, ImageDecodeHint{}, info, ctx));
  // One unit below the entry charge of four per byte. The call must fail before decoding and leave
  // the budget at zero.
  ctx.budget = 4 * data.size() - 1;
  EXPECT_FALSE(filter_decode_jbig2(nullptr, data, ImageDecodeHint{}, info, ctx));
  EXPECT_EQ(ctx.budget, 0u);

  ctx.budget = ~uint64_t{0};
  auto out = filter_decode_jbig2(nullptr, data, ImageDecodeHint{}, info, ctx);
  ASSERT_TRUE(out);
  EXPECT_EQ(info->width, 30u);
  EXPECT_EQ(info->height, 20u);
  ASSERT_EQ(out->size(), 600u);
  // A set bit in a JBIG2 page is black and comes out as 0x00 in the byte-per-pixel mode; a clear
  // bit gives 0xFF.
  for (uint32_t y = 0; y < 20; ++y)
    for (uint32_t x = 0; x < 30; ++x)
      ASSERT_EQ((*out)[y * 30 + x], b.page.get(x, y) ? 0x00 : 0xFF) << x << "," << y;

  // A page over the size limit fails and reports a decoder limit; a good page clears it.
  ovtest::jbig2::StreamBuilder wide;
  wide.page_info(70000, 10);
  wide.end_of_page();
  EXPECT_FALSE(filter_decode_jbig2(nullptr, wide.bytes, ImageDecodeHint{}, info, ctx));
  EXPECT_EQ(ctx.status, 1);
  // Works on the same context because the size failure before it left the unlimited budget
  // untouched.
  ASSERT_TRUE(filter_decode_jbig2(nullptr, data, ImageDecodeHint{}, info, ctx));
  EXPECT_EQ(ctx.status, 0);
}

// Each caller's context is charged by its own decodes only: the chain called with a context
// charges that one, the entry points without one start afresh each call whatever ran before on
// the thread, and page jobs on several threads each see exactly what their own calls used.
TEST(Jbig2Decode, ContextIsTheCallersOwn) {
  std::mt19937 rng(5);
  ovtest::jbig2::StreamBuilder b;
  b.page_info(40, 16);
  b.generic_region(ovtest::jbig2::random_img(rng, 40, 16, 50, true), 0, 0, 0, 0, false);
  b.end_of_page();
  const Bytes data = b.bytes;
  // Static because the parsed dictionary refers to this text in place and must not outlive it.
  static const std::string kDict = "<< /Filter /JBIG2Decode >>";
  PdfReader reader(as_bytes(kDict));
  const auto parsed = pdf_parse_dict(reader, PdfObjectContext::detached(false));
  ASSERT_TRUE(parsed);
  const PdfDict& dict = **parsed;

  // A spent budget stays with its context: the calls without one after it, on this thread and on
  // a fresh one, decode alike.
  DecodeContext spent{.budget = 1};
  EXPECT_FALSE(filter_decode_chain(dict, data, ImageDecodeHint{}, kNoLimit, spent).ok());
  EXPECT_EQ(spent.budget, 0u);
  StreamDecodeResult here = filter_decode_chain(dict, data, ImageDecodeHint{});
  ASSERT_TRUE(here.ok());
  const Bytes decoded = here.take();
  EXPECT_FALSE(decoded.empty());
  Bytes fresh;
  // The result is written through a reference, so the thread is joined before the two outputs are
  // compared.
  std::thread([&] {
    StreamDecodeResult r = filter_decode_chain(dict, data, ImageDecodeHint{});
    if (r.ok()) fresh = r.take();
  }).join();
  EXPECT_EQ(fresh, decoded);

  constexpr uint64_t kStart = 1 << 20;
  DecodeContext mine{.budget = kStart};
  ASSERT_TRUE(filter_decode_chain(dict, data, ImageDecodeHint{}, kNoLimit, mine).ok());
  // The cost of one decode: the entry charge plus the decoder's work. It is the same for each
  // repeat of this input, which the exact sums further down depend on.
  const uint64_t used = kStart - mine.budget;
  EXPECT_GE(used, 4 * data.size());
  ASSERT_TRUE(filter_decode_chain(dict, data, ImageDecodeHint{}).ok());
  EXPECT_EQ(mine.budget, kStart - used);

  // All elements exist before the first thread starts and the vector is not resized afterwards, so
  // the references stay valid. Each thread changes only its own element.
  std::vector<DecodeContext> jobs(4, DecodeContext{.budget = kStart});
  std::vector<std::thread> threads;
  for (size_t t = 0; t < jobs.size(); ++t)
    threads.emplace_back([&, t] {
      // Job t decodes t + 1 times, so the four jobs use 1, 2, 3 and 4 times the single cost. A
      // charge landing on the wrong context would upset these totals. A failed decode ends the job
      // early and shows up as a wrong remainder.
      for (size_t i = 0; i <= t; ++i)
        if (!filter_decode_chain(dict, data, ImageDecodeHint{}, kNoLimit, jobs[t]).ok()) return;
    });
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < jobs.size(); ++t) EXPECT_EQ(jobs[t].budget, kStart - (t + 1) * used) << t;

  // A context without room for the page fails with the budget status and stays spent.
  DecodeContext small{.budget = 4 * data.size() + 1};
  EXPECT_FALSE(filter_decode_chain(dict, data, ImageDecodeHint{}, kNoLimit, small).ok());
  EXPECT_EQ(small.status, 2);
  EXPECT_EQ(small.budget, 0u);
}

}  // namespace
}  // namespace folaria::syntax

namespace folaria::syntax {
namespace {

// Bits written as '0' and '1' characters, packed most significant bit first.
Bytes pack_bits(std::string bits) {
  while (bits.size() % 8) bits += '0';
  // The text has been padded with zeros to whole bytes, so each slice holds exactly eight digits:
  // "101" becomes 10100000, or 0xA0.
  Bytes out;
  for (size_t i = 0; i < bits.size(); i += 8)
    out.push_back(static_cast<uint8_t>(std::stoi(bits.substr(i, 8), nullptr, 2)));
  return out;
}

std::string repeat(const std::string& s, uint32_t n) {
  std::string out;
  for (uint32_t i = 0; i < n; ++i) out += s;
  return out;
}

// The dictionary reads its source bytes in place: the text must outlive it.
DictRef parse(const std::string& text) {
  PdfReader r(as_bytes(text));
  auto d = pdf_parse_dict(r, PdfObjectContext::detached(false));
  EXPECT_TRUE(d) << text;
  // EXPECT_TRUE records a failure but goes on, so a null reference is returned and callers must
  // check it before use.
  return d ? *d : DictRef();
}

// The chain's output limit for an image's last filter is about twice the image: the bilevel
// filters give a byte per pixel unless asked for packed rows, and their images keep every row.
TEST(ImageFilters, BilevelImagesKeepEveryRowUnderTheImageHint) {
  // All-white rows: in Group 4 one V0 code each; in one-dimensional Group 3 the white run 1728
  // (make-up 010011011, then 00110101); in mixed coding a tag bit before each row.
  const std::string white_1d = "01001101100110101";
  // The Group 4 end-of-block code: the 12-bit end-of-line code twice in a row.
  const std::string eofb = "000000000001000000000001";
  // Each case pairs decode parameters with hand-made code bits for a white picture of w by h. In
  // the mixed case with K 4, a group is one row with tag 1 and a full run, then three rows of tag
  // 0 and one V0 bit. A hundred groups give 400 rows. In the byte-aligned case each V0 bit is
  // followed by seven filler bits.
  struct Case {
    std::string name, params;
    uint32_t w, h;
    std::string bits;
  } cases[] = {
      {"G4 16x16", "/K -1 /Columns 16", 16, 16, repeat("1", 16)},
      {"G4 fax page", "/K -1 /Columns 1728", 1728, 2339, repeat("1", 2339)},
      {"G4 with end of block", "/K -1 /Columns 1728 /EndOfBlock true", 1728, 100,
       repeat("1", 100) + eofb},
      {"G4 without end of block", "/K -1 /Columns 1728 /EndOfBlock false", 1728, 100,
       repeat("1", 100)},
      {"G4 byte-aligned rows", "/K -1 /Columns 1728 /EncodedByteAlign true", 1728, 300,
       repeat("10000000", 300)},
      {"G3 one-dimensional", "/K 0 /Columns 1728", 1728, 400, repeat(white_1d, 400)},
      {"G3 mixed", "/K 4 /Columns 1728", 1728, 400, repeat("1" + white_1d + repeat("01", 3), 100)},
  };
  for (const Case& c : cases) {
    // Declared in the loop body ahead of the dictionary, so the text lives as long as the
    // dictionary that reads it.
    const std::string text = "<< /Filter /CCITTFaxDecode /DecodeParms << " + c.params + " >> >>";
    const DictRef dict = parse(text);
    ASSERT_TRUE(dict);
    for (bool packed : {false, true}) {
      ImageDecodeHint hint;
      hint.width = c.w;
      hint.height = c.h;
      hint.bits_per_component = 1;
      hint.component_count = 1;
      hint.one_bit_per_pixel = packed;
      const Bytes data = pack_bits(c.bits);
      // White rows compress extremely well, which puts the output limit under strain: the fax page
      // is 2339 bits, or 293 bytes, and must expand to 1728 * 2339 = 4041792 bytes in the unpacked
      // mode.
      StreamDecodeResult r = filter_decode_chain(*dict, data, hint, kNoLimit);
      ASSERT_TRUE(r.ok()) << c.name;
      // A row of 1728 pixels takes 216 bytes when packed and 1728 otherwise. Checking the exact
      // product with the height catches dropped rows.
      const size_t row = packed ? (c.w + 7) / 8 : c.w;
      ASSERT_EQ(r.bytes().size(), row * c.h) << c.name << (packed ? " packed" : "");
      const ByteView b = r.bytes();
      // White is 0xFF in both modes: one white pixel, or eight white bits. The widths used are
      // multiples of 8, so no padding bits disturb the packed comparison.
      EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0xFF; })) << c.name;
    }
  }

  std::mt19937 rng(9);
  // Repeats the size check for JBIG2 with random pages, so that positions and polarity are tested
  // as well as the row count.
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{16, 16}, {64, 300}, {1728, 600}}) {
    ovtest::jbig2::StreamBuilder b;
    b.page_info(w, h);
    b.generic_region(ovtest::jbig2::random_img(rng, w, h, 40, true), 0, 0, 0, 0, false);
    b.end_of_page();
    static const std::string kText = "<< /Filter /JBIG2Decode >>";
    const DictRef dict = parse(kText);
    ASSERT_TRUE(dict);
    for (bool packed : {false, true}) {
      ImageDecodeHint hint;
      hint.width = w;
      hint.height = h;
      hint.bits_per_component = 1;
      hint.component_count = 1;
      hint.one_bit_per_pixel = packed;
      // A new context for each decode keeps the cost of one size or mode from reducing the budget
      // of the next.
      DecodeContext ctx;
      StreamDecodeResult r = filter_decode_chain(*dict, b.bytes, hint, kNoLimit, ctx);
      ASSERT_TRUE(r.ok()) << w << "x" << h;
      const size_t row = packed ? (w + 7) / 8 : w;
      ASSERT_EQ(r.bytes().size(), row * h) << w << "x" << h << (packed ? " packed" : "");
      const ByteView px = r.bytes();
      // Samples the page to save time. A column step of 5 shares no factor with 8, so on the wider
      // pages the samples reach every bit position within a byte.
      for (uint32_t y = 0; y < h; y += 7)
        for (uint32_t x = 0; x < w; x += 5) {
          // In packed rows the leftmost pixel is the highest bit: x = 10 lies in byte 1 and is
          // read by shifting right by 5. A 1 bit is white here, the opposite of the page's own
          // bits, hence the negation in the comparison.
          const bool white =
              packed ? (px[y * row + x / 8] >> (7 - x % 8)) & 1 : px[y * row + x] == 0xFF;
          ASSERT_EQ(white, !b.page.get(x, y)) << w << "x" << h << " at " << x << "," << y;
        }
    }
  }
}

}  // namespace
}  // namespace folaria::syntax
