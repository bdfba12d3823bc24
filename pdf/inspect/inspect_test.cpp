/*
 * Builds small PDF files as text, or loader objects directly, and checks what the inspection
 * reports about them. A test normally fills a Doc, turns it into bytes and passes them to
 * report_of, which runs the whole inspection with a chosen reader and unwraps the report. Tests of
 * a single step instead parse the bytes with the loader, wrap the result in a LoaderInspectSource,
 * make a context from it and call the step with budgets of their own. Tables of cases sit on
 * either side of a limit, so a changed limit, cost or fallback shows up as one named row.
 */
#include "pdf/inspect/inspect.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>

#include "pdf/inspect/action.h"
#include "pdf/inspect/context.h"
#include "pdf/inspect/link_base.h"
#include "pdf/inspect/steps.h"
#include "pdf/loader/reader.h"
#include "testing/cos_pdf/cos_pdf_writer.h"

namespace folaria::inspect {
namespace {

using cos::testing::CosPdfWriter;

// A catalogue (1), a page tree (2), pages from 3 and further objects from 100.
struct Doc {
  // Extra entries spliced into the catalogue dictionary after /Pages, written as raw PDF text.
  // Nothing is escaped or checked, so unbalanced brackets here spoil object 1.
  std::string catalog;
  // One string of extra entries for each page, and by default a single page with none. Page i
  // becomes object 3 + i, so a document with four pages occupies objects 3 to 6 and the numbers in
  // the objects map have to start above that.
  std::vector<std::string> pages{""};
  // Complete bodies keyed by object number, including the stream keywords where the object is a
  // stream. A document's groups may be numbered from 5 when it has just two pages, since those end
  // at object 4.
  std::map<uint32_t, std::string> objects;
  std::string trailer;
  // Builds the file afresh from the current fields on each call and leaves them unchanged. Tests
  // rely on this when they change the catalogue or the pages and ask the same Doc for a second
  // file.
  std::string bytes() const {
    CosPdfWriter w;
    w.object(1, "<< /Type /Catalog /Pages 2 0 R " + catalog + " >>");
    std::string kids;
    // With three pages this gives "3 0 R 4 0 R 5 0 R ", matching the numbers used when the page
    // objects are written below. The two loops have to agree or /Kids would name the wrong
    // objects.
    for (size_t i = 0; i < pages.size(); ++i) kids += std::to_string(3 + i) + " 0 R ";
    w.object(2,
             "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    for (size_t i = 0; i < pages.size(); ++i)
      w.object(static_cast<uint32_t>(3 + i),
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + pages[i] + " >>");
    for (const auto& [n, body] : objects) w.object(n, body);
    // The trailer string is placed after /Root, so a test can add /Info without repeating the root
    // reference.
    w.xref_table(" /Root 1 0 R " + trailer);
    return w.bytes();
  }
};

// Copies the characters into a vector of their own, so the result does not depend on the string
// that was passed and a temporary is fine. Bytes above 127 and zero bytes are carried over as they
// are.
InspectBytes bytes_of(const std::string& s) {
  return std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end());
}

// Runs an inspection that is expected to open. An open error is recorded as a test failure and an
// empty report is returned, so the caller goes on with zero pages; this is why callers assert a
// size before they index a list.
InspectReport report_of(const std::string& s, InspectRoadChoice road = InspectRoadChoice::Auto,
                        InspectRoad* used = nullptr) {
  InspectOutcome o = inspect_document_via(bytes_of(s), std::nullopt, road);
  // Stored before the error check, so the caller's variable is written even when the document did
  // not open.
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

// Calls the page calculation directly, without a file, so that boxes no ordinary page would have
// can be tried.
TEST(InspectPages, DisplayedSizeFollowsBoxesUserUnitAndRotation) {
  struct Case {
    const char* name;
    std::array<double, 4> media, crop;
    float unit;
    uint8_t turns;
    std::array<float, 2> size;
    uint16_t rotation;
  };
  // The size is the visible box times the user unit, with the sides exchanged for an odd number of
  // quarter turns: 100 by 50 at unit 3 is 300 by 150, and three turns make it 150 by 300. A width
  // of 0.5 is reported as 1. A box too large for a float, or a crop box outside the media box,
  // falls back to 612 by 792, still times the unit, hence 1224 by 1584 at unit 2.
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
    // The index is counted from zero and the default label from one, so index 4 has to give "5".
    InspectPage p = inspect_page_from(c.media, c.crop, c.unit, c.turns, 4);
    EXPECT_EQ(p.size, c.size) << c.name;
    EXPECT_EQ(p.rotation, c.rotation) << c.name;
    EXPECT_EQ(p.label, "5") << c.name;
  }
  // With no overlap between the two boxes the visible box collapses to a point at the crop box's
  // lower left corner, 200, 200. The box therefore has no area while the displayed size uses the
  // fallback.
  InspectPage outside = inspect_page_from({0, 0, 100, 100}, {200, 200, 300, 300}, 1, 0, 0);
  EXPECT_EQ(outside.box, (std::array<float, 4>{200, 200, 200, 200}));
}

// Two quite different failures share the error kind Unreadable, so the message is what tells a
// file that cannot be parsed from one that parses but has nothing to show.
TEST(InspectOpen, UnreadableFilesAndEmptyPageTreesAreOpenErrors) {
  std::string noise;
  uint32_t x = 7;
  // A fixed seed makes the same 4000 bytes on each run. The arithmetic is on uint32_t, which wraps
  // by definition, and the shift keeps the top byte of each new value.
  for (int i = 0; i < 4000; ++i) noise += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  CosPdfWriter empty;
  empty.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  // Well formed in every respect apart from having no kids, so the parser succeeds and the failure
  // has to come from the empty page list.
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
    // Asserted, not merely expected, because std::get on the wrong alternative would throw in the
    // lines that follow.
    ASSERT_TRUE(std::holds_alternative<InspectOpenError>(r));
    EXPECT_EQ(std::get<InspectOpenError>(r).kind, InspectOpenErrorKind::Unreadable);
    EXPECT_EQ(std::get<InspectOpenError>(r).message, c.message);
  }
}

// Readers that want only the page list take the first step alone; it must open and fail exactly
// as the whole inspection does, whichever reader would have filled the structure report.
TEST(InspectOpen, PageListAloneAgreesWithTheWholeInspection) {
  std::string noise;
  uint32_t x = 11;
  for (int i = 0; i < 4000; ++i) noise += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  CosPdfWriter empty;
  empty.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  empty.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  empty.xref_table(" /Root 1 0 R");
  Doc turned;
  // The third page shows a crop box of 300 by 400 points at user unit 2, so 600 by 800. Together
  // with the two turned pages this makes any difference in how the two entry points derive the
  // size or the rotation visible.
  turned.pages = {"", "/Rotate 90", "/CropBox [10 10 310 410] /UserUnit 2", "/Rotate 270"};
  CosPdfWriter no_xref;  // read through the loader
  no_xref.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  no_xref.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  no_xref.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Rotate 90 >>");
  no_xref.raw("trailer\n<< /Root 1 0 R >>\n");
  // Mixes files that fail to open with files that open, one of them through the loader, since the
  // agreement has to hold for both outcomes.
  const std::pair<const char*, std::string> cases[] = {
      {"noise", noise},
      {"no pages", empty.bytes()},
      {"empty file", ""},
      {"turned pages", turned.bytes()},
      {"no cross-reference data", no_xref.bytes()},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto whole = inspect_document(bytes_of(bytes), std::nullopt);
    auto view = syntax::FileBytes::from_vector(syntax::Bytes(bytes.begin(), bytes.end()));
    auto alone = inspect_document_pages(view, std::nullopt);
    // Both variants list their success type first and InspectOpenError second, so equal indices
    // mean that both calls opened the document or both refused it. The std::get calls below depend
    // on that.
    ASSERT_EQ(whole.index(), alone.index());
    if (auto* e = std::get_if<InspectOpenError>(&whole)) {
      EXPECT_EQ(std::get<InspectOpenError>(alone).kind, e->kind);
      EXPECT_EQ(std::get<InspectOpenError>(alone).message, e->message);
      // A refused file has no pages to compare; the kind and the message are the whole result.
      continue;
    }
    const auto& report = std::get<InspectReport>(whole);
    const auto& pages = std::get<InspectPages>(alone);
    ASSERT_EQ(pages.pages.size(), report.pages.size());
    for (size_t i = 0; i < pages.pages.size(); ++i) {
      EXPECT_EQ(pages.pages[i].size, report.pages[i].size) << "page " << i + 1;
      EXPECT_EQ(pages.pages[i].rotation, report.pages[i].rotation) << "page " << i + 1;
    }
    // The opened document has to come back with the page list, because callers use it in place of
    // a second parse.
    ASSERT_TRUE(pages.document);
    EXPECT_EQ(pages.document->pages.size(), pages.pages.size());
  }
}

// The plain case that the repair tests differ from: a file with a correct table is read by the
// object layer and leaves the list of notes empty.
TEST(InspectOpen, CleanFileUsesTheObjectLayerAndReadsInformation) {
  Doc d;
  d.pages = {"", "/Rotate 90"};
  // Each value tries one rule. The title's two zero bytes and surrounding blanks are stripped, an
  // author given as a name counts as text, and a subject of blanks is treated as absent. /Number
  // holds no text and /CreationDate is not a custom entry, which leaves /Custom as the single
  // entry in info_custom.
  d.objects[100] =
      "<< /Title (\\000\\000  Report  ) /Author /Someone /Subject (   ) /Custom (x) "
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

TEST(InspectOpen, BrokenObjectLayerFileGoesToTheLoaderAndListsTheRepair) {
  // No cross-reference data at all: the object layer rebuilds its index (a repair, noted), and
  // the loader reads the file.
  CosPdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>");
  w.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  w.object(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  // A bare trailer dictionary with neither a table nor a startxref. It still names the root, so
  // the catalogue can be found once the objects have been indexed from their headers.
  w.raw("trailer\n<< /Root 1 0 R >>\n");
  InspectRoad road;
  InspectReport r = report_of(w.bytes(), InspectRoadChoice::Auto, &road);
  // The object layer did manage to read this file, but a layer that needed repairs hands the
  // structure over to the loader under the automatic choice.
  EXPECT_EQ(road, InspectRoad::Loader);
  EXPECT_EQ(r.pages.size(), 2u);
  ASSERT_FALSE(r.notes.empty());
  // Searching backwards from position 0 can match at the start alone, so this is a test for the
  // prefix. It also makes sure that no note of another sort slipped into the list.
  for (const std::string& n : r.notes) EXPECT_EQ(n.rfind("Repaired: ", 0), 0u) << n;
}

TEST(InspectOpen, RepairedFileTheLoaderCannotReadIsInspectedAsRepaired) {
  // Objects in an object stream, indexed by a cross-reference stream that startxref misses by a
  // few bytes: the object layer finds the index again (a repair) while the loader cannot read the
  // file; the repaired document's structure is reported with the repair it needed.
  CosPdfWriter w;
  w.object_stream(10, {{1, "<< /Type /Catalog /Pages 2 0 R /Outlines 5 0 R >>"},
                       {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                       {3,
                        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
                        "<< /F1 4 0 R >> >> >>"},
                       {4, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
                       {5, "<< /Type /Outlines /First 6 0 R /Last 6 0 R /Count 1 >>"},
                       {6, "<< /Title (Start) /Parent 5 0 R /Dest [3 0 R /Fit] >>"}});
  // The offset of the cross-reference stream is kept so that the startxref written next can point
  // 7 bytes past it.
  const size_t at = w.xref_stream(11, "/Root 1 0 R", false);
  w.startxref(at + 7);
  InspectRoad road;
  InspectReport r = report_of(w.bytes(), InspectRoadChoice::Auto, &road);
  // The repair would normally send the structure to the loader. Since the loader fails on this
  // file, the repaired object layer's result is used, and its notes stay in the report.
  EXPECT_EQ(road, InspectRoad::Cos);
  EXPECT_EQ(r.pages.size(), 1u);
  ASSERT_EQ(r.fonts.size(), 1u);
  EXPECT_EQ(r.fonts[0].name, "Helvetica");
  ASSERT_EQ(r.outlines.size(), 1u);
  ASSERT_FALSE(r.notes.empty());
  for (const std::string& n : r.notes) EXPECT_EQ(n.rfind("Repaired: ", 0), 0u) << n;
}

TEST(InspectOpen, AnObjectPastTheNestingLimitIsLeftOutWithANote) {
  // A million "[" in an object stream, named by the page's /Annots: the read stops at once, the
  // rest of the structure is reported and a note says what was left out.
  CosPdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3,
           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots 5 0 R /Resources << "
           "/Font << /F1 6 0 R >> >> >>");
  // The font follows the unreadable object in the same object stream. Finding Courier below shows
  // that giving up on object 5 does not lose its neighbour.
  w.object_stream(10, {{5, std::string(1000000, '[')},
                       {6, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>"}});
  w.xref_stream(11, "/Root 1 0 R");
  InspectReport r = report_of(w.bytes());
  ASSERT_EQ(r.pages.size(), 1u);
  ASSERT_EQ(r.fonts.size(), 1u);
  EXPECT_EQ(r.fonts[0].name, "Courier");
  ASSERT_EQ(r.notes.size(), 1u);
  // The reason after "object 5: " is left open on purpose, so the test fixes which object is named
  // and not the wording of the parser's message.
  EXPECT_EQ(r.notes[0].rfind("Some objects could not be read and what refers to them is left out "
                             "(object 5: ",
                             0),
            0u)
      << r.notes[0];
}

TEST(InspectOpen, WrongOffsetsInTheTableAreNamedAsARepair) {
  // A classic table whose every seventh offset is 17 bytes off: the objects are found by
  // searching the file, the document reads right, and the report says it was repaired.
  CosPdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // The sixteen pages are objects 3 to 18, which is the range that gives the table enough rows to
  // damage two and keep the rest right.
  for (uint32_t n = 3; n <= 18; ++n) kids += std::to_string(n) + " 0 R ";
  w.object(2, "<< /Type /Pages /Kids [" + kids + "] /Count 16 >>");
  for (uint32_t n = 3; n <= 18; ++n)
    w.object(n, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  w.xref_table(" /Root 1 0 R");
  std::string& bytes = w.mutable_bytes();
  for (uint32_t n : {7u, 14u}) {
    // Ten digits and the terminating zero, the width of an offset in a classic table row.
    char row[11], off[11];
    std::snprintf(row, sizeof row, "%010zu", w.offset_of(n));
    std::snprintf(off, sizeof off, "%010zu", w.offset_of(n) + 17);
    // The generation and the letter n are part of the search text, so it matches a table row and
    // not some other run of the same digits. The position found is the first digit of the offset.
    const size_t at = bytes.find(std::string(row) + " 00000 n");
    ASSERT_NE(at, std::string::npos);
    // Ten characters replace ten characters, so nothing after them moves and the remaining
    // offsets, startxref included, stay right.
    bytes.replace(at, 10, off);
  }
  InspectReport r = report_of(bytes);
  EXPECT_EQ(r.pages.size(), 16u);
  // Both damaged objects are expected in a single note, in number order, not in one note for each.
  EXPECT_EQ(r.notes, std::vector<std::string>{
                         "Repaired: the cross-reference data gives a wrong offset for objects 7, "
                         "14; they were found by searching the file"});
}

TEST(InspectOpen, AnObjectNestedPastTheLimitSaysSo) {
  // 300,000 nested dictionaries as an object of its own: the object is there, too deep to read,
  // and the note says the nesting limit was reached rather than that the object is missing.
  CosPdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots 5 0 R >>");
  // The brackets balance, so depth is the one thing wrong with this object. It is far beyond what
  // a recursive reader could follow on an ordinary stack, and the read has to stop by its own
  // count.
  w.object(5, repeat("<< /A ", 300000) + "1" + repeat(" >>", 300000));
  w.xref_table(" /Root 1 0 R");
  InspectReport r = report_of(w.bytes());
  ASSERT_EQ(r.pages.size(), 1u);
  ASSERT_EQ(r.notes.size(), 1u);
  // The byte position is not fixed here, while the limit of 128 levels is, since that number is
  // part of what the user is told.
  EXPECT_NE(r.notes[0].find("(object 5: syntax error at byte "), std::string::npos) << r.notes[0];
  EXPECT_NE(r.notes[0].find("the nesting limit of 128 levels of arrays and dictionaries was "
                            "reached"),
            std::string::npos)
      << r.notes[0];
}

TEST(InspectDestinations, ExplicitNamedAndRemoteTargetsResolveToPagesAndViews) {
  Doc d;
  d.pages = {"", "", "", ""};
  // Named destinations can live in two places, the name tree under /Names and the older dictionary
  // directly in the catalogue. The fixture fills both, and adds an open action that names a page
  // by reference.
  d.catalog = "/Names << /Dests 100 0 R >> /Dests << /old [4 0 R /Fit] >> /OpenAction [6 0 R /Fit]";
  // The root lists itself as its second kid, so a lookup that does not remember the nodes it has
  // visited would go round for ever.
  d.objects[100] = "<< /Kids [101 0 R 100 0 R] >>";
  // "chain" leads to the string "hop", which leads to the array, so one lookup has to follow
  // another. The last key, "odd", has no value beside it and must not resolve.
  d.objects[101] = "<< /Names [(chain) (hop) (hop) [5 0 R /FitR 100 200 50 20] (odd)] >>";
  std::string bytes = d.bytes();
  auto file = bytes_of(bytes);
  loader::LoaderReader reader;
  // The reader looks at the bytes through a string_view and does not own them; the shared pointer
  // above keeps them alive for the parse.
  reader.buffer = std::string_view(reinterpret_cast<const char*>(file->data()), file->size());
  auto doc = loader::loader_read_document(reader);
  ASSERT_TRUE(doc);
  LoaderInspectSource src(std::move(*doc));
  InspectContext ctx = inspect_context_new(src);
  ASSERT_EQ(ctx.pages.size(), 4u);

  // The last argument is the number of steps already taken along a chain of names, so zero starts
  // a fresh lookup.
  auto dest = [&](LoaderObject v) { return resolve_destination(ctx, v, 0); };
  auto arr = [](loader::LoaderArray v) { return LoaderObject::array(std::move(v)); };
  auto ref = [](uint32_t n) { return LoaderObject::reference({n, 0}); };
  auto chain = dest(LoaderObject::string("chain"));
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->page_index, 2u);
  EXPECT_EQ(chain->view.kind, DestView::FitR);
  // The file gives left 100, bottom 200, right 50 and top 20. The corners are put in order, giving
  // 50, 20, 100, 200, which is why the first value is 50 and the last is 200.
  EXPECT_EQ(chain->view.values[0], 50);
  EXPECT_EQ(chain->view.values[3], 200);
  auto old = dest(LoaderObject::name("old"));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->page_index, 1u);
  EXPECT_FALSE(dest(LoaderObject::string("odd")));
  // Object 99 is not among the pages, and a reference that is not a page gives no destination at
  // all, not a default page.
  EXPECT_FALSE(dest(arr({ref(99), LoaderObject::name("Fit")})));
  // Null coordinates and a zoom of 0 all mean "leave as it is" in an XYZ view, so the three values
  // are expected empty and not zero.
  auto xyz = dest(arr({ref(3), LoaderObject::name("XYZ"), LoaderObject::null(),
                       LoaderObject::null(), LoaderObject::integer(0)}));
  ASSERT_TRUE(xyz);
  EXPECT_EQ(xyz->view.kind, DestView::XYZ);
  EXPECT_FALSE(xyz->view.values[0] || xyz->view.values[1] || xyz->view.values[2]);
  // A view written as a string is not understood, but the page in front of it is still good. The
  // destination is kept and its view is marked Unspecified, and the same holds for the FitR below
  // with three of its four numbers.
  auto unnamed = dest(arr({ref(3), LoaderObject::string("Fit")}));
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->view.kind, DestView::Unspecified);
  auto bad_fitr = dest(arr({ref(3), LoaderObject::name("FitR"), LoaderObject::integer(1),
                            LoaderObject::integer(2), LoaderObject::integer(3)}));
  ASSERT_TRUE(bad_fitr);
  EXPECT_EQ(bad_fitr->view.kind, DestView::Unspecified);
  // A page given as a number is passed through without a check against the page count: 5 is
  // accepted although the document has four pages. Leaving out such targets is left to the steps
  // that fill the report, as the open action at the end of this test shows. FitBV is reported as
  // FitV with its coordinate.
  auto integer_page =
      dest(arr({LoaderObject::integer(5), LoaderObject::name("FitBV"), LoaderObject::integer(7)}));
  ASSERT_TRUE(integer_page);
  EXPECT_EQ(integer_page->page_index, 5u);
  EXPECT_EQ(integer_page->view.kind, DestView::FitV);
  EXPECT_EQ(integer_page->view.values[0], 7);

  // Go-to-remote actions name a page of the other document.
  uint64_t budget = 100;
  // Takes the entries by value so that they can be moved into the dictionary. All calls draw on
  // the one budget of 100 declared above.
  auto action = [&](std::vector<std::pair<std::string, LoaderObject>> entries) {
    LoaderDictionary dict;
    for (auto& [k, v] : entries) dict.insert(k, std::move(v));
    return inspect_action(ctx, dict, budget);
  };
  // The page of a remote target is a number, because a reference would belong to the other file.
  // It is kept as written, counted from zero.
  auto remote =
      action({{"S", LoaderObject::name("GoToR")},
              {"F", LoaderObject::string("other.pdf")},
              {"D", arr({LoaderObject::integer(4), LoaderObject::name("XYZ"), LoaderObject::null(),
                         LoaderObject::null(), LoaderObject::integer(0)})}});
  ASSERT_TRUE(remote);
  ASSERT_EQ(remote->kind, ActionSummary::FileAction);
  EXPECT_EQ(remote->file.path, "other.pdf");
  using RemotePage = std::pair<uint64_t, DestView>;
  EXPECT_EQ(std::get<RemotePage>(remote->file.destination).first, 4u);
  // The action has no /NewWindow entry, and 2 is the value for that case, apart from an explicit
  // yes or no.
  EXPECT_EQ(remote->file.new_window, 2);
  // A page of -1 makes the target unusable, so the action is no longer a file action. It is still
  // reported, as Other with its type as the text, so that the reader can see something was there.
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
  // Page 9 does not exist in a document of four, and here the report leaves the destination out.
  d.catalog = "/OpenAction [9 /Fit]";
  EXPECT_FALSE(report_of(d.bytes()).open_action);
}

// Checks the kind an action is given and what it costs. The budget is passed by reference and
// shared between many actions in real use, so a wrong charge would cut later actions short.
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
    // Empty when the dictionary is not an action at all, which differs from an action that is
    // merely reported as Other.
    std::optional<ActionSummary::Kind> kind;
    std::string text;
    uint64_t budget_after;
  };
  auto n = [](const char* s) { return LoaderObject::name(s); };
  auto s = [](const char* t) { return LoaderObject::string(t); };
  // The URI's 8 bytes take the budget from 100 to 92. With 3 left they do not fit, and the action
  // becomes Other with the budget untouched. "Named" costs its 5 letters, while the launch rows
  // cost nothing. A launch counts as a file action when the path ends in .pdf, in either case,
  // with something before it. Backslashes become slashes unless the path already holds a slash, so
  // "dir/a\b.pdf" stays as it is.
  const Case cases[] = {
      {"uri over budget",
       {{"S", n("URI")}, {"URI", s("abcdefgh")}},
       3,
       ActionSummary::Other,
       "URI",
       3},
      {"uri", {{"S", n("URI")}, {"URI", s("abcdefgh")}}, 100, ActionSummary::Uri, "abcdefgh", 92},
      {"named", {{"S", n("Named")}, {"N", n("NextPage")}}, 100, ActionSummary::Other, "Named", 95},
      {"launch pdf",
       {{"S", n("Launch")}, {"F", s("C:\\docs\\Manual.PDF")}},
       100,
       ActionSummary::FileAction,
       "C:/docs/Manual.PDF",
       100},
      {"launch mixed",
       {{"S", n("Launch")}, {"F", s("dir/a\\b.pdf")}},
       100,
       ActionSummary::FileAction,
       "dir/a\\b.pdf",
       100},
      {"launch program",
       {{"S", n("Launch")}, {"F", s("tool.exe")}},
       100,
       ActionSummary::Other,
       "Launch",
       100},
      {"launch short",
       {{"S", n("Launch")}, {"F", s(".pdf")}},
       100,
       ActionSummary::Other,
       "Launch",
       100},
      {"s as string", {{"S", s("URI")}, {"URI", s("x")}}, 100, std::nullopt, "", 100},
  };
  for (const Case& c : cases) {
    LoaderDictionary dict;
    for (auto& [k, v] : c.entries) dict.insert(k, v);
    uint64_t budget = c.budget;
    auto a = inspect_action(ctx, dict, budget);
    EXPECT_EQ(a.has_value(), c.kind.has_value()) << c.name;
    // Whether both are present or absent has been checked just above. A row without an action has
    // nothing further to compare, and its budget is not looked at.
    if (!a || !c.kind) continue;
    EXPECT_EQ(a->kind, *c.kind) << c.name;
    // A file action carries its path in a field of its own, so the expected text is compared with
    // whichever of the two the kind uses.
    EXPECT_EQ(a->kind == ActionSummary::FileAction ? a->file.path : a->text, c.text) << c.name;
    EXPECT_EQ(budget, c.budget_after) << c.name;
  }
  LoaderDictionary ocg;
  ocg.insert("S", n("SetOCGState"));
  auto ref = [](uint32_t k) { return LoaderObject::reference({k, 0}); };
  // A state name applies to the references after it until the next name. OFF covers groups 5 and
  // 6, Toggle covers 7, and the unknown name Bad makes 8 drop out, which leaves three entries with
  // Toggle, stored as 2, on the last.
  ocg.insert("State", LoaderObject::array(
                          {n("OFF"), ref(5), ref(6), n("Toggle"), ref(7), n("Bad"), ref(8)}));
  uint64_t budget = 10;
  auto a = inspect_action(ctx, ocg, budget);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->entries.size(), 3u);
  EXPECT_EQ(a->entries[2].state, 2);
  EXPECT_EQ(a->entries[2].group.number, 7u);
  // The dictionary has no /PreserveRB, for which the PDF default is true.
  EXPECT_TRUE(a->preserve_rb);
}

TEST(InspectLabels, NumberTreeRangesAndLimits) {
  // Puts the labels and then the notes into one string, notes behind " | ", so that a single
  // comparison covers the labels, the number of notes and their wording.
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
  // Numbering restarts at each range: with /r on page 0 and /D on page 4, six pages read i ii iii
  // iv 1 2. /St 3 starts at 3, and a start of -5 counts as 1. Pages before the first range keep
  // their physical numbers. An unknown style still shows its prefix, and a /PageLabels that is not
  // a dictionary is ignored without a note, while a missing kid discards the labels with one.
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
       "1 2 | Page labels were skipped: a number tree reference is missing or cyclic; using "
       "physical "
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
      // Even positions hold the keys 0, 1, 2 and so on, and odd positions the ranges, so every
      // page would begin a decimal range of its own.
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
    // An empty document is enough, since the catalogue and its tree are passed as direct objects
    // and contain no references to look up.
    loader::LoaderDocument doc;
    LoaderInspectSource src(std::move(doc));
    InspectContext ctx = inspect_context_new(src);
    InspectReport report;
    report.pages.resize(2);
    // This step writes over labels that the page list has already filled in, so the test puts the
    // physical numbers there first.
    report.pages[0].label = "1";
    report.pages[1].label = "2";
    inspect_page_labels(ctx, catalog, report);
    if (elements == 399998u) {
      // The second page starts a new range and so restarts at 1. That differs from its physical
      // number 2, which makes it plain whether the tree was used.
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

// Follows fonts that are not embedded from their names to the standard face used in their place,
// and checks the reason given for it.
TEST(InspectFonts, NamesSubstitutesAndReasons) {
  Doc d;
  // Both pages name object 100, and two fonts differ just in the six letters before Arial. The
  // report is expected to list each once, so six font dictionaries give five entries.
  d.pages = {"/Resources << /Font << /F1 100 0 R /F2 101 0 R /F3 102 0 R /F4 103 0 R >> >>",
             "/Resources << /Font << /A 104 0 R /B 106 0 R /C 100 0 R >> >>"};
  d.objects[100] = "<< /Type /Font /Subtype /TrueType /BaseFont /TimesNewRomanPS-BoldItalicMT >>";
  d.objects[101] = "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSansMono >>";
  d.objects[102] =
      "<< /Type /Font /Subtype /Type0 /BaseFont /MS-Mincho /Encoding /Identity-H "
      "/DescendantFonts [105 0 R] >>";
  d.objects[103] = "<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Arial >>";
  d.objects[104] = "<< /Type /Font /Subtype /TrueType /BaseFont /GHIJKL+Arial >>";
  // A composite font keeps its character collection in the descendant, which is where the reader
  // must look to learn that this one is Japanese.
  d.objects[105] =
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /MS-Mincho "
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) /Supplement 2 >> >>";
  d.objects[106] =
      "<< /Type /Font /Subtype /TrueType /BaseFont /Georgia /FontDescriptor 107 0 R >>";
  // 66 is 64 plus 2, the PDF flags for italic and for serif, which is how an unknown family ends
  // up as Times-Italic.
  d.objects[107] = "<< /Type /FontDescriptor /Flags 66 >>";
  InspectReport r = report_of(d.bytes());
  struct Want {
    const char* name;
    std::optional<std::string> substitute;
    const char* reason_start;
    bool subset;
  };
  // In name order, which is the order of the report and not that of the resources. The reasons are
  // compared by their beginning: the word after the comma tells a guess supported by the name, as
  // with Mono and Courier, from one that rests on the descriptor or the default. The Japanese font
  // gets no substitute but still gets a reason.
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
  // Makes one of two shapes: with a depth above 1, a single chain in which each entry is the first
  // child of the one before; otherwise a row of siblings. The sibling count is ignored for a
  // chain, and the loop flag applies to rows alone.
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
        // The last sibling points back to object 101 when a loop is wanted and to nothing
        // otherwise. An empty string stands for no /Next entry.
        std::string next = i + 1 < siblings ? std::to_string(n + 1)
                           : loop           ? std::to_string(first)
                                            : "";
        o[n] = "<< /Title (e" + std::to_string(i) + ") /Dest [3 0 R /Fit] " +
               (next.empty() ? "" : "/Next " + next + " 0 R ") + ">>";
      }
    }
    // The outline root names just its first child. There is no /Last or /Count, so the walk cannot
    // rely on them.
    o[100] = "<< /First 101 0 R >>";
    return d.bytes();
  };
  // One entry above the limit of 10,000, which is cut off and flagged.
  InspectReport many = report_of(outline_doc(10001, 1, false));
  EXPECT_EQ(many.outlines.size(), 10000u);
  EXPECT_TRUE(many.outlines_truncated);
  // Coming back to an entry that was already listed ends the row. All three entries were reported,
  // so this does not count as truncation.
  InspectReport loop = report_of(outline_doc(3, 1, true));
  EXPECT_EQ(loop.outlines.size(), 3u);
  EXPECT_FALSE(loop.outlines_truncated);
  ASSERT_TRUE(loop.outlines[2].destination);
  EXPECT_EQ(loop.outlines[2].destination->page_index, 0u);
  // Forty nested entries are cut after level 32. Counting from level 0 that makes 33 levels, so
  // the deepest title is "level 32".
  InspectReport deep = report_of(outline_doc(0, 40, false));
  EXPECT_TRUE(deep.outlines_truncated);
  const OutlineItem* item = &deep.outlines.at(0);
  size_t levels = 1;
  while (!item->children.empty()) item = &item->children[0], ++levels;
  EXPECT_EQ(levels, 33u);
  EXPECT_EQ(item->title, "level 32");
}

