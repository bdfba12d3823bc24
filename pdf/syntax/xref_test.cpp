#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "pdf/syntax/document.h"
#include "pdf/syntax/filter.h"
#include "testing/pdf/test_pdf_writer.h"

namespace folaria::syntax {
namespace {
using folaria::syntax::testing::PdfWriter;
using folaria::syntax::testing::simple_document;

PdfOpenResult open(const std::string& bytes) {
  return open_document(FileBytes::from_vector(Bytes(bytes.begin(), bytes.end())), ByteView());
}

// A file of `bytes` in the temporary directory, removed with this.
struct TempFile {
  std::filesystem::path path;
  TempFile(const std::string& name, const std::string& bytes)
      : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
  }
  ~TempFile() { std::filesystem::remove(path); }
  // The file opened as a document's file whose streams are copied out.
  std::shared_ptr<FileBytes> copied() const {
    return FileBytes::map_file(path.string(), nullptr, FileBytes::StreamReads::Copied);
  }
};

// What `read` gives (how many values it read wrong) on each of eight threads at once, each with
// a parse context of its own, in thread order.
constexpr uint32_t kWrongThreads = 8;
template <class F>
std::vector<int> wrong_on_threads(const PdfDocument& d, F read) {
  std::vector<int> wrong(kWrongThreads, 0);
  std::vector<std::thread> ts;
  for (uint32_t t = 0; t < kWrongThreads; ++t)
    ts.emplace_back([&, t] { wrong[t] = read(t, pdf_parse_context_new(d.xref)); });
  for (auto& th : ts) th.join();
  return wrong;
}

std::optional<int64_t> int_object(const PdfDocument& d, uint32_t num, uint32_t gen = 0) {
  return resolve_chain<ReadI64>(PdfObjRef{num, gen}, pdf_parse_context_new(d.xref));
}

TEST(Open, ClassicTableAndPages) {
  auto r = open(simple_document(3));
  ASSERT_TRUE(r.doc);
  EXPECT_EQ(r.doc->pages.size(), 3u);
  EXPECT_FALSE(r.doc->repaired);
  EXPECT_EQ(r.doc->header_version, 7);
  PdfPageContent c = pdf_page_content_bytes(r.doc->pages[1]);
  Bytes out;
  while (stream_reader_read(c, out, 3) > 0) {
  }
  EXPECT_EQ(as_text(out), "0 0 m 10 10 l S");
}

// Shifted offsets and a missing table both open through the rebuild with the same pages.
TEST(Open, DamagedIndexesRepair) {
  std::string good = simple_document(4);
  std::string shifted = good;
  shifted.insert(good.find("1 0 obj"), "\n\n\n% padding that moves every object\n");
  std::string cut = good.substr(0, good.find("xref"));
  std::string no_startxref = good.substr(0, good.find("startxref"));
  for (const auto& bytes : {shifted, cut, no_startxref}) {
    auto r = open(bytes);
    ASSERT_TRUE(r.doc);
    EXPECT_TRUE(r.doc->repaired);
    EXPECT_EQ(r.doc->pages.size(), 4u);
  }
}

TEST(Open, XrefStreamsObjectStreamsAndIncrementalUpdates) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object_stream(10, {{2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                       {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Rotate -90 >>"},
                       {4, "42"},
                       {5, "(in stream)"}});
  size_t first = w.xref_stream(11, " /Root 1 0 R");
  // An update that replaces object 4 with a file-offset object.
  w.object(4, "43");
  w.xref_stream(12, " /Root 1 0 R /Prev " + std::to_string(first));
  auto r = open(w.bytes());
  ASSERT_TRUE(r.doc);
  EXPECT_FALSE(r.doc->repaired);
  ASSERT_EQ(r.doc->pages.size(), 1u);
  EXPECT_EQ(r.doc->pages[0].rotation, 3);
  EXPECT_EQ(r.doc->pages[0].media_box[2], 200);
  EXPECT_EQ(int_object(*r.doc, 4), 43);
  auto s = resolve_chain<ReadString>(PdfObjRef{5, 0}, pdf_parse_context_new(r.doc->xref));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bytes.text(), "in stream");
}

// Cross-reference streams of the field widths writers use (each read with widths of its own) and
// of others give the same index.
TEST(Open, XrefStreamFieldWidthsGiveTheSameIndex) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3, "<< /Type /Page /Parent 2 0 R >>");
  w.object(8, "(eight)", 1);
  w.object_stream(10, {{4, "42"}, {5, "(in stream)"}});
  const std::map<uint32_t, PdfXrefEntry> want = {
      {1, PdfXrefEntry::at(w.offset_of(1))},  {2, PdfXrefEntry::at(w.offset_of(2))},
      {3, PdfXrefEntry::at(w.offset_of(3))},  {4, PdfXrefEntry::member(10, 0)},
      {5, PdfXrefEntry::member(10, 1)},       {8, PdfXrefEntry::at(w.offset_of(8))},
      {10, PdfXrefEntry::at(w.offset_of(10))}};
  const std::string body = w.bytes();
  const std::vector<std::array<int, 3>> widths = {{1, 2, 1}, {1, 2, 2}, {1, 3, 1}, {1, 3, 2},
                                                  {1, 4, 1}, {1, 4, 2}, {2, 4, 2}, {1, 8, 2}};
  for (const std::array<int, 3>& width : widths) {
    std::string rows;
    auto put = [&](uint64_t v, int n) {
      for (int i = n - 1; i >= 0; --i) rows.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    for (uint32_t n = 0; n <= 10; ++n) {
      auto it = want.find(n);
      const bool member = it != want.end() && it->second.kind == PdfXrefEntry::InObjStm;
      put(it == want.end() ? 0 : member ? 2 : 1, width[0]);
      put(it == want.end() ? 0 : member ? it->second.stm : it->second.offset, width[1]);
      put(it == want.end() ? (n == 0 ? 65535 & ((1 << (8 * width[2])) - 1) : 0)
          : member         ? it->second.index
                           : (n == 8 ? 1 : 0),
          width[2]);
    }
    const std::string z = folaria::syntax::testing::zlib_compress(rows);
    const size_t at = body.size();
    const std::string file = body + "11 0 obj\n<< /Type /XRef /Size 11 /Root 1 0 R /W [" +
                             std::to_string(width[0]) + " " + std::to_string(width[1]) + " " +
                             std::to_string(width[2]) + "] /Filter /FlateDecode /Length " +
                             std::to_string(z.size()) + " >>\nstream\n" + z +
                             "\nendstream\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    const std::string where = "W [" + std::to_string(width[0]) + " " + std::to_string(width[1]) +
                              " " + std::to_string(width[2]) + "]";
    auto chain = xref_read_chain_at(as_bytes(file), file.rfind("startxref"));
    ASSERT_TRUE(chain) << where;
    std::map<uint32_t, PdfXrefEntry> got;
    for (const auto& [id, e] : chain->index) {
      EXPECT_EQ(id.gen, id.num == 8 ? 1u : 0u) << where;
      got[id.num] = e;
    }
    EXPECT_EQ(got, want) << where;
  }
}

TEST(Open, PrevLoopsAndChains) {
  // A /Prev that points back at the same section fails the chain; the rebuild still opens it.
  std::string doc = simple_document(1);
  size_t sx = doc.rfind("startxref");
  size_t off = std::stoul(doc.substr(sx + 10));
  std::string looped = doc;
  looped.insert(looped.find("/Root 1 0 R"), "/Prev " + std::to_string(off) + " ");
  auto r = open(looped);
  ASSERT_TRUE(r.doc);
  EXPECT_TRUE(r.doc->repaired);
  // /Prev as a reference nothing resolves ends the chain without using the number as offset.
  std::string ref_prev = doc;
  ref_prev.insert(ref_prev.find("/Root 1 0 R"), "/Prev 4 0 R ");
  auto r2 = open(ref_prev);
  ASSERT_TRUE(r2.doc);
  EXPECT_FALSE(r2.doc->repaired);
  // 256 chained sections are read, 257 are not.
  for (int sections : {256, 257}) {
    PdfWriter w;
    w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    size_t prev = w.xref_table(" /Root 1 0 R");
    for (int i = 1; i < sections; ++i) {
      w.forget_offsets();
      w.object(3, std::to_string(i));
      prev = w.xref_table(" /Root 1 0 R /Prev " + std::to_string(prev), 4);
    }
    XrefIndexMap index;
    std::set<uint64_t> visited;
    auto t = xref_read_section_chain(as_bytes(w.bytes()), prev, index, visited);
    EXPECT_EQ(t.has_value(), sections == 256) << sections;
  }
}

TEST(Open, FreedInNewestStillResolvesOlder) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  w.object(3, "7");
  size_t prev = w.xref_table(" /Root 1 0 R");
  w.raw(
      "xref\n0 1\n0000000000 65535 f\r\n3 1\n0000000000 00001 f\r\ntrailer\n<< /Size 4 /Root 1 0 R "
      "/Prev " +
      std::to_string(prev) + " >>\n");
  size_t at = w.bytes().rfind("xref\n0 1");
  w.raw("startxref\n" + std::to_string(at) + "\n%%EOF\n");
  auto r = open(w.bytes());
  ASSERT_TRUE(r.doc);
  EXPECT_EQ(int_object(*r.doc, 3), 7);
}

