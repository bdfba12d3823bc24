#include "pdf/syntax/filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "pdf/codec/chain.h"
#include "pdf/syntax/document.h"
#include "pdf/syntax/page.h"
#include "pdf/syntax/xref.h"
#include "testing/pdf/test_pdf_writer.h"

namespace folaria::syntax {
namespace {

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

DictRef dict(const std::string& text) {
  static std::vector<std::unique_ptr<std::string>> keep;
  keep.push_back(std::make_unique<std::string>(text));
  PdfReader r(as_bytes(*keep.back()));
  auto d = pdf_parse_dict(r, PdfObjectContext::detached(false));
  EXPECT_TRUE(d) << text;
  return *d;
}

StreamDecodeResult chain(const std::string& d, const std::string& data, uint64_t limit = kNoLimit) {
  return filter_decode_chain(*dict(d), as_bytes(data), ImageDecodeHint{}, limit);
}

TEST(StreamFilters, ChainCases) {
  struct C {
    std::string dict, data;
    std::optional<std::string> out;  // none: failure with code 1
  } cases[] = {
      {"<< /Filter /ASCIIHexDecode >>", "61 62 6>", "ab`"},
      {"<< /Filter /AHx >>", "616", "a`"},
      {"<< /Filter /ASCIIHexDecode >>", "61G2>", std::nullopt},
      {"<< /Filter /ASCII85Decode >>", "87cURD]j7BEbo7~>", "Hello world"},
      {"<< /Filter /A85 >>", "87cURz87cUR~", std::string("Hell\0\0\0\0Hell", 12)},
      {"<< /Filter /ASCII85Decode >>", "87cUR8~>", std::nullopt},
      {"<< /Filter /ASCII85Decode >>", "s8W-!", "\xff\xff\xff\xff"},
      {"<< /Filter /ASCII85Decode >>", "uuuuu", std::nullopt},
      {"<< /Filter /ASCII85Decode >>", "<~87cUR~>", std::nullopt},
      {"<< /Filter /RunLengthDecode >>",
       std::string("\x02"
                   "abc\xfe"
                   "z\x80",
                   7),
       "abczzz"},
      {"<< /Filter /RL >>",
       std::string("\x02"
                   "abc",
                   4),
       std::nullopt},
      {"<< /Filter /RL >>",
       std::string("\x00"
                   "a\x05"
                   "bc",
                   5),
       "a"},
      {"<< /Filter /Crypt >>", "raw", "raw"},
      {"<< /Filter /Foo >>", "raw", "raw"},
      {"<< /Filter [/Foo /AHx] >>", "41", "A"},
      {"<< /Filter [/AHx 5 /A85] >>", "41", "A"},
      {"<< /Filter [/ASCIIHexDecode /ASCIIHexDecode] >>", "3431", "A"},
      {"<< /Filter /Fl#61teDecode >>", folaria::syntax::testing::zlib_compress("inflated"),
       "inflated"},
  };
  for (const auto& c : cases) {
    auto r = chain(c.dict, c.data);
    ASSERT_EQ(r.ok(), c.out.has_value()) << c.dict << " " << c.data;
    if (!r.ok()) {
      EXPECT_EQ(*r.error, 1) << c.dict;
      continue;
    }
    EXPECT_EQ(as_text(r.bytes()), *c.out) << c.dict;
  }
}

TEST(StreamFilters, LimitsCutOutput) {
  std::string big(1000, 'x');
  auto r = chain("<< /Filter /FlateDecode >>", folaria::syntax::testing::zlib_compress(big), 10);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.bytes().size(), 10u);
  auto a = chain("<< /Filter /ASCII85Decode >>", "87cURD]", 3);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(as_text(a.bytes()), "Hel");
  for (const char* f : {"/A85", "/LZW", "/Fl"}) {
    auto z = chain(std::string("<< /Filter ") + f + " >>", "87cURD]", 0);
    ASSERT_TRUE(z.ok()) << f;
    EXPECT_TRUE(z.bytes().empty()) << f;
  }
}

// A cut at a limit keeps the prefix and says so; output that fits exactly is not cut.
TEST(StreamFilters, CutIsReported) {
  const std::string z1000 = folaria::syntax::testing::zlib_compress(std::string(1000, 'x'));
  // Far more output than the input's usual ratio: the whole output's room grows many times.
  const std::string z4m = folaria::syntax::testing::zlib_compress(std::string(4 << 20, 'x'));
  struct C {
    std::string dict, data;
    uint64_t limit;
    size_t size;
    bool cut;
  } cases[] = {
      {"<< /Filter /FlateDecode >>", z1000, 10, 10, true},
      {"<< /Filter /FlateDecode >>", z4m, kNoLimit, 4 << 20, false},
      {"<< /Filter /FlateDecode >>", z4m, 4 << 20, 4 << 20, false},
      {"<< /Filter /FlateDecode >>", z4m, 3000001, 3000001, true},
      {"<< /Filter /FlateDecode >>", z1000, 1000, 1000, false},
      {"<< /Filter /FlateDecode >>", z1000, 999, 999, true},
      {"<< /Filter /FlateDecode >>", z1000, kNoLimit, 1000, false},
      {"<< /Filter /A85 >>", "87cURD]", 3, 3, true},
      {"<< /Filter /A85 >>", "87cURD]", 5, 5, false},
      {"<< /Filter /RL >>",
       std::string("\xfe"
                   "z\x80",
                   3),
       2, 2, true},
      {"<< /Filter /RL >>",
       std::string("\xfe"
                   "z\x80",
                   3),
       3, 3, false},
      {"<< /Filter /AHx >>", "616263", 2, 2, true},
      {"<< /Filter [/AHx /Fl] >>", "", kNoLimit, 0, false},
  };
  for (const auto& c : cases) {
    auto r = chain(c.dict, c.data, c.limit);
    ASSERT_TRUE(r.ok()) << c.dict << " " << c.limit;
    EXPECT_EQ(r.bytes().size(), c.size) << c.dict << " " << c.limit;
    EXPECT_EQ(r.cut, c.cut) << c.dict << " " << c.limit;
  }
}

// Page-like text of at least `size` bytes, its zlib form and that form with one byte damaged
// halfway.
struct PageText {
  std::string text, z, damaged;
};
PageText page_text(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  PageText p;
  while (p.text.size() < size)
    p.text += "BT /F1 12 Tf " + std::to_string(rng() % 1000) + " Td ET\n";
  p.z = folaria::syntax::testing::zlib_compress(p.text, 6);
  p.damaged = p.z;
  p.damaged[p.damaged.size() / 2] ^= 0x5A;
  return p;
}

std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string h;
  for (unsigned char c : bytes) {
    h.push_back(digits[c >> 4]);
    h.push_back(digits[c & 15]);
    if (h.size() % 80 == 78) h.push_back('\n');
  }
  return h + ">";
}

