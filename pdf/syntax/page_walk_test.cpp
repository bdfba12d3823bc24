// Page-tree walks over trees of several subtrees (walked side by side where the machine allows,
// with the ordinary walk's result), and object-stream members resolved from many threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include "pdf/syntax/document.h"
#include "pdf/syntax/document_open.h"
#include "testing/pdf/test_pdf_writer.h"
#include "testing/pdf/xref_rows.h"

namespace folaria::syntax {
namespace {

using testing::PdfWriter;
using Objects = std::map<uint32_t, std::string>;

std::string ref(uint32_t n) { return std::to_string(n) + " 0 R"; }

// A page known by the width of its media box, listed with its quarter turns.
struct Listed {
  int width, turns;
  bool operator==(const Listed&) const = default;
};

std::string page(uint32_t parent, int width, const std::string& extra = "") {
  return "<< /Type /Page /Parent " + ref(parent) + " /MediaBox [0 0 " + std::to_string(width) +
         " 1000]" + extra + " >>";
}
std::string node(uint32_t parent, const std::vector<std::string>& kids,
                 const std::string& extra = "") {
  std::string k;
  for (const auto& s : kids) k += s + " ";
  return "<< /Type /Pages /Parent " + ref(parent) + " /Kids [" + k + "] /Count " +
         std::to_string(kids.size()) + extra + " >>";
}

// The objects with the catalogue as 1, at offsets under a classic table or as members of object
// streams of 4 under a cross-reference stream. `damage` names an object whose row is made to point
// at the catalogue (or the object stream holding it, whose row is made to point past the end), so
// that resolving it needs the index repaired.
std::string file_of(const Objects& objects, bool objstm, uint32_t damage = 0) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  char want[32], bad[32];
  if (!objstm) {
    for (const auto& [num, body] : objects) w.object(num, body);
    w.xref_table(" /Root 1 0 R");
    std::string b = w.bytes();
    if (damage) {
      std::snprintf(want, sizeof want, "%010zu 00000 n", w.offset_of(damage));
      std::snprintf(bad, sizeof bad, "%010zu 00000 n", w.offset_of(1));
      size_t at = b.rfind(want);
      EXPECT_NE(at, std::string::npos);
      b.replace(at, std::string(want).size(), bad);
    }
    return b;
  }
  testing::XrefOffsets<uint32_t> offsets{{1, {w.offset_of(1), 0}}};
  testing::XrefMembers members;
  std::vector<std::pair<uint32_t, std::string>> all(objects.begin(), objects.end());
  uint32_t stm = 1000;
  for (size_t i = 0; i < all.size(); i += 4, ++stm) {
    std::vector<std::pair<uint32_t, std::string>> chunk(
        all.begin() + static_cast<std::ptrdiff_t>(i),
        all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + 4)));
    w.object_stream(stm, chunk);
    offsets[stm] = {w.offset_of(stm), 0};
    for (size_t k = 0; k < chunk.size(); ++k) members[chunk[k].first] = {stm, k};
  }
  if (damage) offsets[members.at(damage).first].first = 0x7FFFFFF0;
  const size_t at = w.size();
  offsets[stm] = {at, 0};
  const uint32_t max = testing::xref_max_number(offsets, &members);
  const std::string z = testing::zlib_compress(testing::xref_stream_rows(offsets, members, max, 0));
  w.raw(std::to_string(stm) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(max + 1) +
        " /W [1 4 2] /Filter /FlateDecode /Length " + std::to_string(z.size()) +
        " /Root 1 0 R >>\nstream\n" + z + "\nendstream\nendobj\nstartxref\n" + std::to_string(at) +
        "\n%%EOF\n");
  return w.bytes();
}