// Objects resolved while a thread holds an alias of the document's handle keep the document
// alive through it after the alias and every other handle are gone, and the alias is the calling
// thread's only while it lives.
TEST(DocumentAlias, ResolvedObjectsKeepTheDocument) {
  auto r = open(simple_document(3));
  ASSERT_TRUE(r.doc);
  std::weak_ptr<PdfXref> held = r.doc->xref;
  std::optional<DictRef> catalog;
  {
    PdfDocumentAlias alias(r.doc->xref);
    ASSERT_NE(PdfDocumentAlias::of(r.doc->xref.get()), nullptr);
    EXPECT_EQ(PdfDocumentAlias::of(r.doc->xref.get())->get(), r.doc->xref.get());
    std::thread([&] { EXPECT_EQ(PdfDocumentAlias::of(r.doc->xref.get()), nullptr); }).join();
    catalog = resolve_chain<ReadDict>(r.doc->xref->catalog, pdf_parse_context_new(r.doc->xref));
    ASSERT_TRUE(catalog);
    EXPECT_EQ((*catalog)->ctx.doc(), r.doc->xref.get());
  }
  EXPECT_EQ(PdfDocumentAlias::of(r.doc->xref.get()), nullptr);
  r.doc.reset();
  ASSERT_FALSE(held.expired());
  EXPECT_TRUE(pdf_dict_get_dict(**catalog, "Pages"));
  catalog.reset();
  EXPECT_TRUE(held.expired());
}

// The index against a plain map, over dense numbers, other generations, huge numbers, numbers that
// arrive before the array has grown to them, and replacement.
TEST(Index, AgreesWithAMapWhateverTheNumbers) {
  std::mt19937 rng(7);
  XrefIndexMap index;
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> want;
  auto put = [&](uint32_t num, uint32_t gen, uint64_t off) {
    index[PdfObjRef{num, gen}] = PdfXrefEntry::at(off);
    want[{num, gen}] = off;
  };
  put(50000, 0, 1);  // far beyond the count: kept aside, and found again once the array reaches it
  for (uint32_t n = 1; n <= 60000; ++n) put(n, 0, 100 + n);
  for (uint32_t n = 1; n <= 60000; n += 97) put(n, 1, 900000 + n);  // a second generation
  for (int i = 0; i < 200; ++i) put(static_cast<uint32_t>(rng() & 0x7FFFFFFF), rng() % 3, i);
  for (uint32_t n = 10; n <= 60000; n += 1000) put(n, 0, 7);  // replacement
  EXPECT_FALSE(index.try_emplace(PdfObjRef{5, 0}, PdfXrefEntry::at(3)).second);
  EXPECT_EQ(index.size(), want.size());
  for (const auto& [k, off] : want) {
    auto it = index.find(PdfObjRef{k.first, k.second});
    ASSERT_NE(it, index.end()) << k.first << " " << k.second;
    EXPECT_EQ(it->second.offset, off);
  }
  EXPECT_EQ(index.find(PdfObjRef{60001, 0}), index.end());
  EXPECT_EQ(index.count(PdfObjRef{2, 1}), 0u);
  size_t seen = 0;
  for (const auto& [id, e] : index) {
    ++seen;
    auto w = want.find({id.num, id.gen});
    ASSERT_NE(w, want.end());
    EXPECT_EQ(e.offset, w->second);
  }
  EXPECT_EQ(seen, want.size());
}

// Whole entries of both kinds come back as they went in: members of streams at generation 0 and
// at others, entries with fields their kind does not use, and an entry replaced by one of another
// shape (and back) at the same number.
TEST(Index, KeepsWholeEntriesOfEveryShape) {
  XrefIndexMap index;
  std::map<std::pair<uint32_t, uint32_t>, PdfXrefEntry> want;
  auto put = [&](uint32_t num, uint32_t gen, PdfXrefEntry e) {
    index[PdfObjRef{num, gen}] = e;
    want[{num, gen}] = e;
  };
  for (uint32_t n = 1; n <= 3000; ++n)
    put(n, 0, n % 3 ? PdfXrefEntry::member(n / 100 + 5000, n % 100) : PdfXrefEntry::at(n * 10));
  const struct {
    uint32_t num, gen;
    PdfXrefEntry e;
  } cases[] = {
      {7, 0, PdfXrefEntry::member(0xFFFFFFFFu, UINT64_MAX)},
      {8, 3, PdfXrefEntry::member(12, 4)},                  // a member at a further generation
      {9, 0, PdfXrefEntry{5, 6, 0, PdfXrefEntry::InFile}},  // an index beside an offset
      {10, 0, PdfXrefEntry{0, 2, 9, PdfXrefEntry::InFile}},
      {11, 0, PdfXrefEntry{4, 2, 9, PdfXrefEntry::InObjStm}},
      {12, 0xFFFFFFFFu, PdfXrefEntry::at(UINT64_MAX)},
      {13, 0, PdfXrefEntry{3, 0, 0, static_cast<PdfXrefEntry::Kind>(7)}},
      {9, 0, PdfXrefEntry::at(77)},  // back to a plain entry
      {14, 1, PdfXrefEntry::at(1)},
      {14, 0, PdfXrefEntry::member(3, 3)},
  };
  for (const auto& c : cases) put(c.num, c.gen, c.e);
  EXPECT_EQ(index.size(), want.size());
  for (const auto& [k, e] : want) {
    auto it = index.find(PdfObjRef{k.first, k.second});
    ASSERT_NE(it, index.end()) << k.first << " " << k.second;
    EXPECT_EQ(it->second, e) << k.first << " " << k.second;
    EXPECT_EQ(index.at(PdfObjRef{k.first, k.second}), e);
  }
  EXPECT_EQ(index.find(PdfObjRef{8, 2}), index.end());
  EXPECT_EQ(index.find(PdfObjRef{7, 1}), index.end());
  auto old = xref_index_insert(index, PdfObjRef{8, 3}, PdfXrefEntry::at(5));
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, PdfXrefEntry::member(12, 4));
  want[{8, 3}] = PdfXrefEntry::at(5);
  std::map<std::pair<uint32_t, uint32_t>, PdfXrefEntry> got;
  for (const auto& [id, e] : index) EXPECT_TRUE(got.emplace(std::pair(id.num, id.gen), e).second);
  EXPECT_EQ(got, want);
}

TEST(Resolution, ReferencesChainsCyclesAndRepair) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  // 40..80: each object is a reference to the next; 81 holds the value.
  for (uint32_t n = 40; n <= 80; ++n) w.object(n, std::to_string(n + 1) + " 0 R");
  w.object(81, "99");
  w.object(5, "<< /Self 5 0 R /V 1 >>");
  w.object(7, "<< /Wrong true >>");
  w.object(8, "12345");
  w.xref_table(" /Root 1 0 R");
  std::string bytes = w.bytes();
  auto r = open(bytes);
  ASSERT_TRUE(r.doc);
  auto ctx = pdf_parse_context_new(r.doc->xref);
  // 33 resolutions reach a value 32 hops behind the first; one more gives none.
  EXPECT_EQ(resolve_chain<ReadI64>(PdfObjRef{49, 0}, ctx), 99);
  EXPECT_FALSE(resolve_chain<ReadI64>(PdfObjRef{48, 0}, ctx));
  auto one = xref_resolve<ReadI64>(r.doc->xref.get(), 80, 0, ctx);
  ASSERT_TRUE(one && one->index() == 0);
  EXPECT_EQ(std::get<0>(*one), (PdfObjRef{81, 0}));
  // A dictionary's reference back to itself is refused.
  auto five = resolve_chain<ReadDict>(PdfObjRef{5, 0}, ctx);
  ASSERT_TRUE(five);
  EXPECT_FALSE(pdf_dict_get_dict(**five, "Self"));
  EXPECT_EQ(pdf_dict_get_integer(**five, "V"), 1);
  // Missing entries and wrong types do not repair.
  EXPECT_FALSE(resolve_chain<ReadDict>(PdfObjRef{999, 0}, ctx));
  EXPECT_FALSE(resolve_chain<ReadI64>(PdfObjRef{7, 0}, ctx));
  EXPECT_FALSE(r.doc->xref->repaired);
  // An entry pointing at a readable object of another number repairs once.
  {
    std::unique_lock<PdfIndexLock> lk(r.doc->xref->index_lock);
    r.doc->xref->index[PdfObjRef{81, 0}] = PdfXrefEntry::at(w.offset_of(8));
  }
  EXPECT_EQ(resolve_chain<ReadI64>(PdfObjRef{81, 0}, ctx), 99);
  EXPECT_TRUE(r.doc->xref->repaired);
}