struct Streamed {
  StreamDecodeResult r;
  Bytes bytes;
  size_t largest_piece = 0;
};
Streamed chain_streamed(const std::string& d, const std::string& data, uint64_t limit) {
  Streamed s;
  DecodeContext ctx;
  s.r = filter_decode_chain_streamed(*dict(d), as_bytes(data), ImageDecodeHint{}, limit, ctx,
                                     [&](ByteView b) {
                                       s.bytes.insert(s.bytes.end(), b.begin(), b.end());
                                       s.largest_piece = std::max(s.largest_piece, b.size());
                                     });
  return s;
}

// Flate data that ends before its stream does (cut short, alone or behind another filter) or is
// broken past mending decodes as far as it goes and says it is damaged; whole data does not,
// nor data whose only fault is its checksum.
TEST(StreamFilters, DamageIsReported) {
  using folaria::syntax::testing::zlib_compress;
  const std::string text(3000, 'x');
  const std::string z = zlib_compress(text);
  std::string bad_check = z;
  bad_check.back() ^= 0x55;
  struct C {
    const char* dict;
    std::string data;
    bool damaged;
  } cases[] = {
      {"<< /Filter /FlateDecode >>", z, false},
      {"<< /Filter /FlateDecode >>", bad_check, false},
      {"<< /Filter /FlateDecode >>", z.substr(0, 10), true},
      {"<< /Filter /FlateDecode >>", z.substr(0, z.size() / 2), true},
      {"<< /Filter [/ASCIIHexDecode /FlateDecode] >>", hex_of(z.substr(0, 10)) + ">", true},
      {"<< /Filter [/ASCIIHexDecode /FlateDecode] >>", hex_of(z) + ">", false},
      // No data at all is an empty stream, alone or behind another filter.
      {"<< /Filter /FlateDecode >>", "", false},
      {"<< /Filter [/ASCIIHexDecode /FlateDecode] >>", ">", false},
  };
  for (const C& c : cases) {
    StreamDecodeResult r = chain(c.dict, c.data);
    ASSERT_TRUE(r.ok()) << c.dict;
    EXPECT_EQ(r.damaged, c.damaged) << c.dict << " " << c.data.size();
    EXPECT_EQ(text.substr(0, r.bytes().size()), str(Bytes(r.bytes().begin(), r.bytes().end())));
  }
}

// The streamed chain gives what the whole chain gives, failures, cuts and all, for every filter
// alone and behind another, intact and damaged, with and without a limit.
TEST(StreamFilters, StreamedChainEqualsWhole) {
  const auto [text, z, damaged] = page_text(200000, 9);
  // PNG Up rows of 4 bytes, under Flate.
  std::string rows;
  for (int y = 0; y < 50; ++y) rows += std::string("\x02\x01\x02\x03\x04", 5);
  const std::string png = folaria::syntax::testing::zlib_compress(rows);
  const std::string png_dict =
      "<< /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 4 >> >>";
  // Page text over and over: many times the input's usual ratio.
  std::string repeated;
  for (int k = 0; k < 16; ++k) repeated += text;
  const std::string zr = folaria::syntax::testing::zlib_compress(repeated);
  struct C {
    std::string dict, data;
    uint64_t limit;
  } cases[] = {
      {"<< /Filter /FlateDecode >>", z, kNoLimit},
      {"<< /Filter /FlateDecode >>", z, 70000},
      {"<< /Filter /FlateDecode >>", zr, kNoLimit},
      {"<< /Filter /FlateDecode >>", zr, 2500001},
      {"<< /Filter /FlateDecode >>", z.substr(2), kNoLimit},
      {"<< /Filter /FlateDecode >>", damaged, kNoLimit},
      {"<< /Filter [/AHx /Fl] >>", hex_of(z), kNoLimit},
      {"<< /Filter [/AHx /Fl] >>", hex_of(z), 12345},
      {"<< /Filter [/AHx /Fl] >>", hex_of(z.substr(2)), kNoLimit},
      {"<< /Filter [/AHx /Fl] >>", hex_of(damaged), kNoLimit},
      {"<< /Filter [/AHx /Fl] >>", hex_of(z).insert(100, "G"), kNoLimit},
      {"<< /Filter [/AHx /Fl] >>", hex_of(z.substr(0, 1)), kNoLimit},
      {"<< /Filter [/AHx /A85] >>", hex_of("87cURD]j7BEbo7~>"), kNoLimit},
      {"<< /Filter [/AHx /A85] >>", hex_of("87cUR8~>"), kNoLimit},
      {"<< /Filter [/AHx /RL] >>",
       hex_of(std::string("\x02"
                          "abc\xfe"
                          "z\x80",
                          7)),
       kNoLimit},
      {"<< /Filter [/AHx /RL] >>",
       hex_of(std::string("\x02"
                          "abc\xfe"
                          "z",
                          6)),
       kNoLimit},
      {"<< /Filter [/AHx /RL] >>",
       hex_of(std::string("\x00"
                          "a\x05"
                          "bc",
                          5)),
       kNoLimit},
      {"<< /Filter [/AHx /RL] >>",
       hex_of(std::string("\xfe"
                          "z\xfe"
                          "y",
                          4)),
       4},
      {"<< /Filter [/AHx /Fl] /DecodeParms [null << /Predictor 12 /Columns 4 >>] >>", hex_of(png),
       kNoLimit},
      {png_dict, png, kNoLimit},
      {png_dict, png, 17},
      {"<< /Filter /FlateDecode /DecodeParms << /Predictor 3 >> >>", png, kNoLimit},
      {"<< /Filter [/Fl /AHx] >>", folaria::syntax::testing::zlib_compress(hex_of(text)), kNoLimit},
      {"<< /Filter [/Fl /AHx] >>", folaria::syntax::testing::zlib_compress(hex_of(text)), 999},
      {"<< /Filter [/AHx /AHx] >>", hex_of(hex_of("ab")), kNoLimit},
      {"<< /Filter /Crypt >>", "raw", kNoLimit},
  };
  for (const auto& c : cases) {
    const std::string what = c.dict + " limit " + std::to_string(c.limit);
    auto whole = chain(c.dict, c.data, c.limit);
    Streamed s = chain_streamed(c.dict, c.data, c.limit);
    ASSERT_EQ(s.r.ok(), whole.ok()) << what;
    if (!whole.ok()) {
      EXPECT_EQ(*s.r.error, *whole.error) << what;
      continue;
    }
    EXPECT_EQ(s.bytes, Bytes(whole.bytes().begin(), whole.bytes().end())) << what;
    EXPECT_EQ(s.r.cut, whole.cut) << what;
  }
  // Intact data is passed on as it inflates, not at the end.
  Streamed s = chain_streamed("<< /Filter [/AHx /Fl] >>", hex_of(z), kNoLimit);
  EXPECT_LT(s.largest_piece, text.size() / 2);
}