// A result is expected when the link was completed, and nothing when it has to stay as written.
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
      {"http://B\xC3\xBC"
       "cher.example/",
       "x", "http://xn--bcher-kva.example/x"},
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
  // The carriage returns come in both forms, CR LF and CR alone, and each should become one line
  // feed. The date keeps the clock time as written; the offset of one hour is not applied.
  o[100] =
      "<< /Type /Annot /Subtype /Square /Rect [0 600 10 700] /C [1 0 0] /NM (a) "
      "/M (D:20240131120530+01'00') /Contents (one\\r\\ntwo\\rthree) >>";
  // This circle and the next name each other as the annotation they reply to, which no real thread
  // can do. Its colour has four numbers and is converted from CMYK, where full black gives 0, 0,
  // 0.
  o[101] = "<< /Subtype /Circle /Rect [0 400 10 500] /C [0 0 0 1] /IRT 102 0 R >>";
  o[102] = "<< /Subtype /Circle /Rect [0 500 10 600] /C [0.5] /IRT 101 0 R /M (yesterday) >>";
  // For free text the colour that counts is the text colour in /DA, the blue set by "0 0 1 rg",
  // and not the white in /C.
  o[103] = "<< /Subtype /FreeText /Rect [0 0 10 10] /DA (/Helv 12 Tf 0 0 1 rg) /C [1 1 1] >>";
  o[104] = "<< /Subtype /StrikeOut /Rect [0 0 10 20] >>";
  // A caret grouped with a strike-out is how a replacement is marked up: the caret holds the new
  // text. The strike-out has none of its own and is expected to show "new".
  o[105] = "<< /Subtype /Caret /Rect [0 0 10 15] /IRT 104 0 R /RT /Group /Contents (new) >>";
  o[106] = "<< /Type /Annotation /Subtype /Square /Rect [0 0 1 1] >>";
  InspectReport r = report_of(d.bytes());
  // Object 106 is left out because its /Type is present and is not /Annot; the entries without a
  // /Type are accepted.
  ASSERT_EQ(r.annotations.size(), 6u);
  std::vector<float> tops;
  for (const AnnotationRecord& a : r.annotations) tops.push_back(a.rect[3]);
  // Records are ordered by the top edge of their rectangle, highest first. The indices used below
  // follow this order and not that of /Annots, so circle 102 is record 1 and circle 101 is record
  // 2.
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
  // Appends a record on page 0. The top edge falls by one with each position, so sorting by height
  // leaves the records in the order of their positions and list[i] stays the one at position i.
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
  // Each caret replies to the one before it, so caret 63 is 63 steps away from the strike-out and
  // the last caret 64.
  for (uint64_t i = 1; i <= 63; ++i) add(i, "Caret", i - 1, true);
  add(64, "Caret", 63, true);
  list.back().contents = "far";
  list[63].contents = "near";
  // The same order of calls as is needed elsewhere: the list is sorted first, and replies are
  // resolved on the sorted list.
  sort_annotation_records(list);
  resolve_annotation_replies(list);
  // Two carets have text. The strike-out takes that of position 63, and "far" at position 64 does
  // not replace it.
  EXPECT_EQ(list[0].contents, std::optional<std::string>("near"));
  for (const AnnotationRecord& a : list) {
    if (a.position == 0) continue;
    // A long chain is not a loop, so no link in it may be cut.
    EXPECT_TRUE(a.in_reply_to) << a.position;
  }
}