TEST(Resolution, RepairOnlyForUnreadableBytesAndOnce) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  w.object(5, "true");
  w.object(6, "42");
  w.object(9, "(nine)", 1);
  w.xref_table(" /Root 1 0 R");
  auto r = open(w.bytes());
  ASSERT_TRUE(r.doc);
  PdfXref* x = r.doc->xref.get();
  auto point = [&](uint32_t num, uint32_t gen, size_t offset) {
    std::unique_lock<PdfIndexLock> lk(x->index_lock);
    x->index[PdfObjRef{num, gen}] = PdfXrefEntry::at(offset);
  };
  // A value of another type is no reason to repair.
  auto ctx = pdf_parse_context_new(r.doc->xref);
  EXPECT_FALSE(resolve_chain<ReadBool>(PdfObjRef{6, 0}, ctx));
  EXPECT_FALSE(x->repaired);
  // A context without a handle resolves nothing and reads no index.
  point(5, 0, 0);
  EXPECT_FALSE(resolve_chain<ReadBool>(PdfObjRef{5, 0}, PdfObjectContext{}));
  EXPECT_FALSE(x->repaired);
  // Bytes that hold no object: one repair, and the rebuilt index has the object.
  EXPECT_EQ(resolve_chain<ReadBool>(PdfObjRef{5, 0}, ctx), true);
  EXPECT_TRUE(x->repaired);
  // Once repaired, no second repair: unreadable bytes give none, a header of another generation
  // is taken, one of another number is not.
  point(6, 0, 0);
  EXPECT_FALSE(resolve_chain<ReadI64>(PdfObjRef{6, 0}, ctx));
  point(9, 0, w.offset_of(9));
  EXPECT_EQ(resolve_chain<ReadString>(PdfObjRef{9, 0}, ctx).value().view().size(), 4u);
  point(7, 0, w.offset_of(5));
  EXPECT_FALSE(resolve_chain<ReadBool>(PdfObjRef{7, 0}, ctx));
}

TEST(Resolution, ObjectStreamWithoutFirstStaysUnusable) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  const std::string z = folaria::syntax::testing::zlib_compress("20 0 21 2 7 8");
  w.object(10, "<< /Type /ObjStm /N 2 /Filter /FlateDecode /Length " + std::to_string(z.size()) +
                   " >>\nstream\n" + z + "\nendstream");
  w.xref_stream(40, " /Root 1 0 R");
  auto r = open(w.bytes());
  ASSERT_TRUE(r.doc);
  {
    std::unique_lock<PdfIndexLock> lk(r.doc->xref->index_lock);
    r.doc->xref->index[PdfObjRef{20, 0}] = PdfXrefEntry::member(10, 0);
    r.doc->xref->index[PdfObjRef{21, 0}] = PdfXrefEntry::member(10, 1);
  }
  auto ctx = pdf_parse_context_new(r.doc->xref);
  for (uint32_t n : {20u, 21u, 20u})
    EXPECT_FALSE(resolve_chain<ReadI64>(PdfObjRef{n, 0}, ctx)) << n;
  EXPECT_FALSE(r.doc->xref->repaired);
  // Its table is kept as unreadable for the document's life.
  const auto [found, table] = pdf_object_cache_get(*r.doc->xref, 10);
  EXPECT_TRUE(found);
  EXPECT_FALSE(table);
}

TEST(Resolution, ObjectStreamGuards) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  w.object_stream(10, {{20, "<< /A 1 >>"}, {21, "5"}});
  // Object stream 30 takes its /N from a member of itself.
  std::string head = "22 0 ";
  std::string z = folaria::syntax::testing::zlib_compress(head + "7");
  w.object(30, "<< /Type /ObjStm /N 22 0 R /First 5 /Filter /FlateDecode /Length " +
                   std::to_string(z.size()) + " >>\nstream\n" + z + "\nendstream");
  w.xref_stream(40, " /Root 1 0 R");
  auto r = open(w.bytes());
  ASSERT_TRUE(r.doc);
  PdfXref* x = r.doc->xref.get();
  {
    std::unique_lock<PdfIndexLock> lk(x->index_lock);
    x->index[PdfObjRef{22, 0}] = PdfXrefEntry::member(30, 0);
    x->index[PdfObjRef{23, 0}] = PdfXrefEntry::member(23, 0);
    x->index[PdfObjRef{24, 0}] = PdfXrefEntry::member(20, 0);  // 20 itself lies in a stream
    x->index[PdfObjRef{25, 0}] = PdfXrefEntry::member(10, 2);  // member index == count
  }
  auto ctx = pdf_parse_context_new(r.doc->xref);
  EXPECT_EQ(resolve_chain<ReadI64>(PdfObjRef{21, 0}, ctx), 5);
  EXPECT_FALSE(resolve_chain<ReadI64>(PdfObjRef{22, 0}, ctx));
  EXPECT_FALSE(resolve_chain<ReadI64>(PdfObjRef{23, 0}, ctx));
  EXPECT_FALSE(resolve_chain<ReadDict>(PdfObjRef{24, 0}, ctx));
  EXPECT_FALSE(resolve_chain<ReadDict>(PdfObjRef{25, 0}, ctx));
}

// Members of several streams asked for in turns, and a stream that fails between them: each
// member comes from its own stream, and the failed stream stays failed.
TEST(Resolution, MembersOfStreamsAskedForInTurns) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  for (uint32_t s = 0; s < 3; ++s) {
    std::vector<std::pair<uint32_t, std::string>> members;
    for (uint32_t m = 0; m < 4; ++m)
      members.push_back({100 + 10 * s + m, std::to_string(1000 * (s + 1) + m)});
    w.object_stream(10 + s, members);
  }
  w.object(
      13,
      "<< /Type /ObjStm /N 1 /First 4 /Filter /FlateDecode /Length 3 >>\nstream\nxyz\nendstream");
  w.xref_stream(40, " /Root 1 0 R");
  auto r = open(w.bytes());
  ASSERT_TRUE(r.doc);
  {
    std::unique_lock<PdfIndexLock> lk(r.doc->xref->index_lock);
    r.doc->xref->index[PdfObjRef{130, 0}] = PdfXrefEntry::member(13, 0);
  }
  auto ctx = pdf_parse_context_new(r.doc->xref);
  const struct {
    uint32_t num;
    std::optional<int64_t> want;
  } order[] = {{100, 1000}, {110, 2000},         {101, 1001}, {130, std::nullopt}, {121, 3001},
               {111, 2001}, {130, std::nullopt}, {103, 1003}, {123, 3003},         {120, 3000}};
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& o : order)
      EXPECT_EQ(resolve_chain<ReadI64>(PdfObjRef{o.num, 0}, ctx), o.want) << o.num << " " << pass;
}

// Members of more streams than stay decoded at once (even once the table keeps more, as it does
// when streams are decoded again), asked for across the streams in turns: a stream whose bytes
// were given back is decoded again for a member not read yet, and a member read before reads the
// same from its own copy. Every kind of value, the last member of each stream ending where its
// bytes do.
TEST(Resolution, MembersOfStreamsGivenBackReadAgain) {
  constexpr uint32_t kStreams = 160, kMembers = 6;
  auto number = [](uint32_t s, uint32_t m) { return 1000 + 10 * s + m; };
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  w.object(3, "7");
  for (uint32_t s = 0; s < kStreams; ++s) {
    const std::string v = std::to_string(s);
    std::vector<std::pair<uint32_t, std::string>> members = {
        {number(s, 0), "<< /N " + v + " /S (a) >>"},
        {number(s, 1), "[" + v + " 2 3]"},
        {number(s, 2), "(s" + v + ")"},
        {number(s, 3), "3 0 R"},
        {number(s, 4), "/N" + v},
        {number(s, 5), v}};
    // The writer ends each member with a line end; this stream's last member ends its bytes.
    std::string head, body;
    for (size_t i = 0; i < members.size(); ++i) {
      head += std::to_string(members[i].first) + " " + std::to_string(body.size()) + " ";
      body += members[i].second + (i + 1 < members.size() ? "\n" : "");
    }
    const std::string z = folaria::syntax::testing::zlib_compress(head + body);
    w.object(200 + s, "<< /Type /ObjStm /N " + std::to_string(kMembers) + " /First " +
                          std::to_string(head.size()) + " /Filter /FlateDecode /Length " +
                          std::to_string(z.size()) + " >>\nstream\n" + z + "\nendstream");
  }
  w.xref_stream(40, " /Root 1 0 R");
  auto r = open(w.bytes());
  ASSERT_TRUE(r.doc);
  {
    std::unique_lock<PdfIndexLock> lk(r.doc->xref->index_lock);
    for (uint32_t s = 0; s < kStreams; ++s)
      for (uint32_t m = 0; m < kMembers; ++m)
        r.doc->xref->index[PdfObjRef{number(s, m), 0}] = PdfXrefEntry::member(200 + s, m);
  }
  auto ctx = pdf_parse_context_new(r.doc->xref);
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t m = 0; m < kMembers; ++m) {
      for (uint32_t s = 0; s < kStreams; ++s) {
        SCOPED_TRACE(::testing::Message() << "stream " << s << " member " << m << " pass " << pass);
        const PdfObjRef ref{number(s, m), 0};
        switch (m) {
          case 0: {
            auto d = resolve_chain<ReadDict>(ref, ctx);
            ASSERT_TRUE(d);
            EXPECT_EQ(pdf_dict_get_integer(**d, "N"), int64_t{s});
            EXPECT_EQ(as_text(pdf_dict_get_string(**d, "S").value().view()), "a");
            break;
          }
          case 1: {
            auto a = resolve_chain<ReadArray>(ref, ctx);
            ASSERT_TRUE(a);
            EXPECT_EQ(as_text(a->view()), std::to_string(s) + " 2 3");
            break;
          }
          case 2:
            EXPECT_EQ(as_text(resolve_chain<ReadString>(ref, ctx).value().view()),
                      "s" + std::to_string(s));
            break;
          case 3:
            EXPECT_EQ(resolve_chain<ReadI64>(ref, ctx), 7);
            break;
          case 4:
            EXPECT_EQ(resolve_chain<ReadName>(ref, ctx).value().text(), "N" + std::to_string(s));
            break;
          default:
            EXPECT_EQ(resolve_chain<ReadI64>(ref, ctx), int64_t{s});
        }
      }
    }
  }
}