// A bomb behind another filter stops at the limit: the output is the limit's bytes, reported as
// cut, and reaches the caller in pieces, so no filter held it whole.
TEST(StreamFilters, BombBehindAnotherFilterStopsAtTheLimit) {
  const std::string bomb =
      folaria::syntax::testing::zlib_compress(std::string(size_t{64} << 20, '\0'), 9);
  const std::string hex = hex_of(bomb);
  const uint64_t limit = 8u << 20;
  Streamed s = chain_streamed("<< /Filter [/ASCIIHexDecode /FlateDecode] >>", hex, limit);
  ASSERT_TRUE(s.r.ok());
  EXPECT_TRUE(s.r.cut);
  EXPECT_EQ(s.bytes.size(), limit);
  EXPECT_LE(s.largest_piece, size_t{1} << 20);
  auto whole = chain("<< /Filter [/ASCIIHexDecode /FlateDecode] >>", hex, limit);
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(whole.cut);
  EXPECT_EQ(whole.bytes().size(), limit);
}

// A one-page document whose content stream has these dictionary entries and data.
PdfOpenResult one_page(const std::string& entries, const std::string& data) {
  folaria::syntax::testing::PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>");
  w.object(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>");
  w.stream(4, entries, data);
  w.xref_table(" /Root 1 0 R");
  const std::string& f = w.bytes();
  return open_document(FileBytes::from_vector(Bytes(f.begin(), f.end())), ByteView());
}

// Page content behind each chain is read a piece at a time; a chain that stops early (cut data,
// damage, a bomb at its limit) marks the content cut and names the filter that stopped, whatever
// stands before it.
TEST(PageContent, ChainsSayWhichFilterStopped) {
  using folaria::syntax::testing::zlib_compress;
  const std::string ops = "0 0 m 10 10 l S\n";
  const std::string z = zlib_compress(ops);
  // 320 MiB of white space, past the content's budget, deflated a piece at a time.
  std::string bomb;
  {
    z_stream zs{};
    deflateInit(&zs, 9);
    const std::string piece(size_t{16} << 20, ' ');
    char buf[1 << 16];
    for (int i = 0; i <= 20; ++i) {
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      zs.avail_in = i < 20 ? static_cast<uInt>(piece.size()) : 0;
      do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        deflate(&zs, i < 20 ? Z_NO_FLUSH : Z_FINISH);
        bomb.append(buf, sizeof buf - zs.avail_out);
      } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
  }
  struct Case {
    const char* name;
    std::string filters, data;
    bool cut;
    std::string_view stopped;
    bool whole;  // all of the operators come out
  };
  const std::vector<Case> cases = {
      {"AHx Fl", "[/ASCIIHexDecode /FlateDecode]", hex_of(z) + ">", false, "", true},
      {"Fl cut", "/FlateDecode", z.substr(0, 10), true, "FlateDecode", false},
      {"AHx Fl cut", "[/ASCIIHexDecode /FlateDecode]", hex_of(z.substr(0, 10)) + ">", true,
       "FlateDecode", false},
      {"AHx bad digit", "/ASCIIHexDecode", hex_of(ops).substr(0, 12) + "zz>", true,
       "ASCIIHexDecode", false},
      {"Fl Fl bomb", "[/FlateDecode /FlateDecode]", zlib_compress(bomb), true, "FlateDecode",
       false},
      {"AHx Fl predictor bomb",
       "[/ASCIIHexDecode /FlateDecode] /DecodeParms [null << /Predictor 12 /Columns 99 >>]",
       hex_of(bomb), true, "FlateDecode", false},
  };
  for (const Case& c : cases) {
    PdfOpenResult r = one_page(" /Filter " + c.filters, c.data);
    ASSERT_TRUE(r.doc) << c.name;
    PdfPageContent content = pdf_page_content_bytes(r.doc->pages[0]);
    Bytes out;
    uint64_t total = 0;
    size_t largest = 0;
    while (size_t n = stream_reader_read(content, out, 1 << 16)) {
      total += n;
      largest = std::max(largest, out.size());
      if (total <= ops.size()) continue;
      out.clear();
    }
    EXPECT_EQ(content.cut || content.exhausted, c.cut) << c.name;
    EXPECT_EQ(content.stopped_filter, c.stopped) << c.name;
    EXPECT_LE(largest, size_t{1} << 17) << c.name;  // never whole
    if (c.whole) {
      EXPECT_EQ(str(out), ops) << c.name;
    }
  }
}

// Content with a predictor is read row by row as it decodes, and gives what the whole chain
// gives: every PNG tag and TIFF depth, rows the data leaves short, parameters that allow no row
// (shown as nothing, once a row's data has come) and rows too long ever to come whole. The line
// that says why a page is incomplete names the filter and the cause.
TEST(PageContent, PredictorsStreamAsTheWholeChainDecodes) {
  using folaria::syntax::testing::zlib_compress;
  std::string rows;
  for (int y = 0; y < 600; ++y) {
    rows += static_cast<char>(y % 6);  // tags 0 to 4, and 5 (left as it is)
    for (int x = 0; x < 7; ++x) rows += static_cast<char>(y * 7 + x * 3);
  }
  const std::string z = zlib_compress(rows);
  const std::string cut = z.substr(0, z.size() / 2);
  auto parms = [](const std::string& p) {
    return " /Filter /FlateDecode /DecodeParms << " + p + " >>";
  };
  struct Case {
    std::string entries, data, stop;
  } cases[] = {
      {parms("/Predictor 12 /Columns 7"), z, ""},
      {parms("/Predictor 15 /Columns 3 /Colors 2 /BitsPerComponent 4"), z, ""},
      {parms("/Predictor 2 /Columns 5 /Colors 3"), z, ""},
      {parms("/Predictor 2 /Columns 9 /BitsPerComponent 16"), z, ""},
      {parms("/Predictor 2 /Columns 13 /Colors 3 /BitsPerComponent 1"), z, ""},
      {parms("/Predictor 2 /Columns 5 /BitsPerComponent 2"), z, ""},
      {parms("/Predictor 12 /Columns 7"), cut, "FlateDecode: the data is damaged or ends early"},
      {" /Filter [/ASCIIHexDecode /FlateDecode] /DecodeParms [null << /Predictor 11 /Columns 4 >>]",
       hex_of(z), ""},
      {" /Filter /LZWDecode /DecodeParms << /Predictor 2 /Columns 6 >>",
       std::string("\x80\x0b\x60\x50\x22\x0c\x0c\x85\x01", 9), ""},
      {parms("/Predictor 12 /Columns 99999999"), z, ""},
      {parms("/Predictor 12 /Columns 4000000000"), z, ""},
      {parms("/Predictor 3 /Columns 7"), z, "FlateDecode: the data is damaged or ends early"},
      {parms("/Predictor 3 /Columns 9000"), z, ""},
      {parms("/Predictor 12 /Columns 7 /BitsPerComponent 3"), z,
       "FlateDecode: the data is damaged or ends early"},
      {parms("/Predictor 12 /Columns 0"), z, "FlateDecode: the data is damaged or ends early"},
  };
  for (const Case& c : cases) {
    PdfOpenResult r = one_page(c.entries, c.data);
    ASSERT_TRUE(r.doc) << c.entries;
    StreamDecodeResult whole = chain("<<" + c.entries + " >>", c.data);
    PdfPageContent content = pdf_page_content_bytes(r.doc->pages[0]);
    EXPECT_FALSE(content.queue.empty() || content.queue.front().kind != PdfContentChunk::Chain)
        << c.entries;
    Bytes out;
    while (stream_reader_read(content, out, 100) != 0) {
    }
    EXPECT_EQ(str(out), whole.ok() ? str(whole.take()) : "") << c.entries;
    // As the reading found it, and found again in a document whose page was never read.
    EXPECT_EQ(pdf_page_content_stop_text(r.doc->pages[0]), c.stop) << c.entries;
    PdfOpenResult unread = one_page(c.entries, c.data);
    ASSERT_TRUE(unread.doc) << c.entries;
    EXPECT_EQ(pdf_page_content_stop_text(unread.doc->pages[0]), c.stop) << c.entries;
  }
}

TEST(StreamFilters, FilterListsAndParameters) {
  struct C {
    std::string dict;
    std::vector<PdfFilter> filters;
    std::vector<bool> has_params;
  } cases[] = {
      {"<< /Filter /FlateDecode /DecodeParms << /Predictor 12 >> >>", {PdfFilter::Flate}, {true}},
      {"<< /F /Fl /DP << /Predictor 12 >> >>", {PdfFilter::Flate}, {true}},
      {"<< /Filter [/ASCII85Decode /FlateDecode] /DecodeParms [null << /Predictor 12 >>] >>",
       {PdfFilter::Ascii85, PdfFilter::Flate},
       {false, true}},
      {"<< /Filter [/ASCII85Decode /FlateDecode] /DecodeParms << /P 1 >> >>",
       {PdfFilter::Ascii85, PdfFilter::Flate},
       {true, false}},
      {"<< /Filter [/Foo /FlateDecode] /DecodeParms [<< /A 1 >> << /Predictor 12 >>] >>",
       {PdfFilter::Flate},
       {true}},
      {"<< /Filter [/FlateDecode 5 /ASCII85Decode] >>", {PdfFilter::Flate}, {false}},
      {"<< /F /Foo /Filter [/FlateDecode] >>", {PdfFilter::Flate}, {false}},
      {"<< /DP null /DecodeParms << /Predictor 2 >> /Filter /LZW >>", {PdfFilter::Lzw}, {false}},
      {"<< /Filter /flatedecode >>", {}, {}},
      {"<< /F (file.bin) /Filter /DCT >>", {PdfFilter::Dct}, {false}},
      {"<< /Filter [/Fl#zz] >>", {}, {}},
      {"<< /Filter [/AHx /A85 /LZW /RL] >>",
       {PdfFilter::AsciiHex, PdfFilter::Ascii85, PdfFilter::Lzw, PdfFilter::RunLength},
       {false, false, false, false}},
  };
  for (const auto& c : cases) {
    PdfFilterList l = filter_read_list(*dict(c.dict));
    EXPECT_EQ(l.filters, c.filters) << c.dict;
    ASSERT_EQ(l.params.size(), c.has_params.size()) << c.dict;
    for (size_t i = 0; i < l.params.size(); ++i)
      EXPECT_EQ(l.params[i] != nullptr, c.has_params[i]) << c.dict << " " << i;
  }
  PdfPredictorParams p = filter_read_predictor_params(
      dict("<< /Predictor 12 /Colors 300 /Columns 5 /EarlyChange 0 >>").get());
  EXPECT_EQ(p.predictor, 12);
  EXPECT_EQ(p.colors, 1);
  EXPECT_EQ(p.columns, 5u);
  EXPECT_EQ(p.early_change, 0);
}

// An LZW encoder for the tests (MSB-first codes, clear at start, EOD at end).
std::string lzw_encode(const std::string& in, int early) {
  std::map<std::string, int> t;
  auto reset = [&] {
    t.clear();
    for (int i = 0; i < 256; ++i) t[std::string(1, static_cast<char>(i))] = i;
  };
  reset();
  int next = 258;
  std::string out;
  uint32_t acc = 0;
  int nbits = 0;
  int width = 9;
  auto put = [&](int code) {
    acc = (acc << width) | static_cast<uint32_t>(code);
    nbits += width;
    while (nbits >= 8) {
      out.push_back(static_cast<char>((acc >> (nbits - 8)) & 0xFF));
      nbits -= 8;
    }
  };
  auto w_for = [&](int n) { return n < 512 ? 9 : n < 1024 ? 10 : n < 2048 ? 11 : 12; };
  put(256);
  std::string cur;
  for (char ch : in) {
    std::string nx = cur + ch;
    if (t.count(nx)) {
      cur = nx;
      continue;
    }
    put(t[cur]);
    t[nx] = next++;
    width = w_for(next - 1 + early);
    if (next >= 4000) {
      put(256);
      reset();
      next = 258;
      width = 9;
    }
    cur = std::string(1, ch);
  }
  if (!cur.empty()) put(t[cur]);
  width = w_for(next + early);
  put(257);
  if (nbits) out.push_back(static_cast<char>((acc << (8 - nbits)) & 0xFF));
  return out;
}

TEST(StreamFilters, LzwRoundTripsBothEarlyChanges) {
  std::mt19937 rng(7);
  std::string text;
  for (int i = 0; i < 20000; ++i) text.push_back("abcab "[rng() % 6]);
  for (int early : {0, 1}) {
    std::string enc = lzw_encode(text, early);
    auto d = decode_lzw(as_bytes(enc), static_cast<uint8_t>(early), kNoLimit);
    ASSERT_TRUE(d) << early;
    EXPECT_EQ(str(*d), text) << early;
  }
  // The code equal to the table size (a string followed by its own first byte).
  std::string aaa = lzw_encode("aaaaaaa", 1);
  EXPECT_EQ(str(*decode_lzw(as_bytes(aaa), 1, kNoLimit)), "aaaaaaa");
  // A code beyond the table fails; a cut last code ends without error.
  std::string bad = "\x80\x7f\xc0";  // clear, then code 511
  EXPECT_FALSE(decode_lzw(as_bytes(bad), 1, kNoLimit));
  std::string enc = lzw_encode("hello hello hello", 1);
  auto cut = decode_lzw(as_bytes(enc).subspan(0, enc.size() - 2), 1, kNoLimit);
  ASSERT_TRUE(cut);
  EXPECT_EQ(std::string("hello hello hello").rfind(str(*cut), 0), 0u);
}

// Through the chain, LZW data whose input ends before its end-of-data code gives what came
// before and says it is damaged; a whole stream says nothing; a bad code still fails the decode.
TEST(StreamFilters, LzwCutBeforeItsEndCodeIsDamaged) {
  const std::string text = "0 0 1 rg 10 10 50 50 re f 10 10 50 50 re f 10 10 50 50 re f";
  const std::string enc = lzw_encode(text, 1);
  const struct {
    const char* what;
    std::string data;
    bool ok, damaged;
  } cases[] = {
      {"whole", enc, true, false},
      {"cut to 12 bytes", enc.substr(0, 12), true, true},
      {"without its end code", enc.substr(0, enc.size() - 2), true, true},
      {"a code past the table", "\x80\x7f\xc0", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamDecodeResult r = chain("<< /Filter /LZWDecode >>", c.data);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r.damaged, c.damaged);
    const std::string got(r.bytes().begin(), r.bytes().end());
    EXPECT_EQ(text.rfind(got, 0), 0u) << got;
    EXPECT_EQ(got == text, !c.damaged);
  }
}

TEST(Predictors, PngTiffAndFailures) {
  PdfPredictorParams png{3, 12, 1, 8, 1};
  // Rows: Sub, Up, tag 7 (copied).
  Bytes in = {1, 1, 1, 1, 2, 1, 1, 1, 7, 9, 9, 9};
  auto out = filter_apply_predictor(in, png);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (Bytes{1, 2, 3, 2, 3, 4, 9, 9, 9}));
  PdfPredictorParams tiff16{2, 2, 1, 16, 1};
  auto t = filter_apply_predictor(Bytes{0xFF, 0xFF, 0x00, 0x02}, tiff16);
  EXPECT_EQ(*t, (Bytes{0xFF, 0xFF, 0x00, 0x01}));
  PdfPredictorParams tiff1{8, 2, 1, 1, 1};
  EXPECT_EQ(*filter_apply_predictor(Bytes{0b10000000}, tiff1), (Bytes{0xFF}));
  EXPECT_FALSE(filter_apply_predictor(Bytes{1, 2, 3}, PdfPredictorParams{1, 3, 1, 8, 1}));
  EXPECT_FALSE(filter_apply_predictor(Bytes{1, 2, 3}, PdfPredictorParams{0, 12, 1, 8, 1}));
  EXPECT_TRUE(filter_apply_predictor(Bytes{1}, PdfPredictorParams{4, 12, 1, 8, 1})->empty());
  PdfPredictorParams p15{2, 15, 1, 8, 1};
  EXPECT_EQ(*filter_apply_predictor(Bytes{1, 5, 1, 2, 2, 2, 0}, p15), (Bytes{5, 6, 7, 8}));
  // Up rows of index-stream widths (short rows are added a word at a time, the last ones and
  // the widest byte by byte), with one row of no prediction among them that the next Up row
  // adds to: every byte is its own sum, carries and all.
  for (uint64_t width : {3, 4, 5, 7, 8, 9}) {
    Bytes in, want, above(width, 0);
    for (int y = 0; y < 7; ++y) {
      const bool plain = y == 3;
      in.push_back(plain ? 0 : 2);
      for (uint64_t i = 0; i < width; ++i) {
        const auto v = static_cast<uint8_t>(0x7F + 37 * y + 91 * i);
        in.push_back(v);
        above[i] = static_cast<uint8_t>(plain ? v : above[i] + v);
      }
      want.insert(want.end(), above.begin(), above.end());
    }
    auto got = filter_apply_predictor(in, PdfPredictorParams{width, 12, 1, 8, 1});
    ASSERT_TRUE(got) << width;
    EXPECT_EQ(*got, want) << width;
  }
}

