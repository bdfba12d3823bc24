#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <optional>
#include <string>

#include "pdf/codec/chain.h"
#include "pdf/codec/kernels.h"
#include "pdf/codec/lex.h"
#include "pdf/codec/predictor.h"

namespace folaria::codec {
namespace {

std::string deflate(const std::string& s) {
  uLongf n = compressBound(static_cast<uLong>(s.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()),
            static_cast<uLong>(s.size()), 9);
  out.resize(n);
  return out;
}

std::string hex(const std::string& s) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : s) {
    h += kDigits[c >> 4];
    h += kDigits[c & 15];
  }
  return h;
}

std::string ascii85(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    const size_t k = std::min<size_t>(4, s.size() - i);
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) v = v << 8 | (j < k ? static_cast<uint8_t>(s[i + j]) : 0);
    char g[5];
    for (int j = 4; j >= 0; --j, v /= 85) g[j] = static_cast<char>('!' + v % 85);
    out.append(g, k + 1);
  }
  return out + "~>";
}

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Runs a kernel over `in` given `piece` bytes at a time, with `room` bytes of output a step.
struct Pieces {
  std::string out;
  Step last;
};
Pieces run(FilterKernel& k, const std::string& in, size_t piece, size_t room) {
  Pieces r;
  std::string buf(room, '\0');
  size_t at = 0, given = std::min(piece, in.size());
  for (int guard = 0; guard < 1000000; ++guard) {
    const bool last = given == in.size();
    Step s = k.step(u8(in) + at, given - at, reinterpret_cast<uint8_t*>(buf.data()), room, last);
    r.out.append(buf.data(), s.made);
    at += s.used;
    r.last = s;
    if (s.end == StepEnd::End || s.end == StepEnd::Bad) break;
    if (s.end == StepEnd::NeedInput) given = std::min(in.size(), given + piece);
  }
  return r;
}

struct KernelCase {
  const char* name;
  std::function<std::unique_ptr<FilterKernel>()> make;
  std::string in, out;
  StepEnd end = StepEnd::End;
  BadKind bad = BadKind::None;
};

std::vector<KernelCase> kernel_cases() {
  auto hex = [] { return std::make_unique<KernelOf<AsciiHexKernel>>(); };
  auto a85 = [] { return std::make_unique<KernelOf<Ascii85Kernel>>(); };
  auto rl = [] { return std::make_unique<KernelOf<RunLengthKernel>>(); };
  auto lzw = [] { return std::make_unique<KernelOf<LzwKernel>>(1u); };
  auto fl = [] { return std::make_unique<FlateAutoKernel>(); };
  auto png = [](PredictorKernel::Rows r, uint64_t max_row = UINT64_MAX) {
    return [r, max_row] { return std::make_unique<KernelOf<PredictorKernel>>(r, max_row); };
  };
  const std::string text = "Hello, filters! Hello, filters! Hello, filters!";
  const std::string z = deflate(text);
  return {
      {"hex", hex, "48 65\n6c6C6f>ignored", "Hello"},
      {"hex odd digit", hex, "414>", "A@"},
      {"hex without end mark", hex, "4142", "AB"},
      {"hex bad digit", hex, "41zz", "A", StepEnd::Bad, BadKind::Char},
      {"a85", a85, ascii85(text), text},
      {"a85 z group", a85, "z!!!!~>", std::string(7, '\0')},
      {"a85 z in a group", a85, "87z~>", "", StepEnd::Bad, BadKind::ZInGroup},
      {"a85 overflow", a85, "uuuuu~>", "", StepEnd::Bad, BadKind::GroupOverflow},
      {"a85 lone char", a85, "87cUR8~>", "Hell", StepEnd::Bad, BadKind::LoneChar},
      {"run length", rl,
       std::string("\x02"
                   "abc"
                   "\xFD"
                   "z"
                   "\x80"
                   "tail",
                   10),
       "abczzzz"},
      {"run length literal cut", rl,
       std::string("\x05"
                   "ab",
                   3),
       "ab", StepEnd::Bad, BadKind::Truncated},
      {"run length no end mark", rl, std::string("\xFEq", 2), "qqq"},
      // The example of the PDF reference: -----A---B.
      {"lzw", lzw, std::string("\x80\x0B\x60\x50\x22\x0C\x0C\x85\x01", 9), "-----A---B"},
      {"lzw bad code", lzw, std::string("\x80\x3F\xF0\x00", 4), "", StepEnd::Bad, BadKind::Code},
      {"flate", fl, z, text},
      {"flate cut", fl, z.substr(0, z.size() / 2), "", StepEnd::Bad, BadKind::Truncated},
      // PNG rows of 3 bytes, 1 a pixel: Sub, Up, an unknown tag (as it is), a short row (dropped).
      {"png rows", png(PredictorKernel::Rows{.png = true, .row = 3}),
       std::string("\x01\x01\x01\x01\x02\x01\x01\x01\x07\x05\x06\x07\x00\x09", 14),
       std::string("\x01\x02\x03\x02\x03\x04\x05\x06\x07", 9)},
      // TIFF rows of 2 pixels of 3 colours.
      {"tiff rows", png(PredictorKernel::Rows{.png = false, .row = 6, .colors = 3, .samples = 6}),
       std::string("\x10\x20\x30\x01\x02\x03\x01", 7), std::string("\x10\x20\x30\x11\x22\x33", 6)},
      {"predictor that allows no row",
       png(PredictorKernel::Rows{.png = true, .row = 2, .fails_at_row = true}), "abcdef", "",
       StepEnd::Bad, BadKind::Data},
      {"rows too long to come", png(PredictorKernel::Rows{.png = true, .row = 1000}, 10),
       std::string(30, 'x'), ""},
  };
}

