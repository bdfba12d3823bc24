#include "pdf/inspect/inspect.h"

#include <gtest/gtest.h>

#include <map>

#include "pdf/inspect/action.h"
#include "pdf/inspect/context.h"
#include "pdf/inspect/steps.h"
#include "pdf/inspect/url.h"
#include "pdf/loader/reader.h"
#include "testing/cos_pdf/cos_pdf_writer.h"

namespace folaria::inspect {
namespace {

using cos::testing::CosPdfWriter;

// A catalogue (1), a page tree (2), pages from 3 and further objects from 100.
struct Doc {
  std::string catalog;
  std::vector<std::string> pages{""};
  std::map<uint32_t, std::string> objects;
  std::string trailer;
  std::string bytes() const {
    CosPdfWriter w;
    w.object(1, "<< /Type /Catalog /Pages 2 0 R " + catalog + " >>");
    std::string kids;
    for (size_t i = 0; i < pages.size(); ++i) kids += std::to_string(3 + i) + " 0 R ";
    w.object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    for (size_t i = 0; i < pages.size(); ++i)
      w.object(static_cast<uint32_t>(3 + i),
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + pages[i] + " >>");
    for (const auto& [n, body] : objects) w.object(n, body);
    w.xref_table(" /Root 1 0 R " + trailer);
    return w.bytes();
  }
};

InspectBytes bytes_of(const std::string& s) {
  return std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end());
}

InspectReport report_of(const std::string& s, InspectRoadChoice road = InspectRoadChoice::Auto,
                        InspectRoad* used = nullptr) {
  InspectOutcome o = inspect_document_via(bytes_of(s), std::nullopt, road);
  if (used) *used = o.road;
  if (auto* e = std::get_if<InspectOpenError>(&o.result)) {
    ADD_FAILURE() << "open error " << inspect_open_error_kind_name(e->kind) << " " << e->message;
    return {};
  }
  return std::get<InspectReport>(o.result);
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(InspectPages, DisplayedSizeFollowsBoxesUserUnitAndRotation) {
  struct Case {
    const char* name;
    std::array<double, 4> media, crop;
    float unit;
    uint8_t turns;
    std::array<float, 2> size;
    uint16_t rotation;
  };
  const Case cases[] = {
      {"upright", {0, 0, 612, 792}, {0, 0, 612, 792}, 1, 0, {612, 792}, 0},
      {"quarter turn", {0, 0, 612, 792}, {0, 0, 612, 792}, 1, 1, {792, 612}, 90},
      {"half turn", {0, 0, 612, 792}, {0, 0, 612, 792}, 1, 2, {612, 792}, 180},
      {"half a point wide", {0, 0, 0.5, 100}, {0, 0, 0.5, 100}, 1, 0, {1, 100}, 0},
      {"beyond floats", {0, 0, 1e300, 100}, {0, 0, 1e300, 100}, 1, 0, {612, 792}, 0},
      {"crop outside media", {0, 0, 100, 100}, {200, 200, 300, 300}, 2, 0, {1224, 1584}, 0},
      {"user unit", {0, 0, 100, 50}, {0, 0, 100, 50}, 3, 3, {150, 300}, 270},
  };
  for (const Case& c : cases) {
    InspectPage p = inspect_page_from(c.media, c.crop, c.unit, c.turns, 4);
    EXPECT_EQ(p.size, c.size) << c.name;
    EXPECT_EQ(p.rotation, c.rotation) << c.name;
    EXPECT_EQ(p.label, "5") << c.name;
  }
  InspectPage outside = inspect_page_from({0, 0, 100, 100}, {200, 200, 300, 300}, 1, 0, 0);
  EXPECT_EQ(outside.box, (std::array<float, 4>{200, 200, 200, 200}));
}

TEST(InspectOpen, UnreadableFilesAndEmptyPageTreesAreOpenErrors) {
  std::string noise;
  uint32_t x = 7;
  for (int i = 0; i < 4000; ++i) noise += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  CosPdfWriter empty;
  empty.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  empty.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  empty.xref_table(" /Root 1 0 R");
  struct Case {
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {noise, "no readable page tree or cross-reference data was found"},
      {empty.bytes(), "the document has no pages"},
  };
  for (const Case& c : cases) {
    auto r = inspect_document(bytes_of(c.bytes), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<InspectOpenError>(r));
    EXPECT_EQ(std::get<InspectOpenError>(r).kind, InspectOpenErrorKind::Unreadable);
    EXPECT_EQ(std::get<InspectOpenError>(r).message, c.message);
  }
}

TEST(InspectOpen, CleanFileUsesTheObjectLayerAndReadsInformation) {
  Doc d;
  d.pages = {"", "/Rotate 90"};
  d.objects[100] = "<< /Title (\\000\\000  Report  ) /Author /Someone /Subject (   ) /Custom (x) "
                   "/Number 5 /CreationDate (D:2020) >>";
  d.trailer = "/Info 100 0 R";
  InspectRoad road;
  InspectReport r = report_of(d.bytes(), InspectRoadChoice::Auto, &road);
  EXPECT_EQ(road, InspectRoad::Cos);
  EXPECT_EQ(r.version, "1.7");
  ASSERT_EQ(r.pages.size(), 2u);
  EXPECT_EQ(r.pages[1].size, (std::array<float, 2>{792, 612}));
  EXPECT_EQ(r.info_title, std::optional<std::string>("Report"));
  EXPECT_EQ(r.info_author, std::optional<std::string>("Someone"));
  EXPECT_FALSE(r.info_subject);
  ASSERT_EQ(r.info_custom.size(), 1u);
  EXPECT_EQ(r.info_custom[0], (std::pair<std::string, std::string>("Custom", "x")));
  EXPECT_TRUE(r.notes.empty());
}

TEST(InspectOpen, BrokenObjectLayerFileGoesToTheLoaderWithoutANote) {
  // No cross-reference data at all: the object layer rebuilds its index (a repair), so the
  // loader reads the file.
  CosPdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>");
  w.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  w.object(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  w.raw("trailer\n<< /Root 1 0 R >>\n");
  InspectRoad road;
  InspectReport r = report_of(w.bytes(), InspectRoadChoice::Auto, &road);
  EXPECT_EQ(road, InspectRoad::Loader);
  EXPECT_EQ(r.pages.size(), 2u);
  for (const std::string& n : r.notes) ADD_FAILURE() << n;
}

TEST(InspectDestinations, ExplicitNamedAndRemoteTargetsResolveToPagesAndViews) {
  Doc d;
  d.pages = {"", "", "", ""};
  d.catalog = "/Names << /Dests 100 0 R >> /Dests << /old [4 0 R /Fit] >> /OpenAction [6 0 R /Fit]";
  d.objects[100] = "<< /Kids [101 0 R 100 0 R] >>";
  d.objects[101] = "<< /Names [(chain) (hop) (hop) [5 0 R /FitR 100 200 50 20] (odd)] >>";
  std::string bytes = d.bytes();
  auto file = bytes_of(bytes);
  loader::LoaderReader reader;
  reader.buffer = std::string_view(reinterpret_cast<const char*>(file->data()), file->size());
  auto doc = loader::loader_read_document(reader);
  ASSERT_TRUE(doc);
  LoaderInspectSource src(std::move(*doc));
  InspectContext ctx = inspect_context_new(src);
  ASSERT_EQ(ctx.pages.size(), 4u);

  auto dest = [&](LoaderObject v) { return resolve_destination(ctx, v, 0); };
  auto arr = [](std::vector<LoaderObject> v) { return LoaderObject::array(std::move(v)); };
  auto ref = [](uint32_t n) { return LoaderObject::reference({n, 0}); };
  auto chain = dest(LoaderObject::string("chain"));
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->page_index, 2u);
  EXPECT_EQ(chain->view.kind, DestView::FitR);
  EXPECT_EQ(chain->view.values[0], 50);
  EXPECT_EQ(chain->view.values[3], 200);
  auto old = dest(LoaderObject::name("old"));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->page_index, 1u);
  EXPECT_FALSE(dest(LoaderObject::string("odd")));
  EXPECT_FALSE(dest(arr({ref(99), LoaderObject::name("Fit")})));
  auto xyz = dest(arr({ref(3), LoaderObject::name("XYZ"), LoaderObject::null(), LoaderObject::null(),
                       LoaderObject::integer(0)}));
  ASSERT_TRUE(xyz);
  EXPECT_EQ(xyz->view.kind, DestView::XYZ);
  EXPECT_FALSE(xyz->view.values[0] || xyz->view.values[1] || xyz->view.values[2]);
  auto unnamed = dest(arr({ref(3), LoaderObject::string("Fit")}));
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->view.kind, DestView::Unspecified);
  auto bad_fitr = dest(arr({ref(3), LoaderObject::name("FitR"), LoaderObject::integer(1),
                            LoaderObject::integer(2), LoaderObject::integer(3)}));
  ASSERT_TRUE(bad_fitr);
  EXPECT_EQ(bad_fitr->view.kind, DestView::Unspecified);
  auto integer_page = dest(arr({LoaderObject::integer(5), LoaderObject::name("FitBV"),
                                LoaderObject::integer(7)}));
  ASSERT_TRUE(integer_page);
  EXPECT_EQ(integer_page->page_index, 5u);
  EXPECT_EQ(integer_page->view.kind, DestView::FitV);
  EXPECT_EQ(integer_page->view.values[0], 7);