// A stream whose offset table lies: a member's value runs past the next member's offset, which
// points into it, and one member's value never ends. Each reads as it does in the whole stream.
TEST(Resolution, MembersWhoseOffsetsOverlapReadWhole) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  const std::string body = "<< /A [1 2] /B 3 >> 12345 (never closed";
  const std::string head = "20 0 21 12 22 20 23 22 24 26 ";
  const std::string z = folaria::syntax::testing::zlib_compress(head + body);
  w.object(10, "<< /Type /ObjStm /N 5 /First " + std::to_string(head.size()) +
                   " /Filter /FlateDecode /Length " + std::to_string(z.size()) + " >>\nstream\n" +
                   z + "\nendstream");
  w.xref_stream(40, " /Root 1 0 R");
  auto r = open(w.bytes());
  ASSERT_TRUE(r.doc);
  {
    std::unique_lock<PdfIndexLock> lk(r.doc->xref->index_lock);
    for (uint32_t m = 0; m < 5; ++m)
      r.doc->xref->index[PdfObjRef{20 + m, 0}] = PdfXrefEntry::member(10, m);
  }
  auto ctx = pdf_parse_context_new(r.doc->xref);
  for (int pass = 0; pass < 2; ++pass) {
    auto d = resolve_chain<ReadDict>(PdfObjRef{20, 0}, ctx);
    ASSERT_TRUE(d);
    EXPECT_EQ(pdf_dict_get_integer(**d, "B"), 3);
    EXPECT_EQ(resolve_chain<ReadName>(PdfObjRef{21, 0}, ctx).value().text(), "B");
    EXPECT_EQ(resolve_chain<ReadI64>(PdfObjRef{22, 0}, ctx), 12345);
    EXPECT_EQ(resolve_chain<ReadI64>(PdfObjRef{23, 0}, ctx), 345);
    EXPECT_FALSE(resolve_chain<ReadObject>(PdfObjRef{24, 0}, ctx));
  }
}

// Streams inflated in part at first and carried on to their whole later count at their whole
// size against the bound on the decoded bytes that stay: 40 streams of 400 KB each, the front
// member of each read first, then the long one after it.
TEST(Resolution, StreamsCarriedOnStayWithinTheBoundOnDecodedBytes) {
  constexpr uint32_t kStreams = 40;
  constexpr size_t kLong = 400 << 10;
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  const std::string text = "(" + std::string(kLong, 'x') + ")";
  for (uint32_t s = 0; s < kStreams; ++s) {
    const std::string front = "<< /S " + std::to_string(s) + " >>\n";
    const std::string head = std::to_string(1000 + 2 * s) + " 0 " + std::to_string(1001 + 2 * s) +
                             " " + std::to_string(front.size()) + " ";
    const std::string z = folaria::syntax::testing::zlib_compress(head + front + text);
    w.object(200 + s, "<< /Type /ObjStm /N 2 /First " + std::to_string(head.size()) +
                          " /Filter /FlateDecode /Length " + std::to_string(z.size()) +
                          " >>\nstream\n" + z + "\nendstream");
  }
  w.xref_stream(40, " /Root 1 0 R");
  auto r = open(w.bytes());
  ASSERT_TRUE(r.doc);
  {
    std::unique_lock<PdfIndexLock> lk(r.doc->xref->index_lock);
    for (uint32_t s = 0; s < kStreams; ++s)
      for (uint32_t m = 0; m < 2; ++m)
        r.doc->xref->index[PdfObjRef{1000 + 2 * s + m, 0}] = PdfXrefEntry::member(200 + s, m);
  }
  auto ctx = pdf_parse_context_new(r.doc->xref);
  for (uint32_t s = 0; s < kStreams; ++s) {
    SCOPED_TRACE(::testing::Message() << "stream " << s);
    auto d = resolve_chain<ReadDict>(PdfObjRef{1000 + 2 * s, 0}, ctx);
    ASSERT_TRUE(d);
    EXPECT_EQ(pdf_dict_get_integer(**d, "S"), int64_t{s});
    auto v = xref_resolve<ReadObject>(r.doc->xref.get(), 1001 + 2 * s, 0, ctx);
    ASSERT_TRUE(v && v->index() == 1);
    const PdfObject& o = std::get<1>(*v);
    ASSERT_EQ(o.index(), kString);
    EXPECT_EQ(std::get<PdfString>(o).bytes.size(), kLong);
  }
  size_t held = 0;
  for (uint32_t s = 0; s < kStreams; ++s)
    if (auto b = PdfObjStmTable::data_of(r.doc->xref->objstm.slot_for(200 + s))) held += b->size();
  EXPECT_LE(held, (size_t{8} << 20) + kLong + 1024);
}

