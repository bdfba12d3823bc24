/*
 * Checks the fax decoder against data encoded by the libtiff command-line tools and against short
 * streams written by hand. Generated pictures are saved as PBM, turned into a compressed TIFF, and
 * the bare strip is cut out and decoded; the pixels must match the picture. A recording sink
 * checks the rules of the sink interface while it collects them. The remaining tests cover packed
 * output, cut data, the end-of-block code, refused input and the code tables themselves. ppm2tiff
 * and tiffcp must be on the path, else the tests that encode pictures fail.
 */
#include "pdf/codec/ccitt/ccitt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "pdf/codec/ccitt/ccitt_tables.h"

namespace folaria::ccitt {
namespace {

namespace fs = std::filesystem;

// A bilevel picture, one byte per pixel, 1 = black.
struct Picture {
  uint32_t w = 0, h = 0;
  // Row by row from the top, without padding: pixel (x, y) is at y * w + x.
  std::vector<uint8_t> px;
};

// The C++ standard fixes the sequence of mt19937, so the same size and seed give the same picture
// on every platform.
Picture make_picture(uint32_t w, uint32_t h, uint32_t seed) {
  Picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h)};
  std::mt19937 rng(seed);
  // Blocks, stripes and noise give long runs, short runs and every vertical mode.
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t v = ((x / 13 + y / 7) % 3 == 0) ? 1 : 0;
      if ((x + 2 * y) % 97 < 4) v ^= 1;
      if (y > h / 2 && x > w / 3 && x < w / 3 + 2000) v = 1;
      if (rng() % 50 == 0) v ^= 1;
      p.px[static_cast<size_t>(y) * w + x] = v;
    }
  }
  return p;
}