  // Go-to-remote actions name a page of the other document.
  uint64_t budget = 100;
  auto action = [&](std::vector<std::pair<std::string, LoaderObject>> entries) {
    LoaderDictionary dict;
    for (auto& [k, v] : entries) dict.insert(k, std::move(v));
    return inspect_action(ctx, dict, budget);
  };
  auto remote = action({{"S", LoaderObject::name("GoToR")},
                        {"F", LoaderObject::string("other.pdf")},
                        {"D", arr({LoaderObject::integer(4), LoaderObject::name("XYZ"),
                                   LoaderObject::null(), LoaderObject::null(),
                                   LoaderObject::integer(0)})}});
  ASSERT_TRUE(remote);
  ASSERT_EQ(remote->kind, ActionSummary::FileAction);
  EXPECT_EQ(remote->file.path, "other.pdf");
  using RemotePage = std::pair<uint64_t, DestView>;
  EXPECT_EQ(std::get<RemotePage>(remote->file.destination).first, 4u);
  EXPECT_EQ(remote->file.new_window, 2);
  auto negative = action({{"S", LoaderObject::name("GoToR")},
                          {"F", LoaderObject::string("other.pdf")},
                          {"D", arr({LoaderObject::integer(-1), LoaderObject::name("Fit")})}});
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->kind, ActionSummary::Other);
  EXPECT_EQ(negative->text, "GoToR");

  // The open action [6 0 R /Fit] names the fourth page.
  InspectReport r = report_of(bytes);
  ASSERT_TRUE(r.open_action);
  EXPECT_EQ(r.open_action->page_index, 3u);
  EXPECT_EQ(r.open_action->view.kind, DestView::Fit);
  d.catalog = "/OpenAction [9 /Fit]";
  EXPECT_FALSE(report_of(d.bytes()).open_action);
}