// Six subtrees of three pages under a root that turns every page a quarter; the pages of the
// fourth subtree take their media box from their node, those of the sixth turn half.
Objects six_subtrees() {
  Objects o;
  std::vector<std::string> nodes;
  for (uint32_t n = 0; n < 6; ++n) {
    const uint32_t num = 10 + n;
    nodes.push_back(ref(num));
    std::vector<std::string> kids;
    for (uint32_t p = 0; p < 3; ++p) {
      const uint32_t pnum = 100 + 10 * n + p;
      kids.push_back(ref(pnum));
      const int width = 100 * static_cast<int>(n + 1) + static_cast<int>(p);
      if (n == 3) {
        o[pnum] = "<< /Type /Page /Parent " + ref(num) + " >>";
      } else {
        o[pnum] = page(num, width, n == 5 ? " /Rotate 180" : "");
      }
    }
    o[num] = node(2, kids, n == 3 ? " /MediaBox [0 0 444 1000]" : "");
  }
  o[2] = "<< /Type /Pages /Kids [" + [&] {
    std::string k;
    for (const auto& s : nodes) k += s + " ";
    return k;
  }() + "] /Count 18 /Rotate 90 >>";
  return o;
}
std::vector<Listed> six_subtrees_listed() {
  std::vector<Listed> want;
  for (int n = 0; n < 6; ++n)
    for (int p = 0; p < 3; ++p) want.push_back({n == 3 ? 444 : 100 * (n + 1) + p, n == 5 ? 2 : 1});
  return want;
}

constexpr int kPlain = 1, kObjStm = 2;

// A flat root (qpdf writes one) of 300 pages of widths 1 to 300 that claims 1,000, so that the
// walk's helpers read its pages ahead; with `node`, a node of two pages (5000 and 5001 wide)
// stands among its kids after the first 100 pages.
Objects flat_root(bool node_among) {
  Objects o;
  std::vector<std::string> kids;
  for (uint32_t p = 0; p < 300; ++p) {
    kids.push_back(ref(100 + p));
    o[100 + p] = page(2, static_cast<int>(p) + 1);
  }
  if (node_among) {
    kids.insert(kids.begin() + 100, ref(20));
    o[20] = node(2, {ref(30), ref(31)});
    o[30] = page(20, 5000);
    o[31] = page(20, 5001);
  }
  std::string k;
  for (const auto& s : kids) k += s + " ";
  o[2] = "<< /Type /Pages /Kids [" + k + "] /Count 1000 >>";
  return o;
}
std::vector<Listed> flat_root_listed(bool node_among) {
  std::vector<Listed> want;
  for (int p = 1; p <= 300; ++p) {
    want.push_back({p, 0});
    if (node_among && p == 100) want.insert(want.end(), {{5000, 0}, {5001, 0}});
  }
  return want;
}

// A root of two subtrees of three nodes of four pages each (as pdfTeX writes large books), which
// a walk in parts splits below the root. The first subtree turns its pages a quarter; the second
// node of the second subtree gives its pages their media box. `shape` alters the tree: 1 lists
// the first subtree's last node under the second subtree as well; 2 has the first subtree's
// second node list its own parent among its kids (a cycle through a split node); 3 has a node
// under the second subtree without /Kids.
Objects two_levels(int shape = 0) {
  Objects o;
  std::vector<std::string> tops;
  for (uint32_t t = 0; t < 2; ++t) {
    const uint32_t top = 10 + t;
    tops.push_back(ref(top));
    std::vector<std::string> nodes;
    for (uint32_t n = 0; n < 3; ++n) {
      const uint32_t num = 20 + 3 * t + n;
      nodes.push_back(ref(num));
      std::vector<std::string> kids;
      for (uint32_t p = 0; p < 4; ++p) {
        const uint32_t pnum = 100 + 12 * t + 4 * n + p;
        kids.push_back(ref(pnum));
        if (t == 1 && n == 1) {
          o[pnum] = "<< /Type /Page /Parent " + ref(num) + " >>";
        } else {
          o[pnum] = page(num, static_cast<int>(pnum));
        }
      }
      if (shape == 2 && t == 0 && n == 1) kids.insert(kids.begin() + 2, ref(top));
      o[num] = node(top, kids, t == 1 && n == 1 ? " /MediaBox [0 0 555 1000]" : "");
      if (shape == 3 && t == 1 && n == 2) o[num] = "<< /Type /Pages /Parent 11 0 R /Count 4 >>";
    }
    if (shape == 1 && t == 1) nodes.push_back(ref(22));
    // The node's /Count counts its pages, not its kids.
    o[top] = node(2, nodes, t == 0 ? " /Rotate 90" : "");
    const size_t at = o[top].find("/Count ");
    o[top].replace(at, o[top].find(' ', at + 7) - at, "/Count " + std::to_string(4 * nodes.size()));
  }
  o[2] = "<< /Type /Pages /Kids [" + tops[0] + " " + tops[1] + "] /Count 24 >>";
  return o;
}
std::vector<Listed> two_levels_listed(int shape = 0) {
  std::vector<Listed> want;
  for (int t = 0; t < 2; ++t)
    for (int n = 0; n < 3; ++n) {
      if (shape == 3 && t == 1 && n == 2) continue;
      for (int p = 0; p < 4; ++p) {
        const int num = 100 + 12 * t + 4 * n + p;
        want.push_back({t == 1 && n == 1 ? 555 : num, t == 0 ? 1 : 0});
      }
    }
  return want;
}

