/*
 * Encodes JBIG2 streams with StreamBuilder, which draws the expected page in b.page as each region
 * is added, and checks that the decoder reproduces that page. Each scenario is a closure that
 * seeds its own generator, so the composition test, the jbig2dec comparison and the damage sweep
 * can all rebuild the same stream from it. The comparison tests pass streams and bitmaps through
 * files in the temporary directory and are skipped where jbig2dec is not installed.
 */
#include "pdf/codec/jbig2/page/page.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "testing/jbig2/decoder_checks.h"

namespace folaria::jbig2 {
namespace {

using namespace testing;
using ovtest::jbig2::At;
using ovtest::jbig2::Instance;
using ovtest::jbig2::NewSymbol;
using ovtest::jbig2::StreamBuilder;
using ovtest::jbig2::SymbolDictParams;
using ovtest::jbig2::TextParams;

Img glyph(std::mt19937& rng, uint32_t w, uint32_t h) {
  return ovtest::jbig2::random_img(rng, w, h, 110, false);
}

// A dictionary of plain symbols in three height classes.
uint32_t plain_dictionary(StreamBuilder& b, std::mt19937& rng, bool huffman, int tmpl = 0) {
  std::vector<std::vector<NewSymbol>> classes;
  uint32_t n = 0;
  for (uint32_t h : {5u, 9u, 13u}) {
    std::vector<NewSymbol> c;
    for (uint32_t w : {3u, 7u, 12u, 33u}) {
      NewSymbol s;
      // h % 3 is 2, 0 and 1 for heights 5, 9 and 13, so the classes differ in width: 5, 9, 14, 35,
      // then 3, 7, 12, 33, then 4, 8, 13, 34. The last symbol of each class is wider than 32
      // pixels and so needs a second word per row. Ids run 0 to 11 in this order, and the refagg
      // scenarios rely on it.
      s.bitmap = glyph(rng, w + h % 3, h);
      c.push_back(s);
      ++n;
    }
    classes.push_back(c);
  }
  SymbolDictParams p;
  p.huffman = huffman;
  p.tmpl = tmpl;
  // Templates 1 to 3 have a single adaptive pixel, so the list must hold one entry; template 0
  // keeps the default of SymbolDictParams.
  if (tmpl != 0) p.at = {{tmpl == 1 ? 3 : 2, -1}};
  return b.symbol_dictionary({}, classes, std::vector<bool>(n, true), p);
}

// Lays out instances in rows of five, in increasing strip order as a text region codes them.
// strips must equal 1 << logstrips of the region that will use the result, and syms must hold at
// least nsyms bitmaps when refine is set.
std::vector<Instance> scatter(std::mt19937& rng, uint32_t nsyms, int count, int strips, bool refine,
                              const std::vector<Img>& syms) {
  std::vector<Instance> out;
  int t = 2;
  int s = 1;
  for (int i = 0; i < count; ++i) {
    if (i % 5 == 0) {
      t += 17 + int(rng() % 9);
      t -= t % strips;  // Huffman strip deltas must stay positive
      // A row may start as far left as -3, so some glyphs are cut by the region edge.
      s = int(rng() % 20) - 3;
    }
    Instance in;
    in.id = rng() % nsyms;
    in.s = s;
    // t is a multiple of strips here, so adding 0 to strips - 1 stays inside the same strip: with
    // strips 4 and t 16, the instance lands on 16 to 19.
    in.t = t + (strips > 1 ? int(rng() % strips) : 0);
    if (refine && i % 3 == 1) {
      const Img& ref = syms[in.id];
      in.refine = true;
      in.rdw = int(rng() % 5) - 2;
      in.rdh = int(rng() % 5) - 2;
      in.rdx = int(rng() % 3) - 1;
      in.rdy = int(rng() % 3) - 1;
      // Keeps the unsigned casts below from wrapping: a symbol 1 wide with rdw -2 would give -1.
      // The 3 x 5 minimum of plain_dictionary never gets that low.
      if (int(ref.w) + in.rdw < 0) in.rdw = 0;
      if (int(ref.h) + in.rdh < 0) in.rdh = 0;
      Img r(uint32_t(int(ref.w) + in.rdw), uint32_t(int(ref.h) + in.rdh));
      // Operator 4 replaces, so r starts as the reference cropped or extended to the new size. The
      // copy sits at 0, 0 whatever rdx and rdy are; the shifted reference only supplies coding
      // context, so the refined bitmap must still come out exactly.
      ovtest::jbig2::compose(r, ref, 0, 0, 4);
      r.px[rng() % std::max<size_t>(1, r.px.size())] ^= r.px.empty() ? 0 : 1;
      in.refined = r;
    }
    out.push_back(in);
    // Steps run from 4 to 33, often less than the glyph's width, so glyphs overlap and the coded S
    // difference can be negative.
    s += 4 + int(rng() % 30);
  }
  return out;
}

struct Scenario {
  const char* name;
  // Must produce the same stream on every call, since several tests build the scenario
  // independently.
  std::function<void(StreamBuilder&)> build;
  // jbig2dec 0.19 lacks intermediate regions and differs from the standard on a few features
  // (HDEFPIXEL, Huffman-coded refinement, TPGRON with template 1): those are not compared.
  bool peer_comparable = true;
};

// Called anew by the suite registration, the name generator and each test body. A parameter is
// just an index into the result, so the order and number of entries must not vary between calls.
std::vector<Scenario> scenarios() {
  std::vector<Scenario> v;
  v.push_back({"generic_t0_tpgdon", [](StreamBuilder& b) {
                 std::mt19937 rng(1);
                 b.page_info(150, 60);
                 b.generic_region(ovtest::jbig2::random_img(rng, 150, 60, 80, true), 0, 0, 0, 0,
                                  true);
               }});
  // The four regions go through operators 2, 1, 3 and 4 and templates 1, 2, 3 and 0. The page
  // starts at 1 because AND on a blank page would show nothing. The second region spans x 70 to
  // 130 and y 40 to 80 on a 120 x 70 page, so clipping at the right and bottom is covered too.
  v.push_back({"generic_offsets_default1", [](StreamBuilder& b) {
                 std::mt19937 rng(2);
                 b.page_info(120, 70, 1);
                 b.generic_region(ovtest::jbig2::random_img(rng, 50, 30, 90, true), 10, 5, 2, 1,
                                  false, {{-3, -2}});
                 b.generic_region(ovtest::jbig2::random_img(rng, 60, 40, 90, true), 70, 40, 1, 2,
                                  true);
                 b.generic_region(ovtest::jbig2::random_img(rng, 33, 20, 90, false), 100, 60, 3, 3,
                                  false, {{-1, -3}});
                 // Template 0 takes four adaptive pixels, where the other templates take one.
                 b.generic_region(ovtest::jbig2::random_img(rng, 20, 20, 90, false), 3, 50, 4, 0,
                                  false, {{2, -1}, {-2, -1}, {1, -2}, {-3, -2}});
               }});
  v.push_back({"refinement",
               [](StreamBuilder& b) {
                 std::mt19937 rng(3);
                 b.page_info(100, 50);
                 Img base = ovtest::jbig2::random_img(rng, 60, 30, 100, true);
                 // The last argument makes the region intermediate: it is stored under number g
                 // and not drawn. Both refinements below refer to it, so the first use must leave
                 // the stored bitmap unchanged.
                 uint32_t g = b.generic_region(base, 0, 0, 0, 0, false, {}, true);
                 Img t = base;
                 for (int i = 0; i < 40; ++i) t.px[rng() % t.px.size()] ^= 1;
                 b.refinement_region(t, base, 5, 5, 0, 0, true, g);
                 Img t1 = base;
                 for (int i = 0; i < 40; ++i) t1.px[rng() % t1.px.size()] ^= 1;
                 // Overlaps the first refinement from x 40 to 65 and y 20 to 35, where operator 2
                 // (XOR) makes the result depend on both.
                 b.refinement_region(t1, base, 40, 20, 2, 1, false, g);
               },
               false});
  v.push_back(
      {"refine_page_area",
       [](StreamBuilder& b) {
         std::mt19937 rng(4);
         b.page_info(64, 40);
         Img base = ovtest::jbig2::random_img(rng, 64, 40, 100, true);
         b.generic_region(base, 0, 0, 0, 0, false);
         // With no region referred to, the reference is the page content under the region. area
         // must therefore equal what the page holds at 20, 10 by then, which is base, drawn at the
         // origin on a blank page.
         Img area(30, 20);
         for (uint32_t y = 0; y < 20; ++y)
           for (uint32_t x = 0; x < 30; ++x) area.set(x, y, base.get(x + 20, y + 10));
         Img t = area;
         for (int i = 0; i < 20; ++i) t.px[rng() % t.px.size()] ^= 1;
         b.refinement_region(t, area, 20, 10, 4, 0, true, std::nullopt, {{-2, -1}, {1, -2}});
       },
       false});
  for (int tr = 0; tr < 2; ++tr)
    for (int rc = 0; rc < 4; ++rc)
      for (int huff = 0; huff < 2; ++huff) {
        static std::vector<std::string> names;
        names.push_back("text_" + std::string(huff ? "huff" : "arith") + "_t" + std::to_string(tr) +
                        "_c" + std::to_string(rc));
        v.push_back({names.back().c_str(),
                     [tr, rc, huff](StreamBuilder& b) {
                       // Gives each of the 16 combinations its own seed, 10 to 25, so they do not
                       // share glyphs or layout.
                       std::mt19937 rng(10 + tr * 8 + rc * 2 + huff);
                       b.page_info(300, 260);
                       uint32_t d = plain_dictionary(b, rng, huff);
                       TextParams p;
                       p.huffman = huff;
                       p.transposed = tr;
                       p.refcorner = rc;
                       p.refine = true;
                       // Strips are 1 << 2 = 4 rows high, matching the 4 passed to scatter below.
                       p.logstrips = 2;
                       // Runs from -2 to 1 over the four corners, so negative, zero and positive
                       // offsets are all coded.
                       p.dsoffset = rc - 2;
                       p.rtemplate = rc & 1;
                       p.combop = rc == 3 ? 2 : 0;
                       auto inst = scatter(rng, 12, 40, 4, true, b.dictionaries[d]);
                       b.text_region({d}, 290, 250, 5, 5, 0, inst, p);
                     },
                     huff == 0});
      }
  // Every standard table of text regions and Huffman dictionaries, compared with the peer.
  for (int combo = 0; combo < 3; ++combo) {
    static std::vector<std::string> tnames;
    tnames.push_back("huffman_tables_" + std::to_string(combo));
    v.push_back({tnames.back().c_str(), [combo](StreamBuilder& b) {
                   std::mt19937 rng(70 + combo);
                   b.page_info(600, 300);
                   std::vector<std::vector<NewSymbol>> classes;
                   // Tables 4 and 2 hold no negative differences, so combo 0 needs rising heights
                   // and widths. Tables 5 and 3 do, and the falling order uses them: heights 13,
                   // 9, 5 are coded as 13, -4, -4 and widths 33, 12, 7, 3 as 33, -21, -5, -4.
                   bool down = combo != 0;
                   for (uint32_t h :
                        down ? std::vector<uint32_t>{13, 9, 5} : std::vector<uint32_t>{5, 9, 13}) {
                     std::vector<NewSymbol> c;
                     for (uint32_t w : down ? std::vector<uint32_t>{33, 12, 7, 3}
                                            : std::vector<uint32_t>{3, 7, 12, 33}) {
                       NewSymbol sym;
                       sym.bitmap = glyph(rng, w, h);
                       c.push_back(sym);
                     }
                     classes.push_back(c);
                   }
                   SymbolDictParams sp;
                   sp.huffman = true;
                   sp.dh_table = down ? 5 : 4;
                   sp.dw_table = down ? 3 : 2;
                   uint32_t d = b.symbol_dictionary({}, classes, std::vector<bool>(12, true), sp);
                   TextParams p;
                   p.huffman = true;
                   // FS has two standard tables where DS and DT have three, so combos 1 and 2
                   // share the second one.
                   p.sel_fs = combo == 0 ? 0 : 1;
                   p.sel_ds = combo;
                   p.sel_dt = combo;
                   p.logstrips = combo;
                   std::vector<Instance> inst;
                   int t = 0;
                   for (int row = 0; row < 12; ++row) {
                     // The random part is scaled by the strip height to reach larger values: for
                     // combo 2 a draw of 100 gives 8 + 100 / 3 * 4 = 140. Rows can run past the
                     // 300-row page, and those glyphs are simply clipped.
                     t += 8 + int(rng() % 200) / (combo + 1) * (1 << combo);
                     t -= t % (1 << combo);
                     // Starts range from -1500 to 1499 on a page 600 wide. Many glyphs fall
                     // outside, but their coordinates still have to be decoded for later ones to
                     // land correctly.
                     int s = int(rng() % 3000) - 1500;
                     for (int k = 0; k < 6; ++k) {
                       Instance in;
                       in.id = rng() % 12;
                       in.s = s;
                       in.t = t + int(rng() % (1u << combo));
                       inst.push_back(in);
                       s += int(rng() % 400) - 30;
                     }
                   }
                   b.text_region({d}, 600, 300, 0, 0, 0, inst, p);
                 }});
  }
  v.push_back({"text_default1_and_intermediate", [](StreamBuilder& b) {
                 std::mt19937 rng(40);
                 b.page_info(200, 120);
                 uint32_t d = plain_dictionary(b, rng, false, 2);
                 TextParams p;
                 // The region background is all ones, so glyphs are combined with AND: their zero
                 // pixels cut holes, while OR would leave no trace of them.
                 p.defpixel = 1;
                 p.combop = 1;
                 auto inst = scatter(rng, 12, 25, 1, false, b.dictionaries[d]);
                 b.text_region({d}, 200, 120, 0, 0, 4, inst, p);
               }});
  for (int huff = 0; huff < 2; ++huff) {
    v.push_back({huff ? "refagg_huffman" : "refagg_arith",
                 [huff](StreamBuilder& b) {
                   std::mt19937 rng(50 + huff);
                   b.page_info(260, 200);
                   uint32_t d0 = plain_dictionary(b, rng, huff != 0);
                   const auto& in = b.dictionaries[d0];
                   // Refined and aggregate symbols built from the first dictionary and each other.
                   std::vector<std::vector<NewSymbol>> classes(2);
                   // Three symbols, each refining one input symbol: ids 4, 5 and 6 are 3, 7 and 12
                   // wide and 9 high, so the new ones are 4, 8 and 13 wide. All keep height 9
                   // because a height class shares one height. They become ids 12, 13 and 14.
                   for (int i = 0; i < 3; ++i) {
                     NewSymbol s;
                     s.kind = 1;
                     s.ref_id = uint32_t(i + 4);
                     Img t(in[s.ref_id].w + 1, 9);
                     ovtest::jbig2::compose(t, in[s.ref_id], 0, 0, 4);
                     t.px[rng() % t.px.size()] ^= 1;
                     s.bitmap = t;
                     s.rdx = i - 1;
                     s.rdy = 0;
                     classes[0].push_back(s);
                   }
                   // Two aggregates of three instances each, 40 and 45 wide and 14 high, which
                   // become ids 15 and 16. Each mixes a plain input symbol, a refined one and a
                   // symbol made in the class before.
                   for (int i = 0; i < 2; ++i) {
                     NewSymbol s;
                     s.kind = 2;
                     s.bitmap = Img(40 + 5 * uint32_t(i), 14);
                     Instance a;
                     a.id = uint32_t(i);
                     a.s = 0;
                     a.t = 0;
                     Instance c;
                     c.id = 12 + uint32_t(i);  // an earlier new symbol
                     c.s = 12;
                     c.t = 2;
                     Instance e;
                     e.id = 9;
                     e.s = 20;
                     e.t = 1;
                     e.refine = true;
                     e.rdw = 1;
                     e.rdh = -1;
                     e.rdx = 0;
                     e.rdy = 1;
                     // Input symbol 9 is 8 x 13, so rdw 1 and rdh -1 call for a 9 x 12 bitmap; the
                     // size must agree with the two deltas.
                     Img r(in[9].w + 1, in[9].h - 1);
                     ovtest::jbig2::compose(r, in[9], 0, 0, 4);
                     r.px[3] ^= 1;
                     e.refined = r;
                     s.parts = {a, e, c};  // strips in increasing T
                     classes[1].push_back(s);
                   }
                   SymbolDictParams p;
                   p.huffman = huff != 0;
                   p.refagg = true;
                   p.rtemplate = 1 - huff;
                   // Export flags cover the 12 input symbols first and then the 5 new ones. Symbol
                   // 2 and ids 12 to 16 are exported, six in all, so users of d1 see symbol 2 as
                   // id 0 and the new symbols as ids 1 to 5. That is why scatter gets 6.
                   std::vector<bool> flags(12 + 5, false);
                   for (int i = 12; i < 17; ++i) flags[i] = true;
                   flags[2] = true;
                   uint32_t d1 = b.symbol_dictionary({d0}, classes, flags, p);
                   TextParams tp;
                   tp.huffman = huff != 0;
                   auto inst = scatter(rng, 6, 20, 1, false, b.dictionaries[d1]);
                   b.text_region({d1}, 260, 200, 0, 0, 0, inst, tp);
                 },
                 huff == 0});
  }
  v.push_back({"halftone", [](StreamBuilder& b) {
                 std::mt19937 rng(60);
                 b.page_info(160, 120);
                 std::vector<Img> pats;
                 for (int i = 0; i < 7; ++i)
                   pats.push_back(ovtest::jbig2::random_img(rng, 6, 5, 40 * i, false));
                 uint32_t pd = b.pattern_dictionary(pats, 0);
                 std::vector<uint32_t> gray;
                 // Each gray value picks a pattern and must stay below the pattern count. Seven
                 // patterns take 3 bits, which could also code 7, a pattern that does not exist.
                 for (int i = 0; i < 30 * 25; ++i) gray.push_back(rng() % 7);
                 // Grid origin and vector are in 1/256 pixel. The origin -700 puts the first cell
                 // nearly 3 pixels left of the region, and the vector 1300, 260 moves about 5
                 // pixels along and 1 across per cell, giving a slanted grid.
                 b.halftone_region(pd, pats, 150, 110, 5, 5, 0, 30, 25, -700, 300, 1300, 260, gray,
                                   0, true, 0, 0);
               }});
  v.push_back({"halftone_templates",
               [](StreamBuilder& b) {
                 std::mt19937 rng(61);
                 b.page_info(200, 100, 1);
                 for (int t = 1; t < 4; ++t) {
                   std::vector<Img> pats;
                   for (int i = 0; i < 3 + t; ++i)
                     pats.push_back(ovtest::jbig2::random_img(rng, 8 * t + 1, 4, 50 * i, false));
                   uint32_t pd = b.pattern_dictionary(pats, t);
                   std::vector<uint32_t> gray;
                   // 3 + t is also the number of patterns built above, so the values stay in range
                   // for each template.
                   for (int i = 0; i < 12 * 10; ++i) gray.push_back(rng() % (3 + t));
                   // The regions stand side by side at x 0, 60 and 120. Cells are 2048 / 256 = 8
                   // pixels apart while patterns are 9, 17 or 25 wide, so neighbours overlap and
                   // the combination operator inside the region matters. Twelve columns span 96
                   // pixels, so the grid also runs over the 60-pixel region.
                   b.halftone_region(pd, pats, 60, 90, uint32_t(60 * (t - 1)), 3, t, 12, 10, 0, 0,
                                     2048, 0, gray, t, t == 2, t, 1);
                 }
               },
               false});
  return v;
}

class PageScenario : public ::testing::TestWithParam<size_t> {};

TEST_P(PageScenario, DecodesToComposedPage) {
  auto sc = scenarios()[GetParam()];
  StreamBuilder b;
  sc.build(b);
  EXPECT_TRUE(decodes_to_page(b)) << sc.name;
  // The same segments as a standalone file, in both organisations.
  auto seq = b.file(true), ra = b.file(false);
  // Sequential files put each segment's data right after its header; random-access files put all
  // headers first. The page must be the same in both.
  EXPECT_TRUE(decodes_to_page(b, &seq)) << sc.name << " sequential file";
  EXPECT_TRUE(decodes_to_page(b, &ra)) << sc.name << " random-access file";
}

// Names come from the scenarios, and gtest needs them unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(All, PageScenario, ::testing::Range<size_t>(0, scenarios().size()),
                         [](const auto& info) {
                           return std::string(scenarios()[info.param].name);
                         });

// An independent decoder run as a black box agrees on the decoded bitmaps.
TEST(PageScenario, Jbig2decAgreesOnEveryScenario) {
  if (std::system("command -v jbig2dec >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "jbig2dec not installed";
  std::string dir = ::testing::TempDir();
  for (const auto& sc : scenarios()) {
    if (!sc.peer_comparable) continue;
    StreamBuilder b;
    sc.build(b);
    // The process id keeps test processes running side by side from overwriting each other's
    // files. Within one process the same two names serve every scenario in turn.
    std::string stem = dir + "/xcheck" + std::to_string(::getpid());
    std::string in = stem + ".jb2", out = stem + ".pbm";
    {
      // The inner scope closes the stream, so the bytes are on disk before jbig2dec opens the
      // file.
      auto f = b.file(true);
      std::ofstream o(in, std::ios::binary);
      o.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    }
    // Removes the previous scenario's bitmap; if jbig2dec then writes nothing, opening the output
    // fails instead of comparing an old page.
    std::remove(out.c_str());
    std::string cmd = "jbig2dec -q -t pbm -o " + out + " " + in + " >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    std::ifstream pbm(out, std::ios::binary);
    ASSERT_TRUE(pbm.good()) << sc.name << ": jbig2dec exit " << rc;
    std::string magic;
    uint32_t w, h;
    pbm >> magic >> w >> h;
    // Consumes the single whitespace byte that ends the PBM header. Skipping more would eat pixel
    // bytes that happen to look like whitespace.
    pbm.get();
    // istreambuf_iterator reads raw bytes, where formatted extraction would drop those equal to
    // whitespace.
    std::vector<uint8_t> body((std::istreambuf_iterator<char>(pbm)),
                              std::istreambuf_iterator<char>());
    ASSERT_EQ(w, b.page.w) << sc.name;
    ASSERT_EQ(h, b.page.h) << sc.name;
    auto want = ovtest::jbig2::pack_rows(b.page);
    ASSERT_EQ(body.size(), want.size()) << sc.name;
    // Finds the first mismatch, so a failure prints one offset and not two whole bitmaps.
    size_t diff = 0;
    while (diff < want.size() && body[diff] == want[diff]) ++diff;
    EXPECT_EQ(diff, want.size()) << sc.name << ": first differing byte of " << want.size();
  }
}

// Values at both ends of every line of the tables a Huffman text region selects for FS, DS and
// DT, decoded by the peer: a wrong prefix length or line order in any of them shows up here.
TEST(PageScenario, Jbig2decAgreesOnEveryLineOfTheTextTables) {
  if (std::system("command -v jbig2dec >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "jbig2dec not installed";
  std::string stem = ::testing::TempDir() + "/tables" + std::to_string(::getpid());
  // Tables 6 and 7 serve FS, 8 to 10 DS and 11 to 13 DT. The selectors below are the table number
  // less the first of its group.
  for (int table = 6; table <= 13; ++table) {
    for (const auto& l : jbig2_standard_table_lines(table)) {
      // The out-of-band line carries no value to place; it marks the end of a strip's instances.
      if (l.is_oob) continue;
      std::vector<int64_t> vals;
      // A lower-range line runs downwards without a near end, so its start and a value 77 below it
      // are tried. A 32-bit line likewise runs upwards and gets its start and 99 above. Other
      // lines are tried at both ends: low 8 with length 3 gives 8 and 15.
      if (l.is_lower)
        vals = {int64_t(l.range_low), int64_t(l.range_low) - 77};
      else if (l.range_length == 32)
        vals = {l.range_low, int64_t(l.range_low) + 99};
      else
        vals = {l.range_low, l.range_low + (int64_t(1) << l.range_length) - 1};
      for (int64_t v : vals) {
        if (table >= 11 && v > 2000) continue;  // strips would leave the page
        std::mt19937 rng(1);
        StreamBuilder b;
        b.page_info(300, 3000);
        std::vector<std::vector<NewSymbol>> classes(1);
        for (int i = 0; i < 2; ++i) {
          NewSymbol sym;
          sym.bitmap = ovtest::jbig2::random_img(rng, 6, 6, 128, false);
          classes[0].push_back(sym);
        }
        SymbolDictParams sp;
        sp.huffman = true;
        uint32_t d = b.symbol_dictionary({}, classes, {true, true}, sp);
        TextParams p;
        p.huffman = true;
        std::vector<Instance> inst;
        int t = 0;
        for (int row = 0; row < 6; ++row) {
          Instance a;
          a.id = uint32_t(row % 2);
          a.s = 100;
          if (table <= 7) {  // FS: alternate between 100 and 100 + v
            p.sel_fs = table - 6;
            t += 10;
            // The first S of a strip is coded relative to that of the strip before, so odd rows
            // code v and the even rows after them code -v.
            a.s = row % 2 ? int32_t(100 + v) : 100;
          } else if (table <= 10) {  // DS: a second instance v after the first
            p.sel_ds = table - 8;
            t += 10;
            Instance c;
            c.id = 1;
            // A symbol 6 wide moves the running S on by 6 - 1 = 5, so placing the next at 105 + v
            // makes the coded difference exactly v. Both share the same t, or the second would
            // begin a new strip and use the FS table.
            c.s = int32_t(100 + 5 + v);
            c.t = t;
            a.t = t;
            inst.push_back(a);
            inst.push_back(c);
            continue;
          } else {  // DT: strips v apart
            p.sel_dt = table - 11;
            // Strips land at v, 2v and so on up to 6v, so each step between them codes v.
            t += int(v);
          }
          a.t = t;
          inst.push_back(a);
        }
        b.text_region({d}, 300, 3000, 0, 0, 0, inst, p);
        {
          auto f = b.file(true);
          std::ofstream o(stem + ".jb2", std::ios::binary);
          o.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
        }
        // Without this a failed run would be compared with the bitmap of the value tried before.
        std::remove((stem + ".pbm").c_str());
        std::string cmd = "jbig2dec -q -t pbm -o " + stem + ".pbm " + stem + ".jb2 >/dev/null 2>&1";
        (void)std::system(cmd.c_str());
        std::ifstream pbm(stem + ".pbm", std::ios::binary);
        std::string magic;
        uint32_t w = 0, h = 0;
        pbm >> magic >> w >> h;
        pbm.get();
        std::vector<uint8_t> body((std::istreambuf_iterator<char>(pbm)),
                                  std::istreambuf_iterator<char>());
        // A missing bitmap leaves body empty and so fails here. Expecting rather than asserting
        // lets the loop go on and report every bad value. Checking this decoder on the same stream
        // next shows whether one or both disagree with the expected page.
        EXPECT_EQ(body, ovtest::jbig2::pack_rows(b.page)) << "B." << table << " value " << v;
        EXPECT_TRUE(decodes_to_page(b)) << "B." << table << " value " << v;
      }
    }
  }
}

// Damaged copies of every scenario decode or fail with an error; none may crash or hang.
TEST(PageScenario, DamagedStreamsFailCleanly) {
  // One generator runs through all scenarios, so adding or moving one changes the damage done to
  // those after it.
  std::mt19937 rng(99);
  for (const auto& sc : scenarios()) {
    StreamBuilder b;
    sc.build(b);
    const auto& good = b.bytes;
    for (int k = 0; k < 60; ++k) {
      auto bad = good;
      // The first 20 copies are cut to between 0 and size - 1 bytes, so at least one byte is lost.
      // The other 40 keep their length and have 1 to 4 random bytes overwritten.
      if (k < 20) {
        bad.resize(rng() % good.size());
      } else {
        for (int n = 0; n < 1 + k % 4; ++n) bad[rng() % bad.size()] = uint8_t(rng());
      }
      // Decoding lowers the budget, so each copy starts with a fresh one. It also bounds the work
      // a damaged size field can ask for.
      uint64_t budget = 1 << 28;
      auto r = jbig2_decode(bad, std::nullopt, budget, Jbig2OutputMode::Packed);
      // Damage may go unnoticed, so success is accepted and only the output size is checked: rows
      // are padded to whole bytes, so a width of 9 takes 2 bytes per row.
      if (r.ok()) {
        EXPECT_EQ(r.image->bytes.size(), size_t((r.image->width + 7) / 8) * r.image->height);
      }
    }
  }
}

}  // namespace
}  // namespace folaria::jbig2