// Data that hardly compresses (a font program, noise) decodes into storage of about its size,
// not the room made for text's usual ratio: such bytes may be kept long.
TEST(Flate, DataThatHardlyCompressesTakesStorageOfItsSize) {
  std::mt19937 rng(7);
  for (size_t n : {size_t{3000}, size_t{200000}}) {
    std::string noise(n, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    auto r = chain("<< /Filter /FlateDecode >>", folaria::syntax::testing::zlib_compress(noise, 9));
    ASSERT_TRUE(r.ok() && !r.is_borrowed) << n;
    EXPECT_EQ(str(r.owned), noise) << n;
    EXPECT_LE(r.owned.capacity(), 2 * n + 4096) << n;
  }
}

TEST(Flate, RawDeflateAndBadChecksumStillDecode) {
  std::string text(5000, 'q');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  std::string z = folaria::syntax::testing::zlib_compress(text, 9);
  EXPECT_EQ(str(decode_flate(as_bytes(z.substr(2)), kNoLimit)), text);
  std::string badsum = z;
  badsum.back() ^= 0x55;
  EXPECT_EQ(str(decode_flate(as_bytes(badsum), kNoLimit)), text);
}

// The streamed form writes exactly what the whole decode gives, for intact, raw, damaged and
// over-long data, and tells whether the data held more than the limit. The large stream's output
// passes the whole decode's first buffer (and its cuts fall on either side of that buffer's end),
// and its damage lies past it.
TEST(Flate, StreamedEqualsWhole) {
  const auto [text, z, damaged] = page_text(300000, 3);
  const PageText large = page_text(size_t{3} << 20, 4);
  struct C {
    const char* name;
    std::string data;
    uint64_t limit;
    const std::string* text = nullptr;  // what intact data gives, up to the limit
  } cases[] = {
      {"intact", z, kNoLimit, &text},
      {"intact, cut", z, 100000, &text},
      {"exact", z, text.size(), &text},
      {"raw", z.substr(2), kNoLimit, &text},
      {"damaged", damaged, kNoLimit},
      {"damaged, cut", damaged, 5000},
      {"empty", "", kNoLimit},
      {"large", large.z, kNoLimit, &large.text},
      {"large, raw", large.z.substr(2), kNoLimit, &large.text},
      {"large, cut below 512 KiB", large.z, (512 << 10) - 1, &large.text},
      {"large, cut at 512 KiB", large.z, 512 << 10, &large.text},
      {"large, cut above 512 KiB", large.z, (512 << 10) + 1, &large.text},
      {"large, damaged", large.damaged, kNoLimit},
  };
  for (const auto& c : cases) {
    Bytes whole = decode_flate(as_bytes(c.data), c.limit);
    if (c.text) {
      EXPECT_EQ(str(whole), c.text->substr(0, c.limit)) << c.name;
    }
    Bytes more_probe = decode_flate(as_bytes(c.data), c.limit == kNoLimit ? kNoLimit : c.limit + 1);
    Bytes streamed;
    size_t calls = 0;
    bool more = decode_flate_streamed(as_bytes(c.data), c.limit, [&](ByteView b) {
      streamed.insert(streamed.end(), b.begin(), b.end());
      ++calls;
    });
    EXPECT_EQ(streamed, whole) << c.name;
    EXPECT_EQ(more, more_probe.size() > whole.size()) << c.name;
    // Intact zlib data is passed on as it inflates; the fallbacks give their rest at once.
    if (c.data == z && whole.size() > 200000) {
      EXPECT_GT(calls, 1u) << c.name;
    }
  }
}

// The codec's mending Flate kernel, read as a chain a piece at a time, gives the bytes and the
// damage the syntax chain gives, for intact, raw, badly summed, damaged and cut data (zlib rejects
// some and the own inflater mends them, zlib and raw deflate reject others past what they gave).
TEST(Flate, MendingKernelEqualsTheChain) {
  using folaria::syntax::testing::DeflateDamage;
  using folaria::syntax::testing::fixed_deflate;
  const auto [text, z, damaged] = page_text(300000, 5);
  std::string badsum = z;
  badsum.back() ^= 0x55;
  std::string letters;
  for (int i = 0; i < 3000; ++i) letters += static_cast<char>("abcdefghij\xe9\xff"[i % 12]);
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"intact", z},
      {"raw", z.substr(2)},
      {"bad checksum", badsum},
      {"damaged", damaged},
      {"cut", z.substr(0, z.size() / 3)},
      {"raw, cut", z.substr(2, z.size() / 3)},
      {"code for nothing", fixed_deflate(letters, DeflateDamage::BadCode, 1000)},
      {"too far back", fixed_deflate(letters, DeflateDamage::TooFarBack, 1000)},
      {"not deflate", std::string(5000, '\xff')},
  };
  for (const auto& c : cases) {
    const StreamDecodeResult want = chain("<< /Filter /FlateDecode >>", c.data);
    ASSERT_TRUE(want.ok()) << c.name;
    std::vector<codec::ChainReader::Stage> st(1);
    st[0].kernel = std::make_unique<codec::FlateFallbackKernel>();
    codec::ChainReader r(as_bytes(c.data), std::move(st));
    Bytes got;
    uint8_t buf[7000];  // not a divisor of the kernel's pieces
    while (size_t n = r.read(buf, sizeof buf)) got.insert(got.end(), buf, buf + n);
    EXPECT_EQ(str(got), str(want.owned)) << c.name;
    EXPECT_EQ(r.stop() == codec::ChainStop::Damaged, want.damaged) << c.name;
  }
}