TEST(InspectActions, KindsBudgetsAndLaunchPaths) {
  Doc d;
  std::string bytes = d.bytes();
  loader::LoaderReader reader;
  reader.buffer = bytes;
  auto doc = loader::loader_read_document(reader);
  ASSERT_TRUE(doc);
  LoaderInspectSource src(std::move(*doc));
  InspectContext ctx = inspect_context_new(src);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, LoaderObject>> entries;
    uint64_t budget;
    std::optional<ActionSummary::Kind> kind;
    std::string text;
    uint64_t budget_after;
  };
  auto n = [](const char* s) { return LoaderObject::name(s); };
  auto s = [](const char* t) { return LoaderObject::string(t); };
  const Case cases[] = {
      {"uri over budget", {{"S", n("URI")}, {"URI", s("abcdefgh")}}, 3, ActionSummary::Other, "URI", 3},
      {"uri", {{"S", n("URI")}, {"URI", s("abcdefgh")}}, 100, ActionSummary::Uri, "abcdefgh", 92},
      {"named", {{"S", n("Named")}, {"N", n("NextPage")}}, 100, ActionSummary::Other, "Named", 95},
      {"launch pdf", {{"S", n("Launch")}, {"F", s("C:\\docs\\Manual.PDF")}}, 100,
       ActionSummary::FileAction, "C:/docs/Manual.PDF", 100},
      {"launch mixed", {{"S", n("Launch")}, {"F", s("dir/a\\b.pdf")}}, 100, ActionSummary::FileAction,
       "dir/a\\b.pdf", 100},
      {"launch program", {{"S", n("Launch")}, {"F", s("tool.exe")}}, 100, ActionSummary::Other,
       "Launch", 100},
      {"launch short", {{"S", n("Launch")}, {"F", s(".pdf")}}, 100, ActionSummary::Other, "Launch", 100},
      {"s as string", {{"S", s("URI")}, {"URI", s("x")}}, 100, std::nullopt, "", 100},
  };
  for (const Case& c : cases) {
    LoaderDictionary dict;
    for (auto& [k, v] : c.entries) dict.insert(k, v);
    uint64_t budget = c.budget;
    auto a = inspect_action(ctx, dict, budget);
    EXPECT_EQ(a.has_value(), c.kind.has_value()) << c.name;
    if (!a || !c.kind) continue;
    EXPECT_EQ(a->kind, *c.kind) << c.name;
    EXPECT_EQ(a->kind == ActionSummary::FileAction ? a->file.path : a->text, c.text) << c.name;
    EXPECT_EQ(budget, c.budget_after) << c.name;
  }
  LoaderDictionary ocg;
  ocg.insert("S", n("SetOCGState"));
  auto ref = [](uint32_t k) { return LoaderObject::reference({k, 0}); };
  ocg.insert("State", LoaderObject::array({n("OFF"), ref(5), ref(6), n("Toggle"), ref(7), n("Bad"),
                                           ref(8)}));
  uint64_t budget = 10;
  auto a = inspect_action(ctx, ocg, budget);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->entries.size(), 3u);
  EXPECT_EQ(a->entries[2].state, 2);
  EXPECT_EQ(a->entries[2].group.number, 7u);
  EXPECT_TRUE(a->preserve_rb);
}