// The list without the pages of the given widths.
std::vector<Listed> without(std::vector<Listed> list, const std::vector<int>& widths) {
  std::erase_if(list, [&](const Listed& l) {
    return std::find(widths.begin(), widths.end(), l.width) != widths.end();
  });
  return list;
}

// The tree with its root's /Count replaced: a root that claims 1,000 pages or more has the walk's
// helpers started before its kids are read, whether the walk then goes in parts or not.
Objects claiming(Objects o, uint32_t count) {
  std::string& root = o.at(2);
  const size_t at = root.find("/Count ");
  const size_t end = root.find_first_of(" >", at + 7);
  root.replace(at, end - at, "/Count " + std::to_string(count));
  return o;
}

TEST(PageWalk, SubtreesListTheirPagesInTreeOrderAsTheOrdinaryWalkDoes) {
  auto root = [](const std::vector<std::string>& kids) {
    std::string k;
    for (const auto& s : kids) k += s + " ";
    return "<< /Type /Pages /Kids [" + k + "] /Count 9 >>";
  };
  // A node listed under two subtrees is walked where the walk meets it first.
  Objects twice{{2, root({ref(10), ref(11)})},
                {10, node(2, {ref(20), ref(21)})},
                {11, node(2, {ref(10), ref(22)})},
                {20, page(10, 1)},
                {21, page(10, 2)},
                {22, page(11, 3)}};
  // A subtree that lists the root again: the reference does not resolve inside its own chain, and
  // ends the subtree's list.
  Objects root_again{{2, root({ref(10), ref(11)})},
                     {10, node(2, {ref(20)})},
                     {11, node(2, {ref(2), ref(21)})},
                     {20, page(10, 1)},
                     {21, page(11, 2)}};
  // A kid that does not resolve ends the root's list.
  Objects missing{{2, root({ref(10), ref(99), ref(11)})},
                  {10, node(2, {ref(20)})},
                  {11, node(2, {ref(21)})},
                  {20, page(10, 1)},
                  {21, page(11, 2)}};
  // Pages and an inline page between the subtrees.
  Objects mixed{
      {2, root({ref(20), ref(10), "<< /Type /Page /MediaBox [0 0 7 1000] >>", ref(11), ref(23)})},
      {10, node(2, {ref(21)})},
      {11, node(2, {ref(22)})},
      {20, page(2, 1)},
      {21, page(10, 2)},
      {22, page(11, 3)},
      {23, page(2, 4)}};
  // A node nested twice inside one subtree, and a subtree deeper than the others.
  Objects nested{{2, root({ref(10), ref(11)})},
                 {10, node(2, {ref(12), ref(12), ref(20)})},
                 {12, node(10, {ref(21), ref(13)})},
                 {13, node(12, {ref(22)})},
                 {11, node(2, {ref(23)})},
                 {20, page(10, 1)},
                 {21, page(12, 2)},
                 {22, page(13, 3)},
                 {23, page(11, 4)}};
  // A box element, a box and a rotation given by reference: reading them resolves objects, which
  // a walk that only counts must resolve as well (where they need the index repaired). Each lies
  // in an object stream of its own, with fillers.
  Objects by_reference{{2, root({ref(20), ref(21), ref(22)})},
                       {20, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 30 0 R 1000] >>"},
                       {21, "<< /Type /Page /Parent 2 0 R /MediaBox 40 0 R >>"},
                       {22, page(2, 5, " /Rotate 50 0 R")},
                       {30, "300"},
                       {40, "[0 0 400 1000]"},
                       {50, "90"}};
  for (uint32_t filler : {31, 32, 33, 41, 42, 43}) by_reference[filler] = "null";
  const std::vector<Listed> by_reference_listed = {{300, 0}, {400, 0}, {5, 1}};
  struct Case {
    const char* name;
    Objects objects;
    uint32_t damage;
    std::vector<Listed> want;
    bool repaired;
    int forms = kPlain | kObjStm;
  };
  const std::vector<Case> cases = {
      {"six subtrees", six_subtrees(), 0, six_subtrees_listed(), false},
      {"a page of the fifth subtree needs the index repaired", six_subtrees(), 141,
       six_subtrees_listed(), true},
      {"a node under two subtrees", twice, 0, {{1, 0}, {2, 0}, {3, 0}}, false},
      // Members of object streams keep no chain of their own: there the root's node is met again
      // and skipped.
      {"the root under a subtree", root_again, 0, {{1, 0}}, false, kPlain},
      {"the root under a subtree", root_again, 0, {{1, 0}, {2, 0}}, false, kObjStm},
      {"a kid that does not resolve", missing, 0, {{1, 0}}, false},
      {"pages between subtrees", mixed, 0, {{1, 0}, {2, 0}, {7, 0}, {3, 0}, {4, 0}}, false},
      {"values by reference", by_reference, 0, by_reference_listed, false},
      {"a box element by reference needs the index repaired", by_reference, 30, by_reference_listed,
       true, kObjStm},
      {"a box by reference needs the index repaired", by_reference, 40, by_reference_listed, true,
       kObjStm},
      {"a rotation by reference needs the index repaired", by_reference, 50, by_reference_listed,
       true, kObjStm},
      {"a node twice in one subtree", nested, 0, {{2, 0}, {3, 0}, {1, 0}, {4, 0}}, false},
      {"six subtrees under a root that claims more", claiming(six_subtrees(), 5000), 0,
       six_subtrees_listed(), false},
      {"... and a page needs the index repaired", claiming(six_subtrees(), 1000), 141,
       six_subtrees_listed(), true},
      {"a flat root", flat_root(false), 0, flat_root_listed(false), false},
      {"a flat root with a node among its pages", flat_root(true), 0, flat_root_listed(true),
       false},
      {"a flat root whose 250th page needs the index repaired", flat_root(false), 349,
       flat_root_listed(false), true},
      {"two subtrees of nodes", two_levels(), 0, two_levels_listed(), false},
      {"... a page of the second needs the index repaired", two_levels(), 118, two_levels_listed(),
       true},
      // Met again under the second subtree, the node is not walked a second time.
      {"... a node under both", two_levels(1), 0, two_levels_listed(1), false},
      {"... a node without kids", two_levels(3), 0, two_levels_listed(3), false},
      // A node listing its parent: at offsets the parent does not resolve in its own chain and
      // ends the node's kids; in object streams the parent is met again and skipped.
      {"... a node under itself", two_levels(2), 0, without(two_levels_listed(), {106, 107}), false,
       kPlain},
      {"... a node under itself", two_levels(2), 0, two_levels_listed(), false, kObjStm},
      {"pages alone under a root that claims more",
       {{2, "<< /Type /Pages /Kids [20 0 R 21 0 R] /Count 1000 >>"},
        {20, page(2, 1)},
        {21, page(2, 2)}},
       0,
       {{1, 0}, {2, 0}},
       false},
  };
  // In order, and in parts (which only trees in object streams are walked in).
  for (unsigned threads : {1u, 4u}) {
    pdf_set_page_walk_threads(threads);
    for (const Case& c : cases) {
      for (bool objstm : {false, true}) {
        if (!(c.forms & (objstm ? kObjStm : kPlain))) continue;
        const std::string bytes = file_of(c.objects, objstm, c.damage);
        auto r =
            open_document(FileBytes::from_vector(Bytes(bytes.begin(), bytes.end())), ByteView());
        ASSERT_TRUE(r.doc) << c.name;
        std::vector<Listed> got;
        for (const PdfPage& p : r.doc->pages)
          got.push_back({static_cast<int>(p.media_box[2]), p.rotation});
        const std::string where = std::string(objstm ? ", object streams" : "") + ", " +
                                  std::to_string(threads) + " threads";
        EXPECT_EQ(got, c.want) << c.name << where;
        EXPECT_EQ(r.doc->repaired, c.repaired) << c.name << where;
        // Counting alone walks the same tree: the same length, the same repair.
        auto n = open_document(FileBytes::from_vector(Bytes(bytes.begin(), bytes.end())),
                               ByteView(), PdfPageListing::CountOnly);
        ASSERT_TRUE(n.doc) << c.name << where;
        EXPECT_TRUE(n.doc->pages.empty()) << c.name << where;
        EXPECT_EQ(n.doc->page_count, c.want.size()) << c.name << where;
        EXPECT_EQ(n.doc->repaired, c.repaired) << c.name << where;
      }
    }
  }
  pdf_set_page_walk_threads(0);
}

