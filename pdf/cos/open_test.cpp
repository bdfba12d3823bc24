#include "pdf/cos/open.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pdf/cos/store.h"
#include "testing/cos_pdf/cos_pdf_writer.h"

namespace folaria::cos {
namespace {

using testing::CosPdfWriter;

CosResult<CosDocument> open(const std::string& s, std::optional<std::string> pw = std::nullopt) {
  return cos_open_document(std::make_shared<const CosBytes>(s.begin(), s.end()), std::move(pw));
}

std::vector<std::string> warnings_of(const std::string& s) {
  auto d = open(s);
  EXPECT_TRUE(d) << (d ? "" : cos_error_display(d.error()));
  if (!d) return {"open failed: " + cos_error_display(d.error())};
  return *d->warnings;
}

// Catalog 1, pages 2, page 3 and a content stream 4: enough for the catalog and page-tree checks.
void base_objects(CosPdfWriter& w) {
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>");
  w.stream(4, "", "0 0 m 10 10 l S");
}

std::string load_text(const CosDocument& d, uint32_t n) {
  auto o = cos_load_object(d, n);
  if (!o) return "error: " + cos_error_display(o.error());
  switch ((*o)->kind()) {
    case CosKind::Null:
      return "null";
    case CosKind::Integer:
      return std::to_string(*(*o)->as_int());
    case CosKind::Dictionary:
      return "dict";
    case CosKind::Stream:
      return "stream";
    default:
      return "other";
  }
}

TEST(CosOpen, CleanFileOpensWithoutWarnings) {
  CosPdfWriter w;
  base_objects(w);
  w.xref_table(" /Root 1 0 R");
  auto d = open(w.bytes());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->version, "1.7");
  EXPECT_FALSE(d->xref->is_map);
  EXPECT_TRUE(d->warnings->empty());
  EXPECT_EQ(cos_in_use_object_numbers(*d->xref, d->file()), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(load_text(*d, 4), "stream");
  EXPECT_EQ(load_text(*d, 0), "null");
  EXPECT_EQ(load_text(*d, 99), "null");
}

TEST(CosOpen, DamagedFilesAndTheirExactWarnings) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> warnings;
  };
  std::vector<Case> cases;
  {  // Junk before the header shifts every offset by 7.
    CosPdfWriter w;
    base_objects(w);
    const size_t x = w.xref_table(" /Root 1 0 R");
    cases.push_back({"shifted",
                     "JUNKJUN" + w.bytes(),
                     {fmt::format("xref at {} unreadable (syntax error at byte {}: expected object "
                                  "header); retrying relative to the header",
                                  x, x)}});
  }
  {  // No header at all, but an object header early in the file.
    CosPdfWriter w("%a file without its header\n");
    base_objects(w);
    w.xref_table(" /Root 1 0 R");
    cases.push_back(
        {"no header", w.bytes(), {"the %PDF- header is missing; reading the file as PDF 1.4"}});
  }
  {  // Objects only: no table, no trailer, no startxref.
    CosPdfWriter w;
    base_objects(w);
    cases.push_back({"no xref",
                     w.bytes(),
                     {fmt::format("cross-reference data unreadable (syntax error at byte {}: no "
                                  "startxref); rebuilding from object headers",
                                  w.size()),
                      "rebuilt cross-reference index from 4 object headers"}});
  }
  {  // The older section's /Prev leads back to the newest.
    CosPdfWriter w;
    base_objects(w);
    w.xref_table(" /Root 1 0 R /Prev 0000000000");
    const size_t first_trailer = w.bytes().rfind("/Prev 0000000000");
    w.object(1, "<< /Type /Catalog /Pages 2 0 R /Version /1.7 >>");
    const size_t t2 = w.xref_table(" /Root 1 0 R /Prev " + std::to_string(w.bytes().find("xref")));
    std::string b = w.bytes();
    const std::string at = fmt::format("{:010}", t2);
    b.replace(first_trailer + 6, 10, at);
    cases.push_back(
        {"prev loop", b, {fmt::format("cross-reference chain loops at offset {}; stopped", t2)}});
  }
  {  // /Prev 12 0 R where object 12 holds 500, the offset of the older table.
    CosPdfWriter w;
    base_objects(w);
    w.raw("%" + std::string(500 - w.size() - 2, 'x') + "\n");
    const size_t t1 = w.xref_table(" /Root 1 0 R");
    EXPECT_EQ(t1, 500u);
    w.object(12, "500");
    const size_t t2 = w.xref_table(" /Root 1 0 R /Prev 12 0 R");
    cases.push_back({"prev reference",
                     w.bytes(),
                     {fmt::format("the trailer at {} gives /Prev as the reference 12 0 R; reading "
                                  "the offset 500 it holds",
                                  t2)}});
  }
  {  // An empty object 13 keeps 12 inside the table, where it is free.
    CosPdfWriter w;
    base_objects(w);
    w.object_stream(10, {{12, "<< /Member true >>"}});
    w.object(13, "<< >>");
    const size_t x = w.xref_stream(11, "", false);
    w.xref_table(" /Root 1 0 R /XRefStm " + std::to_string(x));
    cases.push_back({"hybrid", w.bytes(), {}});
  }
  {  // 300 objects whose headers disagree with their table generations.
    CosPdfWriter w;
    base_objects(w);
    std::map<uint32_t, uint16_t> gens;
    for (uint32_t n = 5; n < 305; ++n) {
      w.object(n, "<< /N " + std::to_string(n) + " >>");
      gens[n] = 1;
    }
    w.xref_table(" /Root 1 0 R", 0, gens);
    std::vector<std::string> want;
    for (uint32_t n = 5; n < 5 + 256; ++n)
      want.push_back(
          fmt::format("object {}: xref generation 1 disagrees with object header "
                      "generation 0",
                      n));
    want.push_back("additional xref/header generation disagreements omitted after 256 objects");
    cases.push_back({"generations", w.bytes(), want});
  }
  {  // A table headed "0 5" that lists objects 1 to 5 from object 0's row on.
    CosPdfWriter w;
    base_objects(w);
    w.object(5, "<< /Fifth true >>");
    std::string b = w.bytes();
    const size_t x = b.size();
    b += "xref\n0 5\n";
    for (uint32_t n = 1; n <= 5; ++n) b += fmt::format("{:010} 00000 n\r\n", w.offset_of(n));
    b += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(x) + "\n%%EOF\n";
    cases.push_back({"table one off",
                     b,
                     {"the cross-reference data leaves out 1 objects the file contains; located "
                      "them by their object headers"}});
  }
  {
    CosPdfWriter w;
    base_objects(w);
    w.xref_table(" /Root 1 0 R /Encrypt 99 0 R");
    cases.push_back({"missing /Encrypt",
                     w.bytes(),
                     {"the trailer names an /Encrypt dictionary that does not exist; reading the "
                      "file as unencrypted"}});
  }
  {
    CosPdfWriter w;
    base_objects(w);
    std::string b = w.bytes();
    w.xref_table(" /Root 1 0 R");
    b = w.bytes();
    b.replace(b.find("/Size 5"), 7, "/Size 4294967295");
    cases.push_back(
        {"exhausted size", b, {"exhausted trailer /Size; new objects use unused object numbers"}});
  }
  for (const auto& c : cases) EXPECT_EQ(warnings_of(c.bytes), c.warnings) << c.name;
}

