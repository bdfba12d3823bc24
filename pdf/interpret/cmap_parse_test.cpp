/*
 * Parses small CMap programs from strings and checks the result through lookups of CIDs and
 * Unicode values. The text tests cover keys, sections, overlapping entries, damaged input and
 * parent chains; the binary tests build headers and sections byte by byte. Parents come from
 * resolvers that the tests define over their own strings, or from the embedded collection. The
 * last test goes through font dictionaries in a test document, where /ToUnicode may be a stream, a
 * name or something unusable.
 */
#include "pdf/interpret/cmap_parse.h"

#include <gtest/gtest.h>

#include <map>

#include "pdf/interpret/tounicode.h"
#include "testing/interpret/font_test_doc.h"

namespace folaria::interpret {
namespace {

using syntax::CMap;
using syntax::CmapUnicode;

// The span borrows from s, so the string must live until the parse is done.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::unique_ptr<CMap> parse(const std::string& s, const CmapResolver& r = nullptr) {
  return cmap_parse(bytes_of(s), r, 0);
}
// Folds the lookup result into one string: a single character and a longer text both come back as
// text, and no mapping as an empty string.
std::u32string uni(const CMap& m, uint32_t code) {
  const CmapUnicode u = syntax::cmap_lookup_unicode(m, code, true);
  if (const char32_t* c = std::get_if<char32_t>(&u)) return std::u32string(1, *c);
  if (const auto* t = std::get_if<std::u32string>(&u)) return *t;
  return {};
}

// A resolver over named CMap texts (or binary bytes) held by the test.
CmapResolver resolver_of(std::shared_ptr<std::map<std::string, std::string>> maps) {
  // The lambda holds its own share of the map, so the spans it returns stay valid while the
  // resolver exists, provided the map is not changed.
  return std::make_shared<const CmapResolverFn>(
      [maps](const CmapQuery& q) -> std::optional<std::span<const uint8_t>> {
        const std::string name(q.other.begin(), q.other.end());
        auto it = maps->find(name);
        if (it == maps->end()) return std::nullopt;
        return bytes_of(it->second);
      });
}

TEST(CmapText, EmptyKeysAndCollection) {
  // No token is unreadable here, so no problem is noted and an empty CMap comes back rather than
  // null.
  for (const char* text : {"", "% only a comment\n%another"}) {
    auto m = parse(text);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(m->wmode, syntax::CmapWritingMode::Unspecified);
    EXPECT_TRUE(m->unicode.empty());
  }
  struct Case {
    const char* text;
    syntax::CmapWritingMode wmode;
  };
  // Only 0 and 1 select a mode; another number, or a value that is not a number, leaves it
  // unspecified.
  for (const Case& c : {Case{"/WMode 1 def", syntax::CmapWritingMode::Vertical},
                        Case{"/WMode 0 def", syntax::CmapWritingMode::Horizontal},
                        Case{"/WMode 2 def", syntax::CmapWritingMode::Unspecified},
                        Case{"/WMode /V def", syntax::CmapWritingMode::Unspecified}})
    EXPECT_EQ(parse(c.text)->wmode, c.wmode) << c.text;
  auto no_supp = parse("/CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) >> def");
  EXPECT_FALSE(no_supp->collection);
  // The keys are found although they sit inside a dictionary, because "<<" and ">>" are skipped
  // like white space.
  auto six = parse("<< /Registry (Adobe) /Ordering (Japan1) /Supplement 6 >>");
  ASSERT_TRUE(six->collection);
  EXPECT_EQ(six->collection->kind, syntax::CmapCollectionKind::Japan1);
  EXPECT_EQ(six->supplement, 6);
  // A real supplement is cut toward zero, so 2.7 becomes 2.
  EXPECT_EQ(parse("/Registry (Adobe) /Ordering (GB1) /Supplement 2.7")->supplement, 2);
  // The escape #41 in the name is decoded to the letter A.
  auto named = parse("/CMapName /My#41Map def");
  ASSERT_TRUE(named->name);
  EXPECT_EQ(std::string(named->name->begin(), named->name->end()), "MyAMap");
}

TEST(CmapText, Sections) {
  // Each section but the notdef one and the single CID mixes good and bad entries. Dropped are the
  // code space with ends of different length, the CID range with value -1, and the bfchar
  // destinations that are a name or empty; the entries after them must still be read in step.
  auto m = parse(
      "begincodespacerange <00> <80FF> <8140> <9FFC> endcodespacerange\n"
      "2 begincidrange <0000> <00FF> 1 <20> <7E> -1 endcidrange\n"
      "begincidchar <41> 7 endcidchar\n"
      "beginnotdefrange <00> <1F> 1 endnotdefrange\n"
      "beginbfchar <0041> /A <0042> <> <01> <0041> endbfchar\n");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->codespaces.size(), 1u);
  EXPECT_EQ(m->codespaces[0].low, 0x8140u);
  EXPECT_EQ(m->codespaces[0].high, 0x9FFCu);
  EXPECT_EQ(m->codespaces[0].width, 2);
  // The two-byte range starts at CID 1, so code 0x10 gives 1 + 16 = 17.
  EXPECT_EQ(syntax::cmap_lookup_cid(*m, 0x0010, 2), 17u);
  EXPECT_EQ(syntax::cmap_lookup_cid(*m, 0x41, 1), 7u);
  // The same number as a one-byte code misses the two-byte range above.
  EXPECT_EQ(syntax::cmap_lookup_cid(*m, 0x10, 1), 1u);  // notdef range
  EXPECT_EQ(uni(*m, 0x01), U"A");
  EXPECT_EQ(uni(*m, 0x41), U"");
  EXPECT_EQ(uni(*m, 0x42), U"");
}