// Records of the geometry only read as the whole records do and keep no dictionary, in order and
// in parts, with inherited boxes and turns.
TEST(PageWalk, GeometryRecordsMatchTheWholeOnes) {
  Objects o = six_subtrees();
  o[100] = page(10, 100, " /UserUnit 2 /CropBox [10 10 50 60]");
  for (unsigned threads : {1u, 4u}) {
    pdf_set_page_walk_threads(threads);
    for (bool objstm : {false, true}) {
      const std::string bytes = file_of(o, objstm);
      const auto open = [&](PdfPageRecords records) {
        return syntax_open_document_with(FileBytes::from_vector(Bytes(bytes.begin(), bytes.end())),
                                         ByteView(), records);
      };
      auto whole = open(PdfPageRecords::Full);
      auto geometry = open(PdfPageRecords::Geometry);
      ASSERT_TRUE(whole.doc && geometry.doc);
      ASSERT_EQ(geometry.doc->pages.size(), whole.doc->pages.size());
      for (size_t i = 0; i < whole.doc->pages.size(); ++i) {
        const PdfPage &w = whole.doc->pages[i], &g = geometry.doc->pages[i];
        EXPECT_EQ(g.media_box, w.media_box) << i;
        EXPECT_EQ(g.crop_box, w.crop_box) << i;
        EXPECT_EQ(g.rotation, w.rotation) << i;
        EXPECT_EQ(g.user_unit, w.user_unit) << i;
        EXPECT_TRUE(w.dict);
        EXPECT_FALSE(g.dict);
      }
      EXPECT_EQ(whole.doc->pages[0].user_unit, 2.0f);
    }
  }
  pdf_set_page_walk_threads(0);
}

