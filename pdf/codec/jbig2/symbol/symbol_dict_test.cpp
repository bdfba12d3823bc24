/*
 * Builds small JBIG2 streams in memory and checks that symbol dictionaries either decode to a page
 * or fail with one exact error. Symbols come from seeded random generators, and a text region
 * places a dictionary's exported symbols on the page so that their pixels take part in the check.
 * Failing streams are made in three ways: through builder parameters, by patching one byte of a
 * finished stream, or by assembling a segment by hand.
 */
#include "pdf/codec/jbig2/symbol/symbol_dict.h"

#include "testing/jbig2/decoder_checks.h"

namespace folaria::jbig2 {
namespace {

using namespace testing;
using ovtest::jbig2::Instance;
using ovtest::jbig2::NewSymbol;
using ovtest::jbig2::StreamBuilder;
using ovtest::jbig2::SymbolDictParams;

// One height class of n symbols, all 8 rows high and each a pixel wider than the last: n = 3 gives
// widths 4, 5 and 6. The generator is taken by reference, so a second call in the same test draws
// different pixels.
std::vector<std::vector<NewSymbol>> glyph_classes(std::mt19937& rng, int n) {
  std::vector<std::vector<NewSymbol>> classes(1);
  for (int i = 0; i < n; ++i) {
    NewSymbol s;
    s.bitmap = ovtest::jbig2::random_img(rng, 4 + uint32_t(i), 8, 110, false);
    classes[0].push_back(s);
  }
  return classes;
}

// A page showing every exported symbol of dictionary `d` in a row.
void show(StreamBuilder& b, uint32_t d) {
  std::vector<Instance> inst;
  for (uint32_t i = 0; i < b.dictionaries[d].size(); ++i) {
    Instance in;
    in.id = i;
    in.s = int32_t(i) * 16;
    in.t = 4;
    inst.push_back(in);
  }
  b.text_region({d}, b.page.w, b.page.h, 0, 0, 0, inst, {});
}

TEST(SymbolDictionary, RetainedContextsCarryOverOrAreRefused) {
  struct Case {
    int second_template;
    bool refer;
    std::optional<Jbig2Error> want;
  };
  for (const Case& c :
       std::vector<Case>{{0, true, std::nullopt},
                         {1, true, err_symbol(kSymbolStructure)},      // other template: refused
                         {0, false, err_symbol(kSymbolStructure)}}) {  // nothing retained
    // Reseeded for each case, so the first dictionary is the same in all three.
    std::mt19937 rng(4);
    StreamBuilder b;
    b.page_info(200, 20);
    SymbolDictParams first;
    first.retain = true;
    uint32_t d0 = b.symbol_dictionary({}, glyph_classes(rng, 5), std::vector<bool>(5, true), first);
    SymbolDictParams second;
    second.use_retained = true;
    second.tmpl = c.second_template;
    // Template 1 has a single adaptive pixel, so the list is replaced along with the template.
    if (c.second_template) second.at = {{3, -1}};
    std::vector<uint32_t> refs;
    if (c.refer) refs.push_back(d0);
    // Export flags cover the input symbols first and the new ones after them. With the reference
    // there are 5 + 5 = 10 flags and only 5 to 9 are set; without it the five flags are all set.
    std::vector<bool> flags(c.refer ? 10 : 5, false);
    for (size_t i = flags.size() - 5; i < flags.size(); ++i) flags[i] = true;
    uint32_t d1 = b.symbol_dictionary(refs, glyph_classes(rng, 5), flags, second);
    show(b, d1);
    if (c.want)
      EXPECT_TRUE(fails_with(b.bytes, *c.want));
    else
      EXPECT_TRUE(decodes_to_page(b));
  }
}

TEST(SymbolDictionary, HeaderFieldErrors) {
  std::mt19937 rng(5);
  StreamBuilder b;
  b.page_info(100, 20);
  b.symbol_dictionary({}, glyph_classes(rng, 3), std::vector<bool>(3, true), {});
  // Page information is 30 bytes; the dictionary's data starts after its 11-byte header:
  // flags at +0, eight AT bytes, SDNUMEXSYMS at +10.
  const size_t data = 30 + 11;
  struct Case {
    size_t offset;
    uint8_t value;
    Jbig2Error want;
  };
  // Fields are big-endian: data + 13 is the low byte of SDNUMEXSYMS, while 0xFF at data + 11 turns
  // 3 into 0x00FF0003. The patches at data + 1 leave the Huffman bit clear, so the table
  // selections are expected to be checked in arithmetic coding too.
  for (const Case& c : std::vector<Case>{
           {data + 13, 4, err_symbol(kSymbolExportCount)},  // SDNUMEXSYMS 4, three exported
           {data + 1, 0x08, err_huffman(kHuffmanReservedSelection)},  // SDHUFFDH 2
           {data + 1, 0x20, err_huffman(kHuffmanReservedSelection)},  // SDHUFFDW 2
           {data + 1, 0x40,
            err_huffman(kHuffmanNoCustomTable)},  // custom BMSIZE table, none referred to
           {data + 11, 0xFF, err_limit(kLimitSymbolCount)},  // SDNUMEXSYMS + SDNUMNEWSYMS > 65535
           {data + 3, 0x00,
            err(Jbig2ErrorKind::Template,
                kTemplateAdaptivePixel)},  // A1 = (3, 0) is not before the pixel
       }) {
    // Patch a copy, so that no case inherits the byte changed by the one before.
    auto bytes = b.bytes;
    bytes[c.offset] = c.value;
    EXPECT_TRUE(fails_with(bytes, c.want)) << c.offset;
  }
}

TEST(SymbolDictionary, ExportsASubsetAcrossDictionaries) {
  std::mt19937 rng(6);
  StreamBuilder b;
  b.page_info(200, 20);
  uint32_t d0 = b.symbol_dictionary({}, glyph_classes(rng, 4), std::vector<bool>(4, true), {});
  // Re-exports input symbols 1 and 3 and new symbol 1; the same dictionary referred to twice
  // contributes its symbols twice.
  std::vector<bool> flags = {false, true,  false, true, false, false,
                             false, false, false, true, false};
  SymbolDictParams p;
  p.tmpl = 2;
  p.at = {{2, -1}};
  // The eleven flags are 4 + 4 input symbols and 3 new ones. New symbols start at index 8, so flag
  // 9 is new symbol 1.
  uint32_t d1 = b.symbol_dictionary({d0, d0}, glyph_classes(rng, 3), flags, p);
  show(b, d1);
  EXPECT_TRUE(decodes_to_page(b));
}

TEST(SymbolDictionary, HuffmanWithEmptyAndUncompressedClasses) {
  std::mt19937 rng(7);
  StreamBuilder b;
  b.page_info(300, 40);
  std::vector<std::vector<NewSymbol>> classes(3);
  // Three height classes of 3, 8 and 13 rows; widths run from 1, 12, 20 in the first to 3, 14, 22
  // in the last.
  for (int c = 0; c < 3; ++c)
    for (uint32_t w : {1u, 12u, 20u}) {
      NewSymbol s;
      s.bitmap = ovtest::jbig2::random_img(rng, w + uint32_t(c), 3 + 5 * uint32_t(c), 110, false);
      classes[c].push_back(s);
    }
  SymbolDictParams p;
  p.huffman = true;
  uint32_t d = b.symbol_dictionary({}, classes, std::vector<bool>(9, true), p);
  show(b, d);
  EXPECT_TRUE(decodes_to_page(b));
}

TEST(SymbolDictionary, AggregateInstanceLimit) {
  // One symbol aggregated from 10,001 instances: the aggregate's work is charged, then the text
  // region procedure refuses it before reading any instance.
  for (uint32_t n : {10001u, 0u}) {
    ovtest::jbig2::MqEncoder mq;
    // Each kind of integer adapts its own contexts, so the three values need separate arrays, all
    // starting at zero.
    std::vector<uint8_t> iadh(512), iadw(512), iaai(512);
    ovtest::jbig2::encode_int(mq, iadh, 5);
    ovtest::jbig2::encode_int(mq, iadw, 5);
    ovtest::jbig2::encode_int(mq, iaai, int32_t(n));
    auto coded = mq.finish();
    std::vector<uint8_t> d = {0x10, 0x02};  // SDREFAGG, SDRTEMPLATE 1, SDTEMPLATE 0
    // Four adaptive pixels as signed pairs: (3, -1), (-3, -1), (2, -2) and (-2, -2). Then come the
    // exported and new symbol counts, both 1.
    d.insert(d.end(), {3, 0xFF, 0xFD, 0xFF, 2, 0xFE, 0xFE, 0xFE});
    d.insert(d.end(), {0, 0, 0, 1, 0, 0, 0, 1});
    d.insert(d.end(), coded.begin(), coded.end());
    StreamBuilder b;
    b.page_info(10, 10);
    b.segment(0, {}, d);
    EXPECT_TRUE(
        fails_with(b.bytes, n ? err_symbol(kSymbolInstances) : err_symbol(kSymbolStructure)))
        << n;
  }
}

}  // namespace
}  // namespace folaria::jbig2
