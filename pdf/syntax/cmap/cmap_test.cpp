/*
 * Tests CMap lookups on small text and binary inputs built in memory, then checks the embedded
 * archive against published text CMaps. The hand-made binaries are assembled from a header and
 * length-prefixed sections, and are decoded with simple tables in which each code equals its
 * symbol, so the expected values can be worked out by hand. The last test loads every predefined
 * CMap from both sources and compares their answers for random codes and for codes at range edges.
 * It needs the text files on disk, while the others need only the library.
 */
#include "pdf/syntax/cmap/cmap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>

#include "pdf/syntax/cmap/cmap_binary.h"

namespace folaria::syntax {
namespace {

namespace fs = std::filesystem;

// The span borrows the string's storage, so a temporary argument lasts only until the end of the
// full expression.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Without a parent loader, so tests that need a parent attach it by hand.
std::unique_ptr<CMap> parse(const std::string& body) {
  return cmap_parse_text(bytes(body), nullptr, nullptr);
}

// An unmapped code and a multi-character string both give nullopt, so a wrong kind of result fails
// the comparison instead of throwing.
std::optional<char32_t> one_char(const CmapUnicode& u) {
  if (const char32_t* c = std::get_if<char32_t>(&u)) return *c;
  return std::nullopt;
}

TEST(Cmap, IdentityAndPredefinedNames) {
  const std::string n = "Identity-H";
  auto id = cmap_identity(false, bytes(n));
  EXPECT_EQ(cmap_lookup_cid(*id, 0x1234, 2), 0x1234u);
  // Identity maps two-byte codes only; other widths have no CID, even for a small value.
  EXPECT_EQ(cmap_lookup_cid(*id, 0x12, 1), std::nullopt);
  EXPECT_EQ(cmap_lookup_cid(*id, 0x1234, 3), std::nullopt);
  EXPECT_EQ(cmap_predefined_lookup(bytes("Identity-H")).index, 37u);
  EXPECT_EQ(cmap_predefined_lookup(bytes("identity-h")).index, kPredefinedOther);
  EXPECT_EQ(cmap_predefined_lookup(bytes("83pv-RKSJ-H")).index, 0u);
  EXPECT_EQ(cmap_predefined_lookup(bytes("V")).index, 64u);
  // Strictly ascending order also rules out duplicate names.
  for (size_t i = 1; i < kPredefinedCmapCount; ++i)
    EXPECT_LT(std::string(kPredefinedCmapNames[i - 1]), std::string(kPredefinedCmapNames[i]));
  EXPECT_EQ(cmap_character_collection(bytes("Adobe"), bytes("Japan2")).kind,
            CmapCollectionKind::Custom);
  EXPECT_EQ(cmap_character_collection(bytes("Adobe"), bytes("GB1")).kind, CmapCollectionKind::GB1);
}

TEST(Cmap, CidLookupsWithOverlapsResolvedAtLoad) {
  // The later range overrides part of the earlier one; the rest of the earlier range still maps.
  auto m = parse(
      "1 begincodespacerange <00> <FF> endcodespacerange\n"
      "2 begincidrange <20> <FF> 1 <40> <41> 500 endcidrange\n"
      "2 begincidchar <41> 10 <41> 20 endcidchar\n"
      "1 beginnotdefrange <00> <0F> 7 endnotdefrange\n");
  ASSERT_TRUE(m);
  // These go straight into the list of one-byte ranges, in definition order, and cmap_finish must
  // run before lookups can rely on them. The first range reaches 0xFFFFFFFF at code 0x1F, the
  // largest CID value. Its last code, 0x20, is taken over by the next range.
  m->cid[0].push_back({0x10, 0x20, 0xFFFFFFF0u});
  m->cid[0].push_back({0x20, 0xFF, 1});
  m->cid[0].push_back({0x40, 0x41, 500});
  m->cid[0].push_back({0x41, 0x41, 20});
  cmap_finish(*m);
  EXPECT_EQ(cmap_lookup_cid(*m, 0x20, 1), 1u);
  EXPECT_EQ(cmap_lookup_cid(*m, 0x40, 1), 500u);
  EXPECT_EQ(cmap_lookup_cid(*m, 0x41, 1), 20u);    // the last definition wins
  // 1 + (0x50 - 0x20) = 0x31, so the override at 0x40 does not disturb the offsets of the codes
  // after it.
  EXPECT_EQ(cmap_lookup_cid(*m, 0x50, 1), 0x31u);  // covered by the earlier range only
  EXPECT_EQ(cmap_lookup_cid(*m, 0x1F, 1), 0xFFFFFFFFu);
  // Every code of a notdef range gets the same CID, with no offset added.
  EXPECT_EQ(cmap_lookup_cid(*m, 0x05, 1), 7u);
  // Widths run from 1 to 4 bytes, and a width of 5 must give no result instead of indexing past
  // the lists.
  EXPECT_EQ(cmap_lookup_cid(*m, 0x05, 5), std::nullopt);
}

// Each byte is checked against its own bounds: the first in 81..9F, the second in 40..FC. 0x8AFD
// lies between 0x8140 and 0x9FFC as a number, yet it is invalid because FD exceeds FC.
TEST(Cmap, CodespaceValidityIsBytewise) {
  auto m = parse(
      "1 begincodespacerange <8140> <9FFC> endcodespacerange\n"
      "2 beginbfchar <8A7F> <0041> <8AFD> <0042> endbfchar\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(cmap_lookup_cid(*m, 0x8A7F, 2), 0x41u);  // valid: CID from its single character
  EXPECT_EQ(cmap_lookup_cid(*m, 0x8AFD, 2), std::nullopt);
}

TEST(Cmap, UnicodeLookups) {
  auto m = parse(
      "1 beginbfrange <0000> <FFFF> <0020> endbfrange\n"
      "3 beginbfrange <41> <43> <00E9> <50> <51> <D83DDE00> <60> <61> <FFFF> endbfrange\n"
      "1 beginbfchar <70> <00660069> endbfchar\n");
  ASSERT_TRUE(m);
  // Second code of its range: U+00E9 + 1.
  EXPECT_EQ(one_char(cmap_lookup_unicode(*m, 0x42, true)), U'\u00EA');
  // The surrogate pair D83D DE00 is U+1F600, and the offset is added to the decoded character, not
  // to the low unit.
  EXPECT_EQ(one_char(cmap_lookup_unicode(*m, 0x51, true)), char32_t{0x1F601});
  // U+FFFF + 1 leaves the 16-bit range that the single-unit destination started in, so the code is
  // unmapped. It does not fall back to the big range either.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(cmap_lookup_unicode(*m, 0x61, true)));
  EXPECT_EQ(std::get<std::u32string>(cmap_lookup_unicode(*m, 0x70, true)), U"fi");
  // The small ranges defined later win over the big one; codes next to them keep it.
  EXPECT_EQ(one_char(cmap_lookup_unicode(*m, 0x44, true)), char32_t{0x64});
  EXPECT_EQ(one_char(cmap_lookup_unicode(*m, 0x40, true)), char32_t{0x60});

  auto p = parse("1 beginbfchar <41> <0058> endbfchar\n");
  auto child = parse("1 begincodespacerange <00> <FF> endcodespacerange\n");
  child->parent = std::move(p);
  EXPECT_EQ(one_char(cmap_lookup_unicode(*child, 0x41, true)), U'X');
  // With false as the last argument the parent is not consulted, so the same code has no mapping.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(cmap_lookup_unicode(*child, 0x41, false)));
  EXPECT_EQ(cmap_lookup_cid(*child, 0x41, 1), 0x58u);  // answered by the parent
}

// The number is truncated toward zero before it is matched: 1.7 becomes 1 and -0.5 becomes 0.
// Other integers and non-numeric tokens leave the mode unspecified.
TEST(Cmap, TokenReaders) {
  struct Case {
    std::string in;
    CmapWritingMode want;
  };
  for (const Case& c :
       {Case{"1.7", CmapWritingMode::Vertical}, Case{"-0.5", CmapWritingMode::Horizontal},
        Case{"2", CmapWritingMode::Unspecified}, Case{"/x", CmapWritingMode::Unspecified}}) {
    PsScanner s(bytes(c.in));
    EXPECT_EQ(cmap_next_int(s), c.want) << c.in;
  }
  // With an odd byte count the first byte forms a unit of its own, as if a zero preceded it. Empty
  // input gives no result at all.
  const std::vector<uint8_t> three = {0x41, 0x00, 0x42};
  EXPECT_EQ(*cmap_utf16_units(three), (std::vector<uint16_t>{0x0041, 0x0042}));
  EXPECT_FALSE(cmap_utf16_units({}));
}

// ---- binary CMaps ----

std::vector<uint8_t> header(uint32_t total, uint8_t version = 1) {
  // The total is big-endian and is meant to include these 10 bytes. It is written as given, so
  // tests can pass a wrong one.
  return {'b',
          'c',
          'm',
          'a',
          'p',
          version,
          static_cast<uint8_t>(total >> 24),
          static_cast<uint8_t>(total >> 16),
          static_cast<uint8_t>(total >> 8),
          static_cast<uint8_t>(total)};
}

void add_section(std::vector<uint8_t>& d, uint8_t tag, const std::vector<uint8_t>& body) {
  // The section length counts its own tag byte and 4 length bytes, hence the 5.
  const uint32_t len = static_cast<uint32_t>(body.size() + 5);
  d.push_back(tag);
  for (int i = 3; i >= 0; --i) d.push_back(static_cast<uint8_t>(len >> (8 * i)));
  d.insert(d.end(), body.begin(), body.end());
}

std::vector<uint8_t> with_sections(const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& s,
                                   size_t extra = 0) {
  std::vector<uint8_t> body;
  for (const auto& [t, b] : s) add_section(body, t, b);
  // The extra zero bytes are counted in the header total, so they appear as leftover data after
  // the last section and not as a length mismatch.
  body.insert(body.end(), extra, 0);
  auto d = header(static_cast<uint32_t>(body.size() + 10));
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

// A table whose symbols all have 8-bit codes equal to their value (256 symbols of length 8).
BcmapTables byte_tables() {
  // Layout: symbol count 0x0100, longest code length 8, then a 16-bit count for each length 1 to
  // 8, where only the last is nonzero. The symbols follow in code order, 4 bytes each for table A
  // and 1 byte for table B.
  std::vector<uint8_t> a = {0x01, 0x00, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00};
  for (uint32_t s = 0; s < 256; ++s) a.insert(a.end(), {0, 0, 0, static_cast<uint8_t>(s)});
  std::vector<uint8_t> b = {0x01, 0x00, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00};
  for (uint32_t s = 0; s < 256; ++s) b.push_back(static_cast<uint8_t>(s));
  BcmapReader ra(a), rb(b);
  return {*bcmap_read_code_table(ra, true), *bcmap_read_code_table(rb, false)};
}

TEST(BinaryCmap, HeaderAndSectionFraming) {
  const BcmapTables t = byte_tables();
  auto empty = cmap_parse_binary_with(header(10), t, nullptr, 1);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->wmode, CmapWritingMode::Unspecified);
  // Rejected in turn: another version, a total smaller than the header, and a total larger than
  // the data.
  EXPECT_FALSE(cmap_parse_binary_with(header(10, 2), t, nullptr, 1));
  EXPECT_FALSE(cmap_parse_binary_with(header(9), t, nullptr, 1));
  EXPECT_FALSE(cmap_parse_binary_with(header(11), t, nullptr, 1));
  // Tags 0 and 23 are not accepted, even with an empty body.
  EXPECT_FALSE(cmap_parse_binary_with(with_sections({{0, {}}}), t, nullptr, 1));
  EXPECT_FALSE(cmap_parse_binary_with(with_sections({{23, {}}}), t, nullptr, 1));
  // The section itself is complete, but the 3 bytes after it cannot hold another 5-byte section
  // header.
  EXPECT_FALSE(cmap_parse_binary_with(with_sections({{11, {0}}}, 3), t, nullptr, 1));
  EXPECT_FALSE(cmap_parse_binary_with(with_sections({{11, {}}}), t, nullptr, 1));
  // An out-of-range mode value is tolerated and read as unspecified, whereas a missing value fails
  // the parse.
  auto w = cmap_parse_binary_with(with_sections({{11, {5}}}), t, nullptr, 1);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->wmode, CmapWritingMode::Unspecified);
  EXPECT_TRUE(cmap_parse_binary_with(with_sections({{10, {9, 0, 0}}}), t, nullptr, 1));
}

TEST(BinaryCmap, CodedCidRangeBlock) {
  // N=2, deltas 0x20 and 0x05, lengths 0x5D and 0x0A, stored cids 1 and 0.
  const std::vector<uint8_t> body = {0, 2, 0, 0,    0,    2, 0x20, 0x05, 0,
                                     0, 0, 2, 0x5D, 0x0A, 0, 1,    0,    0};
  auto m = cmap_parse_binary_with(with_sections({{1, body}}), byte_tables(), nullptr, 1);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->cid[0].size(), 2u);
  EXPECT_EQ(m->cid[0][0].start, 0x20u);
  // The stored length is one less than end - start: 0x20 + 0x5D + 1 = 0x7E.
  EXPECT_EQ(m->cid[0][0].end, 0x7Eu);
  EXPECT_EQ(m->cid[0][0].cid, 1u);
  // The delta counts from the code after the previous range: 0x7E + 1 + 0x05 = 0x84.
  EXPECT_EQ(m->cid[0][1].start, 0x84u);
  EXPECT_EQ(m->cid[0][1].end, 0x8Fu);
  // The stored CID is relative to the value that would continue the previous range. That range has
  // 95 codes starting at CID 1, so 96 + 0 = 96.
  EXPECT_EQ(m->cid[0][1].cid, 96u);
  // A Unicode block whose bit stream ends before its N symbols is invalid.
  const std::vector<uint8_t> short_uni = {0, 3, 0, 0, 0, 1, 0x41, 0, 0x41, 0, 0x42, 0, 0x43};
  // One stream byte carries a single 8-bit code, while N asks for three.
  EXPECT_FALSE(cmap_parse_binary_with(with_sections({{17, short_uni}}), byte_tables(), nullptr, 1));
}

TEST(BinaryCmap, CanonicalCodeTable) {
  // Counts 1 and 2 for lengths 1 and 2: codes 0, 10, 11.
  const std::vector<uint8_t> table = {0, 3, 2, 0, 1, 0, 2, 7, 8, 9};
  // The bytes are count 3, longest length 2, the two per-length counts, then symbols 7, 8 and 9.
  BcmapReader r(table);
  auto t = bcmap_read_code_table(r, false);
  ASSERT_TRUE(t);
  const auto& root = t->nodes[0];
  // A missing child is -1, so this has to hold before the index is cast to size_t.
  ASSERT_GE(root.child[0], 0);
  EXPECT_TRUE(t->nodes[static_cast<size_t>(root.child[0])].leaf);
  EXPECT_EQ(t->nodes[static_cast<size_t>(root.child[0])].symbol, 7u);
  const auto& one = t->nodes[static_cast<size_t>(root.child[1])];
  EXPECT_EQ(t->nodes[static_cast<size_t>(one.child[0])].symbol, 8u);
  EXPECT_EQ(t->nodes[static_cast<size_t>(one.child[1])].symbol, 9u);
}

TEST(EmbeddedCmap, ArchiveIndex) {
  // The last valid index is 64, so 65 is the first one past the end.
  EXPECT_FALSE(cmap_embedded_data(65));
  EXPECT_FALSE(cmap_embedded_data(70));
  const auto first = cmap_embedded_data(0);
  ASSERT_TRUE(first);
  auto m = cmap_parse_binary(*first);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->name);
  // The embedded data must follow the order of the predefined names, since an index is the only
  // link between them.
  EXPECT_EQ(std::string(m->name->begin(), m->name->end()), "83pv-RKSJ-H");
}