TEST(CosOpen, LastUpdateWithoutPrevLink) {
  // The catalog of the only section reached has no page tree; an older update sits before it.
  CosPdfWriter w;
  base_objects(w);
  w.xref_table(" /Root 1 0 R");
  w.forget();
  w.object(1, "<< /Type /Catalog >>");
  w.xref_table(" /Root 1 0 R");
  auto d = open(w.bytes());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->prev_link_missing);
  EXPECT_EQ(*d->warnings,
            (std::vector<std::string>{
                "the file's last update has no /Prev link to its earlier revisions, so their "
                "objects (the page tree among them) are unreachable through the cross-reference "
                "chain; rebuilding from object headers",
                "rebuilt cross-reference index from 4 object headers"}));
  EXPECT_EQ(load_text(*d, 4), "stream");
}

TEST(CosOpen, RepairedFilesReadTheirObjects) {
  {
    CosPdfWriter w("%a file without its header\n");
    base_objects(w);
    w.xref_table(" /Root 1 0 R");
    auto d = open(w.bytes());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->version, "1.4");
    EXPECT_EQ(load_text(*d, 4), "stream");
  }
  {
    CosPdfWriter w;
    base_objects(w);
    w.xref_table(" /Root 1 0 R");
    auto d = open("JUNKJUN" + w.bytes());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->header_offset, 7u);
    ASSERT_EQ(d->visited->size(), 1u);
    EXPECT_TRUE((*d->visited)[0].retried_relative_to_header);
    EXPECT_EQ(load_text(*d, 3), "dict");
  }
  {
    CosPdfWriter w;
    base_objects(w);
    w.object_stream(10, {{12, "<< /Member true >>"}});
    w.object(13, "<< >>");
    const size_t x = w.xref_stream(11, "", false);
    w.xref_table(" /Root 1 0 R /XRefStm " + std::to_string(x));
    auto d = open(w.bytes());
    ASSERT_TRUE(d);
    auto e = cos_xref_lookup(*d->xref, 12, d->file());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, CosXrefEntryKind::Compressed);
    EXPECT_EQ(load_text(*d, 12), "dict");
    auto nums = cos_in_use_object_numbers(*d->xref, d->file());
    EXPECT_NE(std::find(nums.begin(), nums.end(), 12u), nums.end());
  }
  {  // Rebuilt: the members of object streams are found, headers win over members.
    CosPdfWriter w;
    base_objects(w);
    w.object_stream(10, {{12, "<< /Member true >>"}, {4, "(not me)"}});
    auto d = open(w.bytes());
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->xref->is_map);
    EXPECT_EQ(load_text(*d, 12), "dict");
    EXPECT_EQ(load_text(*d, 4), "stream");
  }
}