TEST(CmapText, BfRanges) {
  // The array is one element shorter than the range, so code 2 stays unmapped.
  auto arr = parse("beginbfrange <0000> <0002> [<0041> <0042>] endbfrange");
  EXPECT_EQ(uni(*arr, 0), U"A");
  EXPECT_EQ(uni(*arr, 1), U"B");
  EXPECT_EQ(uni(*arr, 2), U"");
  // The name /B ends the array, so even the valid <0043> after it is not used.
  auto stop = parse("beginbfrange <0000> <0002> [<0041> /B <0043>] endbfrange");
  EXPECT_EQ(uni(*stop, 0), U"A");
  EXPECT_EQ(uni(*stop, 1), U"");
  EXPECT_EQ(uni(*stop, 2), U"");
  // The offset is added to the last unit: FFFE + 1 is FFFF, but + 2 no longer fits in 16 bits and
  // gives nothing. For <00660066> code 0x11 changes only the second f to g.
  auto offs = parse("beginbfrange <00FF> <0101> <FFFE> <0010> <0011> <00660066> endbfrange");
  EXPECT_EQ(uni(*offs, 0xFF), U"\uFFFE");
  EXPECT_EQ(uni(*offs, 0x100), U"\uFFFF");
  EXPECT_EQ(uni(*offs, 0x101), U"");
  EXPECT_EQ(uni(*offs, 0x11), U"fg");
  // A reversed range is dropped, with a string or an array destination.
  auto rev = parse("beginbfrange <0005> <0001> <0041> <0009> <0007> [<41>] endbfrange");
  ASSERT_TRUE(rev);
  EXPECT_TRUE(rev->unicode.empty());
}

TEST(CmapText, LaterEntriesReplaceOnlyWhatTheyCover) {
  // Code 0x41 is cut out of the wide range and defined twice, so the last value y counts. The
  // codes after the cut must still be measured from the range's original start: 0x20 + 0x42 =
  // 0x62.
  auto m = parse(
      "beginbfrange <00> <FF> <0020> endbfrange beginbfchar <41> <0078> <41> <0079> endbfchar");
  EXPECT_EQ(uni(*m, 0x40), U"\u0060");
  EXPECT_EQ(uni(*m, 0x41), U"y");
  EXPECT_EQ(uni(*m, 0x42), U"\u0062");
  EXPECT_EQ(uni(*m, 0xFF), U"\u011F");
  // The other order: the wide range defined last wins everywhere.
  auto r = parse("beginbfchar <41> <0078> endbfchar beginbfrange <00> <FF> <0020> endbfrange");
  EXPECT_EQ(uni(*r, 0x41), U"\u0061");
  // Code 0x10 is replaced by 5, while 0x11 keeps its offset in the range: 100 + 17 = 117.
  auto cid = parse("begincidrange <0000> <00FF> 100 endcidrange begincidchar <0010> 5 endcidchar");
  EXPECT_EQ(syntax::cmap_lookup_cid(*cid, 0x10, 2), 5u);
  EXPECT_EQ(syntax::cmap_lookup_cid(*cid, 0x11, 2), 117u);
}