// Every kernel gives the same bytes and the same end whether its input and room come whole, a
// byte at a time or in odd pieces: it resumes exactly where it stopped.
TEST(FilterKernels, SameResultInAnyPieces) {
  for (const KernelCase& c : kernel_cases()) {
    std::string whole;
    for (auto [piece, room] : {std::pair<size_t, size_t>{1 << 20, 1 << 20}, {1, 1}, {3, 7}}) {
      auto k = c.make();
      Pieces r = run(*k, c.in, piece, room);
      EXPECT_EQ(r.last.end, c.end) << c.name << " piece " << piece;
      EXPECT_EQ(r.last.bad, c.bad) << c.name << " piece " << piece;
      if (c.end == StepEnd::End) {
        EXPECT_EQ(r.out, c.out) << c.name << " piece " << piece;
      } else if (piece == 1 << 20) {
        whole = r.out;
        // Damaged data gives what came before the damage (a prefix of it, for a cut stream).
        EXPECT_EQ(r.out.substr(0, std::min(r.out.size(), c.out.size())), c.out) << c.name;
      } else {
        EXPECT_EQ(r.out, whole) << c.name << " piece " << piece;
      }
    }
  }
}

// The models' tolerances are options of the one kernel.
TEST(FilterKernels, PolicyOptions) {
  {
    Ascii85Kernel k(Ascii85Options{.skip_prefix = true});
    std::string out(16, '\0');
    const std::string in = "  <~" + ascii85("abc");
    Step s = k.step(u8(in), in.size(), reinterpret_cast<uint8_t*>(out.data()), 16, true);
    EXPECT_EQ(s.end, StepEnd::End);
    EXPECT_EQ(out.substr(0, s.made), "abc");
  }
  {
    // A 'z' ending a group, and a byte outside the alphabet ending the data.
    Ascii85Kernel k(Ascii85Options{.z_flushes_group = true, .stop_at_bad_char = true});
    std::string out(16, '\0');
    const std::string in = ascii85("ab").substr(0, 3) + "z" + "\x01" + "!!!!!";
    Step s = k.step(u8(in), in.size(), reinterpret_cast<uint8_t*>(out.data()), 16, true);
    EXPECT_EQ(s.end, StepEnd::End);
    EXPECT_EQ(out.substr(0, s.made), std::string("ab") + std::string(4, '\0'));
  }
  {
    // Whole literals: one cut short by the input's end is never written.
    RunLengthKernel k(true);
    uint8_t out[8];
    const std::string in(
        "\x01"
        "xy"
        "\x03"
        "ab",
        6);
    Step s = k.step(u8(in), in.size(), out, 8, true);
    EXPECT_EQ(s.end, StepEnd::Bad);
    EXPECT_TRUE(k.in_literal());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), s.made), "xy");
  }
}