// Object streams are inflated as far as their members are asked for: what a member resolves to
// must not depend on the order members are asked in, also when the stream's data is cut short or
// damaged (its inflater fails, and the stream is decoded whole as any other).
TEST(Resolution, MembersAgreeWhateverTheOrderTheyAreAskedIn) {
  using folaria::syntax::testing::DeflateDamage;
  using folaria::syntax::testing::fixed_deflate;
  constexpr int kMembers = 300;
  std::string head, body;
  for (int i = 0; i < kMembers; ++i) {
    head += std::to_string(100 + i) + " " + std::to_string(body.size()) + " ";
    body += "<< /I " + std::to_string(i) + " /Pad (" +
            std::string(static_cast<size_t>(60 + i % 7), static_cast<char>('a' + i % 26)) +
            ") >>\n";
  }
  const std::string text = head + body, z = folaria::syntax::testing::zlib_compress(text);
  const size_t mid = text.size() * 2 / 3;
  // Damaged streams read as the filter chain decodes them, which a filter given in an array is.
  const struct {
    const char* what;
    std::string data;
  } streams[] = {
      {"whole", z},
      {"truncated", z.substr(0, z.size() * 2 / 3)},
      {"a code for nothing", fixed_deflate(text, DeflateDamage::BadCode, mid)},
      {"a reference too far back", fixed_deflate(text, DeflateDamage::TooFarBack, mid)},
  };
  for (const auto& stream : streams) {
    const std::string& data = stream.data;
    std::vector<int> forward(kMembers), backward(kMembers), turns(kMembers);
    for (int i = 0; i < kMembers; ++i) {
      forward[static_cast<size_t>(i)] = i;
      backward[static_cast<size_t>(i)] = kMembers - 1 - i;
      turns[static_cast<size_t>(i)] = i % 2 ? kMembers - 1 - i / 2 : i / 2;
    }
    std::vector<std::vector<std::optional<int64_t>>> seen;
    for (const char* filter : {"/FlateDecode", "[/FlateDecode]"})
      for (const auto& order : {forward, backward, turns}) {
        PdfWriter w;
        w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
        w.object(10, "<< /Type /ObjStm /N " + std::to_string(kMembers) + " /First " +
                         std::to_string(head.size()) + " /Filter " + filter + " /Length " +
                         std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream");
        // Streams of one member each, read between the members of the long one so that its
        // decoded bytes are given back and it is decoded again (in part) time and again: more of
        // them than stay decoded even once the table keeps more for streams decoded again.
        constexpr uint32_t kOthers = 150;
        for (uint32_t o = 0; o < kOthers; ++o)
          w.object_stream(500 + o, {{1000 + o, "<< /O " + std::to_string(o) + " >>"}});
        w.xref_stream(2000, " /Root 1 0 R");
        auto r = open(w.bytes());
        ASSERT_TRUE(r.doc);
        {
          std::unique_lock<PdfIndexLock> lk(r.doc->xref->index_lock);
          for (uint32_t m = 0; m < kMembers; ++m)
            r.doc->xref->index[PdfObjRef{100 + m, 0}] = PdfXrefEntry::member(10, m);
        }
        auto ctx = pdf_parse_context_new(r.doc->xref);
        std::vector<std::optional<int64_t>> values(kMembers);
        uint32_t other = 0;
        for (int m : order) {
          auto d = resolve_chain<ReadDict>(PdfObjRef{100 + static_cast<uint32_t>(m), 0}, ctx);
          if (d) values[static_cast<size_t>(m)] = pdf_dict_get_integer(**d, "I");
          if (m % 7 == 0) {
            for (uint32_t k = 0; k < kOthers - 10; ++k, other = (other + 1) % kOthers)
              EXPECT_TRUE(resolve_chain<ReadDict>(PdfObjRef{1000 + other, 0}, ctx));
          }
        }
        // The stream's own inflater found the damage and handed the stream back.
        if (std::string_view(filter) == "/FlateDecode") {
          EXPECT_EQ(r.doc->xref->objstm.slot_for(10)->whole_next.load(), stream.data != z)
              << stream.what;
        }
        seen.push_back(std::move(values));
      }
    for (size_t k = 1; k < seen.size(); ++k) EXPECT_EQ(seen[0], seen[k]) << stream.what << k;
    EXPECT_EQ(seen[0][0], 0) << stream.what;
    if (stream.data == z) {
      for (int i = 0; i < kMembers; ++i) EXPECT_EQ(seen[0][static_cast<size_t>(i)], i);
    }
  }
}

TEST(Resolution, ObjectStreamOffsetTables) {
  using Members = std::vector<std::pair<uint32_t, uint64_t>>;
  struct C {
    std::string head;
    uint64_t n;
    std::optional<Members> want;
  } cases[] = {
      {"20 0 21 12", 2, Members{{20, 5}, {21, 17}}},
      {"20 0\n21 12 ", 2, Members{{20, 5}, {21, 17}}},
      {"20 0 21 12 22 30", 2, Members{{20, 5}, {21, 17}}},
      {"20 0 % note\n21 12", 2, Members{{20, 5}, {21, 17}}},
      {"+20 0 21 12.0", 2, Members{{20, 5}, {21, 17}}},
      {"20 0 21", 2, std::nullopt},
      {"4294967296 0", 1, std::nullopt},
      {"4294967295 7", 1, Members{{4294967295u, 12}}},
      {"20 0 21 x", 2, std::nullopt},
      {"1+0+2+5+3+9", 3, std::nullopt},  // numbers run together: no separators
      {"20 0 21 12x", 2, std::nullopt},
      // Long enough to be read a word at a time, with numbers of up to 7 digits and longer ones,
      // and anything unusual after plain pairs.
      {"1 0 22 45 333 678 4444 9999 55555 12345 666666 1 7777777 2 ", 7,
       Members{
           {1, 5}, {22, 50}, {333, 683}, {4444, 10004}, {55555, 12350}, {666666, 6}, {7777777, 7}}},
      {"88888888 3 99999999 12345678 1 2 ", 3,
       Members{{88888888, 8}, {99999999, 12345683}, {1, 7}}},
      {"10 0 11 20 12 30.0 13 40 14 50 ", 5,
       Members{{10, 5}, {11, 25}, {12, 35}, {13, 45}, {14, 55}}},
      {"10 0 11 20 12 30 % c\n13 40 14 50 ", 5,
       Members{{10, 5}, {11, 25}, {12, 35}, {13, 45}, {14, 55}}},
      {"10 0 11 20 12 30 4294967296 40 ", 4, std::nullopt},
      {"10 0 11 20 12 30 13 40", 4, Members{{10, 5}, {11, 25}, {12, 35}, {13, 45}}},
  };
  for (const auto& c : cases) {
    auto t = objstm_read_offsets(c.n, 5, as_bytes(c.head));
    ASSERT_EQ(t.has_value(), c.want.has_value()) << c.head;
    if (t) {
      EXPECT_EQ(t->members, *c.want) << c.head;
    }
  }
}

// Eight threads resolving everything at once see the same values.
TEST(Resolution, ConcurrentResolutionAgrees) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  for (int s = 0; s < 8; ++s) {
    std::vector<std::pair<uint32_t, std::string>> members;
    for (int i = 0; i < 50; ++i) {
      uint32_t n = 100 + s * 50 + i;
      members.push_back({n, "<< /N " + std::to_string(n * 7) + " >>"});
    }
    w.object_stream(10 + s, members);
  }
  w.xref_stream(50, " /Root 1 0 R");
  auto r = open(w.bytes());
  ASSERT_TRUE(r.doc);
  std::vector<std::vector<int64_t>> results(8);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      auto ctx = pdf_parse_context_new(r.doc->xref);
      for (uint32_t n = 100; n < 500; ++n) {
        uint32_t k = 100 + (n - 100 + t * 37) % 400;
        auto d = resolve_chain<ReadDict>(PdfObjRef{k, 0}, ctx);
        results[t].push_back(d ? pdf_dict_get_integer(**d, "N").value_or(-1) * 1000 + k : -1);
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int t = 0; t < 8; ++t) {
    std::vector<int64_t> a = results[t], b = results[0];
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::count(a.begin(), a.end(), -1), 0);
  }
}

// Threads reading members of streams long enough to be inflated in parts, each from another
// point of each stream, with more streams than stay decoded: parts are carried on in place and in
// copies others read, and given back, while every thread reads. The streams in memory and copied
// out of a file.
TEST(Resolution, ThreadsReadingStreamsCarriedOnInPartsAgree) {
  constexpr uint32_t kStreams = 150, kMembers = 300;
  auto number = [](uint32_t s, uint32_t m) { return 1000 + s * kMembers + m; };
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  for (uint32_t s = 0; s < kStreams; ++s) {
    std::vector<std::pair<uint32_t, std::string>> members;
    for (uint32_t m = 0; m < kMembers; ++m)
      members.push_back({number(s, m), "<< /V " + std::to_string(number(s, m) * 3) + " /Pad (" +
                                           std::string(m % 13, 'q') + ") >>"});
    w.object_stream(100 + s, members);
  }
  w.xref_stream(90, " /Root 1 0 R");
  const TempFile tmp("ov-threads-parts", w.bytes());
  for (bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "copied out of a file" : "in memory");
    auto file =
        copied ? tmp.copied() : FileBytes::from_vector(Bytes(w.bytes().begin(), w.bytes().end()));
    ASSERT_TRUE(file);
    auto r = open_document(file, ByteView());
    ASSERT_TRUE(r.doc);
    const auto wrong = wrong_on_threads(*r.doc, [&](uint32_t t, const PdfObjectContext& ctx) {
      int n_wrong = 0;
      for (int pass = 0; pass < 2; ++pass)
        for (uint32_t m = 0; m < kMembers; m += 7)
          for (uint32_t s = 0; s < kStreams; ++s) {
            const uint32_t n = number((s + t * 3) % kStreams, (m + t) % kMembers);
            auto d = resolve_chain<ReadDict>(PdfObjRef{n, 0}, ctx);
            n_wrong += !d || pdf_dict_get_integer(**d, "V") != int64_t{n} * 3;
          }
      return n_wrong;
    });
    EXPECT_EQ(wrong, std::vector<int>(kWrongThreads, 0));
  }
}

// Threads looking objects up while one of them repairs the index: the repair waits for the
// readers of every thread, and they for it; each sees every object, and none waits forever.
TEST(Resolution, LookupsWhileTheIndexIsRepairedAgree) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  for (uint32_t n = 10; n < 410; ++n) w.object(n, "<< /N " + std::to_string(n * 7) + " >>");
  w.xref_table(" /Root 1 0 R");
  auto r = open(w.bytes());
  ASSERT_TRUE(r.doc);
  {
    std::unique_lock<PdfIndexLock> lk(r.doc->xref->index_lock);
    r.doc->xref->index[PdfObjRef{205, 0}] = PdfXrefEntry::at(0);
  }
  const auto wrong = wrong_on_threads(*r.doc, [](uint32_t t, const PdfObjectContext& ctx) {
    int n_wrong = 0;
    for (uint32_t i = 0; i < 400; ++i) {
      const uint32_t k = 10 + (i + t * 50) % 400;
      auto d = resolve_chain<ReadDict>(PdfObjRef{k, 0}, ctx);
      n_wrong += !d || pdf_dict_get_integer(**d, "N") != int64_t{k} * 7;
    }
    return n_wrong;
  });
  EXPECT_TRUE(r.doc->xref->repaired);
  EXPECT_EQ(wrong, std::vector<int>(kWrongThreads, 0));
}