// Owns a fresh directory and removes it with its contents at destruction. path stays empty when
// mkdtemp fails, and then nothing is removed.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/ccitt_test_XXXXXX";
    if (const char* d = mkdtemp(tmpl)) path = d;
  }
  ~TempDir() {
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

// One directory serves all tests of the process; it is created at the first call and removed at
// exit.
fs::path temp_dir() {
  static TempDir dir;
  return dir.path;
}

// Binary PBM packs eight pixels to a byte, leftmost in the high bit, with 1 for black, and pads
// each row to a whole byte.
void write_pbm(const Picture& p, const fs::path& path) {
  std::ofstream f(path, std::ios::binary);
  f << "P4\n" << p.w << " " << p.h << "\n";
  const uint32_t stride = (p.w + 7) / 8;
  for (uint32_t y = 0; y < p.h; ++y) {
    std::vector<uint8_t> row(stride, 0);
    for (uint32_t x = 0; x < p.w; ++x)
      if (p.px[static_cast<size_t>(y) * p.w + x])
        row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    f.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
  }
}

std::vector<uint8_t> read_all(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The one strip of a TIFF written with a single strip (little- or big-endian).
std::vector<uint8_t> tiff_strip(const std::vector<uint8_t>& t) {
  if (t.size() < 8) return {};
  // The first byte gives the byte order that u16 and u32 follow from here on.
  const bool le = t[0] == 'I';
  auto u16 = [&](size_t o) -> uint32_t {
    return le ? t[o] | (t[o + 1] << 8) : (t[o] << 8) | t[o + 1];
  };
  auto u32 = [&](size_t o) -> uint32_t {
    return le ? u16(o) | (u16(o + 2) << 16) : (u16(o) << 16) | u16(o + 2);
  };
  const uint32_t ifd = u32(4);
  const uint32_t n = u16(ifd);
  uint32_t off = 0, len = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // The directory starts with a two-byte count, followed by entries of 12 bytes: tag, type,
    // count and value.
    const size_t e = ifd + 2 + 12 * i;
    const uint32_t tag = u16(e), type = u16(e + 2);
    // A value of type 3 fills just the first two bytes of its four-byte field. Reading all four in
    // a big-endian file would shift it up by 16 bits.
    const uint32_t val = type == 3 ? u16(e + 8) : u32(e + 8);
    if (tag == 273) off = val;
    if (tag == 279) len = val;
  }
  if (off + len > t.size()) return {};
  return {t.begin() + off, t.begin() + off + len};
}

// Returns an empty vector when a tool fails, which the callers assert against. The huge
// rows-per-strip value keeps the picture in one strip, as tiff_strip() needs.
std::vector<uint8_t> encode_with_libtiff(const Picture& p, const std::string& compression) {
  const fs::path dir = temp_dir();
  const std::string base = (dir / ("p" + std::to_string(p.w) + "x" + std::to_string(p.h))).string();
  write_pbm(p, base + ".pbm");
  // The compression becomes part of the file name, so its separators are replaced: g3:1d:fill
  // gives g3_1d_fill.
  std::string name = compression;
  for (char& c : name)
    if (c == ':' || c == ',') c = '_';
  const std::string out = base + "_" + name + ".tif";
  const std::string cmd = "ppm2tiff " + base + ".pbm " + base + ".tif && tiffcp -c " + compression +
                          " -r 1000000 " + base + ".tif " + out;
  if (std::system(cmd.c_str()) != 0) return {};
  return tiff_strip(read_all(out));
}

// Stores one byte per pixel and checks the calls as they come: whole bytes must start at a
// multiple of 8, and a row must end with exactly w_ pixels.
class RecordingSink : public CcittSink {
 public:
  explicit RecordingSink(uint32_t w) : w_(w) {}
  void push_pixel(uint8_t bit) override { row_.push_back(bit); }
  void push_bytes(size_t n, uint8_t bit) override {
    EXPECT_EQ(row_.size() % 8, 0u);
    ++byte_pushes;
    row_.insert(row_.end(), 8 * n, bit);
  }
  void end_row() override {
    EXPECT_EQ(row_.size(), w_);
    px.insert(px.end(), row_.begin(), row_.end());
    row_.clear();
  }
  std::vector<uint8_t> px;
  // Lets a test show that runs really arrived as whole bytes and not just as single pixels.
  size_t byte_pushes = 0;

 private:
  uint32_t w_;
  std::vector<uint8_t> row_;
};

// k must fit the compression: negative for g4, 0 for g3:1d and positive for g3:2d.
struct LibtiffCase {
  const char* compression;
  int32_t k;
  uint32_t w, h;
};

class LibtiffRoundTrip : public ::testing::TestWithParam<LibtiffCase> {};

TEST_P(LibtiffRoundTrip, DecodesWhatLibtiffEncoded) {
  const LibtiffCase& c = GetParam();
  const Picture pic = make_picture(c.w, c.h, c.w * 31 + c.h);
  const std::vector<uint8_t> data = encode_with_libtiff(pic, c.compression);
  ASSERT_FALSE(data.empty());

  CcittParams p;
  p.k = c.k;
  p.columns = c.w;
  p.rows = c.h;
  // Black comes out as 1, as in Picture, so the two pixel vectors compare directly.
  p.black_is_1 = true;
  RecordingSink sink(c.w);
  const CcittResult r = ccitt_decode(data, p, sink);
  EXPECT_EQ(r.error, CcittError::None);
  EXPECT_EQ(r.rows, c.h);
  EXPECT_LE(r.bytes_consumed, data.size());
  ASSERT_EQ(sink.px.size(), pic.px.size());
  EXPECT_TRUE(sink.px == pic.px);
  EXPECT_GT(sink.byte_pushes, 0u);

  // The same data with the row count left open ends by itself at the end of the data.
  p.rows = 0;
  const CcittImage img = ccitt_decode_image(data, p, /*one_bit_per_pixel=*/false, 1u << 28);
  EXPECT_EQ(img.rows, c.h);
  ASSERT_EQ(img.samples.size(), pic.px.size());
  for (size_t i = 0; i < pic.px.size(); ++i) {
    if (img.samples[i] != (pic.px[i] ? 0xFF : 0x00)) {
      // Stops at the first wrong pixel, as one slip would otherwise report thousands.
      ADD_FAILURE() << "pixel " << i;
      break;
    }
  }
}

// Widths 37, 77 and 203 are no multiples of 8, so their rows end in single pixels. The fill
// variants put zero bits before the end-of-line codes, which take_eol() has to skip.
INSTANTIATE_TEST_SUITE_P(
    Encodings, LibtiffRoundTrip,
    ::testing::Values(LibtiffCase{"g4", -1, 37, 20}, LibtiffCase{"g4", -1, 1728, 60},
                      LibtiffCase{"g4", -1, 5000, 12}, LibtiffCase{"g3:1d", 0, 1728, 40},
                      LibtiffCase{"g3:1d", 0, 3000, 9}, LibtiffCase{"g3:2d", 4, 1728, 40},
                      LibtiffCase{"g3:2d", 4, 77, 33}, LibtiffCase{"g3:1d:fill", 0, 200, 17},
                      LibtiffCase{"g3:2d:fill", 4, 203, 17}));

TEST(Ccitt, PackedOutputMatchesPixels) {
  const Picture pic = make_picture(45, 9, 3);
  const std::vector<uint8_t> data = encode_with_libtiff(pic, "g4");
  ASSERT_FALSE(data.empty());
  CcittParams p;
  p.k = -1;
  p.columns = 45;
  p.rows = 9;
  // BlackIs1 false: black pixels come out as 0.
  const CcittImage img = ccitt_decode_image(data, p, /*one_bit_per_pixel=*/true, 1u << 20);
  ASSERT_EQ(img.error, CcittError::None);
  // 45 columns need 6 bytes per row.
  ASSERT_EQ(img.samples.size(), 6u * 9u);
  for (uint32_t y = 0; y < 9; ++y)
    for (uint32_t x = 0; x < 45; ++x) {
      // Column 0 is the high bit of the first byte: x = 10 is found in byte 1 after a shift by 5.
      const int bit = (img.samples[y * 6 + x / 8] >> (7 - x % 8)) & 1;
      ASSERT_EQ(bit, pic.px[y * 45 + x] ? 0 : 1) << x << "," << y;
    }
  // 45 pixels fill 5 bytes and 5 bits, which leaves the low 3 bits of the sixth byte; white is 1
  // here, so a run drawn too far would show in them.
  for (uint32_t y = 0; y < 9; ++y) EXPECT_EQ(img.samples[y * 6 + 5] & 0x07, 0) << "padding";
}

TEST(Ccitt, TruncatedDataKeepsTheRowsDecoded) {
  const Picture pic = make_picture(300, 40, 9);
  std::vector<uint8_t> data = encode_with_libtiff(pic, "g4");
  ASSERT_GT(data.size(), 40u);
  // Half of the data breaks off inside the picture; the rows before that point must be exact, and
  // no part of a row may reach the sink.
  data.resize(data.size() / 2);
  CcittParams p;
  p.k = -1;
  p.columns = 300;
  p.rows = 40;
  p.black_is_1 = true;
  RecordingSink sink(300);
  const CcittResult r = ccitt_decode(data, p, sink);
  EXPECT_NE(r.error, CcittError::None);
  EXPECT_GT(r.rows, 0u);
  EXPECT_LT(r.rows, 40u);
  ASSERT_EQ(sink.px.size(), static_cast<size_t>(r.rows) * 300);
  EXPECT_TRUE(std::equal(sink.px.begin(), sink.px.end(), pic.px.begin()));
}

TEST(Ccitt, EndOfBlockStopsBeforeTheRowCountAndCountsItsBytes) {
  // Three all-white rows of width 8 (V0 each: bit 1) then EOFB (two EOLs), then stray bytes.
  // Bits: 111 000000000001 000000000001 -> padded to bytes.
  const std::vector<uint8_t> data = {0xE0, 0x02, 0x00, 0x20, 0xAB, 0xCD};
  CcittParams p;
  p.k = -1;
  p.columns = 8;
  p.rows = 10;
  p.black_is_1 = true;
  RecordingSink sink(8);
  const CcittResult r = ccitt_decode(data, p, sink);
  // Ten rows were asked for, but an end-of-block code is a regular end even when fewer have come.
  EXPECT_EQ(r.error, CcittError::None);
  EXPECT_EQ(r.rows, 3u);
  // The two stray bytes are not counted.
  EXPECT_EQ(r.bytes_consumed, 4u);  // 27 bits
  EXPECT_EQ(sink.px, std::vector<uint8_t>(24, 0));
}

TEST(Ccitt, RefusesBadInput) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    uint32_t columns;
    CcittError want;
  };
  // With a row count of 1, empty data is an error; with an open count it would be a normal end.
  // The run of 63 is refused inside read_run(), as it alone exceeds the 16 columns.
  const std::vector<Case> cases = {
      {"zero columns", {0xFF}, 0, CcittError::LineLengthMismatch},
      // Extension code 0000001xxx is not supported.
      {"extension code", {0x02, 0x00, 0x00, 0x00}, 16, CcittError::InvalidCode},
      // Horizontal mode, white run 2 (0111), black run 63 (000001100111): row of 16 overflows.
      {"run past the row", {0x2E, 0x0C, 0xE0}, 16, CcittError::LineLengthMismatch},
      {"no data", {}, 16, CcittError::UnexpectedEnd},
  };
  for (const Case& c : cases) {
    CcittParams p;
    p.k = -1;
    p.columns = c.columns;
    p.rows = 1;
    RecordingSink sink(c.columns);
    const CcittResult r = ccitt_decode(c.data, p, sink);
    EXPECT_EQ(r.error, c.want) << c.what;
    EXPECT_EQ(r.rows, 0u) << c.what;
  }
}

// Every code table must be a prefix code, else some code word can never be decoded.
TEST(Ccitt, RunCodeTablesArePrefixFree) {
  using detail::RunCode;
  for (int colour = 0; colour < 2; ++colour) {
    std::vector<RunCode> all = colour ? detail::black_codes() : detail::white_codes();
    for (const RunCode& c : detail::extended_makeup_codes()) all.push_back(c);
    // The end-of-line code joins the check so that no run code can be mistaken for it; its run
    // value is not looked at.
    all.push_back({"000000000001", 0xFFFF});  // end of line
    for (size_t i = 0; i < all.size(); ++i)
      for (size_t j = 0; j < all.size(); ++j) {
        // Just the entry itself is skipped, so the same code word listed twice fails too.
        if (i == j) continue;
        const std::string a = all[i].bits, b = all[j].bits;
        EXPECT_FALSE(b.compare(0, a.size(), a) == 0 && b.size() >= a.size())
            << a << " is a prefix of " << b;
      }
  }
}

}  // namespace
}  // namespace folaria::ccitt