// Whole-stream and stepwise inflation equal zlib's output at levels 0, 1 and 9, a window kept or
// the output held whole by the caller; a truncated stream yields a prefix, marked damaged.
TEST(Inflate, MatchesZlibWholeAndStepwise) {
  std::mt19937 rng(3);
  std::string text;
  for (int i = 0; i < 200000; ++i)
    text.push_back(i % 1000 < 600 ? "the quick brown fox "[i % 20] : static_cast<char>(rng()));
  for (int level : {0, 1, 9}) {
    std::string z = folaria::syntax::testing::zlib_compress(text, level);
    ByteView in = as_bytes(z);
    InflateState st = InflateState::for_input(in);
    Bytes whole;
    inflate_stream_step(st, in, whole, SIZE_MAX);
    EXPECT_EQ(str(whole), text) << level;
    EXPECT_TRUE(st.finished && !st.damaged) << level;
    for (bool keep_window : {true, false}) {
      InflateState st2 = InflateState::for_input(in);
      st2.keep_window = keep_window;
      Bytes steps;
      while (!st2.used_up(in)) {
        size_t before = steps.size();
        inflate_stream_step(st2, in, steps, steps.size() + 1 + rng() % 5000);
        if (steps.size() == before) break;
      }
      EXPECT_EQ(str(steps), text) << level << keep_window;
      EXPECT_FALSE(st2.damaged) << level << keep_window;
    }
    std::string half = z.substr(0, z.size() / 2);
    InflateState st3 = InflateState::for_input(as_bytes(half));
    Bytes pre;
    inflate_stream_step(st3, as_bytes(half), pre, SIZE_MAX);
    EXPECT_GT(pre.size(), 0u);
    EXPECT_EQ(text.compare(0, pre.size(), str(pre)), 0) << level;
    EXPECT_TRUE(st3.finished && st3.damaged) << level;
  }
}