TEST(CosOpen, FailuresAndTheEmptyFile) {
  auto e = open("");
  ASSERT_FALSE(e);
  EXPECT_EQ(cos_error_display(e.error()), "not a PDF file (no %PDF- header)");
  auto none = open("%PDF-1.7\nno objects at all\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(cos_error_display(none.error()), "syntax error at byte 0: no objects found");
  auto nocat = open("%PDF-1.7\n1 0 obj\n<< /Type /Pages >>\nendobj\n");
  ASSERT_FALSE(nocat);
  EXPECT_EQ(cos_error_display(nocat.error()), "syntax error at byte 0: no document catalog found");
}

TEST(CosStore, ScanFindsAHeaderWithALineBreakAfterTheNumber) {
  CosPdfWriter w;
  base_objects(w);
  w.object(12, "<< /Found true >>");
  std::string b = w.bytes();
  // Object 12's header reads "12\n0 obj"; its table offset will point at object 3 instead.
  const size_t at12 = w.offset_of(12);
  b.replace(at12, 3, "12\n");
  std::string table = "xref\n0 13\n0000000000 65535 f\r\n";
  for (uint32_t n = 1; n <= 12; ++n) {
    size_t off = n <= 4 ? w.offset_of(n) : n == 12 ? w.offset_of(3) : 0;
    table += n > 4 && n < 12 ? "0000000000 00000 f\r\n" : fmt::format("{:010} 00000 n\r\n", off);
  }
  const size_t x = b.size();
  b += table + "trailer\n<< /Size 13 /Root 1 0 R >>\nstartxref\n" + std::to_string(x) + "\n%%EOF\n";
  auto d = open(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(load_text(*d, 12), "dict");
}

TEST(CosStore, LengthCyclesNestingLimitAndCacheBounds) {
  CosPdfWriter w;
  base_objects(w);
  w.object(5, "<< /Length 5 0 R >>\nstream\nself-measured\nendstream");
  for (uint32_t n = 6; n < 1100; ++n) w.object(n, std::to_string(n));
  w.xref_table(" /Root 1 0 R");
  auto d = open(w.bytes());
  ASSERT_TRUE(d);
  auto s = cos_load_object(*d, 5);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->as_stream());
  EXPECT_EQ((*s)->as_stream()->end - (*s)->as_stream()->start, 13u);

  // 32 loads in progress in a call: a 33rd fails, unless its object is already cached; a call of
  // its own beside it (as another caller's) is not held by them.
  ASSERT_TRUE(cos_load_object(*d, 6));
  CosCall call;
  for (uint32_t n = 0; n < 32; ++n) call.loading_stack.push_back(2000 + n);
  auto deep = cos_load_object(*d, 7, call);
  auto cached = cos_load_object(*d, 6, call);
  auto beside = cos_load_object(*d, 9);
  ASSERT_FALSE(deep);
  EXPECT_EQ(cos_error_display(deep.error()),
            "syntax error at byte 0: reference cycle while loading object 7");
  EXPECT_TRUE(cached);
  EXPECT_TRUE(beside);
  call.loading_stack.resize(31);
  auto at_limit = cos_load_object(*d, 8, call);
  EXPECT_TRUE(at_limit);

  d->object_cache = std::make_shared<CosLocked<CosObjectCache>>();
  for (uint32_t n = 6; n < 6 + 1024; ++n) ASSERT_TRUE(cos_load_object(*d, n));
  EXPECT_EQ(d->object_cache->value.entries.size(), 1024u);
  ASSERT_TRUE(cos_load_object(*d, 6 + 1024));
  EXPECT_EQ(d->object_cache->value.entries.size(), 1u);
  EXPECT_EQ(d->object_cache->value.entries.count(6 + 1024), 1u);
}

TEST(CosStore, ObjectStreamRowsAreCapped) {
  CosPdfWriter w;
  base_objects(w);
  std::string head;
  for (uint32_t i = 0; i < 1000010; ++i) head += std::to_string(100 + i) + " 0 ";
  const std::string body = head + "null";
  w.stream(
      10,
      " /Type /ObjStm /N 5000000 /First " + std::to_string(head.size()) + " /Filter /FlateDecode",
      testing::zlib_compress(body));
  w.xref_table(" /Root 1 0 R");
  auto d = open(w.bytes());
  ASSERT_TRUE(d);
  auto os = cos_load_object_stream(*d, 10);
  ASSERT_TRUE(os);
  EXPECT_EQ((*os)->table.size(), 1000000u);
  EXPECT_TRUE((*os)->table[0].valid);
}

}  // namespace
}  // namespace folaria::cos