TEST(PageWalk, NodesSplitForAWalkInPartsPassTheirResourcesDown) {
  // The first subtree's node and a node under the second give fonts of their own.
  Objects o = two_levels();
  auto with_font = [&](uint32_t num, const char* font) {
    std::string& d = o.at(num);
    d.insert(d.rfind(" >>"), std::string(" /Resources << /Font << /") + font + " 5 0 R >> >>");
  };
  with_font(10, "F9");
  with_font(24, "F8");
  o[5] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  const std::string bytes = file_of(o, true);
  for (unsigned threads : {1u, 4u}) {
    pdf_set_page_walk_threads(threads);
    auto r = open_document(FileBytes::from_vector(Bytes(bytes.begin(), bytes.end())), ByteView());
    ASSERT_TRUE(r.doc);
    ASSERT_EQ(r.doc->pages.size(), 24u);
    for (size_t i = 0; i < 24; ++i) {
      const PdfResources& res = *r.doc->pages[i].resources;
      EXPECT_EQ(resources_find_font(res, PdfName::owned("F9")), i < 12) << i << ", " << threads;
      EXPECT_EQ(resources_find_font(res, PdfName::owned("F8")), i >= 16 && i < 20)
          << i << ", " << threads;
    }
  }
  pdf_set_page_walk_threads(0);
}