// Damaged data gives what can be made of it and says it is damaged: a code for nothing ends the
// stream, a reference too far back is skipped.
TEST(Inflate, DamagedStreamsAreToldApart) {
  using folaria::syntax::testing::DeflateDamage;
  using folaria::syntax::testing::fixed_deflate;
  std::string text;
  for (int i = 0; i < 3000; ++i) text += static_cast<char>("abcdefghij\xe9\xff"[i % 12]);
  const struct {
    DeflateDamage damage;
    std::string out;
    bool damaged;
  } cases[] = {
      {DeflateDamage::None, text, false},
      {DeflateDamage::BadCode, text.substr(0, 1000), true},
      {DeflateDamage::TooFarBack, text, true},
  };
  for (const auto& c : cases) {
    const std::string z = fixed_deflate(text, c.damage, 1000);
    InflateState st = InflateState::for_input(as_bytes(z));
    Bytes out;
    inflate_stream_step(st, as_bytes(z), out, SIZE_MAX);
    EXPECT_EQ(str(out), c.out) << static_cast<int>(c.damage);
    EXPECT_TRUE(st.finished);
    EXPECT_EQ(st.damaged, c.damaged) << static_cast<int>(c.damage);
  }
}

// The final block's header may already sit in the bit buffer when the input runs out.
TEST(Inflate, FinalBlockInBufferedBits) {
  // Raw deflate: a non-final fixed block "ab" then a final fixed block "c", no checksum after.
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_FIXED);
  std::string out(64, '\0');
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = 64;
  std::string a = "ab", c = "c";
  zs.next_in = reinterpret_cast<Bytef*>(a.data());
  zs.avail_in = 2;
  deflate(&zs, Z_FULL_FLUSH);
  zs.next_in = reinterpret_cast<Bytef*>(c.data());
  zs.avail_in = 1;
  deflate(&zs, Z_FINISH);
  out.resize(64 - zs.avail_out);
  deflateEnd(&zs);
  ByteView in = as_bytes(out);
  InflateState st = InflateState::for_input(in);
  Bytes got;
  for (int i = 0; i < 10; ++i) inflate_stream_step(st, in, got, got.size() + 1);
  EXPECT_EQ(str(got), "abc");
}

