#include "pdf/cos/filters.h"

#include <gtest/gtest.h>

#include "pdf/cos/parser.h"
#include "testing/cos_pdf/child_peak.h"
#include "testing/cos_pdf/cos_pdf_writer.h"

namespace folaria::cos {
namespace {

using testing::deflate_raw;
using testing::zlib_compress;

std::string str(const CosBytes& b) { return std::string(b.begin(), b.end()); }
CosByteView view(const std::string& s) {
  return CosByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A stream whose dictionary is parsed from `dict` and whose data is `data`.
CosStream make_stream(const std::string& dict, const std::string& data) {
  CosParser p{view(dict), 0, 0};
  auto d = cos_parse_object(p, 0);
  EXPECT_TRUE(d && d->as_dict()) << dict;
  CosStream s;
  if (d && d->as_dict()) s.dictionary = *d->as_dict();
  s.buffer = std::make_shared<const CosBytes>(data.begin(), data.end());
  s.start = 0;
  s.end = data.size();
  return s;
}

std::string decode(const std::string& dict, const std::string& data, uint64_t limit = 1 << 20) {
  auto r = cos_decode_stream(make_stream(dict, data), limit);
  return r ? str(*r) : "error: " + cos_error_display(r.error());
}

// 9-bit codes, most significant bit first.
std::string lzw_codes(std::initializer_list<unsigned> codes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned c : codes) {
    acc = (acc << 9) | c;
    bits += 9;
    while (bits >= 8) {
      out += static_cast<char>((acc >> (bits - 8)) & 0xFF);
      bits -= 8;
    }
  }
  if (bits) out += static_cast<char>((acc << (8 - bits)) & 0xFF);
  return out;
}

TEST(CosFilters, LzwCodeSequences) {
  EXPECT_EQ(decode("<< /Filter /LZWDecode >>", lzw_codes({256, 65, 258, 257})), "AAA");
  EXPECT_EQ(decode("<< /Filter /LZW >>", lzw_codes({256, 300})), "");
  EXPECT_EQ(decode("<< /Filter /LZWDecode >>", lzw_codes({65, 259})), "A");
  // No end-of-data code: decoding runs to the end of the bits.
  EXPECT_EQ(decode("<< /Filter /LZWDecode >>", lzw_codes({66, 67})), "BC");
}

TEST(CosFilters, TextFiltersAndTheirDamage) {
  struct Case {
    std::string dict, data, want;
  } cases[] = {
      {"<< /Filter /ASCIIHexDecode >>", "4 1 7", "\x41\x70"},
      {"<< /Filter /AHx >>", "41 42>43", "AB"},
      {"<< /Filter /AHx >>", "414x42", "A"},
      {"<< /Filter /ASCII85Decode >>", "<~87cURD]i,\"Ebo80~>", "Hello World!"},
      {"<< /Filter /A85 >>", "87cURD]i,\"Ebo80!", "Hello World!"},  // final group of one digit
      {"<< /Filter /A85 >>", "z87cUR~>", std::string("\0\0\0\0Hell", 8)},
      {"<< /Filter /RunLengthDecode >>",
       std::string("\x02"
                   "abc"
                   "\xFE"
                   "x"
                   "\x80",
                   7),
       "abcxxx"},
      {"<< /Filter /RL >>",
       std::string("\x01"
                   "ab"
                   "\xFD",
                   4),
       "ab"},  // repeat without its byte
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.dict, c.data), c.want) << c.dict << " " << c.data;
}

TEST(CosFilters, ChainAssemblyAndRefusals) {
  const std::string hello = zlib_compress("hello");
  std::string nine = "<< /Filter [";
  std::string eight_data = "hello";
  for (int i = 0; i < 9; ++i) nine += "/FlateDecode ";
  nine += "] >>";
  std::string eight = "<< /Filter [";
  for (int i = 0; i < 8; ++i) {
    eight += "/Fl ";
    eight_data = zlib_compress(eight_data);
  }
  eight += "] >>";
  EXPECT_EQ(decode(nine, hello),
            "error: stream data could not be decoded: unsupported filter: a chain of 9 filters");
  EXPECT_EQ(decode(eight, eight_data), "hello");
  EXPECT_EQ(decode("<< /Filter [/FlateDecode /DCTDecode] >>", hello),
            "error: stream data could not be decoded: unsupported filter: DCTDecode");
  EXPECT_EQ(decode("<< /Filter /CCF >>", hello),
            "error: stream data could not be decoded: unsupported filter: CCITTFaxDecode");
  EXPECT_EQ(decode("<< /Filter /Foo >>", hello),
            "error: stream data could not be decoded: unsupported filter: Foo");
  EXPECT_EQ(decode("<< /Filter (FlateDecode) >>", hello),
            "error: stream data could not be decoded: unsupported filter: /Filter is not a name or "
            "an array of names");
  EXPECT_EQ(decode("<< /Filter [/Fl (x)] >>", hello),
            "error: stream data could not be decoded: unsupported filter: /Filter is not a name or "
            "an array of names");
  // Crypt is dropped together with its parameter entry.
  const std::string rows = "\x02\x01\x02\x03\x04\x05\x02\x01\x01\x01\x01\x01";
  EXPECT_EQ(decode("<< /Filter [/Crypt /FlateDecode] /DecodeParms [null << /Predictor 12 "
                   "/Columns 5 >>] >>",
                   zlib_compress(rows)),
            "\x01\x02\x03\x04\x05\x02\x03\x04\x05\x06");
  // A raw range outside its buffer is empty data.
  CosStream s = make_stream("<< >>", "abc");
  s.end = 10;
  EXPECT_EQ(str(*cos_decode_stream(s, 100)), "");
}

TEST(CosFilters, FlateDamageAndTheLimit) {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string z = zlib_compress(text);
  // Cut in the middle: the bytes before the cut, no error.
  const std::string cut = decode("<< /Filter /FlateDecode >>", z.substr(0, z.size() / 2));
  ASSERT_FALSE(cut.empty());
  EXPECT_LT(cut.size(), text.size());
  EXPECT_EQ(text.substr(0, cut.size()), cut);
  // Exactly the limit passes, one byte less of limit fails.
  EXPECT_EQ(decode("<< /Filter /FlateDecode >>", z, text.size()), text);
  EXPECT_EQ(decode("<< /Filter /FlateDecode >>", z, text.size() - 1),
            "error: stream data could not be decoded: decoded output exceeds the limit of " +
                std::to_string(text.size() - 1) + " bytes");
  EXPECT_EQ(decode("<< >>", "12345", 5), "12345");
  EXPECT_EQ(decode("<< >>", "12345", 4),
            "error: stream data could not be decoded: decoded output exceeds the limit of 4 bytes");
  EXPECT_EQ(decode("<< /Filter /AHx >>", "414243", 2),
            "error: stream data could not be decoded: decoded output exceeds the limit of 2 bytes");
  // Raw Deflate without the wrapper, and a preset-dictionary header giving nothing.
  EXPECT_EQ(decode("<< /Filter /FlateDecode >>", deflate_raw("raw data")), "raw data");
  EXPECT_EQ(decode("<< /Filter /FlateDecode >>", std::string("\x78\xBB", 2) + z.substr(2)), "");
  // Predictor 3 is refused: the stream decodes to nothing.
  EXPECT_EQ(decode("<< /Filter /FlateDecode /DecodeParms << /Predictor 3 >> >>", z), "");
}

TEST(CosFilters, FlateSecondAttemptWithoutTheHeader) {
  // 08 1D passes as a zlib header (2077 = 31 * 67) and also opens a raw stored block of 29 bytes;
  // read after the header the data is broken at once, so the whole input is inflated raw.
  const std::string payload(29, 'A');
  const std::string data = std::string("\x08\x1D\x00\xE2\xFF", 5) + payload + deflate_raw("");
  EXPECT_EQ(decode("<< /Filter /FlateDecode >>", data), payload);
}

struct PredictorCase {
  int64_t predictor, colors, bpc, columns;
  std::string data, want;
};

TEST(CosPredictors, Vectors) {
  const PredictorCase cases[] = {
      {12, 1, 8, 3, "\x02\x01\x02\x03\x02\x01\x01\x01", "\x01\x02\x03\x02\x03\x04"},
      {10, 1, 8, 4, "\x01\x01\x01\x01\x01", "\x01\x02\x03\x04"},
      {15, 1, 8, 1, std::string("\x00\x07\x05\x01", 4), "\x07"},  // type 5 stops after one row
      {2, 1, 8, 4, "\x01\x01\x01\x01", "\x01\x02\x03\x04"},
      {2, 1, 16, 2, std::string("\x00\x01\x00\x01", 4), std::string("\x00\x01\x00\x02", 4)},
      {1, 0, 8, 1, "abc", "abc"},
      {2, 0, 8, 1, "abc", ""},
      {2, 1, 3, 1, "abc", ""},
      {12, 1, 32, 1, "abc", ""},
      {2, 1, 8, 4, "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01",
       "\x01\x02\x03\x04\x01\x02\x03\x04\x01\x02"},
      {2, 1, 4, 4, "\x11\x11", "\x12\x34"},
      {11, 1, 8, 2, std::string("\x01\x05\x01\x00", 4),
       "\x05\x06"},  // partial last row: type byte alone adds nothing
      {13, 1, 8, 2, "\x02\x04\x06\x03\x02\x02", "\x04\x06\x04\x07"},
      {14, 1, 8, 2, "\x02\x04\x06\x04\x01\x01", "\x04\x06\x05\x07"},
  };
  for (const auto& c : cases) {
    CosDecodeParams p;
    p.predictor = c.predictor;
    p.colors = c.colors;
    p.bits_per_component = c.bpc;
    p.columns = c.columns;
    auto r = stream_predictor_decode(p, CosBytes(c.data.begin(), c.data.end()));
    EXPECT_EQ(str(r.bytes), c.want) << "predictor " << c.predictor << " columns " << c.columns;
  }
}

// A bomb (300 MiB of zeros from a few hundred KiB) is refused at a 256 MiB limit holding a few
// MiB, not the limit's worth; data that repeats as much but ends within the limit (counted past
// what is held, then decoded again) comes out whole.
TEST(CosFilters, BombsAreRefusedHoldingLittleAndRepeatsDecodeWhole) {
  const std::string zeros(size_t{300} << 20, '\0');
  const std::string bomb = zlib_compress(zeros);
  const CosStream s = make_stream("<< /Filter /FlateDecode >>", bomb);
  const auto run =
      folaria::testing::run_in_child([&] { return !cos_decode_stream(s, uint64_t{256} << 20); });
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->result) << "the decode must fail at the limit";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(run->peak_kib - run->start_kib, 64L * 1024) << "peak resident kilobytes of the decode";
#endif
  std::string repeated;
  while (repeated.size() < (size_t{20} << 20)) repeated += "0 0 m 1 1 l S\n";
  EXPECT_TRUE(decode("<< /Filter /FlateDecode >>", zlib_compress(repeated), uint64_t{256} << 20) ==
              repeated);
  EXPECT_TRUE(decode("<< /Filter /FlateDecode >>", zlib_compress(repeated), repeated.size()) ==
              repeated);
}

}  // namespace
}  // namespace folaria::cos