TEST(InspectLabels, NumberTreeRangesAndLimits) {
  auto labels = [](const std::string& page_labels, int pages) {
    Doc d;
    d.pages.assign(pages, "");
    d.catalog = "/PageLabels " + page_labels;
    InspectReport r = report_of(d.bytes());
    std::string joined;
    for (const InspectPage& p : r.pages) joined += (joined.empty() ? "" : " ") + p.label;
    for (const std::string& n : r.notes) joined += " | " + n;
    return joined;
  };
  struct Case {
    std::string tree;
    int pages;
    std::string want;
  };
  const Case cases[] = {
      {"<< /Nums [0 << /S /r >> 4 << /S /D >>] >>", 6, "i ii iii iv 1 2"},
      {"<< /Nums [0 << /P (A-) /S /D /St 3 >>] >>", 2, "A-3 A-4"},
      {"<< /Nums [0 << /S /D /St -5 >>] >>", 2, "1 2"},
      {"<< /Nums [2 << /S /A >>] >>", 5, "1 2 A B C"},
      {"<< /Nums [0 << /S /DD /P (x) >>] >>", 2, "x x"},
      {"<< /Nums [0 << /S /D >> 0 << /S /r >>] >>", 2,
       "i ii | Page labels: a range starts on page 1 twice; the later one is used."},
      {"5", 2, "1 2"},
      {"<< /Kids [9 0 R] >>", 2,
       "1 2 | Page labels were skipped: a number tree reference is missing or cyclic; using physical "
       "page numbers."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(labels(c.tree, c.pages), c.want) << c.tree.substr(0, 60);
  }
}

TEST(InspectLabels, EntryBudgetCoversTheRootAndItsPairsExactly) {
  // The root and 199,999 pairs use the budget exactly; one more element is too many.
  for (size_t elements : {399998u, 399999u}) {
    loader::LoaderArray nums;
    for (size_t i = 0; i < elements; ++i) {
      if (i % 2) {
        LoaderDictionary range;
        range.insert("S", LoaderObject::name("D"));
        nums.push_back(LoaderObject::dictionary(std::move(range)));
      } else {
        nums.push_back(LoaderObject::integer(static_cast<int64_t>(i / 2)));
      }
    }
    LoaderDictionary tree;
    tree.insert("Nums", LoaderObject::array(std::move(nums)));
    LoaderDictionary catalog;
    catalog.insert("PageLabels", LoaderObject::dictionary(std::move(tree)));
    loader::LoaderDocument doc;
    LoaderInspectSource src(std::move(doc));
    InspectContext ctx = inspect_context_new(src);
    InspectReport report;
    report.pages.resize(2);
    report.pages[0].label = "1";
    report.pages[1].label = "2";
    inspect_page_labels(ctx, catalog, report);
    if (elements == 399998u) {
      EXPECT_EQ(report.pages[1].label, "1");
      EXPECT_TRUE(report.notes.empty());
    } else {
      EXPECT_EQ(report.pages[1].label, "2");
      EXPECT_EQ(report.notes, std::vector<std::string>{
                                  "Page labels were skipped: the number tree has too many entries; "
                                  "using physical page numbers."});
    }
  }
}

TEST(InspectFonts, NamesSubstitutesAndReasons) {
  Doc d;
  d.pages = {"/Resources << /Font << /F1 100 0 R /F2 101 0 R /F3 102 0 R /F4 103 0 R >> >>",
             "/Resources << /Font << /A 104 0 R /B 106 0 R /C 100 0 R >> >>"};
  d.objects[100] = "<< /Type /Font /Subtype /TrueType /BaseFont /TimesNewRomanPS-BoldItalicMT >>";
  d.objects[101] = "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSansMono >>";
  d.objects[102] = "<< /Type /Font /Subtype /Type0 /BaseFont /MS-Mincho /Encoding /Identity-H "
                   "/DescendantFonts [105 0 R] >>";
  d.objects[103] = "<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Arial >>";
  d.objects[104] = "<< /Type /Font /Subtype /TrueType /BaseFont /GHIJKL+Arial >>";
  d.objects[105] = "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /MS-Mincho "
                   "/CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) /Supplement 2 >> >>";
  d.objects[106] = "<< /Type /Font /Subtype /TrueType /BaseFont /Georgia /FontDescriptor 107 0 R >>";
  d.objects[107] = "<< /Type /FontDescriptor /Flags 66 >>";
  InspectReport r = report_of(d.bytes());
  struct Want {
    const char* name;
    std::optional<std::string> substitute;
    const char* reason_start;
    bool subset;
  };
  const Want want[] = {
      {"Arial", "Helvetica", "names one of the standard 14", true},
      {"DejaVuSansMono", "Courier", "not embedded and not a known family, but", false},
      {"Georgia", "Times-Italic", "not embedded and not a known family, so", false},
      {"MS-Mincho", std::nullopt, "no licensed face", false},
      {"TimesNewRomanPS-BoldItalicMT", "Times-BoldItalic", "names one of the standard 14", false},
  };
  ASSERT_EQ(r.fonts.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(r.fonts[i].name, want[i].name);
    EXPECT_EQ(r.fonts[i].substitute, want[i].substitute) << want[i].name;
    ASSERT_TRUE(r.fonts[i].substitution_reason) << want[i].name;
    EXPECT_EQ(r.fonts[i].substitution_reason->rfind(want[i].reason_start, 0), 0u) << want[i].name;
    EXPECT_EQ(r.fonts[i].subset, want[i].subset) << want[i].name;
  }
}

TEST(InspectOutlines, LimitsLoopsAndDepth) {
  auto outline_doc = [](size_t siblings, size_t depth, bool loop) {
    Doc d;
    std::map<uint32_t, std::string>& o = d.objects;
    d.catalog = "/Outlines 100 0 R";
    uint32_t first = 101;
    if (depth > 1) {
      for (uint32_t i = 0; i < depth; ++i) {
        uint32_t n = first + i;
        o[n] = "<< /Title (level " + std::to_string(i) + ") " +
               (i + 1 < depth ? "/First " + std::to_string(n + 1) + " 0 R " : "") + ">>";
      }
    } else {
      for (uint32_t i = 0; i < siblings; ++i) {
        uint32_t n = first + i;
        std::string next = i + 1 < siblings ? std::to_string(n + 1) : loop ? std::to_string(first) : "";
        o[n] = "<< /Title (e" + std::to_string(i) + ") /Dest [3 0 R /Fit] " +
               (next.empty() ? "" : "/Next " + next + " 0 R ") + ">>";
      }
    }
    o[100] = "<< /First 101 0 R >>";
    return d.bytes();
  };
  InspectReport many = report_of(outline_doc(10001, 1, false));
  EXPECT_EQ(many.outlines.size(), 10000u);
  EXPECT_TRUE(many.outlines_truncated);
  InspectReport loop = report_of(outline_doc(3, 1, true));
  EXPECT_EQ(loop.outlines.size(), 3u);
  EXPECT_FALSE(loop.outlines_truncated);
  ASSERT_TRUE(loop.outlines[2].destination);
  EXPECT_EQ(loop.outlines[2].destination->page_index, 0u);
  InspectReport deep = report_of(outline_doc(0, 40, false));
  EXPECT_TRUE(deep.outlines_truncated);
  const OutlineItem* item = &deep.outlines.at(0);
  size_t levels = 1;
  while (!item->children.empty()) item = &item->children[0], ++levels;
  EXPECT_EQ(levels, 33u);
  EXPECT_EQ(item->title, "level 32");
}

TEST(InspectUrls, LinksCompleteAgainstTheBase) {
  struct Case {
    std::optional<std::string> base;
    std::string link;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"HTTPS://ex.com/a/b/c", "../d?x#y", "https://ex.com/a/d?x#y"},
      {"http://ex.com/a/b", "//o.org/p", "http://o.org/p"},
      {"http://ex.com/a/b", "mailto:me@ex.com", std::nullopt},
      {"http://ex.com/a/b", "c:\\file", std::nullopt},
      {"http://ex.com/a/b", "a\tb", std::nullopt},
      {"http://ex.com/a/b", "my doc.html", "http://ex.com/a/my%20doc.html"},
      {"http://ex.com/a/b", ":x", "http://ex.com/a/:x"},
      {"http://ex.com/a/b", "  \xC2\xA0/top  ", "http://ex.com/top"},
      {"http://ex.com/a/b", "?q", "http://ex.com/a/b?q"},
      {"http://ex.com:80/a/", "./b/../c", "http://ex.com/a/c"},
      {"http://0x7f.1/", "x", "http://127.0.0.1/x"},
      {"http://[0:0::1]/", "x", "http://[::1]/x"},
      {"http://B\xC3\xBC" "cher.example/", "x", "http://xn--bcher-kva.example/x"},
      {"file:///tmp/", "x", std::nullopt},
      {"ftp://ex.com/", "x", std::nullopt},
      {"ex.com/a", "x", std::nullopt},
      {std::nullopt, "x", std::nullopt},
      {"http://ex.com/" + std::string(8192 - 14, 'a'), "x", "http://ex.com/x"},
      {"http://ex.com/" + std::string(8193 - 14, 'a'), "x", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve_link_against_base(c.base, c.link), c.want)
        << c.base.value_or("(none)").substr(0, 40) << " + " << c.link;
}

TEST(InspectAnnotations, RecordsOrderColoursDatesAndReplies) {
  Doc d;
  d.pages = {"/Annots [100 0 R 101 0 R 102 0 R 103 0 R 104 0 R 105 0 R 106 0 R]"};
  auto& o = d.objects;
  o[100] = "<< /Type /Annot /Subtype /Square /Rect [0 600 10 700] /C [1 0 0] /NM (a) "
           "/M (D:20240131120530+01'00') /Contents (one\\r\\ntwo\\rthree) >>";
  o[101] = "<< /Subtype /Circle /Rect [0 400 10 500] /C [0 0 0 1] /IRT 102 0 R >>";
  o[102] = "<< /Subtype /Circle /Rect [0 500 10 600] /C [0.5] /IRT 101 0 R /M (yesterday) >>";
  o[103] = "<< /Subtype /FreeText /Rect [0 0 10 10] /DA (/Helv 12 Tf 0 0 1 rg) /C [1 1 1] >>";
  o[104] = "<< /Subtype /StrikeOut /Rect [0 0 10 20] >>";
  o[105] = "<< /Subtype /Caret /Rect [0 0 10 15] /IRT 104 0 R /RT /Group /Contents (new) >>";
  o[106] = "<< /Type /Annotation /Subtype /Square /Rect [0 0 1 1] >>";
  InspectReport r = report_of(d.bytes());
  ASSERT_EQ(r.annotations.size(), 6u);
  std::vector<float> tops;
  for (const AnnotationRecord& a : r.annotations) tops.push_back(a.rect[3]);
  EXPECT_EQ(tops, (std::vector<float>{700, 600, 500, 20, 15, 10}));
  const AnnotationRecord& first = r.annotations[0];
  EXPECT_EQ(first.color, (std::array<float, 3>{1, 0, 0}));
  EXPECT_EQ(first.modified, std::optional<std::string>("2024-01-31 12:05"));
  EXPECT_EQ(first.contents, std::optional<std::string>("one\ntwo\nthree"));
  EXPECT_EQ(r.annotations[1].modified, std::optional<std::string>("yesterday"));
  EXPECT_EQ(r.annotations[1].color, (std::array<float, 3>{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(r.annotations[2].color, (std::array<float, 3>{0, 0, 0}));
  // Mutual replies are cut.
  EXPECT_FALSE(r.annotations[1].in_reply_to);
  EXPECT_FALSE(r.annotations[2].in_reply_to);
  EXPECT_EQ(r.annotations[3].contents, std::optional<std::string>("new"));
  EXPECT_EQ(r.annotations[3].subtype, "StrikeOut");
  EXPECT_EQ(r.annotations[5].color, (std::array<float, 3>{0, 0, 1}));
}

TEST(InspectAnnotations, ReplyChainsAndGroupRoots) {
  std::vector<AnnotationRecord> list;
  auto add = [&](uint64_t pos, const char* subtype, std::optional<uint64_t> irt, bool group) {
    AnnotationRecord a;
    a.position = pos;
    a.subtype = subtype;
    a.rect = {0, 0, 1, 1000.0f - pos};
    if (irt) a.in_reply_to = std::make_pair(uint64_t{0}, *irt);
    a.reply_group = group;
    list.push_back(a);
  };
  // A strike-out, then a chain of 64 group members ending at it, a caret at the far end.
  add(0, "StrikeOut", std::nullopt, false);
  for (uint64_t i = 1; i <= 63; ++i) add(i, "Caret", i - 1, true);
  add(64, "Caret", 63, true);
  list.back().contents = "far";
  list[63].contents = "near";
  sort_annotation_records(list);
  resolve_annotation_replies(list);
  EXPECT_EQ(list[0].contents, std::optional<std::string>("near"));
  for (const AnnotationRecord& a : list) {
    if (a.position == 0) continue;
    EXPECT_TRUE(a.in_reply_to) << a.position;
  }
}

TEST(InspectLinks, JavaScriptSourcesShareOneBudgetAndNoteOnce) {
  Doc d;
  std::string annots;
  for (int i = 0; i < 21; ++i) {
    d.objects[100 + i] = "<< /Subtype /Link /Rect [0 0 10 10] /A << /S /JavaScript /JS 200 0 R >> >>";
    annots += std::to_string(100 + i) + " 0 R ";
  }
  d.objects[130] = "<< /Subtype /Link /Rect [0 0 10 10] /A << /S /JavaScript /JS (x) >> >>";
  annots += "130 0 R";
  d.objects[131] = "<< /Subtype /Link /A << /S /JavaScript /JS (x) >> >>";
  annots += " 131 0 R";
  d.pages = {"/Annots [" + annots + "]"};
  std::string script = repeat("a", 204800);
  CosPdfWriter w;
  std::string bytes = d.bytes();
  // The shared source stream, appended as an update.
  size_t at = bytes.size();
  bytes += "200 0 obj\n<< /Length 204800 >>\nstream\n" + script + "\nendstream\nendobj\n";
  size_t prev = bytes.rfind("startxref");
  size_t prev_off = std::stoul(bytes.substr(prev + 10));
  char row[32];
  std::snprintf(row, sizeof row, "%010zu 00000 n\r\n", at);
  size_t xref = bytes.size();
  bytes += "xref\n200 1\n" + std::string(row) + "trailer\n<< /Size 201 /Root 1 0 R /Prev " +
           std::to_string(prev_off) + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  InspectReport r = report_of(bytes);
  ASSERT_EQ(r.links.size(), 22u);
  EXPECT_TRUE(r.has_javascript);
  size_t sources = 0;
  for (const LinkRecord& l : r.links)
    if (std::get<ActionSummary>(l.target).kind == ActionSummary::JavaScript) ++sources;
  EXPECT_EQ(sources, 20u);
  EXPECT_EQ(std::get<ActionSummary>(r.links[20].target).text, "JavaScript");
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0],
            "Link JavaScript sources reached the 4 MiB document inspection limit; remaining "
            "JavaScript actions are unavailable.");
}

TEST(InspectForms, FieldNamesKindsValuesAndJavaScript) {
  Doc d;
  d.pages = {"/Annots [102 0 R 104 0 R 105 0 R 106 0 R]"};
  d.catalog = "/AcroForm << /Fields [100 0 R 103 0 R 104 0 R 105 0 R] >>";
  auto& o = d.objects;
  o[100] = "<< /T (person) /Kids [101 0 R] >>";
  o[101] = "<< /T (name) /Parent 100 0 R /FT /Tx /V (Ann) /Kids [102 0 R] >>";
  o[102] = "<< /Type /Annot /Subtype /Widget /Parent 101 0 R /Rect [10 20 5 4] /P 3 0 R >>";
  o[103] = "<< /T (choice) /FT /Ch /V [(a) (b)] /Rect [0 0 1 1] >>";
  o[104] = "<< /T (push) /FT /Btn /Ff 98304 /Subtype /Widget /Rect [0 0 1 1] "
           "/A << /S /Named /N /Print >> >>";
  o[105] = "<< /T (script) /FT /Tx /Subtype /Widget /Rect [0 0 1 1] "
           "/AA << /K << /S /JavaScript /JS (1) >> >> >>";
  o[106] = "<< /T (orphan) /FT /Sig /V << /Type /Sig >> /Subtype /Widget /Rect [0 0 1 1] >>";
  InspectReport r = report_of(d.bytes());
  ASSERT_EQ(r.form_fields.size(), 5u);
  const FormFieldRecord& name = r.form_fields[0];
  EXPECT_EQ(name.name, "person.name");
  EXPECT_EQ(name.value, std::optional<std::string>("Ann"));
  EXPECT_EQ(name.kind, FieldKind::Text);
  EXPECT_EQ(name.rect, (std::array<float, 4>{5, 4, 10, 20}));
  EXPECT_EQ(name.page_index, std::optional<uint64_t>(0));
  EXPECT_EQ(r.form_fields[1].value, std::optional<std::string>("a, b"));
  EXPECT_EQ(r.form_fields[1].kind, FieldKind::ListBox);
  EXPECT_EQ(r.form_fields[2].kind, FieldKind::PushButton);
  EXPECT_TRUE(r.form_fields[2].has_actions);
  EXPECT_TRUE(r.form_fields[3].has_actions);
  EXPECT_EQ(r.form_fields[4].name, "orphan");
  EXPECT_EQ(r.form_fields[4].value, std::optional<std::string>("signed"));
  // Only the JavaScript trigger marks the document as carrying JavaScript.
  EXPECT_TRUE(r.has_javascript);
  o.erase(105);
  d.pages = {"/Annots [102 0 R 104 0 R 106 0 R]"};
  d.catalog = "/AcroForm << /Fields [100 0 R 103 0 R 104 0 R] >>";
  EXPECT_FALSE(report_of(d.bytes()).has_javascript);
}

TEST(InspectForms, ValueListsAreCutWithAnEllipsisWhenTheBudgetEnds) {
  Doc d;
  std::string bytes = d.bytes();
  loader::LoaderReader reader;
  reader.buffer = bytes;
  auto doc = loader::loader_read_document(reader);
  ASSERT_TRUE(doc);
  LoaderInspectSource src(std::move(*doc));
  InspectContext ctx = inspect_context_new(src);
  ctx.text_budget = 7;  // the full name "f", the item "a", then not "bbbb"
  InspectReport report;
  LoaderDictionary field;
  field.insert("T", LoaderObject::string("f"));
  field.insert("FT", LoaderObject::name("Ch"));
  field.insert("V", LoaderObject::array({LoaderObject::string("a"), LoaderObject::string("bbbbbbbb")}));
  LoaderDictionary acro;
  acro.insert("Fields", LoaderObject::array({LoaderObject::dictionary(field)}));
  LoaderDictionary catalog;
  catalog.insert("AcroForm", LoaderObject::dictionary(acro));
  inspect_form_fields_all(ctx, catalog, report);
  ASSERT_EQ(report.form_fields.size(), 1u);
  EXPECT_EQ(report.form_fields[0].value, std::optional<std::string>("a, \xE2\x80\xA6"));
}

}  // namespace
}  // namespace folaria::inspect