// Checks that the source text of one stream is charged again for each link that uses it, and that
// running out is reported once.
TEST(InspectLinks, JavaScriptSourcesShareOneBudgetAndNoteOnce) {
  Doc d;
  std::string annots;
  for (int i = 0; i < 21; ++i) {
    d.objects[100 + i] =
        "<< /Subtype /Link /Rect [0 0 10 10] /A << /S /JavaScript /JS 200 0 R >> >>";
    annots += std::to_string(100 + i) + " 0 R ";
  }
  d.objects[130] = "<< /Subtype /Link /Rect [0 0 10 10] /A << /S /JavaScript /JS (x) >> >>";
  annots += "130 0 R";
  // An action without a rectangle gives no link record, which is why 23 annotations lead to 22
  // links.
  d.objects[131] = "<< /Subtype /Link /A << /S /JavaScript /JS (x) >> >>";
  annots += " 131 0 R";
  d.pages = {"/Annots [" + annots + "]"};
  // 204,800 bytes for each use. Twenty uses come to 4,096,000 of the 4,194,304 bytes allowed and
  // leave 98,304, too little for the twenty-first.
  std::string script = repeat("a", 204800);
  CosPdfWriter w;
  std::string bytes = d.bytes();
  // The shared source stream, appended as an update.
  size_t at = bytes.size();
  bytes += "200 0 obj\n<< /Length 204800 >>\nstream\n" + script + "\nendstream\nendobj\n";
  // The last startxref belongs to the table just written. Adding 10 skips the nine letters and the
  // line end, and stoul stops at the end of the digits.
  size_t prev = bytes.rfind("startxref");
  size_t prev_off = std::stoul(bytes.substr(prev + 10));
  char row[32];
  // A classic table row has to be exactly 20 bytes: ten digits, a blank, five digits, a blank, the
  // letter and a two-byte line end.
  std::snprintf(row, sizeof row, "%010zu 00000 n\r\n", at);
  size_t xref = bytes.size();
  // The new table lists object 200 alone, and /Prev leads to the earlier table for the others.
  // /Size is one more than the highest object number.
  bytes += "xref\n200 1\n" + std::string(row) + "trailer\n<< /Size 201 /Root 1 0 R /Prev " +
           std::to_string(prev_off) + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  InspectReport r = report_of(bytes);
  ASSERT_EQ(r.links.size(), 22u);
  EXPECT_TRUE(r.has_javascript);
  size_t sources = 0;
  for (const LinkRecord& l : r.links)
    if (std::get<ActionSummary>(l.target).kind == ActionSummary::JavaScript) ++sources;
  // The twenty-first source did not fit, and the twenty-second, a single byte that would have
  // fitted, is refused as well. Once the limit has been reached it stays reached for the rest of
  // the document.
  EXPECT_EQ(sources, 20u);
  // A refused script leaves its link in place, with the action's type as the text.
  EXPECT_EQ(std::get<ActionSummary>(r.links[20].target).text, "JavaScript");
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0],
            "Link JavaScript sources reached the 4 MiB document inspection limit; remaining "
            "JavaScript actions are unavailable.");
}

// Walks fields from /Fields and then from the pages, with a widget that is missing from /Fields to
// test the second route.
TEST(InspectForms, FieldNamesKindsValuesAndJavaScript) {
  Doc d;
  d.pages = {"/Annots [102 0 R 104 0 R 105 0 R 106 0 R]"};
  d.catalog = "/AcroForm << /Fields [100 0 R 103 0 R 104 0 R 105 0 R] >>";
  auto& o = d.objects;
  // The field's full name is made from the partial names on the way down, "person" and "name". The
  // widget at the bottom has no /T and so adds its rectangle and page, not another part of the
  // name.
  o[100] = "<< /T (person) /Kids [101 0 R] >>";
  o[101] = "<< /T (name) /Parent 100 0 R /FT /Tx /V (Ann) /Kids [102 0 R] >>";
  // The corners are given the wrong way round, 10 20 before 5 4, and the report has to put them in
  // order. /P names page object 3.
  o[102] = "<< /Type /Annot /Subtype /Widget /Parent 101 0 R /Rect [10 20 5 4] /P 3 0 R >>";
  o[103] = "<< /T (choice) /FT /Ch /V [(a) (b)] /Rect [0 0 1 1] >>";
  // 98304 is 65536 plus 32768, the push button and radio button flags together. The push button
  // wins.
  o[104] =
      "<< /T (push) /FT /Btn /Ff 98304 /Subtype /Widget /Rect [0 0 1 1] "
      "/A << /S /Named /N /Print >> >>";
  o[105] =
      "<< /T (script) /FT /Tx /Subtype /Widget /Rect [0 0 1 1] "
      "/AA << /K << /S /JavaScript /JS (1) >> >> >>";
  // A signature field has a dictionary as its value, which cannot be shown as text; the report
  // says "signed" in its place.
  o[106] = "<< /T (orphan) /FT /Sig /V << /Type /Sig >> /Subtype /Widget /Rect [0 0 1 1] >>";
  InspectReport r = report_of(d.bytes());
  ASSERT_EQ(r.form_fields.size(), 5u);
  const FormFieldRecord& name = r.form_fields[0];
  EXPECT_EQ(name.name, "person.name");
  EXPECT_EQ(name.value, std::optional<std::string>("Ann"));
  EXPECT_EQ(name.kind, FieldKind::Text);
  EXPECT_EQ(name.rect, (std::array<float, 4>{5, 4, 10, 20}));
  EXPECT_EQ(name.page_index, std::optional<uint64_t>(0));
  // Several selected choices are joined with a comma and a blank.
  EXPECT_EQ(r.form_fields[1].value, std::optional<std::string>("a, b"));
  EXPECT_EQ(r.form_fields[1].kind, FieldKind::ListBox);
  EXPECT_EQ(r.form_fields[2].kind, FieldKind::PushButton);
  EXPECT_TRUE(r.form_fields[2].has_actions);
  EXPECT_TRUE(r.form_fields[3].has_actions);
  EXPECT_EQ(r.form_fields[4].name, "orphan");
  EXPECT_EQ(r.form_fields[4].value, std::optional<std::string>("signed"));
  // Only the JavaScript trigger marks the document as carrying JavaScript.
  EXPECT_TRUE(r.has_javascript);
  // The object and both references to it go together, so that the second file differs in the
  // script alone. The /Named action of the push button remains and must not count as JavaScript.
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
  // The text budget is replaced after the context is made and before the walk starts, because the
  // walk takes each name and value from it.
  ctx.text_budget = 7;  // the full name "f", the item "a", then not "bbbb"
  InspectReport report;
  LoaderDictionary field;
  field.insert("T", LoaderObject::string("f"));
  field.insert("FT", LoaderObject::name("Ch"));
  field.insert("V",
               LoaderObject::array({LoaderObject::string("a"), LoaderObject::string("bbbbbbbb")}));
  LoaderDictionary acro;
  acro.insert("Fields", LoaderObject::array({LoaderObject::dictionary(field)}));
  LoaderDictionary catalog;
  catalog.insert("AcroForm", LoaderObject::dictionary(acro));
  inspect_form_fields_all(ctx, catalog, report);
  ASSERT_EQ(report.form_fields.size(), 1u);
  // The second item has 8 bytes and would not fit even in the untouched budget of 7. What was
  // gathered so far is kept, and the three bytes after the comma are the UTF-8 form of the
  // ellipsis.
  EXPECT_EQ(report.form_fields[0].value, std::optional<std::string>("a, \xE2\x80\xA6"));
}

}  // namespace
}  // namespace folaria::inspect

namespace folaria::inspect {
namespace {

TEST(InspectOptionalContent, VisibilityRadioGroupsAndOrder) {
  Doc d;
  // Everything starts off. Group 5 is turned on, group 7 is both on and off and ends up off, and
  // group 8 is on through its usage entry, which the /AS line applies. Group 5 appears twice in
  // /OCGs but is listed once. Of the radio groups, the one with a single member and the bare
  // number 8 are dropped.
  d.catalog =
      "/OCProperties << /OCGs [5 0 R 5 0 R 6 0 R 7 0 R 8 0 R] /D << /BaseState /OFF "
      "/ON [5 0 R 7 0 R] /OFF [7 0 R] /AS [<< /Event /View /Category [/View] /OCGs [8 0 R] >>] "
      "/RBGroups [[5 0 R] [6 0 R 7 0 R] 8] /Order [5 0 R (skipped) [(Label) 6 0 R [7 0 R]]] >> >>";
  d.pages = {"", ""};  // objects 3 and 4; the groups are 5 to 8
  d.objects[5] = "<< /Type /OCG /Name (Base) >>";
  // No /Name entry, so the report has to supply "Layer".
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
  // Four lines come from this order: group 5, the heading "Label", and groups 6 and 7 below it. A
  // string counts as a heading when it opens an array, so "(skipped)", which follows a group, is
  // left out.
  ASSERT_EQ(r.oc_order.size(), 4u);
  // Groups are named by their index in optional_content_groups, not by object number: object 5 is
  // 0 and object 6 is 1.
  EXPECT_EQ(std::get<uint64_t>(r.oc_order[0].entry), 0u);
  EXPECT_EQ(std::get<std::string>(r.oc_order[1].entry), "Label");
  EXPECT_EQ(r.oc_order[1].depth, 0u);
  EXPECT_EQ(std::get<uint64_t>(r.oc_order[2].entry), 1u);
  // The heading stands at the depth of the array's parent and the groups in that array one level
  // further in.
  EXPECT_EQ(r.oc_order[2].depth, 1u);
  EXPECT_EQ(r.oc_order[3].depth, 2u);
}

TEST(InspectCatalogue, TransitionsXfaModeAndCollection) {
  Doc d;
  // The second page has a negative duration and nothing else, so it gives no record; the other
  // three do. The third page's negative length and zero scale are replaced by 1, and its angle of
  // 45 is not used.
  d.pages = {"/Dur 0", "/Dur -1", "/Trans << /S /Dissolve /D -2 /SS 0 /Di 45 >>",
             "/Trans << /S /Wipe /Di 270 /Dm /V >>"};
  // The XFA entry is an array of names and streams in turn. The collection names its first
  // document by an attachment's key, which is looked up in the name tree to give an index.
  d.catalog =
      "/AcroForm << /Fields [] /XFA [(config) 100 0 R] >> "
      "/Names << /EmbeddedFiles << /Names [(a.txt) << /F (a.txt) >> (b.txt) 101 0 R] >> >> "
      "/Collection << /D (b.txt) /View /H >>";
  // The element also appears inside an XML comment, where it must not be read, and the real one
  // has blanks around its text that have to be trimmed before it is compared.
  const std::string packet =
      "<xdp:xdp><config><acrobat><acrobat7><!-- <dynamicRender> -->"
      "<dynamicRender> forbidden </dynamicRender></acrobat7></acrobat></config></xdp:xdp>";
  d.objects[100] =
      "<< /Length " + std::to_string(packet.size()) + " >>\nstream\n" + packet + "\nendstream";
  d.objects[101] = "<< /UF (b.txt) /Desc (second) >>";
  InspectReport r = report_of(d.bytes());
  ASSERT_EQ(r.page_transitions.size(), 3u);
  // 255 marks a page that has a display time but no transition; a duration of 0 is a real value
  // and is kept.
  EXPECT_EQ(r.page_transitions[0].style, 255);
  EXPECT_EQ(r.page_transitions[0].duration, std::optional<float>(0));
  const PageTransition& dissolve = r.page_transitions[1];
  EXPECT_EQ(dissolve.page_index, 2u);
  EXPECT_EQ(dissolve.style, 4);
  EXPECT_EQ(dissolve.transition_duration, 1.0f);
  EXPECT_EQ(dissolve.scale, 1.0f);
  EXPECT_EQ(dissolve.direction, 1u);
  // The angle is stored in the upper 16 bits beside a low part of 1. The dissolve above has the
  // low part alone, because its angle was refused.
  EXPECT_EQ(r.page_transitions[2].direction, 1u | (270u << 16));
  EXPECT_FALSE(r.page_transitions[2].horizontal);
  // No fields and a configuration that forbids dynamic rendering: static.
  EXPECT_EQ(r.xfa_mode, XfaMode::Static);
  ASSERT_EQ(r.attachments.size(), 2u);
  EXPECT_EQ(r.attachments[1].description, std::optional<std::string>("second"));
  EXPECT_EQ(r.collection.state, 1);
  // "b.txt" is the second attachment, so index 1.
  EXPECT_EQ(r.collection.initial_document, 1u);
  EXPECT_EQ(r.collection.view, 2);
}

}  // namespace
}  // namespace folaria::inspect