// ---- embedded against the published text ----

std::map<std::string, fs::path>& text_files() {
  // Scanned once, on first use. The error code turns a directory that cannot be opened into an
  // empty map, which the test then reports clearly. If a file name occurs twice, the first one
  // found is kept.
  static std::map<std::string, fs::path> files = [] {
    std::map<std::string, fs::path> f;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(OV_CMAP_TEXT_DIR, ec), end; !ec && it != end; ++it)
      if (it->is_regular_file()) f.emplace(it->path().filename().string(), it->path());
    return f;
  }();
  return files;
}

// Passes itself as the parent loader, so a usecmap chain is resolved from the text files too. A
// name without a file gives null.
std::unique_ptr<CMap> load_text(std::span<const uint8_t> name, size_t depth, void*) {
  const auto it = text_files().find(std::string(name.begin(), name.end()));
  if (it == text_files().end()) return nullptr;
  std::ifstream f(it->second, std::ios::binary);
  const std::vector<uint8_t> data{std::istreambuf_iterator<char>(f), {}};
  return cmap_parse_text(data, &load_text, nullptr, depth);
}

TEST(EmbeddedCmap, EveryCmapAnswersLikeItsText) {
  ASSERT_FALSE(text_files().empty()) << "poppler-data is needed";
  // The fixed seed makes every run sample the same codes, so a failure can be repeated.
  std::mt19937 rng(1234);
  for (uint32_t i = 0; i < kPredefinedCmapCount; ++i) {
    const std::string name = kPredefinedCmapNames[i];
    auto text = load_text(bytes(name), 1, nullptr);
    ASSERT_TRUE(text) << name;
    auto bin = cmap_parse_binary(*cmap_embedded_data(i));
    ASSERT_TRUE(bin) << name;
    EXPECT_EQ(bin->wmode, text->wmode) << name;
    EXPECT_EQ(bin->collection, text->collection) << name;
    // Random codes of every width, and codes at and around the ends of the defined ranges.
    std::vector<std::pair<uint32_t, uint8_t>> codes;
    for (int k = 0; k < 400; ++k) {
      const uint8_t w = static_cast<uint8_t>(1 + rng() % 4);
      // Keeps the top w bytes of the random value: a shift by 24 for one byte, by 0 for four.
      codes.push_back({static_cast<uint32_t>(rng()) >> (32 - 8 * w), w});
    }
    // About one range in eight is sampled, to keep the run short. The code after the end catches
    // ranges decoded one too long. It may exceed its width, as 0xFF + 1 does for one byte, but
    // both sides get the same input.
    for (uint8_t w = 1; w <= 4; ++w)
      for (const auto& r : text->cid[w - 1u])
        if (rng() % 8 == 0) codes.insert(codes.end(), {{r.start, w}, {r.end, w}, {r.end + 1, w}});
    for (const auto& u : text->unicode)
      if (rng() % 8 == 0) codes.insert(codes.end(), {{u.start, 2}, {u.end, 2}, {u.end + 1, 2}});
    // The first mismatch ends the whole test, so the message names the CMap and the code.
    for (const auto& [code, w] : codes) {
      ASSERT_EQ(cmap_lookup_cid(*bin, code, w), cmap_lookup_cid(*text, code, w))
          << name << " code " << std::hex << code << " width " << int(w);
      ASSERT_EQ(cmap_lookup_unicode(*bin, code, true), cmap_lookup_unicode(*text, code, true))
          << name << " code " << std::hex << code;
    }
  }
}

}  // namespace
}  // namespace folaria::syntax