TEST(Scan, AliasesTrailersAndCatalog) {
  // Generation 1 only: indexed under (5,1) and (5,0); a real generation 0 later replaces it.
  std::string f = "%PDF-1.4\n5 1 obj\n(one)\nendobj\n6 0 obj (six) endobj\n";
  auto res = xref_rebuild_by_scan(as_bytes(f), ByteView());
  EXPECT_EQ(res.index.count(PdfObjRef{5, 1}), 1u);
  EXPECT_EQ(res.index.at(PdfObjRef{5, 0}), res.index.at(PdfObjRef{5, 1}));
  std::string g = f + "5 0 obj (zero) endobj\n";
  auto res2 = xref_rebuild_by_scan(as_bytes(g), ByteView());
  EXPECT_EQ(res2.index.at(PdfObjRef{5, 0}).offset, g.find("5 0 obj"));
  // No trailer: the catalog found inside object 3 is the trailer source.
  std::string c =
      "%PDF-1.4\n3 0 obj << /Type /Catalog /Pages 4 0 R >> endobj\n4 0 obj << /Type "
      "/Pages /Kids [] /Count 0 >> endobj\n";
  auto res3 = xref_rebuild_by_scan(as_bytes(c), ByteView());
  EXPECT_EQ(res3.trailer.kind, XrefTrailerSource::Catalog);
  EXPECT_EQ(res3.trailer.catalog, (PdfObjRef{3, 0}));
  auto opened = open(c);
  ASSERT_TRUE(opened.doc);
  EXPECT_TRUE(opened.doc->has_page_list);
  // A header followed by garbage is not indexed; an empty file gives nothing.
  std::string bad = "9 0 obj )\n";
  EXPECT_TRUE(xref_rebuild_by_scan(as_bytes(bad), ByteView()).index.empty());
  EXPECT_TRUE(xref_rebuild_by_scan(ByteView(), ByteView()).index.empty());
}

// Crafted input that would make naive scanning quadratic fails cleanly; a quadratic scan of
// 10 MiB would not end within the test's time limit.
TEST(Scan, CraftedInputStaysLinear) {
  const size_t kSize = 10 << 20;
  std::vector<std::string> crafted;
  {
    std::string s(kSize, '<');
    crafted.push_back(s);
  }
  {
    std::string s;
    while (s.size() < kSize) s += "1 0 obj << /Type /ObjStm >> stream\n";
    crafted.push_back(s);
  }
  {
    std::string s;
    while (s.size() < kSize) s += "1 0 obj << /A (";
    crafted.push_back(s);
  }
  for (const auto& s : crafted) EXPECT_FALSE(open(s).doc) << s.substr(0, 20);
}

TEST(Pages, TreeInheritanceCyclesAndFallback) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2,
           "<< /Type /Pages /Kids [3 0 R 3 0 R 4 0 R 4 0 R 99 0 R 5 0 R] /MediaBox [0 0 595 842] "
           "/Rotate 450 >>");
  w.object(3, "<< /Type /Pages /Kids [6 0 R 2 0 R] >>");
  w.object(
      4, "<< /Type /Page /MediaBox [0 0 0 792] /CropBox [-100 -100 5000 5000] /UserUnit 100000 >>");
  w.object(5, "<< /Type /Page >>");
  w.object(6, "<< /Rotate 45 /UserUnit 0.5 >>");
  w.xref_table(" /Root 1 0 R");
  auto r = open(w.bytes());
  ASSERT_TRUE(r.doc);
  // 3's pages once (6), the page 4 twice; the walk stops at the missing 99.
  ASSERT_EQ(r.doc->pages.size(), 3u);
  const PdfPage& p6 = r.doc->pages[0];
  EXPECT_EQ(p6.rotation, 0);
  EXPECT_EQ(p6.user_unit, 1.0f);
  const PdfPage& p4 = r.doc->pages[1];
  EXPECT_EQ(p4.media_box[2], 595);
  EXPECT_EQ(p4.crop_box[0], -100);
  EXPECT_EQ(p4.rotation, 1);
  EXPECT_EQ(p4.user_unit, 75000.0f);
  // Broken /Pages: pages come from the index scan, annotations excluded.
  PdfWriter b;
  b.object(1, "<< /Type /Catalog /Pages 50 0 R >>");
  b.object(3, "<< /Type /Page /Contents 4 0 R >>");
  b.stream(4, "", "q Q");
  b.object(5, "<< /Type /Annot /Subtype /Text /Contents (note) >>");
  b.object(6, "<< /Contents [4 0 R] >>");
  b.object(7, "<< /Type /Sig /Contents <00> >>");
  b.xref_table(" /Root 1 0 R");
  auto rb = open(b.bytes());
  ASSERT_TRUE(rb.doc);
  EXPECT_EQ(rb.doc->pages.size(), 2u);
}

// A mapped file gives its pages back during a long walk; every object read before that is read
// again from the file, the same bytes. The file is larger than a huge page, so it is mapped off
// that alignment, through to its last byte.
TEST(Pages, MappedFileStaysReadableAfterTheWalkGivesItsPagesBack) {
  constexpr int kPages = 1300;  // more than two windows of the walk
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string pad(size_t{5} << 19, 'p');
  pad.front() = 'A';
  pad.back() = 'Z';
  w.stream(5, "", pad);
  std::string kids;
  for (int i = 0; i < kPages; ++i) kids += std::to_string(10 + 2 * i) + " 0 R ";
  w.object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>");
  for (int i = 0; i < kPages; ++i) {
    const uint32_t n = 10 + 2 * static_cast<uint32_t>(i);
    w.object(n, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(100 + i) +
                    " 50] /Contents " + std::to_string(n + 1) + " 0 R >>");
    w.stream(n + 1, "", "0 0 m " + std::to_string(i) + " 1 l S");
  }
  w.xref_table(" /Root 1 0 R");
  const auto path = std::filesystem::temp_directory_path() /
                    ("ov-mapped-walk-" + std::to_string(::getpid()) + ".pdf");
  {
    std::ofstream f(path, std::ios::binary);
    f << w.bytes();
  }
  auto file = FileBytes::map_file(path.string(), nullptr);
  std::filesystem::remove(path);
  ASSERT_TRUE(file);
  auto r = open_document(file, ByteView());
  ASSERT_TRUE(r.doc);
  ASSERT_EQ(r.doc->pages.size(), static_cast<size_t>(kPages));
  file->drop_resident();
  for (int i : {0, 1, 511, 512, kPages - 1}) {
    const PdfPage& p = r.doc->pages[static_cast<size_t>(i)];
    EXPECT_EQ(p.media_box[2], 100 + i);
    EXPECT_TRUE(pdf_dict_name_is(*p.dict, "Type", "Page"));
    PdfPageContent c = pdf_page_content_bytes(p);
    Bytes out;
    while (stream_reader_read(c, out, 64) > 0) {
    }
    EXPECT_EQ(as_text(out), "0 0 m " + std::to_string(i) + " 1 l S");
  }
  auto padding = resolve_chain<ReadStream>(PdfObjRef{5, 0}, pdf_parse_context_new(r.doc->xref));
  ASSERT_TRUE(padding);
  EXPECT_EQ(as_text(padding->data), pad);
  EXPECT_EQ(as_text(file->view().subspan(file->view().size() - 6)), "%%EOF\n");
}