namespace folaria::inspect {
namespace {

TEST(InspectOptionalContent, VisibilityRadioGroupsAndOrder) {
  Doc d;
  d.catalog =
      "/OCProperties << /OCGs [5 0 R 5 0 R 6 0 R 7 0 R 8 0 R] /D << /BaseState /OFF "
      "/ON [5 0 R 7 0 R] /OFF [7 0 R] /AS [<< /Event /View /Category [/View] /OCGs [8 0 R] >>] "
      "/RBGroups [[5 0 R] [6 0 R 7 0 R] 8] /Order [5 0 R (skipped) [(Label) 6 0 R [7 0 R]]] >> >>";
  d.pages = {"", ""};  // objects 3 and 4; the groups are 5 to 8
  d.objects[5] = "<< /Type /OCG /Name (Base) >>";
  d.objects[6] = "<< /Type /OCG >>";
  d.objects[7] = "<< /Type /OCG /Name (Both) >>";
  d.objects[8] = "<< /Type /OCG /Name (Usage) /Usage << /View << /ViewState /ON >> >> >>";
  InspectReport r = report_of(d.bytes());
  ASSERT_EQ(r.optional_content_groups.size(), 4u);
  std::vector<std::pair<std::string, bool>> groups;
  for (const auto& g : r.optional_content_groups) groups.emplace_back(g.name, g.default_visible);
  EXPECT_EQ(groups, (std::vector<std::pair<std::string, bool>>{
                        {"Base", true}, {"Layer", false}, {"Both", false}, {"Usage", true}}));
  ASSERT_EQ(r.oc_radio_groups.size(), 1u);
  EXPECT_EQ(r.oc_radio_groups[0].size(), 2u);
  ASSERT_EQ(r.oc_order.size(), 4u);
  EXPECT_EQ(std::get<uint64_t>(r.oc_order[0].entry), 0u);
  EXPECT_EQ(std::get<std::string>(r.oc_order[1].entry), "Label");
  EXPECT_EQ(r.oc_order[1].depth, 0u);
  EXPECT_EQ(std::get<uint64_t>(r.oc_order[2].entry), 1u);
  EXPECT_EQ(r.oc_order[2].depth, 1u);
  EXPECT_EQ(r.oc_order[3].depth, 2u);
}

TEST(InspectCatalogue, TransitionsXfaModeAndCollection) {
  Doc d;
  d.pages = {"/Dur 0", "/Dur -1", "/Trans << /S /Dissolve /D -2 /SS 0 /Di 45 >>",
             "/Trans << /S /Wipe /Di 270 /Dm /V >>"};
  d.catalog = "/AcroForm << /Fields [] /XFA [(config) 100 0 R] >> "
              "/Names << /EmbeddedFiles << /Names [(a.txt) << /F (a.txt) >> (b.txt) 101 0 R] >> >> "
              "/Collection << /D (b.txt) /View /H >>";
  const std::string packet =
      "<xdp:xdp><config><acrobat><acrobat7><!-- <dynamicRender> -->"
      "<dynamicRender> forbidden </dynamicRender></acrobat7></acrobat></config></xdp:xdp>";
  d.objects[100] = "<< /Length " + std::to_string(packet.size()) + " >>\nstream\n" + packet +
                   "\nendstream";
  d.objects[101] = "<< /UF (b.txt) /Desc (second) >>";
  InspectReport r = report_of(d.bytes());
  ASSERT_EQ(r.page_transitions.size(), 3u);
  EXPECT_EQ(r.page_transitions[0].style, 255);
  EXPECT_EQ(r.page_transitions[0].duration, std::optional<float>(0));
  const PageTransition& dissolve = r.page_transitions[1];
  EXPECT_EQ(dissolve.page_index, 2u);
  EXPECT_EQ(dissolve.style, 4);
  EXPECT_EQ(dissolve.transition_duration, 1.0f);
  EXPECT_EQ(dissolve.scale, 1.0f);
  EXPECT_EQ(dissolve.direction, 1u);
  EXPECT_EQ(r.page_transitions[2].direction, 1u | (270u << 16));
  EXPECT_FALSE(r.page_transitions[2].horizontal);
  // No fields and a configuration that forbids dynamic rendering: static.
  EXPECT_EQ(r.xfa_mode, XfaMode::Static);
  ASSERT_EQ(r.attachments.size(), 2u);
  EXPECT_EQ(r.attachments[1].description, std::optional<std::string>("second"));
  EXPECT_EQ(r.collection.state, 1);
  EXPECT_EQ(r.collection.initial_document, 1u);
  EXPECT_EQ(r.collection.view, 2);
}

}  // namespace
}  // namespace folaria::inspect