namespace folaria::inspect {
namespace {

// The annotations that one page's /Annots [100 0 R 101 0 R …] gives, objects from 100 on.
InspectReport annotated(const std::vector<std::string>& annots,
                        const std::map<uint32_t, std::string>& more = {}) {
  Doc d;
  std::string list;
  for (size_t i = 0; i < annots.size(); ++i) {
    // The first annotation is object 100, which the pop-ups in the cases below depend on when they
    // name their parent.
    d.objects[static_cast<uint32_t>(100 + i)] = annots[i];
    list += std::to_string(100 + i) + " 0 R ";
  }
  // Written after the annotations, so an entry under the same number would replace one of them.
  for (const auto& [n, body] : more) d.objects[n] = body;
  d.pages = {"/Annots [" + list + "]"};
  return report_of(d.bytes());
}

TEST(InspectAnnotations, FieldsOfOneMarkupAnnotation) {
  using Check = std::function<void(const AnnotationRecord&)>;
  using Colour = std::optional<std::array<float, 3>>;
  struct Case {
    std::string annot;
    Check check;  // none: the annotation gives no record
  };
  // These helpers return checks that run later, in the loop, so each captures its expected value
  // by copy; a reference to the parameter would be dangling by then.
  auto colour = [](Colour c) { return [c](const AnnotationRecord& a) { EXPECT_EQ(a.color, c); }; };
  auto modified = [](std::string m) {
    return [m](const AnnotationRecord& a) { EXPECT_EQ(a.modified, m); };
  };
  auto state = [](std::string s) {
    return [s](const AnnotationRecord& a) { EXPECT_EQ(a.state, s); };
  };
  // Locked is the bit with value 128 and no-rotate the one with value 16. A real number such as
  // 128.0 does not set locked, while 16.7 does set no-rotate.
  auto flags = [](bool locked, bool no_rotate) {
    return [=](const AnnotationRecord& a) {
      EXPECT_EQ(a.locked, locked);
      EXPECT_EQ(a.no_rotate, no_rotate);
    };
  };
  // Quads come from /QuadPoints and points from the line, polyline or callout entries, so a row
  // usually expects one of the two counts to be zero.
  auto counts = [](size_t quads, size_t points) {
    return [=](const AnnotationRecord& a) {
      EXPECT_EQ(a.quads.size(), quads);
      EXPECT_EQ(a.points.size(), points);
    };
  };
  // For rows where the record's existence is the whole expectation.
  auto any = [](const AnnotationRecord&) {};
  // Left open so that each row adds its own entries and the closing brackets.
  const std::string sq = "<< /Subtype /Square /Rect [0 0 10 10] ";
  const std::string ft = "<< /Subtype /FreeText /Rect [0 0 10 10] ";
  // A wrong /Type or a subtype that is not a name gives no record, but a missing /Rect is
  // accepted. Dates too short to format are kept as written. RGB colours are not clamped, so 2
  // stays 2, while a grey of 3 becomes 1. A free text with an incomplete /DA has no colour and
  // does not turn to /C. Ten quad numbers give one quad and the rest is ignored; a group with a
  // non-number is skipped by itself. A line needs exactly four numbers, and a polyline drops an
  // odd one.
  const Case cases[] = {
      {"<< /Type /Annotation /Subtype /Square /Rect [0 0 1 1] >>", nullptr},
      {"<< /Type 5 /Subtype /Square /Rect [0 0 1 1] >>", nullptr},
      {"<< /Type /Annot /Subtype /Square >>", any},
      {"<< /Subtype (Square) /Rect [0 0 1 1] >>", nullptr},
      {"<< /Subtype /Popup /Rect [0 0 1 1] >>", nullptr},
      {"<< /Subtype /Widget /Rect [0 0 1 1] >>", nullptr},
      {sq + "/M (D:20240131120530+01'00') >>", modified("2024-01-31 12:05")},
      {sq + "/M (D:D:202401311205) >>", modified("2024-01-31 12:05")},
      {sq + "/M (yesterday) >>", modified("yesterday")},
      {sq + "/M (D:2024) >>", modified("D:2024")},
      {sq + "/Contents (a\\r\\nb\\rc) >>",
       [](const AnnotationRecord& a) { EXPECT_EQ(a.contents, "a\nb\nc"); }},
      {sq + "/StateModel /Review >>", state("None")},
      {sq + "/StateModel /Marked >>", state("Unmarked")},
      {sq + "/StateModel /Marked /State (Accepted) >>", state("Accepted")},
      {sq + "/F 128 >>", flags(true, false)},
      {sq + "/F 128.0 >>", flags(false, false)},
      {sq + "/F 16.7 >>", flags(false, true)},
      // -16 has every bit from 16 up set, as a two's complement integer: locked, not NoRotate.
      {sq + "/F -16 >>", flags(true, false)},
      {sq + "/C [1 0 0] >>", colour(std::array<float, 3>{1, 0, 0})},
      {sq + "/C [2 0 0] >>", colour(std::array<float, 3>{2, 0, 0})},
      {sq + "/C [0 0 0 1] >>", colour(std::array<float, 3>{0, 0, 0})},
      {sq + "/C [0 0 0 2000000000] >>", colour(std::nullopt)},
      {sq + "/C [3] >>", colour(std::array<float, 3>{1, 1, 1})},
      {sq + "/C [0 0] >>", colour(std::nullopt)},
      {sq + "/C [] >>", colour(std::nullopt)},
      {ft + "/DA (/Helv 12 Tf 0 0 1 rg) /C [1 0 0] >>", colour(std::array<float, 3>{0, 0, 1})},
      {ft + "/DA (1 rg) /C [1 0 0] >>", colour(std::nullopt)},
      {sq + "/QuadPoints [0 0 1 0 1 1 0 1 0 0 1 0] >>", counts(1, 0)},
      {sq + "/QuadPoints [0 0 1 0 1 /x 0 1 0 0 2 0 2 2 0 2] >>", counts(1, 0)},
      {"<< /Subtype /Line /Rect [0 0 10 10] /L [0 0 1 1 2 2] >>", counts(0, 0)},
      {"<< /Subtype /Line /Rect [0 0 10 10] /L [0 0 5 5] >>", counts(0, 2)},
      {"<< /Subtype /PolyLine /Rect [0 0 10 10] /Vertices [1 2 3 4 5] >>", counts(0, 2)},
      {ft + "/CL [0 0 5 5] /RD [2 2 2 2] >>",
       [](const AnnotationRecord& a) {
         EXPECT_EQ(a.points.size(), 1u);
         // The rectangle 0 0 10 10 less 2 on each side. With 5 on each side nothing would be left,
         // and with a negative inset it would grow; those two rows lose the callout as a whole.
         EXPECT_EQ(a.callout_rect, (std::array<float, 4>{2, 2, 8, 8}));
       }},
      {ft + "/CL [0 0 5 5] /RD [5 5 5 5] >>", counts(0, 0)},
      {ft + "/CL [0 0 5 5] /RD [-1 0 0 0] >>", counts(0, 0)},
      {sq + "/CL [0 0 5 5] /RD [2 2 2 2] >>",
       [](const AnnotationRecord& a) { EXPECT_FALSE(a.callout_rect); }},
      {sq + "/Popup 150 0 R >>",
       [](const AnnotationRecord& a) {
         // The corners 5 5 1 1 are put in order. Pop-up 151 names another annotation as its
         // parent, so the next row ignores it even though this annotation points to it.
         EXPECT_EQ(a.popup, (std::pair<std::array<float, 4>, bool>{{1, 1, 5, 5}, true}));
       }},
      {sq + "/Popup 151 0 R >>", [](const AnnotationRecord& a) { EXPECT_FALSE(a.popup); }},
      {"<< /Subtype /Ink /Rect [0 0 1 1] /Subj (Signature) >>",
       [](const AnnotationRecord& a) { EXPECT_TRUE(a.fill_sign); }},
      {"<< /Subtype /FreeText /Rect [0 0 1 1] /IT /FreeTextTypeWriter /Contents (  two  ) >>",
       [](const AnnotationRecord& a) {
         EXPECT_TRUE(a.fill_sign);
         // Text typed onto the page keeps its blanks, since they may be there to line it up. An
         // ordinary free text, in the next row, has them trimmed.
         EXPECT_EQ(a.contents, "  two  ");
       }},
      {"<< /Subtype /FreeText /Rect [0 0 1 1] /Contents (  two  ) >>",
       [](const AnnotationRecord& a) { EXPECT_EQ(a.contents, "two"); }},
  };
  // The pop-up of annotation 100, and one whose parent is another annotation.
  const std::map<uint32_t, std::string> popups{
      {150, "<< /Subtype /Popup /Parent 100 0 R /Rect [5 5 1 1] /Open true >>"},
      {151, "<< /Subtype /Popup /Parent 152 0 R /Rect [5 5 1 1] >>"},
      {152, "<< /Subtype /Square /Rect [0 0 1 1] >>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.annot);
    InspectReport r = annotated({c.annot}, popups);
    // A std::function made from nullptr tests as false, which is how a row says that no record is
    // expected.
    if (!c.check) {
      EXPECT_TRUE(r.annotations.empty());
      continue;
    }
    ASSERT_EQ(r.annotations.size(), 1u);
    c.check(r.annotations[0]);
  }
}

TEST(InspectAnnotations, SharedArraysRepeatedEntriesAndAttachments) {
  Doc d;
  // Pages 0 and 1 share the array 110; page 2 lists annotation 100 again and replies to it.
  d.pages = {"/Annots 110 0 R", "/Annots 110 0 R", "/Annots [100 0 R 101 0 R]", "/Annots 7"};
  // Four annotations that both of the first two pages list through this one array. They belong to
  // the first page that names them.
  d.objects[110] = "[100 0 R 102 0 R 103 0 R 104 0 R]";
  d.objects[100] = "<< /Subtype /Square /Rect [0 0 1 1] /NM (first) >>";
  d.objects[101] = "<< /Subtype /Text /Rect [0 0 1 1] /IRT 100 0 R >>";
  d.objects[102] = "<< /Subtype /FileAttachment /Rect [0 0 1 1] /Contents (About) >>";
  d.objects[103] = "<< /Subtype /FileAttachment /Rect [0 0 1 1] /FS (x.txt) /Contents (About) >>";
  d.objects[104] = "<< /Subtype /FileAttachment /Rect [0 0 1 1] /FS (x.txt) >>";
  InspectReport r = report_of(d.bytes());
  // Four from the shared array and the one reply. The second page adds nothing, the third page's
  // repeat of object 100 is skipped, and /Annots 7 on the fourth is not a list.
  ASSERT_EQ(r.annotations.size(), 5u);
  for (const AnnotationRecord& a : r.annotations) EXPECT_NE(a.page, 1u);
  const AnnotationRecord& reply = r.annotations.back();
  EXPECT_EQ(reply.page, 2u);
  // The position is the place in the page's own array, and the repeated entry before it still
  // counts. The reply therefore has position 1 although it is the page's one record.
  EXPECT_EQ(reply.position, 1u);
  // The target is given as page and position of the place where it was first listed, page 0,
  // position 0, although page 2 lists it too.
  EXPECT_EQ(reply.in_reply_to, (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(reply.in_reply_to_name, "first");
  // Without /FS no attachment; with a string /FS it is named after /Contents, or "attachment".
  ASSERT_EQ(r.attachments.size(), 2u);
  EXPECT_EQ(r.attachments[0].file_name, "About");
  // Position 2 in the shared array is object 103. Object 102 has no /FS and is a comment record
  // without an attachment.
  EXPECT_EQ(r.attachments[0].annotation, (std::pair<uint64_t, uint64_t>{0, 2}));
  EXPECT_FALSE(r.attachments[0].size_known);
  EXPECT_EQ(r.attachments[1].file_name, "attachment");
}

TEST(InspectAnnotations, RepliesCyclesCaretsAndPageOrder) {
  // Positions on page 0: 0 A, 1 B replying to A, 2 C replying to B, 3 and 4 a reply cycle,
  // 5 replying into the cycle, 6 replying to itself, 7 a strike-out with two grouped carets (8, 9)
  // and a caret on page 1 grouped with it.
  Doc d;
  d.pages = {
      "/Annots [100 0 R 101 0 R 102 0 R 103 0 R 104 0 R 105 0 R 106 0 R 107 0 R 108 0 R "
      "109 0 R]",
      "/Annots [110 0 R 111 0 R]"};
  // Builds a rectangle with the given top edge. Within page 0 the tops fall from 900 to 810, so
  // the index of a record there equals its position.
  auto rect = [](int top) {
    return "/Rect [0 " + std::to_string(top - 5) + " 1 " + std::to_string(top) + "] ";
  };
  auto& o = d.objects;
  o[100] = "<< /Subtype /Text " + rect(900) + ">>";
  o[101] = "<< /Subtype /Text " + rect(890) + "/IRT 100 0 R >>";
  o[102] = "<< /Subtype /Text " + rect(880) + "/IRT 101 0 R >>";
  o[103] = "<< /Subtype /Text " + rect(870) + "/IRT 104 0 R >>";
  o[104] = "<< /Subtype /Text " + rect(860) + "/IRT 103 0 R >>";
  o[105] = "<< /Subtype /Text " + rect(850) + "/IRT 103 0 R >>";
  o[106] = "<< /Subtype /Text " + rect(840) + "/IRT 106 0 R >>";
  o[107] = "<< /Subtype /StrikeOut " + rect(830) + ">>";
  o[108] = "<< /Subtype /Caret " + rect(820) + "/IRT 107 0 R /RT /Group /Contents (first) >>";
  o[109] = "<< /Subtype /Caret " + rect(810) + "/IRT 107 0 R /RT /Group /Contents (second) >>";
  // The tops on the second page, 999 and 998, are higher than any on the first. They would come
  // first if the page were not compared before the height.
  o[110] = "<< /Subtype /StrikeOut " + rect(999) + ">>";
  o[111] = "<< /Subtype /Caret " + rect(998) + "/IRT 107 0 R /RT /Group /Contents (far) >>";
  InspectReport r = report_of(d.bytes());
  ASSERT_EQ(r.annotations.size(), 12u);
  // Page 0 first whatever the rectangles, top edge down within a page.
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(r.annotations[i].page, 0u);
    EXPECT_EQ(r.annotations[i].position, i);
  }
  // Reads the link by index in the sorted report, which for the first ten records is also their
  // position on page 0.
  auto reply = [&](size_t i) { return r.annotations[i].in_reply_to; };
  using At = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(reply(1), (At{0, 0}));
  EXPECT_EQ(reply(2), (At{0, 1}));
  // Records 3 and 4 form the loop, 5 leads into it and 6 is a loop of one. All four lose their
  // link, so whoever builds threads from the report cannot run in circles.
  EXPECT_FALSE(reply(3));
  EXPECT_FALSE(reply(4));
  EXPECT_FALSE(reply(5));
  EXPECT_FALSE(reply(6));
  // Two carets offer a text, and the first in the order of the page is used. The carets keep their
  // own.
  EXPECT_EQ(r.annotations[7].contents, "first");
  EXPECT_EQ(r.annotations[8].contents, "first");
  EXPECT_EQ(r.annotations[9].contents, "second");
  // The caret on another page loses its link and changes nothing.
  EXPECT_FALSE(r.annotations[11].in_reply_to);
  EXPECT_FALSE(r.annotations[10].contents);
}

TEST(InspectLinks, TargetsRectanglesQuadsAndBaseUri) {
  struct Case {
    const char* what;
    std::string link;
    std::string catalog;
    std::function<void(const InspectReport&)> check;
  };
  // For rows that expect an action. It throws if there is no link or if the target is a
  // destination, so a wrong result fails the test in either case.
  auto target_text = [](const InspectReport& r) {
    return std::get<ActionSummary>(r.links.at(0).target).text;
  };
  // Two quads of eight numbers, all inside the rectangle 0 0 10 10 that the rows use.
  const std::string quad2 = "[1 1 4 1 4 4 1 4 5 5 9 5 9 9 5 9]";
  // A link with /Dest never looks at /A, not even when /Dest names nothing; it is then dropped.
  // The source of 300 KiB is refused for its own size, so it becomes a plain action without the
  // note about the shared limit. For quads it is all or nothing: one corner 0.02 outside, or
  // twelve numbers in place of sixteen, removes both, and the link falls back on its rectangle.
  const Case cases[] = {
      {"JavaScript without /Rect", "<< /Subtype /Link /A << /S /JavaScript /JS (x) >> >>", "",
       [](const InspectReport& r) {
         EXPECT_TRUE(r.links.empty());
         EXPECT_TRUE(r.has_javascript);
       }},
      {"/Dest wins over /A",
       "<< /Subtype /Link /Rect [0 0 10 10] /Dest [3 0 R /Fit] "
       "/A << /S /URI /URI (http://x/) >> >>",
       "",
       [](const InspectReport& r) {
         ASSERT_EQ(r.links.size(), 1u);
         EXPECT_TRUE(std::holds_alternative<Destination>(r.links[0].target));
       }},
      {"unreadable /Dest drops the link",
       "<< /Subtype /Link /Rect [0 0 10 10] /Dest (nowhere) "
       "/A << /S /URI /URI (http://x/) >> >>",
       "", [](const InspectReport& r) { EXPECT_TRUE(r.links.empty()); }},
      {"a page past the last", "<< /Subtype /Link /Rect [0 0 10 10] /Dest [7 /Fit] >>", "",
       [](const InspectReport& r) { EXPECT_TRUE(r.links.empty()); }},
      {"300 KiB source string",
       "<< /Subtype /Link /Rect [0 0 10 10] /A << /S /JavaScript /JS (" + repeat("a", 300 * 1024) +
           ") >> >>",
       "",
       [&](const InspectReport& r) {
         ASSERT_EQ(r.links.size(), 1u);
         EXPECT_EQ(target_text(r), "JavaScript");
         EXPECT_NE(std::get<ActionSummary>(r.links[0].target).kind, ActionSummary::JavaScript);
         EXPECT_TRUE(r.notes.empty());
       }},
      {"two quads",
       "<< /Subtype /Link /Rect [0 0 10 10] /QuadPoints " + quad2 + " /Dest [3 0 R] >>", "",
       [](const InspectReport& r) { EXPECT_EQ(r.links.at(0).quads.size(), 2u); }},
      {"a point 0.02 outside",
       "<< /Subtype /Link /Rect [0 0 10 10] /QuadPoints "
       "[1 1 4 1 4 4 1 4 5 5 10.02 5 9 9 5 9] /Dest [3 0 R] >>",
       "", [](const InspectReport& r) { EXPECT_TRUE(r.links.at(0).quads.empty()); }},
      {"twelve numbers",
       "<< /Subtype /Link /Rect [0 0 10 10] /QuadPoints [1 1 4 1 4 4 1 4 5 5 9 5] "
       "/Dest [3 0 R] >>",
       "", [](const InspectReport& r) { EXPECT_TRUE(r.links.at(0).quads.empty()); }},
      {"relative URI against the base",
       "<< /Subtype /Link /Rect [0 0 10 10] "
       "/A << /S /URI /URI (../d?x#y) >> >>",
       "/URI << /Base (HTTPS://ex.com/a/b/c) >>",
       [&](const InspectReport& r) {
         // The base is reported as written in the file. Its scheme is put in lower case just in
         // the completed link.
         ASSERT_EQ(r.base_uri, "HTTPS://ex.com/a/b/c");
         EXPECT_EQ(target_text(r), "https://ex.com/a/d?x#y");
       }},
      {"mail link kept as written",
       "<< /Subtype /Link /Rect [0 0 10 10] "
       "/A << /S /URI /URI (mailto:me@ex.com) >> >>",
       "/URI << /Base (http://ex.com/) >>",
       [&](const InspectReport& r) { EXPECT_EQ(target_text(r), "mailto:me@ex.com"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Doc d;
    d.objects[100] = c.link;
    d.pages = {"/Annots [100 0 R]"};
    d.catalog = c.catalog;
    c.check(report_of(d.bytes()));
  }
}

TEST(InspectLinks, TextBudgetLimitsQuadsAndUriGrowth) {
  Doc d;
  d.catalog = "/URI << /Base (http://ex.com/a/b) >>";
  d.objects[100] =
      "<< /Subtype /Link /Rect [0 0 10 10] /QuadPoints [1 1 4 1 4 4 1 4] "
      "/A << /S /URI /URI (c) >> >>";
  d.pages = {"/Annots [100 0 R]"};
  std::string bytes = d.bytes();
  loader::LoaderReader reader;
  reader.buffer = bytes;
  auto doc = loader::loader_read_document(reader);
  ASSERT_TRUE(doc);
  // The parsed document serves all the rows, while the context is made anew for each, so that
  // nothing remembered from one budget affects the next.
  LoaderInspectSource src(std::move(*doc));
  struct Case {
    uint64_t budget;
    size_t quads;
    std::string uri;
  };
  // The URI "c" costs 1 byte, completing it to http://ex.com/a/c 16 more, then a quad 32.
  const Case cases[] = {
      {1 + 16 + 32, 1, "http://ex.com/a/c"},
      {1 + 16 + 31, 0, "http://ex.com/a/c"},
      {31, 0, "http://ex.com/a/c"},
      {1 + 15, 0, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    InspectContext ctx = inspect_context_new(src);
    InspectReport report;
    report.pages.resize(1);
    // Set by hand because the annotation step is called alone, without the step that would read
    // the base from the catalogue.
    report.base_uri = "http://ex.com/a/b";
    uint64_t budget = c.budget;
    inspect_annotations(ctx, report, budget);
    ASSERT_EQ(report.links.size(), 1u);
    EXPECT_EQ(report.links[0].quads.size(), c.quads);
    EXPECT_EQ(std::get<ActionSummary>(report.links[0].target).text, c.uri);
  }
}

TEST(InspectQuads, CornersCountsAndCollinearGroups) {
  struct Case {
    const char* what;
    // An empty value stands for an array element that is not a number, so that its place is still
    // counted.
    std::vector<std::optional<float>> numbers;
    size_t quads;
  };
  using N = std::vector<std::optional<float>>;
  const N square{0, 0, 10, 0, 10, 10, 0, 10};
  // Returns a copy of the square with more numbers behind it, so a row can have a good first quad
  // and something doubtful after it.
  auto two = [&](N second) {
    N n = square;
    n.insert(n.end(), second.begin(), second.end());
    return n;
  };
  // The count has to be a multiple of eight and free of gaps, or there are no quads at all. A
  // corner may lie slightly outside the rectangle: 100.005 passes and 100.02 does not. A quad
  // whose four corners lie on one line is dropped alone, leaving the good one, while three on a
  // line with the fourth off it still cover an area.
  const Case cases[] = {
      {"seven numbers", N{0, 0, 10, 0, 10, 10, 0}, 0},
      {"fifteen numbers", two(N{0, 0, 10, 0, 10, 10, 0}), 0},
      {"sixteen numbers", two(square), 2},
      {"a null among them", two(N{0, 0, 10, 0, std::nullopt, 10, 0, 10}), 0},
      {"a corner at 100.005", N{0, 0, 100.005f, 0, 100, 100, 0, 100}, 1},
      {"a corner at 100.02", N{0, 0, 100.02f, 0, 100, 100, 0, 100}, 0},
      {"four corners on a line", two(N{0, 0, 10, 10, 20, 20, 30, 30}), 1},
      {"three on a line, the fourth off", N{0, 0, 10, 0, 20, 0, 5, 10}, 1},
      {"all flat", N{0, 0, 10, 0, 20, 0, 30, 0}, 0},
  };
  for (const Case& c : cases) {
    std::array<float, 4> rect = {0, 0, 100, 100};
    EXPECT_EQ(quad_points_list(c.numbers, rect).size(), c.quads) << c.what;
  }
}

}  // namespace
}  // namespace folaria::inspect

namespace folaria::inspect {
namespace {

// Each row is a whole outline of one entry, in a document of two pages, so 0 and 1 are the valid
// page numbers.
TEST(InspectOutlines, FieldsOfOneEntry) {
  using Colour = std::optional<std::array<float, 3>>;
  struct Case {
    std::string entry;
    bool destination;
    std::optional<ActionSummary::Kind> action;
    Colour colour;
    bool open, italic, bold;
    std::string title;
  };
  const std::string t = "<< /Title (t) ";
  // A readable /Dest hides /A, but unlike a link an entry with an unreadable /Dest goes on to its
  // action. A go-to action, even one without /S, is reported as a destination. Black is the normal
  // colour and so is not reported; other colours are clamped, so 2 -1 0.5 becomes 1 0 0.5. In /F,
  // 1 is italic and 2 bold, so 3 is both. A positive /Count means open, and zero or a negative one
  // closed.
  const Case cases[] = {
      {t + "/Dest [3 0 R /Fit] /A << /S /URI /URI (u) >> >>", true, std::nullopt, std::nullopt,
       false, false, false, "t"},
      {t + "/Dest (nowhere) /A << /S /URI /URI (u) >> >>", false, ActionSummary::Uri, std::nullopt,
       false, false, false, "t"},
      {t + "/A << /D [3 0 R /Fit] >> >>", true, std::nullopt, std::nullopt, false, false, false,
       "t"},
      {t + "/A << /S /GoTo /D [3 0 R /Fit] >> >>", true, std::nullopt, std::nullopt, false, false,
       false, "t"},
      // A page past the last one is no destination, as for the open action.
      {t + "/Dest [4 /Fit] >>", false, std::nullopt, std::nullopt, false, false, false, "t"},
      {t + "/A << /S /GoTo /D [4 /Fit] >> >>", false, std::nullopt, std::nullopt, false, false,
       false, "t"},
      {t + "/Dest [1 /Fit] >>", true, std::nullopt, std::nullopt, false, false, false, "t"},
      {t + "/C [0 0 0] >>", false, std::nullopt, std::nullopt, false, false, false, "t"},
      {t + "/C [2 -1 0.5] >>", false, std::nullopt, std::array<float, 3>{1, 0, 0.5f}, false, false,
       false, "t"},
      {t + "/C [1 0] >>", false, std::nullopt, std::nullopt, false, false, false, "t"},
      {t + "/F 3 >>", false, std::nullopt, std::nullopt, false, true, true, "t"},
      {t + "/F 2 /Count 2 >>", false, std::nullopt, std::nullopt, true, false, true, "t"},
      {t + "/Count -4 >>", false, std::nullopt, std::nullopt, false, false, false, "t"},
      {t + "/Count 0 >>", false, std::nullopt, std::nullopt, false, false, false, "t"},
      {"<< /Dest [3 0 R] >>", true, std::nullopt, std::nullopt, false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    Doc d;
    d.pages = {"", ""};
    d.catalog = "/Outlines << /First 100 0 R >>";
    d.objects[100] = c.entry;
    InspectReport r = report_of(d.bytes());
    ASSERT_EQ(r.outlines.size(), 1u);
    const OutlineItem& o = r.outlines[0];
    EXPECT_EQ(o.destination.has_value(), c.destination);
    // Reduces the action to its kind, keeping "no action" apart, so that both can be compared with
    // the expected value in one step.
    EXPECT_EQ(o.action ? std::optional(o.action->kind) : std::nullopt, c.action);
    EXPECT_EQ(o.color, c.colour);
    EXPECT_EQ(o.open, c.open);
    EXPECT_EQ(o.italic, c.italic);
    EXPECT_EQ(o.bold, c.bold);
    EXPECT_EQ(o.title, c.title);
    EXPECT_FALSE(r.outlines_truncated);
  }
}

TEST(InspectOptionalContent, DefaultsUsageAndCategories) {
  struct Case {
    std::string d;              // the default configuration's entries
    std::vector<bool> visible;  // groups 5 and 6
  };
  // Lets group 5 follow its usage entry when the document is viewed. That entry says OFF, so
  // adding this line should hide the group whatever the lists say.
  const std::string as = "/AS [<< /Event /View /Category [/View] /OCGs [5 0 R] >>] ";
  std::string seventeen;
  // Sixteen categories that do not apply. The /View added after them in the case below is the
  // seventeenth and is not read, so group 5 keeps its default and stays visible.
  for (int i = 0; i < 16; ++i) seventeen += "/Print ";
  // /OFF beats /ON, and an applied usage beats both. A usage entry is applied for the event /View
  // when /View is among its categories, as for group 6 in the fourth row, which is listed as off
  // and comes out on. In the last row group 6 is named twice, which changes nothing.
  const Case cases[] = {
      {"/BaseState /OFF /ON [5 0 R]", {true, false}},
      {"/ON [5 0 R] /OFF [5 0 R]", {false, true}},
      {"/ON [5 0 R] " + as, {false, true}},  // group 5's usage says OFF: the usage wins
      {"/OFF [6 0 R] /AS [<< /Event /View /Category [/Print /View] /OCGs [6 0 R] >>]",
       {true, true}},
      {"/AS [<< /Event /View /Category [" + seventeen + "/View] /OCGs [5 0 R] >>]", {true, true}},
      {"/BaseState /OFF /AS [<< /Event /Print /Category [/View] /OCGs [5 0 R] >> "
       "<< /Event /View /Category [/View] /OCGs [6 0 R 6 0 R] >>]",
       {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    Doc d;
    d.pages = {"", ""};
    d.catalog = "/OCProperties << /OCGs [5 0 R 6 0 R] /D << " + c.d + " >> >>";
    d.objects[5] = "<< /Type /OCG /Name (a) /Usage << /View << /ViewState /OFF >> >> >>";
    d.objects[6] = "<< /Type /OCG /Name (b) /Usage << /View << /ViewState /ON >> >> >>";
    InspectReport r = report_of(d.bytes());
    ASSERT_EQ(r.optional_content_groups.size(), 2u);
    std::vector<bool> got;
    for (const auto& g : r.optional_content_groups) got.push_back(g.default_visible);
    EXPECT_EQ(got, c.visible);
  }
  // Without /OCProperties all three lists are empty, not filled with defaults.
  Doc none;
  InspectReport r = report_of(none.bytes());
  EXPECT_TRUE(r.optional_content_groups.empty() && r.oc_radio_groups.empty() && r.oc_order.empty());
}

}  // namespace
}  // namespace folaria::inspect

namespace folaria::inspect {
namespace {

// Covers the shapes a field tree can take: fields and widgets mixed under one parent, loops,
// fields reached twice and fields reached from a page alone.
TEST(InspectForms, FieldTreeNamesKindsPagesAndActions) {
  Doc d;
  d.pages = {"/Annots [119 0 R]", "/Annots [117 0 R]", "", "/Annots [116 0 R]"};
  d.catalog =
      "/AcroForm << /Fields [100 0 R 103 0 R 104 0 R 107 0 R 110 0 R 111 0 R 113 0 R "
      "115 0 R 118 0 R 121 0 R 122 0 R 131 0 R 130 0 R 132 0 R 133 0 R] >>";
  auto& o = d.objects;
  const std::string widget = "/Subtype /Widget /Rect [0 0 1 1]";
  o[100] = "<< /T (person) /Kids [101 0 R] >>";
  o[101] = "<< /T (name) /Parent 100 0 R /FT /Tx /V (Ann) /Kids [102 0 R] >>";
  o[102] = "<< " + widget + " /Parent 101 0 R >>";
  o[103] = "<< /FT /Tx /Rect [0 0 1 1] >>";  // no /T: an empty name
  // 32768 is the radio button flag. The kids have names but no type of their own and take both the
  // type and the flag from here.
  o[104] = "<< /T (group) /FT /Btn /Ff 32768 /Kids [105 0 R 106 0 R] >>";
  o[105] = "<< /T (a) /Parent 104 0 R " + widget + " >>";
  o[106] = "<< /T (b) /Parent 104 0 R " + widget + " >>";
  // One kid is a named field and the other a bare widget. The result is a record for the child,
  // "mixed.c", and one for the parent itself, which has no /FT and so has the kind Other.
  o[107] = "<< /T (mixed) /Kids [108 0 R 109 0 R] >>";
  o[108] = "<< /T (c) /Parent 107 0 R /FT /Btn " + widget + " >>";
  o[109] = "<< " + widget + " /Parent 107 0 R >>";
  // 131072 is the combo box flag; without it a choice field is a list box.
  o[110] = "<< /T (combo) /FT /Ch /Ff 131072 " + widget + " >>";
  o[111] = "<< /T (txdict) /FT /Tx /V << /X 1 >> " + widget + " >>";
  o[113] = "<< /T (loop) /Kids [114 0 R] >>";
  // The kid lists its parent as its own kid. The walk must notice that it has been there, and
  // "loop.l" is expected once.
  o[114] = "<< /T (l) /Parent 113 0 R /FT /Tx /Kids [113 0 R] >>";
  // Its widgets are on the fourth and the second page, in that order. The field is given page
  // index 1, the lower of the two, not the page of the first kid.
  o[115] = "<< /T (paged) /FT /Tx /Kids [116 0 R 117 0 R] >>";
  o[116] = "<< /Subtype /Widget /Parent 115 0 R >>";
  o[117] = "<< /Subtype /Widget /Parent 115 0 R >>";
  o[118] = "<< /T (three) /FT /Tx /Rect [1 2 3] >>";
  o[119] = "<< " + widget + " /Parent 120 0 R >>";
  // Missing from /Fields, and found through its widget in the first page's /Annots and the
  // widget's /Parent. Such fields come last in the report.
  o[120] = "<< /T (orphan) /FT /Tx /Kids [119 0 R] >>";
  o[121] = "<< /T (aa) /FT /Tx /AA << /K << /S /JavaScript /JS (1) >> >> " + widget + " >>";
  o[122] = "<< /T (astream) /FT /Tx /A 123 0 R " + widget + " >>";
  // A stream and not a plain dictionary, so the field that names it as /A is not counted as having
  // an action.
  o[123] = "<< /S /Named /N /Print /Length 0 >>\nstream\n\nendstream";
  o[130] = "<< /T (inner) /Parent 131 0 R /FT /Tx " + widget + " >>";
  // The kid is also listed in /Fields, ahead of nothing but after its parent, and is expected
  // once, under its full name.
  o[131] = "<< /T (outer) /Kids [130 0 R] >>";
  // 133 is a top-level field that does not name 132 as its parent: not walked from here, so
  // 132 has no child fields and is a field of its own.
  o[132] = "<< /T (outer2) /Kids [133 0 R] >>";
  o[133] = "<< /T (x) /FT /Tx " + widget + " >>";
  InspectReport r = report_of(d.bytes());
  std::vector<std::string> names;
  for (const FormFieldRecord& f : r.form_fields) names.push_back(f.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"person.name", "", "group.a", "group.b", "mixed.c", "mixed",
                                      "combo", "txdict", "loop.l", "paged", "three", "aa",
                                      "astream", "outer.inner", "outer2", "x", "orphan"}));
  // Finds a record by its full name. A missing name is recorded as a failure, and the first record
  // is returned so that the reference is valid and the remaining checks can run.
  auto field = [&](const std::string& name) -> const FormFieldRecord& {
    for (const FormFieldRecord& f : r.form_fields)
      if (f.name == name) return f;
    ADD_FAILURE() << name;
    return r.form_fields.at(0);
  };
  EXPECT_EQ(field("group.a").kind, FieldKind::RadioButton);
  EXPECT_EQ(field("mixed.c").kind, FieldKind::CheckBox);
  EXPECT_EQ(field("mixed").kind, FieldKind::Other);
  EXPECT_EQ(field("combo").kind, FieldKind::ComboBox);
  EXPECT_FALSE(field("txdict").value);
  EXPECT_EQ(field("paged").page_index, std::optional<uint64_t>(1));
  // Three numbers do not make a rectangle; the field is kept with an empty one.
  EXPECT_EQ(field("three").rect, (std::array<float, 4>{0, 0, 0, 0}));
  EXPECT_TRUE(field("aa").has_actions);
  EXPECT_FALSE(field("astream").has_actions);
  EXPECT_EQ(field("orphan").page_index, std::optional<uint64_t>(0));
}

TEST(InspectCatalogue, InformationBaseUriFreeTextXfaAttachmentsAndCollection) {
  {
    Doc d;
    std::string info = "<< /Title /Named ";
    // The keys run from K1000 to K1299. With a limit of 256 the last one kept is 1000 + 255,
    // K1255.
    for (int i = 0; i < 300; ++i) info += "/K" + std::to_string(1000 + i) + " (v) ";
    info += "/Num 5 /Date /D:2020 >>";
    d.objects[100] = info;
    d.trailer = "/Info 100 0 R";
    // One byte above the 8192 allowed for a base, which removes the base altogether and does not
    // shorten it. The block below tries the exact limit.
    d.catalog = "/URI << /Base (" + repeat("a", 8193) + ") >>";
    InspectReport r = report_of(d.bytes());
    EXPECT_EQ(r.info_title, "Named");
    ASSERT_EQ(r.info_custom.size(), 256u);
    EXPECT_EQ(r.info_custom.back().first, "K1255");
    EXPECT_FALSE(r.base_uri);
  }
  {
    Doc d;
    // An octal escape for the byte 255, which is not ASCII. A base containing it is refused.
    d.catalog = "/URI << /Base (http://ex.com/\\377) >>";
    EXPECT_FALSE(report_of(d.bytes()).base_uri);
    d.catalog = "/URI << /Base (" + repeat("a", 8192) + ") >>";
    EXPECT_TRUE(report_of(d.bytes()).base_uri);
  }
  struct Xfa {
    std::string catalog;
    XfaMode mode;
  };
  // A template with no form fields is dynamic with or without /NeedsRendering, as long as no
  // configuration forbids it. The static result in the earlier catalogue test needed such a
  // configuration.
  const Xfa xfa[] = {
      {"/AcroForm << /Fields [] /XFA [(template) 100 0 R] >> /NeedsRendering true",
       XfaMode::Dynamic},
      {"/AcroForm << /Fields [] /XFA [(template) 100 0 R] >>", XfaMode::Dynamic},
      {"/AcroForm << /Fields [] >>", XfaMode::None},
  };
  for (const Xfa& c : xfa) {
    Doc d;
    d.catalog = c.catalog;
    // Eleven characters and the line end after them make the stated length of 12.
    d.objects[100] = "<< /Length 12 >>\nstream\n<template/>\nendstream";
    EXPECT_EQ(report_of(d.bytes()).xfa_mode, c.mode) << c.catalog;
  }
  Doc d;
  // The first file specification has no file name, so its key is used; the second has one that
  // takes the place of the key.
  d.catalog =
      "/Names << /EmbeddedFiles << /Names [(k1) << /Desc (d) >> (k2) << /UF (two) >>] >> >> "
      "/Collection << /D (nomatch) >>";
  InspectReport r = report_of(d.bytes());
  ASSERT_EQ(r.attachments.size(), 2u);
  EXPECT_EQ(r.attachments[0].file_name, "k1");
  EXPECT_EQ(r.attachments[0].key, "k1");
  EXPECT_EQ(r.attachments[1].file_name, "two");
  // 0 stands for a collection whose first document is not among the attachments; it is 1 when the
  // document is found.
  EXPECT_EQ(r.collection.state, 0);
}

}  // namespace
}  // namespace folaria::inspect

namespace folaria::inspect {
namespace {

TEST(InspectOpen, ReaderChoiceAndStructureNotes) {
  // A leaf without /Type is a page to the syntax layer but not to the object layer's page walk:
  // the counts disagree, so the loader reads the structure, without a note.
  CosPdfWriter untyped;
  untyped.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  untyped.object(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>");
  // This page is typed and the next one is not, so one reader counts one page where the other
  // counts two.
  untyped.object(3, "<< /Type /Page /MediaBox [0 0 10 10] >>");
  untyped.object(4, "<< /MediaBox [0 0 10 10] >>");
  untyped.xref_table(" /Root 1 0 R");
  InspectRoad road;
  InspectReport r = report_of(untyped.bytes(), InspectRoadChoice::Auto, &road);
  EXPECT_EQ(road, InspectRoad::Loader);
  EXPECT_EQ(r.pages.size(), 2u);
  EXPECT_TRUE(r.notes.empty());

  // Without a "%PDF-" header the loader does not open the file; the object layer reads it as
  // PDF 1.4 (a repair, listed) and its structure is reported.
  std::string headless = Doc{}.bytes();
  // Five characters replace five, so the offsets in the table stay right and the header is the
  // sole thing wrong.
  headless.replace(0, 5, "%XXX-");
  r = report_of(headless, InspectRoadChoice::Auto, &road);
  EXPECT_EQ(road, InspectRoad::Cos);
  EXPECT_EQ(r.version, "1.0");
  // The size is that of the bytes given, before any repair.
  EXPECT_EQ(r.file_size, headless.size());
  ASSERT_EQ(r.pages.size(), 1u);
  EXPECT_EQ(r.pages[0].label, "1");
  EXPECT_EQ(r.notes, std::vector<std::string>{
                         "Repaired: the %PDF- header is missing; reading the file as PDF 1.4"});
  // Through the loader alone, its failure is the note.
  r = report_of(headless, InspectRoadChoice::Loader, &road);
  // A forced loader has no other reader to fall back on, so no reader filled the structure and the
  // road is None.
  EXPECT_EQ(road, InspectRoad::None);
  EXPECT_EQ(r.notes, std::vector<std::string>{
                         "Some document structure (bookmarks, comments, fields) could not be read: "
                         "couldn't parse input"});

  // A last update without /Prev whose catalogue lies in the earlier one: the syntax layer
  // rebuilds its index (the note of that comes last), the object layer's repairs of the
  // headerless file come first.
  CosPdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  w.xref_table(" /Root 1 0 R");
  w.forget();
  // The update consists of this object, and its trailer still names object 1 as the root. Nothing
  // in it says where object 1 is, which makes the index useless until it is rebuilt.
  w.object(9, "<< /Producer (update) >>");
  w.xref_table(" /Root 1 0 R /Info 9 0 R");
  std::string lost = w.bytes();
  lost.replace(0, 5, "%XXX-");
  r = report_of(lost, InspectRoadChoice::Auto, &road);
  EXPECT_EQ(r.pages.size(), 1u);
  // The four headers are those of objects 1, 2, 3 and 9. The order of the notes is part of the
  // expectation.
  EXPECT_EQ(r.notes,
            (std::vector<std::string>{
                "Repaired: the %PDF- header is missing; reading the file as PDF 1.4",
                "Repaired: cross-reference data does not lead to a valid catalog; rebuilding from "
                "object headers",
                "Repaired: rebuilt cross-reference index from 4 object headers",
                "This file's last update has no link (/Prev) to its earlier revisions; its "
                "pages were found by rebuilding the cross-reference data."}));
}

}  // namespace
}  // namespace folaria::inspect

namespace folaria::inspect {
namespace {

// Checks which fonts count as the same and what makes a font embedded.
TEST(InspectFonts, DistinctEntriesTypesAndDescriptors) {
  Doc d;
  d.pages = {
      "/Resources << /Font << /F1 100 0 R /F2 101 0 R /F3 102 0 R /F4 103 0 R /F5 104 0 R "
      "/F6 107 0 R /F7 110 0 R >> >>",
      "/Resources << /Font << /F1 112 0 R /F2 113 0 R /F3 114 0 R >> >>"};
  auto& o = d.objects;
  o[100] = "<< /Type /Font /Subtype /Type1 /BaseFont /Arial,Bold >>";
  o[101] = "<< /Type /Font /Subtype /TrueType /BaseFont /SymbolMT >>";
  o[102] = "<< /Type /Font /Subtype /TrueType /BaseFont /Wingdings >>";
  o[103] = "<< /Type /Font /Subtype /Type3 /CharProcs << >> >>";
  o[104] = "<< /Type /Font /Subtype /Type0 /BaseFont /MS-Mincho /DescendantFonts [105 0 R] >>";
  o[105] =
      "<< /Type /Font /Subtype /CIDFontType2 /FontDescriptor 106 0 R "
      "/CIDSystemInfo << /Ordering (Japan1) >> >>";
  // The font file it names does not exist. The entry alone makes the font count as embedded, and
  // it is found through the descendant, since the composite font has no descriptor of its own.
  o[106] = "<< /Type /FontDescriptor /FontFile2 999 0 R >>";
  o[107] = "<< /Type /Font /Subtype 109 0 R /BaseFont 108 0 R >>";
  o[108] = "/Named";
  o[109] = "/TrueType";
  o[110] = "<< /Type /Font /Subtype /TrueType /BaseFont /Georgia /FontDescriptor 111 0 R >>";
  // Taken as bits, -1 would say fixed pitch, serif and italic all at once. Negative flags are not
  // used, so Georgia gets plain Helvetica here and not an italic serif.
  o[111] = "<< /Type /FontDescriptor /Flags -1 >>";
  o[112] = "<< /Type /Font /Subtype /Type3 >>";
  o[113] = "<< /Type /Font /Subtype /TrueType /BaseFont /Arial,Bold >>";
  o[114] =
      "<< /Type /Font /Subtype /Type1 /BaseFont /Arial,Bold /FontDescriptor << /FontFile 9 0 R "
      ">> >>";
  InspectReport r = report_of(d.bytes());
  struct Want {
    const char* name;
    const char* subtype;
    bool embedded;
    std::optional<std::string> substitute;
    const char* reason_start;  // empty: no reason (embedded)
  };
  // Name, type and embedding together tell fonts apart, so "Arial,Bold" appears three times: as
  // Type1, as TrueType and as embedded Type1. The two Type3 fonts have no name and become one
  // entry, which counts as embedded because its glyphs are drawn by the file itself.
  const Want want[] = {
      {"(unnamed)", "Type3", true, std::nullopt, ""},
      {"Arial,Bold", "Type1", false, "Helvetica-Bold", "names one of the standard 14"},
      {"Arial,Bold", "TrueType", false, "Helvetica-Bold", "names one of the standard 14"},
      {"Arial,Bold", "Type1", true, std::nullopt, ""},
      {"Georgia", "TrueType", false, "Helvetica", "not embedded and not a known family, so"},
      {"MS-Mincho", "Type0", true, std::nullopt, ""},
      // Named through a reference, as figures made as PDFs often do.
      {"Named", "TrueType", false, "Helvetica", "not embedded and not a known family, so"},
      {"SymbolMT", "TrueType", false, "Symbol", "names one of the standard 14"},
      {"Wingdings", "TrueType", false, "Helvetica", "not embedded and not a known family, so"},
  };
  ASSERT_EQ(r.fonts.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const InspectFont& f = r.fonts[i];
    EXPECT_EQ(f.name, want[i].name);
    EXPECT_EQ(f.subtype, want[i].subtype);
    EXPECT_EQ(f.embedded, want[i].embedded);
    EXPECT_EQ(f.substitute, want[i].substitute);
    // An embedded font has an empty expected text, which any reason would match. The line below is
    // what makes sure that it has none.
    EXPECT_EQ(f.substitution_reason.value_or("").rfind(want[i].reason_start, 0), 0u);
    EXPECT_EQ(f.substitution_reason.has_value(), !f.embedded);
  }
}

TEST(InspectDestinations, NameTreeOrderDepthAndChains) {
  Doc d;
  d.pages = {"", "", ""};  // objects 3, 4, 5
  // The root's own /Names come before its kids', so its "dup" wins; below, a 40-level chain of
  // kids, each holding one name.
  std::string chain;
  auto& o = d.objects;
  // "n0" leads to a name and not to an array, so the lookup goes from the tree into the older
  // dictionary.
  o[100] = "<< /Names [(dup) [3 0 R /Fit] (n0) /n1] /Kids [101 0 R 110 0 R] >>";
  o[101] = "<< /Names [(dup) [4 0 R /Fit]] >>";
  // Object 110 is a kid of the root and holds "deep1" at depth 1, so each name's number is the
  // depth of its node.
  for (uint32_t i = 0; i < 40; ++i) {
    uint32_t n = 110 + i;
    o[n] = "<< /Names [(deep" + std::to_string(i + 1) + ") [5 0 R /Fit]] " +
           (i + 1 < 40 ? "/Kids [" + std::to_string(n + 1) + " 0 R]" : "") + " >>";
  }
  // The names n1 to n7 form the chain, with the array at its end. "n9" is a dictionary whose /D
  // goes to n7, and "nod" is a dictionary without /D, which leads nowhere.
  d.catalog =
      "/Names << /Dests 100 0 R >> /Dests << /n1 /n2 /n2 /n3 /n3 /n4 /n4 /n5 /n5 /n6 "
      "/n6 /n7 /n7 [4 0 R /XYZ 10 20] /n8 /n9 /n9 << /D /n7 >> /nod << /X 1 >> >>";
  std::string bytes = d.bytes();
  loader::LoaderReader reader;
  reader.buffer = bytes;
  auto doc = loader::loader_read_document(reader);
  ASSERT_TRUE(doc);
  LoaderInspectSource src(std::move(*doc));
  InspectContext ctx = inspect_context_new(src);
  auto dest = [&](const char* name) {
    return resolve_destination(ctx, LoaderObject::string(name), 0);
  };
  // Asserted because the next line reads through the result.
  ASSERT_TRUE(dest("dup"));
  EXPECT_EQ(dest("dup")->page_index, 0u);
  // The kid at depth 32 holds deep32 (the root is at depth 0 and its kids at 1).
  EXPECT_TRUE(dest("deep32"));
  EXPECT_FALSE(dest("deep33"));
  // n0 → n1 → … → n7 → an explicit destination: the array, reached after eight steps, resolves;
  // reached after nine (starting one step deeper) it does not.
  auto seven = dest("n0");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->page_index, 1u);
  EXPECT_EQ(seven->view.kind, DestView::XYZ);
  EXPECT_EQ(seven->view.values[0], 10);
  EXPECT_EQ(seven->view.values[1], 20);
  // The array stops after the two coordinates, so the zoom is empty.
  EXPECT_FALSE(seven->view.values[2]);
  EXPECT_TRUE(resolve_destination(ctx, LoaderObject::name("n1"), 1));
  EXPECT_FALSE(resolve_destination(ctx, LoaderObject::name("n1"), 2));
  // The tests look names up as strings, and this one is not in the tree, so a string is also
  // searched for in the older dictionary.
  EXPECT_TRUE(dest("n9"));
  EXPECT_FALSE(dest("nod"));
}

}  // namespace
}  // namespace folaria::inspect

namespace folaria::inspect {
namespace {

TEST(InspectLabels, StylesPrefixesTreesAndTheirNotes) {
  // Does the same as the helper in the earlier label test, and also takes further objects for
  // trees that are spread over several nodes.
  auto labels = [](const std::string& tree, int pages,
                   const std::map<uint32_t, std::string>& objects = {}) {
    Doc d;
    d.pages.assign(pages, "");
    d.catalog = "/PageLabels " + tree;
    d.objects = objects;
    InspectReport r = report_of(d.bytes());
    std::string joined;
    for (const InspectPage& p : r.pages) joined += (joined.empty() ? "" : " ") + p.label;
    for (const std::string& n : r.notes) joined += " | " + n;
    return joined;
  };
  const std::string skipped = "Page labels were skipped: ";
  const std::string physical = "; using physical page numbers.";
  // A chain of kids, `depth` nodes below the root, the last holding the ranges.
  auto deep = [](uint32_t depth, const std::string& last) {
    // The root is the direct dictionary in the catalogue at depth 0, so object 100 + i is at depth
    // i + 1. With a depth of 32 the last node is object 131.
    std::map<uint32_t, std::string> o;
    for (uint32_t i = 0; i < depth; ++i)
      o[100 + i] = i + 1 < depth ? "<< /Kids [" + std::to_string(101 + i) + " 0 R] >>" : last;
    return o;
  };
  // A prefix of 1024 bytes is allowed and one of 1025 is not, but the limit also holds for the
  // finished label. With a number behind it, 1024 becomes 1025 and is too long.
  const std::string p1024 = repeat("p", 1024), p1025 = repeat("p", 1025);
  struct Case {
    std::string tree;
    int pages;
    std::map<uint32_t, std::string> objects;
    std::string want;
  };
  // Letters repeat after z, so 26, 27 and 28 are z, aa and bb, and 4000 in Roman numerals is four
  // Ms. The largest signed start value goes on to the next number without wrapping. A range that
  // makes overlong labels costs just its own pages their labels. An unsound tree costs all of
  // them: a repeated node, a loop, too many levels or one missing kid discards even the ranges
  // already read.
  const Case cases[] = {
      {"<< /Nums [0 << /St 4 >>] >>", 2, {}, "1 2"},
      {"<< /Nums [0 << /S /X >>] >>", 2, {}, "1 2"},
      {"<< /Nums [0 << /S /R /St 3999 >>] >>", 2, {}, "MMMCMXCIX MMMM"},
      {"<< /Nums [0 << /S /a /St 26 >>] >>", 3, {}, "z aa bb"},
      {"<< /Nums [0 << /S /A /P (x-) >>] >>", 1, {}, "x-A"},
      {"<< /Nums [-1 << /S /r >> 0.5 << /S /r >> 0 5] >>", 1, {}, "1"},
      {"<< /Nums [0 << /S /D >> 0 << /S /r >> 0 << /S /A >>] >>",
       1,
       {},
       "A | Page labels: a range starts on page 1 twice; the later one is used. | Page labels: a "
       "range starts on page 1 twice; the later one is used."},
      {"<< /Nums [0 << /S /D /St 9223372036854775807 >>] >>",
       2,
       {},
       "9223372036854775807 9223372036854775808"},
      {"<< /Nums [1 << /S /r /St 9223372036854775807 >>] >>",
       3,
       {},
       "1 2 3 | Page labels: labels from page 2 exceed 1024 UTF-8 bytes; those pages show their "
       "physical page numbers."},
      {"<< /Nums [0 << /S /D /P (" + p1024 + ") >>] >>",
       2,
       {},
       "1 2 | Page labels: labels from page 1 exceed 1024 UTF-8 bytes; those pages show their "
       "physical page numbers."},
      {"<< /Nums [0 << /P (" + p1024 + ") >>] >>", 1, {}, p1024},
      {"<< /Nums [0 << /P (" + repeat("p", 2051) + ") >>] >>",
       1,
       {},
       "1 | " + skipped + "a raw prefix exceeds 2050 bytes" + physical},
      {"<< /Nums [0 << /P /" + repeat("p", 2051) + " >>] >>",
       1,
       {},
       "1 | " + skipped + "a raw prefix exceeds 2050 bytes" + physical},
      {"<< /Nums [0 << /S /D /P (" + p1025 + ") >>] >>",
       1,
       {},
       "1 | " + skipped + "a decoded prefix exceeds 1024 UTF-8 bytes" + physical},
      {"<< /Kids [100 0 R 100 0 R] >>",
       1,
       {{100, "<< /Nums [0 << /S /r >>] >>"}},
       "1 | " + skipped + "the number tree repeats a node or contains a cycle" + physical},
      {"<< /Kids [100 0 R] >>",
       1,
       {{100, "<< /Kids [101 0 R] >>"}, {101, "<< /Kids [100 0 R] >>"}},
       "1 | " + skipped + "the number tree repeats a node or contains a cycle" + physical},
      // Depths 0 (the root) to 32 are read; a node at 32 with kids fails, whatever they are.
      {"<< /Kids [100 0 R] >>", 1, deep(32, "<< /Nums [0 << /S /r >>] >>"), "i"},
      {"<< /Kids [100 0 R] >>", 1, deep(32, "<< /Kids [5] >>"),
       "1 | " + skipped + "the number tree is too deep" + physical},
      {"<< /Kids [100 0 R 99 0 R] /Nums [0 << /S /D >> 0 << /S /r >>] >>",
       1,
       {{100, "<< /Nums [0 << /S /a >>] >>"}},
       "1 | " + skipped + "a number tree reference is missing or cyclic" + physical},
  };
  for (const Case& c : cases)
    EXPECT_EQ(labels(c.tree, c.pages, c.objects), c.want) << c.tree.substr(0, 80);
}

TEST(InspectActions, GoToRemoteAndLaunchTargets) {
  Doc d;
  d.pages = {""};
  std::string bytes = d.bytes();
  loader::LoaderReader reader;
  reader.buffer = bytes;
  auto doc = loader::loader_read_document(reader);
  ASSERT_TRUE(doc);
  LoaderInspectSource src(std::move(*doc));
  InspectContext ctx = inspect_context_new(src);
  auto n = [](const char* s) { return LoaderObject::name(s); };
  auto s = [](const char* t) { return LoaderObject::string(t); };
  // Names the page by number, which serves for targets in this document and in another one.
  auto fit = [&](int64_t page) {
    return LoaderObject::array({LoaderObject::integer(page), n("Fit")});
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, LoaderObject>> entries;
    std::optional<ActionSummary::Kind> kind;
    std::string text;  // the path of a file action, else the text
  };
  LoaderDictionary win;
  win.insert("F", s("a.exe"));
  // A go-to action that resolves to nothing is no action at all, while a remote one without a file
  // is still shown as Other. A named destination in another file cannot be looked up here, so the
  // path is enough. A launch is not taken from /Win, and a file specification whose /FS is /URL is
  // no path, even when it ends in .pdf.
  const Case cases[] = {
      {"go-to naming nothing", {{"S", n("GoTo")}, {"D", s("nowhere")}}, std::nullopt, ""},
      {"go-to a page", {{"S", n("GoTo")}, {"D", fit(0)}}, ActionSummary::GoTo, ""},
      {"remote without /F", {{"S", n("GoToR")}, {"D", fit(1)}}, ActionSummary::Other, "GoToR"},
      {"remote by name",
       {{"S", n("GoToR")}, {"F", s("o.pdf")}, {"D", s("chapter")}},
       ActionSummary::FileAction,
       "o.pdf"},
      {"launch with /Win",
       {{"S", n("Launch")}, {"Win", LoaderObject::dictionary(win)}},
       ActionSummary::Other,
       "Launch"},
      {"launch of a URL file specification",
       {{"S", n("Launch")}, {"F", s("C:\\a.pdf")}, {"FS", n("URL")}},
       ActionSummary::Other,
       "Launch"},
  };
  for (const Case& c : cases) {
    LoaderDictionary dict;
    for (auto& [k, v] : c.entries) dict.insert(k, v);
    uint64_t budget = 100;
    auto a = inspect_action(ctx, dict, budget);
    ASSERT_EQ(a.has_value(), c.kind.has_value()) << c.what;
    // Both sides are known to agree by now, so a missing action means that the row expected none.
    if (!a) continue;
    EXPECT_EQ(a->kind, *c.kind) << c.what;
    if (a->kind == ActionSummary::FileAction) {
      EXPECT_EQ(a->file.path, c.text) << c.what;
      // A remote go-to is a file action too, and this flag keeps it apart from a launch.
      EXPECT_FALSE(a->file.launch) << c.what;
    } else if (a->kind == ActionSummary::Other) {
      EXPECT_EQ(a->text, c.text) << c.what;
    }
  }
}

}  // namespace
}  // namespace folaria::inspect

namespace folaria::inspect {
namespace {

// Tries two low-level readers directly: the search for an element in an XML packet and the walk
// over a name tree.
TEST(InspectReaders, XfaElementTextAndNameTreeEntries) {
  const std::vector<std::string_view> path{"config", "acrobat", "dynamicRender"};
  // Elements are matched by the name after any prefix, and each must be a direct child of the one
  // before, so the match under "other" is passed over. The element has to hold plain text alone: a
  // comment, a CDATA section, an empty element or a wrong end tag gives nothing. An unclosed
  // comment matters when it comes before the element, not after it.
  const std::pair<std::string, std::optional<std::string>> packets[] = {
      {"<config><acrobat><dynamicRender>  forbidden </dynamicRender></acrobat></config>",
       "forbidden"},
      {"<config><acrobat><dynamicRender/></acrobat></config>", std::nullopt},
      {"<config><acrobat><dynamicRender>a<!-- x --></dynamicRender></acrobat></config>",
       std::nullopt},
      {"<x:config xmlns:x='u'><x:acrobat><y:dynamicRender>required</y:dynamicRender></x:acrobat>"
       "</x:config>",
       "required"},
      {"<config><acrobat><!-- <dynamicRender>no</dynamicRender> --><dynamicRender>yes"
       "</dynamicRender></acrobat></config>",
       "yes"},
      {"<config><other><dynamicRender>deeper</dynamicRender></other><acrobat><dynamicRender>here"
       "</dynamicRender></acrobat></config>",
       "here"},
      {"<config><acrobat><dynamicRender>x</acrobat></config>", std::nullopt},
      {"<config><acrobat><dynamicRender><![CDATA[x]]></dynamicRender></acrobat></config>",
       std::nullopt},
      {"<config><acrobat><dynamicRender>x</dynamicRender></acrobat></config><!-- open", "x"},
      {"<config><acrobat><!-- never closed <dynamicRender>x</dynamicRender>", std::nullopt},
  };
  for (const auto& [xml, want] : packets) EXPECT_EQ(xfa_find_element_text(xml, path), want) << xml;

  // A root whose second kid refers back to it, five /Names elements and a key that is a number.
  Doc d;
  d.catalog = "/Names << /JavaScript 100 0 R >>";
  d.objects[100] = "<< /Names [(a) 1 5 2 (odd)] /Kids [101 0 R 100 0 R] >>";
  d.objects[101] = "<< /Names [(b) 3] >>";
  std::string bytes = d.bytes();
  loader::LoaderReader reader;
  reader.buffer = bytes;
  auto doc = loader::loader_read_document(reader);
  ASSERT_TRUE(doc);
  LoaderInspectSource src(std::move(*doc));
  InspectContext ctx = inspect_context_new(src);
  // The result is optional and holds a pointer to the dictionary, hence the two asterisks in the
  // calls below.
  auto root = src.object_dict(100, 0);
  ASSERT_TRUE(root);
  std::unordered_set<const LoaderDictionary*> visited;
  uint64_t budget = 100;
  auto entries = name_tree_entries(ctx, **root, visited, 0, budget);
  std::vector<std::string> keys;
  for (const auto& [k, v] : entries) keys.push_back(k);
  // The pairs are (a) 1 and 5 2. The second key is a number and is reported as an empty string,
  // "odd" has no value, and the root's reference to itself adds nothing.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "", "b"}));
  // The keys are charged by length: one byte each for "a" and "b" and nothing for the empty key.
  EXPECT_EQ(budget, 98u);
  // The set still holds the nodes of the first walk. Without clearing it the root would count as
  // visited already.
  visited.clear();
  budget = 0;
  EXPECT_EQ(name_tree_entries(ctx, **root, visited, 0, budget).size(), 1u);  // the number key
  visited.clear();
  budget = 100;
  // Depths up to 32 are read, so a start at 33 returns nothing even with a full budget and a clean
  // set.
  EXPECT_TRUE(name_tree_entries(ctx, **root, visited, 33, budget).empty());
}

}  // namespace
}  // namespace folaria::inspect

namespace folaria::inspect {
namespace {

TEST(InspectForms, DepthAndBudgetEndTheWalkQuietly) {
  // A chain of fields below /Fields, the last one a text field at the given depth.
  auto chain = [](uint32_t depth) {
    Doc d;
    d.catalog = "/AcroForm << /Fields [100 0 R] >>";
    // Object 100 + i is at depth i, with /Fields at the top, so the loop makes depth + 1 fields.
    for (uint32_t i = 0; i <= depth; ++i) {
      std::string body = "<< /T (k) ";
      if (i > 0) body += "/Parent " + std::to_string(99 + i) + " 0 R ";
      body += i < depth ? "/Kids [" + std::to_string(101 + i) + " 0 R] >>" : "/FT /Tx >>";
      d.objects[100 + i] = body;
    }
    return report_of(d.bytes());
  };
  InspectReport at32 = chain(32);
  ASSERT_EQ(at32.form_fields.size(), 1u);
  // Thirty-three names of one letter and the 32 dots between them, 65 characters.
  EXPECT_EQ(at32.form_fields[0].name.size(), 33 * 2 - 1u);
  // One level more and the text field is not reached. The fields above it have no record of their
  // own, so the form comes out empty.
  EXPECT_TRUE(chain(33).form_fields.empty());

  // A field whose partial name does not fit the budget is left out with its children; an action
  // below it still marks the form as having actions.
  Doc d;
  std::string bytes = d.bytes();
  loader::LoaderReader reader;
  reader.buffer = bytes;
  auto doc = loader::loader_read_document(reader);
  ASSERT_TRUE(doc);
  LoaderInspectSource src(std::move(*doc));
  // With 7 the partial name fits and leaves 3, too few for the full name. With 8 both fit exactly.
  for (uint64_t budget : {7u, 8u}) {  // the partial name and the full name cost 4 each
    SCOPED_TRACE(budget);
    InspectContext ctx = inspect_context_new(src);
    ctx.text_budget = budget;
    LoaderDictionary kid;
    // A kid with an action and no /T, so it is a widget of the field and not a field of its own.
    // The function is called on the spot to give the dictionary as a value.
    kid.insert("A", LoaderObject::dictionary([] {
                 LoaderDictionary a;
                 a.insert("S", LoaderObject::name("Named"));
                 return a;
               }()));
    LoaderDictionary field;
    field.insert("T", LoaderObject::string("abcd"));
    field.insert("FT", LoaderObject::name("Tx"));
    field.insert("Kids", LoaderObject::array({LoaderObject::dictionary(kid)}));
    LoaderDictionary acro;
    acro.insert("Fields", LoaderObject::array({LoaderObject::dictionary(field)}));
    LoaderDictionary catalog;
    catalog.insert("AcroForm", LoaderObject::dictionary(acro));
    InspectReport report;
    inspect_form_fields_all(ctx, catalog, report);
    if (budget == 7) {
      EXPECT_TRUE(report.form_fields.empty());
      // The flag is kept in the context, not in a record, so it survives when the field is
      // dropped.
      EXPECT_TRUE(ctx.form_actions);
    } else {
      ASSERT_EQ(report.form_fields.size(), 1u);
      EXPECT_TRUE(report.form_fields[0].has_actions);
    }
  }
}

}  // namespace
}  // namespace folaria::inspect

namespace folaria::inspect {
namespace {

// The companion to the earlier budget test: there a source is too large for the rest, here one
// fills it to the last byte.
TEST(InspectLinks, JavaScriptSourceOfExactlyTheRemainingSize) {
  // Twenty links on one 204,800-byte stream leave 98,304 bytes of the 4 MiB: a source of exactly
  // that size still fits, the next JavaScript link finds nothing left and gives the one note.
  Doc d;
  std::string annots;
  for (int i = 0; i < 20; ++i) {
    d.objects[100 + i] =
        "<< /Subtype /Link /Rect [0 0 10 10] /A << /S /JavaScript /JS 200 0 R >> >>";
    annots += std::to_string(100 + i) + " 0 R ";
  }
  d.objects[120] = "<< /Subtype /Link /Rect [0 0 10 10] /A << /S /JavaScript /JS (" +
                   repeat("b", 98304) + ") >> >>";
  d.objects[121] = "<< /Subtype /Link /Rect [0 0 10 10] /A << /S /JavaScript /JS (x) >> >>";
  d.objects[122] = "<< /Subtype /Link /Rect [0 0 10 10] /A << /S /JavaScript /JS (y) >> >>";
  d.objects[200] = "<< /Length 204800 >>\nstream\n" + repeat("a", 204800) + "\nendstream";
  d.pages = {"/Annots [" + annots + "120 0 R 121 0 R 122 0 R]"};
  InspectReport r = report_of(d.bytes());
  ASSERT_EQ(r.links.size(), 23u);
  for (size_t i = 0; i < 23; ++i) {
    const ActionSummary& a = std::get<ActionSummary>(r.links[i].target);
    // Links 0 to 19 use the stream and link 20 the exact fit, so the first 21 carry their source
    // and the last two do not.
    EXPECT_EQ(a.kind == ActionSummary::JavaScript, i < 21) << i;
  }
  EXPECT_EQ(std::get<ActionSummary>(r.links[20].target).text.size(), 98304u);
  EXPECT_EQ(r.notes, std::vector<std::string>{
                         "Link JavaScript sources reached the 4 MiB document inspection limit; "
                         "remaining JavaScript actions are unavailable."});
}

TEST(InspectOptionalContent, OrderStopsAt4096Lines) {
  Doc d;
  std::string groups;
  for (int i = 0; i < 4100; ++i) {
    d.objects[100 + i] = "<< /Type /OCG /Name (g) >>";
    groups += std::to_string(100 + i) + " 0 R ";
  }
  // The same 4100 references serve as the list of groups and as the order. The list is reported in
  // full and the order is cut.
  d.catalog = "/OCProperties << /OCGs [" + groups + "] /D << /Order [" + groups + "] >> >>";
  InspectReport r = report_of(d.bytes());
  EXPECT_EQ(r.optional_content_groups.size(), 4100u);
  ASSERT_EQ(r.oc_order.size(), 4096u);
  // With a flat order, line i names group i, so the last line kept names group 4095.
  EXPECT_EQ(std::get<uint64_t>(r.oc_order.back().entry), 4095u);
}

}  // namespace
}  // namespace folaria::inspect

namespace folaria::inspect {
namespace {

TEST(InspectAnnotations, MarkupLimitKeepsEarlierRecordsAndLaterLinks) {
  // Seventy squares share one 1 MiB /Contents string: each record costs 1 MiB + 366 bytes, so 63
  // fit the 64 MiB and the 64th crosses it. A file attachment and a link after that point are
  // still listed.
  Doc d;
  std::string annots;
  for (int i = 0; i < 70; ++i) {
    d.objects[100 + i] = "<< /Subtype /Square /Rect [0 0 10 10] /Contents 300 0 R >>";
    annots += std::to_string(100 + i) + " 0 R ";
  }
  d.objects[170] = "<< /Subtype /FileAttachment /Rect [0 0 1 1] /FS (a.txt) /Contents (About) >>";
  d.objects[171] = "<< /Subtype /Link /Rect [0 0 10 10] /Dest [3 0 R /Fit] >>";
  // Stored once in the file but charged for each square that refers to it. After 63 records
  // 1,025,518 bytes remain of the 67,108,864, less than the 1,048,942 that another would need.
  d.objects[300] = "(" + repeat("c", 1048576) + ")";
  d.pages = {"/Annots [" + annots + "170 0 R 171 0 R]"};
  InspectReport r = report_of(d.bytes());
  ASSERT_EQ(r.annotations.size(), 63u);
  // Positions start at 0, so the 63rd record has position 62.
  EXPECT_EQ(r.annotations.back().position, 62u);
  // The limit ends the comment records alone. The attachment has no record among the annotations
  // but is still listed here.
  EXPECT_EQ(r.attachments.size(), 1u);
  EXPECT_EQ(r.links.size(), 1u);
  // Unlike the JavaScript limit, this one is reached without a note.
  EXPECT_TRUE(r.notes.empty());
}

}  // namespace
}  // namespace folaria::inspect

namespace folaria::inspect {
namespace {

TEST(InspectOptionalContent, RadioGroupsShareOneBudgetOf4096References) {
  // Writes n references with consecutive numbers. The two groups start at 1000 and 9000, so they
  // have no member in common.
  auto refs = [](int n, int first) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::to_string(first + i) + " 0 R ";
    return s;
  };
  struct Case {
    int first_group;
    std::vector<size_t> sizes;
  };
  // With two references left the second group fits exactly; with one left it is dropped.
  const Case cases[] = {{4094, {4094, 2}}, {4095, {4095}}, {10, {10, 2}}};
  for (const Case& c : cases) {
    Doc d;
    // The referenced objects do not exist and /OCGs is empty. The radio groups are still reported,
    // so their members are counted as references and not checked against the list of groups.
    d.catalog = "/OCProperties << /OCGs [] /D << /RBGroups [[" + refs(c.first_group, 1000) + "] [" +
                refs(2, 9000) + "]] >> >>";
    InspectReport r = report_of(d.bytes());
    std::vector<size_t> sizes;
    for (const auto& g : r.oc_radio_groups) sizes.push_back(g.size());
    EXPECT_EQ(sizes, c.sizes) << c.first_group;
  }
}

// A form XObject: a stream of no content with the given resources.
std::string form_xobject(const std::string& resources) {
  // The empty content means that nothing is drawn, so a font can be found just by walking the
  // resources.
  return "<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << " + resources +
         " >> /Length 0 >>\nstream\n\nendstream";
}

// Fonts can hide below a page's own resources, and a font missed there would be missing from the
// report. Each form has a font that no other place names, so the result shows which paths were
// followed.
TEST(InspectFonts, FormsAndAnnotationAppearancesAreWalked) {
  Doc d;
  // Page 1 names a font and a form; the form names another font, an image and a nested form
  // that names the first form again (a loop). Page 2 has only an annotation whose normal
  // appearance is a form and whose rollover appearance is a dictionary of states. Page 3 draws
  // the same form as page 1: nothing new.
  d.pages = {"/Resources << /Font << /F1 100 0 R >> /XObject << /Fm 110 0 R >> >>",
             "/Annots [130 0 R]", "/Resources << /XObject << /Fm 110 0 R >> >>"};
  auto& o = d.objects;
  o[100] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  o[101] = "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>";
  o[102] = "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>";
  o[103] = "<< /Type /Font /Subtype /Type1 /BaseFont /Symbol >>";
  o[104] = "<< /Type /Font /Subtype /Type1 /BaseFont /ZapfDingbats >>";
  // Names both a font and two XObjects. The walk has to tell the image from the form: the image is
  // counted, and the nested form is entered.
  o[110] = form_xobject("/Font << /F2 101 0 R >> /XObject << /Im 120 0 R /Inner 111 0 R >>");
  o[111] = form_xobject("/Font << /F3 102 0 R >> /XObject << /Back 110 0 R >>");
  o[120] =
      "<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
      "/BitsPerComponent 8 /Length 1 >>\nstream\n\x7f\nendstream";
  // A push button draws its label with its /MK icon and its pressed (/D) state only.
  o[130] =
      "<< /Type /Annot /Subtype /Widget /Rect [0 0 10 10] /AP << /N 131 0 R /R << /On 132 0 R "
      "/Off 131 0 R >> /D << /Down 133 0 R >> >> /MK << /CA (Go) /I 134 0 R >> >>";
  o[131] = form_xobject("/Font << /F4 103 0 R >>");
  o[132] = form_xobject("/Font << /F5 104 0 R >>");
  o[133] = form_xobject("/Font << /F6 105 0 R >>");
  o[134] = form_xobject("/Font << /F7 106 0 R >>");
  o[105] = "<< /Type /Font /Subtype /Type1 /BaseFont /CMSSBX10 >>";
  o[106] = "<< /Type /Font /Subtype /Type1 /BaseFont 107 0 R >>";
  o[107] = "/CMSS10";
  // Both readers are forced in turn and held to the same list, so a walk that is right in one of
  // them only fails under its trace.
  for (InspectRoadChoice road : {InspectRoadChoice::Cos, InspectRoadChoice::Loader}) {
    SCOPED_TRACE(road == InspectRoadChoice::Cos ? "object layer" : "loader");
    InspectReport r = report_of(d.bytes(), road);
    std::vector<std::pair<std::string, std::string>> got;
    // The place of use goes with the name, because a font reached by a wrong path would still have
    // the right name.
    for (const InspectFont& f : r.fonts) got.emplace_back(f.name, f.used_in);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"CMSS10", "annotation on page 2"},      {"CMSSBX10", "annotation on page 2"},
        {"Courier", "form on page 1"},           {"Helvetica", "page 1"},
        {"Symbol", "annotation on page 2"},      {"Times-Roman", "form on page 1"},
        {"ZapfDingbats", "annotation on page 2"}};
    EXPECT_EQ(got, want);
    // The image is reached from pages 1 and 3 through the same form but counted once.
    EXPECT_EQ(r.images, 1u);
  }
}

TEST(InspectCatalogue, NoCatalogueLeavesOnlyInformationAndEncryption) {
  // Made from objects directly, since a file without a catalogue would not get as far as this
  // step.
  loader::LoaderDocument doc;
  LoaderDictionary info;
  info.insert("Title", LoaderObject::string("Only this"));
  doc.objects.emplace(LoaderObjectId{7, 0}, LoaderObject::dictionary(std::move(info)));
  doc.trailer.insert("Info", LoaderObject::reference({7, 0}));
  // Points to an object that the document does not have, so the catalogue is missing although the
  // trailer names one.
  doc.trailer.insert("Root", LoaderObject::reference({99, 0}));
  LoaderInspectSource src(std::move(doc));
  InspectContext ctx = inspect_context_new(src);
  InspectReport report;
  inspect_resources(ctx, report);
  // The information dictionary hangs on the trailer and not on the catalogue, so it can still be
  // read.
  EXPECT_EQ(report.info_title, "Only this");
  EXPECT_FALSE(report.encrypted);
  EXPECT_TRUE(report.outlines.empty() && report.annotations.empty() && report.fonts.empty() &&
              report.attachments.empty());
  // The empty structure says why it is empty.
  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_NE(report.notes[0].find("no readable document catalogue (/Root)"), std::string::npos)
      << report.notes[0];
  EXPECT_EQ(report.xfa_mode, XfaMode::None);
  // -1 stands for no collection at all, apart from 0 and 1, where there is one and its first
  // document was missing or found.
  EXPECT_EQ(report.collection.state, -1);
}

}  // namespace
}  // namespace folaria::inspect