// Codes of every shape a block's tables are built from: a lone literal and a lone distance (codes
// that use one bit of two), two literals, lengths up to 15 bits (beyond the first level), every
// byte value, runs, matches nearer than a copy's width and longer than two; decoded whole and in
// small steps (which end in the middle of matches), each equal to the text compressed.
TEST(Inflate, CodesOfEveryShape) {
  auto deflate_with = [](const std::string& text, int strategy) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, 15, 9, strategy);
    std::string out(deflateBound(&zs, text.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    return out;
  };
  std::mt19937 rng(7);
  std::string two, skewed, every, runs;
  for (int i = 0; i < 4000; ++i) two.push_back(rng() % 3 ? 'a' : 'b');
  // Byte k about half as often as byte k - 1: the rarest get the longest codes zlib allows.
  for (int k = 0; k < 20; ++k)
    skewed.append(size_t{1} << (19 - k) >> 4, static_cast<char>('A' + k));
  std::shuffle(skewed.begin(), skewed.end(), rng);
  for (int i = 0; i < 20000; ++i) every.push_back(static_cast<char>(rng()));
  for (int i = 0; i < 300; ++i) runs.append(1 + rng() % 40, static_cast<char>('0' + rng() % 10));
  // Each period from 1 to 40 bytes repeated for a few hundred bytes: matches at every distance a
  // wide copy overlaps, of every length up to the longest.
  std::string periods;
  for (size_t period = 1; period <= 40; ++period) {
    std::string unit;
    for (size_t i = 0; i < period; ++i) unit.push_back(static_cast<char>('a' + rng() % 26));
    for (size_t n = 0, reps = 200 + rng() % 600; n < reps; ++n) periods += unit[n % period];
  }
  const struct {
    const char* name;
    std::string text;
    int strategy;
  } cases[] = {
      {"one literal, one distance", std::string(5000, 'a'), Z_DEFAULT_STRATEGY},
      {"two literals", two, Z_HUFFMAN_ONLY},
      {"lengths up to 15 bits", skewed, Z_HUFFMAN_ONLY},
      {"every byte", every, Z_HUFFMAN_ONLY},
      {"runs", runs, Z_RLE},
      {"runs, matches", runs + skewed.substr(0, 3000) + runs, Z_DEFAULT_STRATEGY},
      {"near matches", periods, Z_DEFAULT_STRATEGY},
  };
  for (const auto& c : cases) {
    const std::string z = deflate_with(c.text, c.strategy);
    ByteView in = as_bytes(z);
    InflateState st = InflateState::for_input(in);
    Bytes whole;
    inflate_stream_step(st, in, whole, SIZE_MAX);
    EXPECT_EQ(str(whole), c.text) << c.name;
    EXPECT_TRUE(st.finished && !st.damaged) << c.name;
    InflateState st2 = InflateState::for_input(in);
    st2.keep_window = false;
    Bytes steps;
    while (!st2.used_up(in)) {
      const size_t before = steps.size();
      inflate_stream_step(st2, in, steps, steps.size() + 1 + rng() % 700);
      if (steps.size() == before) break;
    }
    EXPECT_EQ(str(steps), c.text) << c.name;
    EXPECT_FALSE(st2.damaged) << c.name;
  }
}