TEST(PageWalk, WhatAWalkInPartsLeavesResolvesAsAnyObject) {
  // The first page's resources lie in an object stream of their own whose row is damaged: the
  // walk does not read them, and reading them afterwards repairs the index.
  Objects o = six_subtrees();
  o.at(100).insert(o.at(100).rfind(" >>"), " /Resources 900 0 R");
  o[900] = "<< /Font << /F9 5 0 R >> >>";
  o[5] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  for (uint32_t filler : {6, 7, 901, 902, 903}) o[filler] = "null";
  const std::string bytes = file_of(o, true, 900);
  for (unsigned threads : {1u, 4u}) {
    pdf_set_page_walk_threads(threads);
    auto r = open_document(FileBytes::from_vector(Bytes(bytes.begin(), bytes.end())), ByteView());
    ASSERT_TRUE(r.doc) << threads;
    ASSERT_EQ(r.doc->pages.size(), 18u) << threads;
    EXPECT_FALSE(r.doc->xref->repaired) << threads;
    EXPECT_TRUE(resources_find_font(*r.doc->pages[0].resources, PdfName::owned("F9"))) << threads;
    EXPECT_TRUE(r.doc->xref->repaired) << threads;
  }
  pdf_set_page_walk_threads(0);
}

TEST(PageWalk, ADocumentListsItsPagesAlikePastItsWalksAhead) {
  // A document begins a bounded number of walks in parts; the lists after them walk in order.
  const std::string bytes = file_of(six_subtrees(), true);
  pdf_set_page_walk_threads(4);
  auto r = open_document(FileBytes::from_vector(Bytes(bytes.begin(), bytes.end())), ByteView());
  ASSERT_TRUE(r.doc);
  for (unsigned i = 0; i < PdfSpeculativeWalks::kMost + 5; ++i) {
    auto pages = pdf_collect_pages(r.doc->xref);
    ASSERT_TRUE(pages) << i;
    std::vector<Listed> got;
    for (const PdfPage& p : *pages) got.push_back({static_cast<int>(p.media_box[2]), p.rotation});
    ASSERT_EQ(got, six_subtrees_listed()) << i;
  }
  pdf_set_page_walk_threads(0);
}

TEST(PageWalk, DocumentsOpenedAtOnceShareTheWalkHelpers) {
  // Eight opens at once of a tree whose helpers start ahead: those that find no helpers free walk
  // in order, and every open lists the same pages.
  pdf_set_page_walk_threads(6);
  const std::string bytes = file_of(claiming(six_subtrees(), 1000), true);
  std::vector<std::vector<Listed>> got(8);
  std::vector<std::thread> opens;
  for (auto& g : got)
    opens.emplace_back([&bytes, &g] {
      auto r = open_document(FileBytes::from_vector(Bytes(bytes.begin(), bytes.end())), ByteView());
      if (r.doc)
        for (const PdfPage& p : r.doc->pages)
          g.push_back({static_cast<int>(p.media_box[2]), p.rotation});
    });
  for (auto& t : opens) t.join();
  pdf_set_page_walk_threads(0);
  for (const auto& g : got) EXPECT_EQ(g, six_subtrees_listed());
}

TEST(PageWalk, ObjectStreamMembersResolveAlikeFromManyThreadsAtOnce) {
  // Sixteen object streams of 40 members; every thread asks for every member, each thread
  // starting at another stream, so that threads meet on streams being decoded.
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3, "<< /Type /Page /Parent 2 0 R >>");
  std::map<uint32_t, std::string> want;
  uint32_t num = 100, stm = 10;
  for (int s = 0; s < 16; ++s) {
    std::vector<std::pair<uint32_t, std::string>> members;
    for (int m = 0; m < 40; ++m, ++num) {
      std::string body = "<< /N " + std::to_string(num) + " /V [" + std::to_string(s) + " " +
                         std::to_string(m) + "] >>";
      members.push_back({num, body});
      want[num] = body;
    }
    w.object_stream(stm++, members);
  }
  w.xref_stream(num, " /Root 1 0 R");
  const std::string& bytes = w.bytes();
  auto r = open_document(FileBytes::from_vector(Bytes(bytes.begin(), bytes.end())), ByteView());
  ASSERT_TRUE(r.doc);
  const PdfXrefHandle x = r.doc->xref;
  constexpr int kThreads = 8;
  std::vector<std::map<uint32_t, std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto ctx = pdf_parse_context_new(x);
      const uint32_t n = static_cast<uint32_t>(want.size());
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t member = 100 + (i + static_cast<uint32_t>(t) * 40 * 2) % n;
        auto d = resolve_chain<ReadDict>(PdfObjRef{member, 0}, ctx);
        got[t][member] =
            d ? std::string(reinterpret_cast<const char*>((*d)->bytes), (*d)->len) : "";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], want) << "thread " << t;
}

}  // namespace
}  // namespace folaria::syntax