TEST(CmapText, DamagedInput) {
  // An unterminated section keeps what it read.
  auto open_end = parse("beginbfchar <01> <0041>");
  ASSERT_TRUE(open_end);
  EXPECT_EQ(uni(*open_end, 1), U"A");
  // An entry cut short swallows the end keyword; the section goes on.
  auto swallow = parse("beginbfchar <01> endbfchar <02> <0042> endbfchar");
  ASSERT_TRUE(swallow);
  EXPECT_EQ(uni(*swallow, 2), U"B");
  // An unreadable token where an entry starts ends the parse there.
  auto brace = parse("beginbfchar { <01> <0041> endbfchar beginbfchar <02> <0042> endbfchar");
  EXPECT_FALSE(brace);
  // The first section was complete before the stray brace, so its entry survives while the one
  // behind the brace is lost.
  auto brace_after = parse("beginbfchar <03> <0043> endbfchar beginbfchar } <02> <0042> endbfchar");
  ASSERT_TRUE(brace_after);
  EXPECT_EQ(uni(*brace_after, 3), U"C");
  EXPECT_EQ(uni(*brace_after, 2), U"");
  EXPECT_FALSE(parse("{ junk }"));
  // With no resolver the parent cannot be found, and without an entry of its own the CMap is
  // refused.
  EXPECT_FALSE(parse("/Foo usecmap"));
  auto with_entry = parse("/Foo usecmap beginbfchar <01> <0041> endbfchar");
  ASSERT_TRUE(with_entry);
  EXPECT_FALSE(with_entry->parent);
  // Too many unreadable tokens end the parse before later entries.
  std::string junk;
  for (int i = 0; i < 1025; ++i) junk += ") ";
  EXPECT_FALSE(parse(junk + "beginbfchar <01> <0041> endbfchar"));
  // Removes one ") " and leaves 1024 unreadable tokens, exactly the limit, so the entry behind
  // them is reached.
  junk.resize(junk.size() - 2);
  EXPECT_TRUE(parse(junk + "beginbfchar <01> <0041> endbfchar"));
}

TEST(CmapText, UsecmapChains) {
  // The top text is parsed at depth 0 and Ci at depth i. With length 16 the chain ends at C15.
  // With 17, C16 would be at depth 16 and is refused, but C15 has an entry of its own and survives
  // without a parent, so both lengths give 15 ancestors.
  for (int length : {16, 17}) {
    auto maps = std::make_shared<std::map<std::string, std::string>>();
    for (int i = 1; i < length; ++i) {
      std::string body =
          "beginbfchar <" + std::string(1, "0123456789ABCDEF"[i % 16]) + "0> <0041> endbfchar";
      if (i + 1 < length) body = "/C" + std::to_string(i + 1) + " usecmap " + body;
      (*maps)["C" + std::to_string(i)] = body;
    }
    auto top = parse("/C1 usecmap beginbfchar <FF> <0042> endbfchar", resolver_of(maps));
    ASSERT_TRUE(top) << length;
    int ancestors = 0;
    for (const CMap* p = top->parent.get(); p; p = p->parent.get()) ++ancestors;
    EXPECT_EQ(ancestors, 15) << length;
  }
}

// Builds a header and, if a parent is named, one section of type 9. For "B1" the section length is
// 2 + 5 = 7 and the total is 17, both written big-endian.
std::string binary_cmap(const std::string& parent) {
  std::string sections;
  if (!parent.empty()) {
    const uint32_t len = static_cast<uint32_t>(parent.size() + 5);
    sections += '\x09';
    for (int i = 3; i >= 0; --i) sections += static_cast<char>(len >> (8 * i));
    sections += parent;
  }
  const uint32_t total = static_cast<uint32_t>(10 + sections.size());
  std::string out = "bcmap\x01";
  for (int i = 3; i >= 0; --i) out += static_cast<char>(total >> (8 * i));
  return out + sections;
}