// A stream cut at every byte of its deflate data gives a prefix of its text and is damaged; cut in
// its checksum or with bytes after it, it gives the text. The cuts cross the point where the input
// is read 8 bytes at a time.
TEST(Inflate, CutAtEveryByte) {
  std::string text;
  for (int i = 0; i < 60; ++i)
    text += "<< /Type /Page /Parent " + std::to_string(i * 7) + " 0 R >>\n";
  const std::string fixed = folaria::syntax::testing::fixed_deflate(
      text, folaria::syntax::testing::DeflateDamage::None, 0);
  for (const std::string& z : {folaria::syntax::testing::zlib_compress(text, 9), fixed}) {
    for (size_t cut = 0; cut <= z.size() + 12; ++cut) {
      std::string data = z.substr(0, cut);
      if (cut > z.size()) data.append(cut - z.size(), '\x5a');
      const ByteView in = as_bytes(data);
      InflateState st = InflateState::for_input(in);
      Bytes out;
      inflate_stream_step(st, in, out, SIZE_MAX);
      EXPECT_TRUE(st.finished) << cut;
      ASSERT_LE(out.size(), text.size()) << cut;
      EXPECT_EQ(text.compare(0, out.size(), str(out)), 0) << cut;
      if (cut >= z.size() - 4) {
        EXPECT_EQ(str(out), text) << cut;
        EXPECT_FALSE(st.damaged) << cut;
      } else {
        EXPECT_TRUE(st.damaged) << cut;
      }
    }
  }
}

// Dynamic block headers written by hand, sound and damaged, decode alike whether the header is
// read while 8 input bytes are left or at the input's very end: a code-length code with a hole that
// is used ends the stream; a repeat with no length before it, one past the last length, or a code
// with more lengths than room is damage that the block's data still decodes after.
TEST(Inflate, DynamicHeaders) {
  struct Length {
    uint32_t sym, extra;
  };
  // A block whose literal/length code gives 'a' and the block end one bit each (every other
  // length 0) and whose distances have length 0, with code lengths `cl` for the code-length
  // symbols, then "aaa". A symbol cl gives no code is sent as 11, the code cl_hole leaves unused.
  // The counts of literal/length and distance codes are 257 and 1 more than `more`.
  auto block = [](const std::array<uint8_t, 19>& cl, const std::vector<Length>& seq,
                  uint32_t more = 0) {
    folaria::syntax::testing::DeflateBits w;
    auto put = [&](uint32_t v, int bits) { w.put(v, bits); };
    auto code = [&](uint32_t c, int len) { w.code(c, len); };
    uint32_t count[8] = {}, next[8] = {}, codes[19] = {};
    for (uint8_t l : cl) count[l]++;
    count[0] = 0;
    for (uint32_t l = 1, c = 0; l < 8; ++l) next[l] = c = (c + count[l - 1]) << 1;
    for (uint32_t s = 0; s < 19; ++s)
      if (cl[s]) codes[s] = next[cl[s]]++;
    put(1, 1);
    put(2, 2);
    put(more, 5);
    put(more, 5);
    put(15, 4);  // 19 code-length lengths
    constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                    11, 4,  12, 3, 13, 2, 14, 1, 15};
    for (uint8_t s : kOrder) put(cl[s], 3);
    for (const Length& l : seq) {
      if (cl[l.sym]) {
        code(codes[l.sym], cl[l.sym]);
      } else {
        code(3, 2);
      }
      if (l.sym >= 16) put(l.extra, l.sym == 16 ? 2 : l.sym == 17 ? 3 : 7);
    }
    code(0b0001, 4);  // 'a' three times, the block end
    return w.finish();
  };
  std::array<uint8_t, 19> cl{}, cl_hole{};
  cl[0] = cl[1] = cl[16] = cl[18] = 2;
  cl_hole[0] = cl_hole[1] = cl_hole[18] = 2;
  // 97 zeros, 'a' 1, 158 zeros, the block end 1, the distance 0.
  const std::vector<Length> sound = {{18, 86}, {1, 0}, {18, 127}, {18, 9}, {1, 0}, {0, 0}};
  const struct {
    const char* name;
    std::string z;
    const char* out;
    bool damaged;
  } cases[] = {
      {"sound", block(cl, sound), "aaa", false},
      {"hole used", block(cl_hole, {{18, 86}, {1, 0}, {16, 0}}), "", true},
      {"repeat first", block(cl, {{16, 0}, {18, 83}, {1, 0}, {18, 127}, {18, 9}, {1, 0}, {0, 0}}),
       "aaa", true},
      {"repeat past the end", block(cl, {{18, 86}, {1, 0}, {18, 127}, {18, 9}, {1, 0}, {18, 0}}),
       "aaa", true},
      {"the most lengths, a repeat past them",
       block(cl, {{18, 86}, {1, 0}, {18, 127}, {18, 9}, {1, 0}, {18, 127}}, 31), "aaa", true},
      // 'a', the block end and length 3 all of one bit: the last has no room, the others keep
      // their codes.
      {"more codes of a length than it has room for",
       block(cl, {{18, 86}, {1, 0}, {18, 127}, {18, 9}, {1, 0}, {1, 0}, {0, 0}, {0, 0}}, 1), "aaa",
       true},
  };
  for (const auto& c : cases) {
    for (size_t pad : {0, 24}) {
      const std::string data = c.z + std::string(pad, '\0');
      const ByteView in = as_bytes(data);
      InflateState st = InflateState::for_input(in);
      Bytes out;
      inflate_stream_step(st, in, out, SIZE_MAX);
      EXPECT_EQ(str(out), c.out) << c.name << pad;
      EXPECT_TRUE(st.finished) << c.name << pad;
      EXPECT_EQ(st.damaged, c.damaged) << c.name << pad;
    }
  }
}

TEST(Inflate, EdgeStreams) {
  // BTYPE 3 at the start.
  Bytes reserved = {0x07};
  InflateState st = InflateState::for_input(reserved);
  Bytes out;
  inflate_stream_step(st, reserved, out, 100);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(st.finished && st.damaged);
  // A stored block with a wrong complement still copies LEN bytes.
  Bytes stored = {0x01, 0x03, 0x00, 0x00, 0x00, 'x', 'y', 'z'};
  InflateState s2 = InflateState::for_input(stored);
  Bytes o2;
  inflate_stream_step(s2, stored, o2, 100);
  EXPECT_EQ(str(o2), "xyz");
  EXPECT_TRUE(s2.damaged);
  Bytes good = {0x01, 0x03, 0x00, 0xFC, 0xFF, 'x', 'y', 'z'};
  InflateState s3 = InflateState::for_input(good);
  Bytes o3;
  inflate_stream_step(s3, good, o3, 100);
  EXPECT_EQ(str(o3), "xyz");
  EXPECT_TRUE(s3.finished && !s3.damaged);
}

}  // namespace
}  // namespace folaria::syntax