// Object streams copied out of the file read as the mapping reads them: those that read cleanly
// in the copy (also past the first read, with a /Length by reference) and those left to the
// mapping (a /Length that lies or lies beyond the file, a dictionary longer than the first read,
// a stream that ends at the file's end or is cut short there, an entry at another object).
TEST(Resolution, ObjectStreamsCopiedOutOfTheFileReadAsMapped) {
  std::mt19937 rng(7);
  std::string noise;  // compresses to more than a first read of the file
  for (int i = 0; i < 12000; ++i) noise += "0123456789ABCDEF"[rng() % 16];
  struct Case {
    const char* name;
    std::string filler;    // the string member's bytes
    std::string length;    // the /Length value; empty: the data's own
    std::string dict_pad;  // more of the dictionary
    enum Where { Listed, Appended, Cut, Elsewhere } where = Listed;
    bool readable = true;
  } cases[] = {
      {"fits the first read", "short", "", ""},
      {"longer than the first read", noise, "", ""},
      {"length by reference", "short", "50 0 R", ""},
      {"length by reference, longer", noise, "50 0 R", ""},
      {"length too short", "short", "-5", ""},
      {"length too long", noise, "+100", ""},
      {"length beyond the file", "short", "9999999", ""},
      {"dictionary longer than the first read", "short", "", " /Pad (" + noise + ")"},
      {"ends at the file's end", "short", "", "", Case::Appended},
      {"cut short by the file's end", noise, "", "", Case::Cut, false},
      {"entry at another object", "short", "", "", Case::Elsewhere, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = "20 0 21 2 22 " + std::to_string(5 + c.filler.size()) + " ";
    const std::string z =
        folaria::syntax::testing::zlib_compress(head + "7 (" + c.filler + ") << /A 1 >>");
    std::string length = c.length.empty() ? std::to_string(z.size()) : c.length;
    if (c.length[0] == '-' || c.length[0] == '+')
      length = std::to_string(static_cast<long>(z.size()) + std::stol(c.length));
    const std::string objstm = "10 0 obj\n<< /Type /ObjStm /N 3 /First " +
                               std::to_string(head.size()) + " /Filter /FlateDecode /Length " +
                               length + c.dict_pad + " >>\nstream\n" + z + "\nendstream";
    PdfWriter w;
    w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    w.object(50, std::to_string(z.size()));
    if (c.where == Case::Elsewhere) w.object(11, "(not a stream)");
    size_t at = w.size();
    if (c.where == Case::Listed || c.where == Case::Elsewhere) w.raw(objstm + "\nendobj\n");
    // The index is written by hand below: the stream's entry and its members.
    w.xref_stream(40, " /Root 1 0 R");
    std::string bytes = w.bytes();
    if (c.where == Case::Appended || c.where == Case::Cut) {
      at = bytes.size();
      bytes += objstm;
      if (c.where == Case::Cut) bytes.resize(bytes.size() - 200);
    }
    if (c.where == Case::Elsewhere) at = w.offset_of(11);
    const auto path = std::filesystem::temp_directory_path() /
                      ("ov-copied-objstm-" + std::to_string(::getpid()) + ".pdf");
    {
      std::ofstream f(path, std::ios::binary);
      f << bytes;
    }
    std::string read[2];
    for (auto streams : {FileBytes::StreamReads::Mapped, FileBytes::StreamReads::Copied}) {
      auto file = FileBytes::map_file(path.string(), nullptr, streams);
      ASSERT_TRUE(file);
      EXPECT_EQ(file->copies_streams(), streams == FileBytes::StreamReads::Copied);
      auto r = open_document(file, ByteView());
      ASSERT_TRUE(r.doc);
      PdfXref* x = r.doc->xref.get();
      {
        std::unique_lock<PdfIndexLock> lk(x->index_lock);
        x->index[PdfObjRef{10, 0}] = PdfXrefEntry::at(at);
        for (uint32_t k = 0; k < 3; ++k)
          x->index[PdfObjRef{20 + k, 0}] = PdfXrefEntry::member(10, k);
      }
      auto ctx = pdf_parse_context_new(r.doc->xref);
      std::string& out = read[streams == FileBytes::StreamReads::Copied];
      // The members asked for twice: the second time from their own bytes.
      for (int pass = 0; pass < 2; ++pass) {
        auto n = resolve_chain<ReadI64>(PdfObjRef{20, 0}, ctx);
        auto s = resolve_chain<ReadString>(PdfObjRef{21, 0}, ctx);
        auto d = resolve_chain<ReadDict>(PdfObjRef{22, 0}, ctx);
        out += (n ? std::to_string(*n) : "-") + " " + (s ? std::string(as_text(s->view())) : "-") +
               " " + (d ? std::to_string(pdf_dict_get_integer(**d, "A").value_or(-1)) : "-") + ";";
      }
      out += x->repaired ? "repaired" : "";
    }
    std::filesystem::remove(path);
    EXPECT_EQ(read[0], read[1]);
    const std::string clean = "7 " + c.filler + " 1;";
    EXPECT_EQ(read[1].starts_with(clean + clean), c.readable) << read[1].substr(0, 40);
  }
}

// Copies out of a file give its own bytes whether they come from a read of their own or from
// bytes read ahead of an earlier copy: copies one after another, overlapping, far apart, longer
// than what is read ahead, and at and past the file's end.
TEST(Resolution, FileCopiesGiveTheFilesBytes) {
  std::string bytes(300 << 10, '\0');
  uint32_t v = 12345;
  for (char& c : bytes) c = static_cast<char>((v = v * 1103515245 + 12345) >> 24);
  const TempFile tmp("ov-copy-out", bytes);
  auto file = tmp.copied();
  ASSERT_TRUE(file);
  const size_t size = bytes.size();
  const struct {
    size_t at, n;
  } reads[] = {
      {0, 3000},           {3000, 3000},   {5500, 4000},    {9600, 100},    {9000, 2000},
      {70000, 3000},       {71000, 90000}, {200000, 3000},  {203100, 3000}, {size - 5000, 3000},
      {size - 1500, 4000}, {size, 10},     {size - 20, 20}, {100, 50},      {151, 10}};
  for (const auto& r : reads) {
    SCOPED_TRACE(::testing::Message() << "at " << r.at << " n " << r.n);
    std::vector<uint8_t> out(r.n, 0xEE);
    const size_t got = file->copy_out(r.at, r.n, out.data());
    const size_t want = r.at >= size ? 0 : std::min(r.n, size - r.at);
    ASSERT_EQ(got, want);
    EXPECT_EQ(std::string(out.begin(), out.begin() + got), bytes.substr(r.at, got));
  }
}

// Copies stop once a few times the file's size has been read, the bytes read ahead of copies
// counted too: two pairs of neighbouring streams far apart, read in turns, read 64 KiB ahead for
// every second copy and use 200 bytes of it.
TEST(Resolution, FileCopiesStopAfterReadingTheFileAFewTimes) {
  const std::string bytes(1 << 20, 'x');
  const TempFile tmp("ov-copy-bound", bytes);
  auto file = tmp.copied();
  ASSERT_TRUE(file);
  std::vector<uint8_t> out(200);
  size_t copies = 0;
  const size_t starts[] = {1000, 1300, 600000, 600300};
  while (copies < 100000 && file->copy_out(starts[copies % 4], out.size(), out.data()) != 0)
    ++copies;
  // Four times the file in reads of 64 KiB, each after the second copy of a pair.
  EXPECT_LE(copies, 2 * (size_t{4} << 20) / (size_t{64} << 10) + 4);
}

// A page's keys are read at the top level of its dictionary only (keys inside nested
// dictionaries, arrays, strings and comments are not its own), with escaped names decoded and the
// last of a repeated key winning, as the dictionary's lookups read them.
TEST(Pages, KeysOfThePageDictionaryItself) {
  using Box = std::array<double, 4>;
  struct C {
    std::string dict;
    Box media, crop;
    uint8_t turns;
    float user_unit;
  } cases[] = {
      {"<< /Type /Page /MediaBox [0 0 200 300] >>", {0, 0, 200, 300}, {0, 0, 200, 300}, 1, 1},
      {"<< /Resources << /MediaBox [0 0 1 1] /Rotate 180 /UserUnit 3 >> /MediaBox [0 0 200 300] "
       ">>",
       {0, 0, 200, 300},
       {0, 0, 200, 300},
       1,
       1},
      {"<< /Annots [<< /Rotate 180 /CropBox [0 0 5 5] >>] /CropBox [10 10 50 50] >>",
       {0, 0, 400, 500},
       {10, 10, 50, 50},
       1,
       1},
      {"<< /T (a \\) /Rotate 270 \\( \\) ) /U (x (/Rotate 270) y) /Rotate 180 >>",
       {0, 0, 400, 500},
       {0, 0, 400, 500},
       2,
       1},
      {"<< /H <2F526F7461746520393020> /Rotate 270 >>", {0, 0, 400, 500}, {0, 0, 400, 500}, 3, 1},
      {"<< /MediaBox [0 0 200 300] % /Rotate 180 /UserUnit 9\n /UserUnit 2 >>",
       {0, 0, 200, 300},
       {0, 0, 200, 300},
       1,
       2},
      {"<< /Media#42ox [0 0 50 60] /Crop#42ox [10 10 40 50] /R#6Ftate 0 >>",
       {0, 0, 50, 60},
       {10, 10, 40, 50},
       0,
       1},
      {"<< /Rotate 0 /MediaBox [0 0 200 300] /Rotate 180 >>",
       {0, 0, 200, 300},
       {0, 0, 200, 300},
       2,
       1},
      {"<< /Rotate -90 /UserUnit 0.5 >>", {0, 0, 400, 500}, {0, 0, 400, 500}, 3, 1},
      {"<< /MediaBoxes [0 0 1 1] /Rotat 180 /Types /Pages >>",
       {0, 0, 400, 500},
       {0, 0, 400, 500},
       1,
       1},
  };
  PdfPageInherited inh;
  inh.media_box = PdfRect{0, 0, 400, 500};
  inh.rotate = 90;
  for (const auto& c : cases) {
    PdfReader r(as_bytes(c.dict));
    auto d = pdf_parse_dict(r, PdfObjectContext::detached(false));
    ASSERT_TRUE(d) << c.dict;
    auto p = pdf_page_new(*d, inh, nullptr, false);
    ASSERT_TRUE(p) << c.dict;
    EXPECT_EQ(p->media_box, c.media) << c.dict;
    EXPECT_EQ(p->crop_box, c.crop) << c.dict;
    EXPECT_EQ(p->rotation, c.turns) << c.dict;
    EXPECT_EQ(p->user_unit, c.user_unit) << c.dict;
    // What the page took of its own is what the dictionary's lookups give.
    if (auto b = pdf_dict_get_rect(**d, "MediaBox")) {
      EXPECT_EQ(p->media_box, (Box{b->x0, b->y0, b->x1, b->y1})) << c.dict;
    }
  }
  // A page without its own /Contents is none when it must have one.
  for (auto [dict, listed] : {std::pair<std::string, bool>{"<< /Contents 5 0 R >>", true},
                              {"<< /Resources << /Contents 5 0 R >> >>", false},
                              {"<< /Con#74ents 5 0 R >>", true}}) {
    PdfReader r(as_bytes(dict));
    auto d = pdf_parse_dict(r, PdfObjectContext::detached(false));
    ASSERT_TRUE(d) << dict;
    EXPECT_EQ(pdf_page_new(*d, PdfPageInherited{}, nullptr, true).has_value(), listed) << dict;
  }
  // A page whose nested dictionary says /Type /Pages is a page of the tree, not a node.
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>");
  w.object(3, "<< /Resources << /Type /Pages /Kids [4 0 R] >> /MediaBox [0 0 100 100] >>");
  w.object(4, "<< /Type /Page /MediaBox [0 0 200 200] >>");
  w.xref_table(" /Root 1 0 R");
  auto opened = open(w.bytes());
  ASSERT_TRUE(opened.doc);
  ASSERT_EQ(opened.doc->pages.size(), 2u);
  EXPECT_EQ(opened.doc->pages[0].media_box, (Box{0, 0, 100, 100}));
  EXPECT_EQ(opened.doc->pages[1].media_box, (Box{0, 0, 200, 200}));
}

TEST(Pages, InitialTransformAndContentQueue) {
  PdfPage p;
  auto t = pdf_page_initial_transform(p);
  EXPECT_EQ(t[0] * 0 + t[2] * 0 + t[4], 0);
  EXPECT_EQ(t[1] * 0 + t[3] * 0 + t[5], 792);
  EXPECT_EQ(t[0] * 612 + t[2] * 792 + t[4], 612);
  EXPECT_EQ(t[1] * 612 + t[3] * 792 + t[5], 0);
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3, "<< /Type /Page /Contents [4 0 R 5 0 R 6 0 R 7] >>");
  w.stream(4, "", "q");
  w.stream(5, " /Filter /FlateDecode", folaria::syntax::testing::zlib_compress("1 0 0 1 0 0 cm"));
  w.stream(6, " /Filter /ASCIIHexDecode", "51>");
  w.xref_table(" /Root 1 0 R");
  auto r = open(w.bytes());
  ASSERT_TRUE(r.doc);
  PdfPageContent c = pdf_page_content_bytes(r.doc->pages[0]);
  Bytes out;
  while (stream_reader_read(c, out, 2) > 0) {
  }
  EXPECT_EQ(as_text(out), "q 1 0 0 1 0 0 cm Q ");
}