TEST(CmapBinary, HeaderSectionsAndChains) {
  auto empty = parse(binary_cmap(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->wmode, syntax::CmapWritingMode::Unspecified);
  std::string too_long = binary_cmap("");
  // The last byte of the total now claims 11 bytes where only 10 exist.
  too_long[9] = 11;
  EXPECT_FALSE(parse(too_long));
  std::string version = binary_cmap("");
  version[5] = 2;
  EXPECT_FALSE(parse(version));
  // Types 0 and 23 lie outside the known range, and type 11 needs at least one body byte but gets
  // a length of 5, which means an empty body. The explicit string lengths keep the zero bytes.
  for (char type : {'\x00', '\x17', '\x0b'}) {
    std::string s =
        std::string("bcmap\x01\x00\x00\x00\x0f", 10) + type + std::string("\x00\x00\x00\x05", 4);
    EXPECT_FALSE(parse(s)) << static_cast<int>(type);
  }
  std::string vertical =
      std::string("bcmap\x01\x00\x00\x00\x10", 10) + std::string("\x0b\x00\x00\x00\x06\x01", 6);
  EXPECT_EQ(parse(vertical)->wmode, syntax::CmapWritingMode::Vertical);
  for (int length : {16, 17}) {
    auto maps = std::make_shared<std::map<std::string, std::string>>();
    for (int i = 1; i < length; ++i)
      (*maps)["B" + std::to_string(i)] =
          binary_cmap(i + 1 < length ? "B" + std::to_string(i + 1) : "");
    auto top = parse(binary_cmap("B1"), resolver_of(maps));
    // Here the parent refused at depth 16 fails its child, and so on up to the top, whereas a text
    // CMap with entries would only lose its parent.
    EXPECT_EQ(top != nullptr, length == 16) << length;
  }
  // The embedded collection: a vertical CMap whose parent is the horizontal one.
  auto v = cmap_parse(*syntax::cmap_embedded_data(2), cmap_resolver_embedded(), 0);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->wmode, syntax::CmapWritingMode::Vertical);
  EXPECT_TRUE(v->parent);
  EXPECT_TRUE(syntax::cmap_lookup_cid(*v, 0x8140, 2));
}

TEST(ToUnicode, StreamsNamesAndFailures) {
  testing::TestDoc d;
  d.object(1, "<< /Type /Catalog >>");
  d.object(2, "<< /ToUnicode 3 0 R >>");
  // The parent cannot be resolved, yet the entry read before usecmap keeps the CMap.
  d.stream(3, "", "beginbfchar <41> <0061> endbfchar /Foo usecmap");
  d.object(4, "<< /ToUnicode 5 0 R >>");
  d.stream(5, "", "");
  d.object(6, "<< /ToUnicode /Identity-H >>");
  d.object(7, "<< /ToUnicode 8 0 R >>");
  d.object(8, "/Identity-H");
  d.object(9, "<< /ToUnicode 10 0 R >>");
  // The stream data is plain text and not hexadecimal, so decoding it fails and no CMap results.
  d.stream(10, " /Filter /ASCIIHexDecode", "beginbfchar <41> <0061> endbfchar");
  d.object(11, "<< /ToUnicode (text) >>");
  d.open();
  const CmapResolver none = std::make_shared<const CmapResolverFn>(
      [](const CmapQuery&) -> std::optional<std::span<const uint8_t>> { return std::nullopt; });
  FontDecodeBudget budget;
  auto with_parent = font_read_to_unicode(d.dict(2).get(), none, budget);
  ASSERT_TRUE(with_parent);
  EXPECT_EQ(uni(*with_parent, 0x41), U"a");
  auto empty = font_read_to_unicode(d.dict(4).get(), none, budget);
  ASSERT_TRUE(empty);
  EXPECT_EQ(uni(*empty, 0x41), U"");
  EXPECT_FALSE(font_read_to_unicode(d.dict(6).get(), none, budget));
  const std::string identity_text = "beginbfrange <0000> <FFFF> <0000> endbfrange";
  std::vector<CmapQuery> asked;
  // Captures by reference, so asked and identity_text must outlive the calls that use this
  // resolver.
  const CmapResolver knows = std::make_shared<const CmapResolverFn>(
      [&](const CmapQuery& q) -> std::optional<std::span<const uint8_t>> {
        asked.push_back(q);
        return bytes_of(identity_text);
      });
  auto by_name = font_read_to_unicode(d.dict(6).get(), knows, budget);
  ASSERT_TRUE(by_name);
  EXPECT_EQ(uni(*by_name, 0x263A), U"\u263A");
  // Checked before object 7 is read, because that call may query the same resolver again.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].index, 37u);
  EXPECT_TRUE(font_read_to_unicode(d.dict(7).get(), knows, budget));
  EXPECT_FALSE(font_read_to_unicode(d.dict(9).get(), knows, budget));  // broken filter
  EXPECT_FALSE(font_read_to_unicode(d.dict(11).get(), knows, budget));
}

}  // namespace
}  // namespace folaria::interpret