TEST(FilterKernels, Predictors) {
  // Up, then Paeth, rows of three one-byte pixels.
  const uint8_t up_row[3] = {10, 20, 30};
  const uint8_t src[3] = {1, 2, 3};
  uint8_t dst[3];
  ASSERT_TRUE(codec_png_unfilter_row(2, src, up_row, dst, 3, 1));
  EXPECT_EQ(std::vector<uint8_t>(dst, dst + 3), (std::vector<uint8_t>{11, 22, 33}));
  ASSERT_TRUE(codec_png_unfilter_row(4, src, up_row, dst, 3, 1));
  EXPECT_EQ(std::vector<uint8_t>(dst, dst + 3), (std::vector<uint8_t>{11, 22, 33}));
  EXPECT_FALSE(codec_png_unfilter_row(5, src, up_row, dst, 3, 1));
  // TIFF: 8 bits, 16 bits and 2 bits a sample, one colour.
  uint8_t r8[4] = {1, 1, 1, 1};
  codec_tiff_undo_row(r8, 4, 1, 4, 8);
  EXPECT_EQ(std::vector<uint8_t>(r8, r8 + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  uint8_t r16[4] = {0xFF, 0xFF, 0x00, 0x02};
  codec_tiff_undo_row(r16, 4, 1, 2, 16);
  EXPECT_EQ(std::vector<uint8_t>(r16, r16 + 4), (std::vector<uint8_t>{0xFF, 0xFF, 0x00, 0x01}));
  uint8_t r2[1] = {0b01010101};
  codec_tiff_undo_row(r2, 1, 1, 4, 2);
  EXPECT_EQ(r2[0], 0b01101100);
}

// Forward PNG and TIFF predictors, the encoders of the rows below: what each model's decode
// must give back.
std::string png_encode(const std::string& raw, size_t row, size_t bpp, uint8_t tag) {
  std::string out, up(row, '\0');
  for (size_t y = 0; y * row < raw.size(); y++) {
    const std::string cur = raw.substr(y * row, row);
    out += char(tag);
    for (size_t i = 0; i < row; i++) {
      const int a = i >= bpp ? uint8_t(cur[i - bpp]) : 0, b = uint8_t(up[i]),
                c = i >= bpp ? uint8_t(up[i - bpp]) : 0;
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      const int pred = tag == 1   ? a
                       : tag == 2 ? b
                       : tag == 3 ? (a + b) / 2
                       : tag == 4 ? ((pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c))
                                  : 0;
      out += char(uint8_t(cur[i]) - pred);
    }
    up = cur;
  }
  return out;
}

std::string tiff_encode(const std::string& raw, size_t row, uint64_t colors, uint64_t samples,
                        unsigned bpc) {
  std::string out;
  for (size_t y = 0; y * row < raw.size(); y++) {
    std::string r = raw.substr(y * row, row);
    auto get = [&](uint64_t i) -> uint32_t {
      if (bpc == 16) return (uint8_t(r[2 * i]) << 8) | uint8_t(r[2 * i + 1]);
      const uint64_t bit = i * bpc;
      return (uint8_t(r[bit / 8]) >> (8 - bpc - bit % 8)) & ((1u << bpc) - 1);
    };
    std::vector<uint32_t> v;
    for (uint64_t i = 0; i < samples; i++) v.push_back(get(i));
    const uint32_t mask = bpc == 16 ? 0xFFFF : (1u << bpc) - 1;
    for (uint64_t i = samples; i-- > colors;) v[i] = (v[i] - v[i - colors]) & mask;
    for (uint64_t i = 0; i < samples; i++) {
      if (bpc == 16) {
        r[2 * i] = char(v[i] >> 8);
        r[2 * i + 1] = char(v[i]);
        continue;
      }
      const uint64_t bit = i * bpc;
      const unsigned shift = unsigned(8 - bpc - bit % 8);
      r[bit / 8] = char((uint8_t(r[bit / 8]) & ~(mask << shift)) | (v[i] << shift));
    }
    out += r;
  }
  return out;
}

// The one row driver under each model's policy: whole rows, a short last row, an unknown tag
// (also on the short last row) and a TIFF row's tail bits, for PNG rows of every tag and TIFF
// rows of every sample size and one to four colours; the same fed a byte at a time.
TEST(PredictorRows, EachModelsPolicy) {
  struct Expect {
    StepEnd end;
    std::string out;
    uint8_t tag = 0;
  };
  uint32_t seed = 5;
  auto random_bytes = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += char((seed = seed * 1103515245u + 12345u) >> 16);
    return s;
  };
  auto check = [](const char* what, PredictorKernel::Rows r, const std::string& in,
                  const Expect& e) {
    std::string out;
    uint8_t tag = 0;
    const Step s = codec_undo_predictor(r, u8(in), in.size(), out, &tag);
    EXPECT_EQ(s.end, e.end) << what;
    EXPECT_EQ(out, e.out) << what;  // on a failure, the rows before it
    EXPECT_EQ(tag, e.tag) << what;
    // Fed a byte at a time as a stage, the rows come out the same.
    PredictorKernel k(r, UINT64_MAX);
    std::string piecewise;
    Step st;
    for (size_t i = 0; i <= in.size(); i++) {
      uint8_t room[64];
      const bool last = i == in.size();
      do {
        st = k.step(u8(in) + i, last ? 0 : 1, room, sizeof room, last);
        piecewise.append(reinterpret_cast<const char*>(room), st.made);
      } while (st.end == StepEnd::OutputFull);
      if (st.end == StepEnd::Bad) break;
    }
    EXPECT_EQ(st.end, e.end) << what << " in pieces";
    EXPECT_EQ(piecewise, e.out) << what << " in pieces";
  };
  const std::pair<const char*, PredictorPolicy> models[] = {
      {"filters", kFilterRows}, {"loader", kLoaderRows}, {"objects", kCosRows}};
  for (const auto& [name, m] : models) {
    const bool tag_fails = m.fail_unknown_tag;
    // PNG rows of 5 pixels of 3 bytes, tags 0-4, and a fourth row: cut to its tag and 6 bytes,
    // cut with tag 5, or whole with tag 5.
    for (uint8_t tag = 0; tag <= 4; tag++) {
      const size_t row = 15, bpp = 3;
      const std::string raw = random_bytes(3 * row), more = random_bytes(row);
      const std::string enc = png_encode(raw, row, bpp, tag);
      const std::string cut = png_encode(raw + more, row, bpp, tag).substr(0, enc.size() + 7);
      PredictorKernel::Rows r{.png = true, .row = row, .bpp = bpp, .policy = m};
      const std::string what = std::string(name) + " png tag " + std::to_string(tag);
      check((what + " whole").c_str(), r, enc, {StepEnd::End, raw});
      const Expect cut_rows = m.png_short == ShortRow::Fail ? Expect{StepEnd::Bad, raw}
                              : m.png_short == ShortRow::Partial
                                  ? Expect{StepEnd::End, raw + more.substr(0, 6)}
                                  : Expect{StepEnd::End, raw};
      check((what + " short").c_str(), r, cut, cut_rows);
      std::string unknown = cut;
      unknown[enc.size()] = 5;
      check((what + " unknown tag on the short row").c_str(), r, unknown,
            tag_fails ? Expect{StepEnd::Bad, raw, 5} : Expect{StepEnd::End, raw});
      const std::string kept = random_bytes(row);
      check((what + " unknown tag").c_str(), r, enc + '\x05' + kept,
            tag_fails ? Expect{StepEnd::Bad, raw, 5} : Expect{StepEnd::End, raw + kept});
    }
    // TIFF rows of 5 pixels: the bits past the last sample are set in the input.
    for (unsigned bpc : {1u, 2u, 4u, 8u, 16u}) {
      for (uint64_t colors = 1; colors <= 4; colors++) {
        const uint64_t samples = 5 * colors, bits = samples * bpc;
        const size_t row = size_t((bits + 7) / 8);
        std::string raw = random_bytes(3 * row);
        const uint8_t tail = bits % 8 ? uint8_t(0xFF >> (bits % 8)) : 0;
        for (size_t y = 0; y < 3; y++) raw[y * row + row - 1] |= char(tail);
        std::string enc = tiff_encode(raw, row, colors, samples, bpc);
        std::string clear = raw;
        for (size_t y = 0; y < 3; y++) clear[y * row + row - 1] &= char(~tail);
        PredictorKernel::Rows r{.png = false,
                                .row = row,
                                .colors = colors,
                                .samples = samples,
                                .bpc = bpc,
                                .policy = m};
        const std::string what = std::string(name) + " tiff " + std::to_string(bpc) + " bits " +
                                 std::to_string(colors) + " colours";
        check((what + " whole").c_str(), r, enc, {StepEnd::End, m.clear_tail_bits ? clear : raw});
        // A last row of its first whole samples (an even count of bytes for 16 bits).
        const size_t part = std::max<size_t>(1, row / 2) & ~size_t(bpc == 16 ? 1 : 0);
        if (part == 0 || part >= row) continue;
        const std::string more = random_bytes(row);
        const std::string short_row = tiff_encode(more, row, colors, samples, bpc).substr(0, part);
        check((what + " short").c_str(), r, enc + short_row,
              m.tiff_short == ShortRow::Partial ? Expect{StepEnd::End, raw + more.substr(0, part)}
                                                : Expect{StepEnd::End, clear});
      }
    }
  }
}

// One literal string read by each model's policy: how line ends, escaped line ends and large
// octal escapes come out is all that differs.
TEST(LiteralStrings, EndAndPolicies) {
  const std::string in = "a(b\\)c)\r\n\r\n\\\r\n\r\nx\\777\\(y)tail";
  const size_t end = codec_literal_end(u8(in), in.size(), 0);
  ASSERT_LT(end, in.size());
  EXPECT_EQ(in.substr(end), ")tail");
  EXPECT_EQ(codec_literal_end(u8(in), in.size(), 0, 0), in.size());  // nesting refused
  EXPECT_EQ(codec_literal_end(u8("ab\\)"), 4, 0), 4u);               // an escaped end is none
  struct Case {
    LiteralPolicy p;
    std::string out;
  };
  const Case cases[] = {
      {LiteralPolicy{}, "a(b)c)\nx(y"},                                            // syntax, CMaps
      {LiteralPolicy{LiteralEol::CrLf, false, true}, "a(b)c)\n\n\nx\xFF(y"},       // objects
      {LiteralPolicy{LiteralEol::Raw, false, true}, "a(b)c)\r\n\r\n\r\nx\xFF(y"},  // loader
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(codec_unescape_literal(u8(in), end, c.p, out));
    EXPECT_EQ(out, c.out);
  }
  std::string out;
  EXPECT_FALSE(codec_unescape_literal(u8("ab\\"), 3, LiteralPolicy{}, out));
  EXPECT_EQ(out, "ab");
}

// A name's #xx escapes; a broken one fails a strict name and stands for itself otherwise.
TEST(Names, EscapesStrictAndTolerant) {
  const std::string good = "A#20B#2f", bad = "A#4G#4";
  std::string out;
  EXPECT_TRUE(codec_decode_name(u8(good), good.size(), true, out));
  EXPECT_EQ(out, "A B/");
  out.clear();
  EXPECT_FALSE(codec_decode_name(u8(bad), bad.size(), true, out));
  out.clear();
  EXPECT_TRUE(codec_decode_name(u8(bad), bad.size(), false, out));
  EXPECT_EQ(out, bad);
}

ChainReader::Stage stage(std::unique_ptr<FilterKernel> k, uint64_t limit = UINT64_MAX) {
  ChainReader::Stage s;
  s.kernel = std::move(k);
  s.limit = limit;
  return s;
}

// Reads a chain to its end in 64 KiB pieces, as the content reader does.
uint64_t drain(ChainReader& c, std::string* keep = nullptr) {
  std::string buf(1 << 16, '\0');
  uint64_t total = 0;
  while (size_t n = c.read(reinterpret_cast<uint8_t*>(buf.data()), buf.size())) {
    total += n;
    if (keep) keep->append(buf.data(), n);
  }
  return total;
}

// A bomb behind a second filter stops at its stage's limit and says so; data that ends inside a
// stream says which stage was cut, whatever stands before it.
TEST(FilterChain, StopsAndTellsWhichStage) {
  const std::string bomb = deflate(std::string(64 << 20, '\0'));
  {
    const std::string in = ascii85(bomb);
    std::vector<ChainReader::Stage> st;
    st.push_back(stage(std::make_unique<KernelOf<Ascii85Kernel>>()));
    st.push_back(stage(std::make_unique<FlateAutoKernel>(), 1 << 20));
    ChainReader c(std::span<const uint8_t>(u8(in), in.size()), std::move(st));
    EXPECT_EQ(drain(c), uint64_t{1} << 20);
    EXPECT_EQ(c.stop(), ChainStop::Limit);
    EXPECT_EQ(c.stopped_stage(), 1u);
  }
  {
    const std::string in = deflate(bomb);  // Flate behind Flate
    std::vector<ChainReader::Stage> st;
    st.push_back(stage(std::make_unique<FlateAutoKernel>(), 1 << 20));
    st.push_back(stage(std::make_unique<FlateAutoKernel>(), 1 << 20));
    ChainReader c(std::span<const uint8_t>(u8(in), in.size()), std::move(st));
    EXPECT_EQ(drain(c), uint64_t{1} << 20);
    EXPECT_EQ(c.stop(), ChainStop::Limit);
    EXPECT_EQ(c.stopped_stage(), 1u);
  }
  const std::string text(3000, 'x');
  const std::string z = deflate(text);
  for (bool cut : {false, true}) {
    const std::string in = ascii85(cut ? z.substr(0, 10) : z);
    std::vector<ChainReader::Stage> st;
    st.push_back(stage(std::make_unique<KernelOf<Ascii85Kernel>>()));
    st.push_back(stage(std::make_unique<FlateAutoKernel>()));
    ChainReader c(std::span<const uint8_t>(u8(in), in.size()), std::move(st));
    std::string got;
    drain(c, &got);
    EXPECT_EQ(c.stop(), cut ? ChainStop::Damaged : ChainStop::None);
    if (cut) {
      EXPECT_EQ(c.stopped_stage(), 1u);
      EXPECT_EQ(text.substr(0, got.size()), got);
    } else {
      EXPECT_EQ(got, text);
    }
  }
}

// A stage's policy decides what its damaged data means: by default the stage ends and the chain
// says so, a forgiving policy lets the data just end, a failing one fails the whole chain, which
// then gives what the stages after it make of the bytes before the damage and nothing more.
TEST(FilterChain, PolicyForDamagedData) {
  const std::string text(3000, 'y');
  std::string in = hex(deflate(text));
  in += "G";  // not a digit
  struct Case {
    std::optional<BadPolicy> policy;
    ChainStop stop;
    std::string out;
  };
  const Case cases[] = {{std::nullopt, ChainStop::Damaged, text},
                        {BadPolicy::Ends, ChainStop::None, text},
                        {BadPolicy::Fails, ChainStop::Failed, text}};
  for (const Case& c : cases) {
    std::vector<ChainReader::Stage> st;
    st.push_back(stage(std::make_unique<KernelOf<AsciiHexKernel>>()));
    if (c.policy)
      st.back().on_bad = [p = *c.policy](const Step& s) {
        EXPECT_EQ(s.bad, BadKind::Char);
        return p;
      };
    st.push_back(stage(std::make_unique<FlateAutoKernel>()));
    ChainReader r(std::span<const uint8_t>(u8(in), in.size()), std::move(st));
    std::string got;
    drain(r, &got);
    EXPECT_EQ(got, c.out);
    EXPECT_EQ(r.stop(), c.stop);
    if (c.stop != ChainStop::None) {
      EXPECT_EQ(r.stopped_stage(), 0u);
    }
    uint8_t more;
    EXPECT_EQ(r.read(&more, 1), 0u);
  }
  // Damage amid the data: the stage after it gives what it makes of the bytes before, as data
  // that has not ended, and then nothing.
  std::string digits;
  for (uint32_t x = 1; digits.size() < 200000; x = x * 1103515245u + 12345u)
    digits += static_cast<char>('0' + (x >> 16) % 10);
  const std::string z = deflate(digits);
  const std::string mid = hex(z.substr(0, z.size() / 2)) + "G" + hex(z.substr(z.size() / 2));
  std::vector<ChainReader::Stage> st;
  st.push_back(stage(std::make_unique<KernelOf<AsciiHexKernel>>()));
  st.back().on_bad = [](const Step&) { return BadPolicy::Fails; };
  st.push_back(stage(std::make_unique<FlateAutoKernel>()));
  ChainReader r(std::span<const uint8_t>(u8(mid), mid.size()), std::move(st));
  std::string got;
  drain(r, &got);
  EXPECT_EQ(r.stop(), ChainStop::Failed);
  EXPECT_GT(got.size(), digits.size() / 4);
  EXPECT_LT(got.size(), digits.size());
  EXPECT_EQ(digits.substr(0, got.size()), got);
}

// A failing policy still fails the chain when the damage lies past where a later stage's data
// ended, once the rest is checked; behind a stage cut at its limit nothing more is read.
TEST(FilterChain, RestIsCheckedBehindAnEndedStage) {
  const std::string text(3000, 'y');
  std::string in = hex(deflate(text));
  // Past the deflate data's end and past the piece the first read takes: zeros, then not a digit.
  in += std::string(140000, '0') + " G";
  for (uint64_t limit : {uint64_t{UINT64_MAX}, uint64_t{1000}}) {
    std::vector<ChainReader::Stage> st;
    st.push_back(stage(std::make_unique<KernelOf<AsciiHexKernel>>()));
    st.back().on_bad = [](const Step&) { return BadPolicy::Fails; };
    st.push_back(stage(std::make_unique<FlateAutoKernel>(), limit));
    ChainReader r(std::span<const uint8_t>(u8(in), in.size()), std::move(st));
    std::string got;
    drain(r, &got);
    EXPECT_EQ(got, text.substr(0, limit));
    r.check_rest();
    EXPECT_EQ(r.stop(), limit == UINT64_MAX ? ChainStop::Failed : ChainStop::Limit) << limit;
  }
}

// A step that takes its input whole sees all of it, from a stage before it in pieces or as the
// chain's input, gives its output in the reader's pieces, and its refusal is the stage's damage.
TEST(FilterChain, WholeStepsSeeAllTheirInput) {
  const std::string text(200000, 'w');
  const auto reversed = [](std::span<const uint8_t> in) -> std::optional<Bytes> {
    if (in.empty()) return std::nullopt;
    return Bytes(in.rbegin(), in.rend());
  };
  std::string want(text.rbegin(), text.rend());
  want[0] = 'x';
  std::string body = text;
  body.back() = 'x';
  for (bool behind : {false, true}) {
    const std::string in = behind ? hex(body) : body;
    std::vector<ChainReader::Stage> st;
    if (behind) st.push_back(stage(std::make_unique<KernelOf<AsciiHexKernel>>()));
    st.push_back(stage(std::make_unique<WholeKernel>(reversed)));
    ChainReader r(std::span<const uint8_t>(u8(in), in.size()), std::move(st));
    std::string got;
    drain(r, &got);
    EXPECT_EQ(got, want) << behind;
    EXPECT_EQ(r.stop(), ChainStop::None) << behind;
  }
  std::vector<ChainReader::Stage> st;
  st.push_back(stage(std::make_unique<WholeKernel>(reversed)));
  ChainReader r(std::span<const uint8_t>(), std::move(st));
  EXPECT_EQ(drain(r), 0u);
  EXPECT_EQ(r.stop(), ChainStop::Damaged);
  // The whole output is handed over as it is when it is within the stage's limit; past it, the
  // chain is read as usual and cut there.
  for (uint64_t limit : {uint64_t{UINT64_MAX}, uint64_t{text.size()}, uint64_t{1000}}) {
    const std::string in = hex(body);
    std::vector<ChainReader::Stage> s2;
    s2.push_back(stage(std::make_unique<KernelOf<AsciiHexKernel>>()));
    s2.push_back(stage(std::make_unique<WholeKernel>(reversed), limit));
    ChainReader w(std::span<const uint8_t>(u8(in), in.size()), std::move(s2));
    Bytes out;
    const bool took = w.take_whole(out);
    EXPECT_EQ(took, limit >= text.size()) << limit;
    std::string got(out.begin(), out.end());
    drain(w, &got);
    EXPECT_EQ(got, want.substr(0, limit)) << limit;
    EXPECT_EQ(w.stop(), limit < text.size() ? ChainStop::Limit : ChainStop::None) << limit;
  }
}

}  // namespace
}  // namespace folaria::codec