TEST(Streams, LengthRecovery) {
  struct C {
    std::string text;
    std::optional<std::string> data;
  } cases[] = {
      {"<< /Length 3 >>\nstream\nabc\nendstream", "abc"},
      {"<< /Length 2 >>\nstream\nabc\nendstream", "abc"},
      {"<< >>\nstream\nabc  \nendstream", "abc"},
      {"<< /Length 3 >>\nstream\rabc\nendstream", "abc"},
      {"<< /Length 3 >>\nstreamabc\nendstream", std::nullopt},
      {"<< /Length 3 /F (x) >>\nstream\nabc\nendstream", std::nullopt},
      {"<< >>\nstream\nendstreamX real\nendstream", "endstreamX real"},
      {"<< /Length 13 >>\nstream\nabc\nendstream\nendobj\n2 0 obj", "abc\nendstream"},
  };
  for (const auto& c : cases) {
    PdfReader r(as_bytes(c.text));
    auto s = pdf_parse_stream(r, PdfObjectContext::detached(false));
    ASSERT_EQ(s.has_value(), c.data.has_value()) << c.text;
    if (s) {
      EXPECT_EQ(as_text(s->data), *c.data) << c.text;
    }
  }
}

}  // namespace
}  // namespace folaria::syntax

namespace folaria::syntax {
namespace {

TEST(Resources, NestedLevelsHideAndFallThrough) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << /Font 10 0 R >> >>");
  w.object(3,
           "<< /Type /Page /Contents 4 0 R /Resources << /XObject << /Im1 5 0 R /Im2 6 0 R >> "
           "/Pattern << /P1 7 0 R >> /Properties << /MC0 << /A 1 >> >> >> >>");
  w.stream(4, "", "q Q");
  w.stream(5, " /Subtype /Image", "page-image");
  w.stream(6, " /Subtype /Image", "page-image-2");
  w.object(7, "<< /PatternType 1 >>");
  w.object(10, "11 0 R");
  w.object(11, "<< /F1 << /Type /Font >> >>");
  w.stream(20, " /Subtype /Image", "form-image");
  w.xref_table(" /Root 1 0 R");
  auto r = open(w.bytes());
  ASSERT_TRUE(r.doc);
  ASSERT_EQ(r.doc->pages.size(), 1u);
  const ResourcesRef& page = r.doc->pages[0].resources;
  EXPECT_TRUE(resources_find_font(*page, PdfName::owned("F1")));  // inherited, through 2 hops
  EXPECT_FALSE(resources_find_font(*page, PdfName::owned("F2")));
  // A form with its own /Im1 and a /P1 that does not resolve.
  std::string form = "<< /XObject << /Im1 20 0 R >> /Pattern << /P1 99 0 R >> >>";
  PdfReader fr(as_bytes(form));
  auto fd = pdf_parse_dict(fr, pdf_parse_context_new(r.doc->xref));
  ASSERT_TRUE(fd);
  ResourcesRef nested = pdf_resources_nested(*fd, page);
  auto im1 = resources_find_xobject(*nested, PdfName::owned("Im1"));
  ASSERT_TRUE(im1);
  EXPECT_EQ(as_text(im1->data), "form-image");
  // A name decoded from escapes finds the same entry.
  auto im2 = resources_find_xobject(*nested, *pdf_decode_name(as_bytes("Im#32")));
  ASSERT_TRUE(im2);
  EXPECT_EQ(as_text(im2->data), "page-image-2");
  EXPECT_TRUE(resources_find_pattern(*nested, PdfName::owned("P1")));
  // Without its own dictionary a nested level reports the page's properties.
  ResourcesRef bare = pdf_resources_nested(nullptr, page);
  ASSERT_TRUE(bare->properties);
  EXPECT_TRUE(bare->properties->contains("MC0"));
}

// A page's resources are read when first asked for: copies of the page made before or after,
// and threads asking at once, all see the one level, with what the page tree gives it.
TEST(Resources, PageLevelReadOnFirstUseIsOneLevelForCopiesAndThreads) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(
      2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /Resources << /Font << /F1 9 0 R >> >> >>");
  w.object(3, "<< /Type /Page /Contents 5 0 R /Resources << /XObject << /Im1 6 0 R >> >> >>");
  w.object(4, "<< /Type /Page /Contents 5 0 R >>");
  w.stream(5, "", "q Q");
  w.stream(6, " /Subtype /Image", "page-image");
  w.object(9, "<< /Type /Font >>");
  w.xref_table(" /Root 1 0 R");
  auto r = open(w.bytes());
  ASSERT_TRUE(r.doc);
  ASSERT_EQ(r.doc->pages.size(), 2u);
  const PdfPage before = r.doc->pages[0];
  std::vector<const PdfResources*> seen(8);
  {
    std::vector<std::thread> ts;
    for (size_t i = 0; i < seen.size(); ++i)
      ts.emplace_back([&, i] { seen[i] = r.doc->pages[0].resources.get(); });
    for (auto& t : ts) t.join();
  }
  const PdfPage after = r.doc->pages[0];
  for (const PdfResources* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(after.resources.get(), seen[0]);
  ASSERT_TRUE(before.resources);
  for (const PdfPage* p : {&before, &after}) {
    EXPECT_TRUE(resources_find_font(*p->resources, PdfName::owned("F1")));
    auto im = resources_find_xobject(*p->resources, PdfName::owned("Im1"));
    ASSERT_TRUE(im);
    EXPECT_EQ(as_text(im->data), "page-image");
  }
  // The second page has no resources of its own and inherits the font.
  const ResourcesRef& second = r.doc->pages[1].resources;
  ASSERT_TRUE(second);
  EXPECT_TRUE(resources_find_font(*second, PdfName::owned("F1")));
  EXPECT_FALSE(resources_find_xobject(*second, PdfName::owned("Im1")));
}

TEST(Dicts, LargeDictionariesShareTheirIndexThroughTheCache) {
  for (size_t len : {1023u, 1024u}) {
    std::string body = "<< /Pad (";
    std::string tail = ") /K 7 >>";
    body += std::string(len - body.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(body.size(), len);
    PdfWriter w;
    w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    w.object(3, body);
    w.xref_table(" /Root 1 0 R");
    auto r = open(w.bytes());
    ASSERT_TRUE(r.doc);
    auto ctx = pdf_parse_context_new(r.doc->xref);
    auto a = resolve_chain<ReadDict>(PdfObjRef{3, 0}, ctx);
    auto b = resolve_chain<ReadDict>(PdfObjRef{3, 0}, ctx);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pdf_dict_get_integer(**b, "K"), 7);
    EXPECT_EQ(&(*a)->index_cell() == &(*b)->index_cell(), len >= 1024) << len;
  }
}

}  // namespace
}  // namespace folaria::syntax
