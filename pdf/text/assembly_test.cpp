/*
 * Checks page assembly from whole runs to finished text, and page_text_append on its own. Small
 * hand-made pages are compared as rendered strings, which pins the reading order of captions,
 * cells and stamps. Larger generated pages are checked only for rules that hold on any page: three
 * arrays of one length, line numbers that never fall, and no more items than runs. The generators
 * start from fixed seeds.
 */
#include "pdf/text/assembly.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "pdf/text/span_matching.h"
#include "testing/text/runs.h"

namespace folaria::text {
namespace {

using testing::angled_run;
using testing::hrun;

// Starts a new line wherever the number changes, so a gap in the numbering still shows as one line
// break. An item's space flag puts the space before its own text.
std::string render(const PageText& t) {
  std::string s;
  for (size_t i = 0; i < t.items.size(); ++i) {
    if (i > 0 && t.line_numbers[i] != t.line_numbers[i - 1]) s += "\n";
    if (t.space_flags[i]) s += " ";
    s += t.items[i].text;
  }
  return s;
}

// Body text: `lines` lines of three words at x 100..., an em apart, the lines 14 units apart from
// y0.
void body(std::vector<GlyphRun>& runs, int lines, float y0 = 100, const char* prefix = "w") {
  for (int l = 0; l < lines; ++l) {
    const float y = y0 + 14.0f * l;
    const std::string w = prefix + std::to_string(l);
    runs.push_back(hrun(100, y, 150, y + 10, w + "a"));
    runs.push_back(hrun(160, y, 210, y + 10, w + "b"));
    runs.push_back(hrun(220, y, 400, y + 10, w + "c"));
  }
}

// Each case goes through grouping, layout and assembly together, so a changed string can come from
// any of the three.
TEST(PageTextAssembly, Cases) {
  struct Case {
    const char* name;
    std::vector<GlyphRun> runs;
    std::string text;
  };
  std::vector<Case> cases;
  {
    std::vector<GlyphRun> r;
    body(r, 3);
    cases.push_back({"horizontal text only", r, "w0a w0b w0c\nw1a w1b w1c\nw2a w2b w2c"});
    std::vector<GlyphRun> cap = r;
    // Its own vertical group follows the horizontal one, and its position in the margin keeps it
    // from being read with the body.
    cap.push_back(angled_run(50, 300, 60, 10, -90, "caption"));  // in the left margin, low
    cases.push_back({"a vertical caption outside the body comes by its group's top", cap,
                     "w0a w0b w0c\nw1a w1b w1c\nw2a w2b w2c\ncaption"});
    std::vector<GlyphRun> cell = r;
    // A header cell that reads upward at the start of line 1, whose words start further right.
    for (int k = 3; k < 6; ++k)
      cell[k].bbox.x0 += 12, cell[k].quad[0].x += 12, cell[k].quad[3].x += 12;
    cell.insert(cell.begin(), angled_run(110, 124, 7, 10, -90, "v"));
    cases.push_back({"a vertical cell inside the body is read with it", cell,
                     "w0a w0b w0c\nv\nw1a w1b w1c\nw2a w2b w2c"});
    std::vector<GlyphRun> stamp = r;
    // The second paragraph starts at y 200 while the first ends at 138, which leaves the stamp at
    // 165 in the gap.
    body(stamp, 2, 200, "q");
    stamp.push_back(angled_run(300, 165, 30, 10, 40, "stamp"));  // between the paragraphs
    cases.push_back({"a stamp at 40 degrees comes before the first line ranked after it", stamp,
                     "w0a w0b w0c\nw1a w1b w1c\nw2a w2b w2c\nstamp\nq0a q0b q0c\nq1a q1b q1c"});
    std::vector<GlyphRun> late = r;
    // No line ranks behind it, so it is written only after all axis groups are done.
    late.push_back(angled_run(300, 700, 40, 10, 40, "stamp"));
    cases.push_back({"a stamp ranked after every line comes last", late,
                     "w0a w0b w0c\nw1a w1b w1c\nw2a w2b w2c\nstamp"});
  }
  {
    std::vector<GlyphRun> r;
    // One run against one: the horizontal group is not strictly larger, so the vertical run stays
    // in its own group and follows it.
    r.push_back(hrun(100, 100, 150, 110, "h"));
    r.push_back(angled_run(120, 130, 30, 10, -90, "v"));
    cases.push_back({"as many vertical runs as horizontal ones: nothing is moved", r, "h\nv"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(text_layout_runs(c.runs, 612, 792, 0)), c.text);
  }
  // A page without runs gives three empty arrays, and the incomplete flag is handed through
  // unchanged.
  const PageText empty = text_layout_runs({}, 612, 792, 0);
  EXPECT_TRUE(empty.items.empty() && empty.line_numbers.empty() && empty.space_flags.empty());
  EXPECT_EQ(empty.incomplete, 0);
}

TEST(PageTextAssembly, RunListedTwiceIsWrittenOnce) {
  std::vector<GlyphRun> runs = {hrun(0, 0, 10, 10, "a"), hrun(0, 20, 10, 30, "b")};
  std::vector<char> taken(2, 0);
  PageText page;
  // Run 1 is listed twice and 7 is past the end of `runs`, so only the first two entries produce
  // items.
  const std::vector<uint64_t> order = {1, 0, 1, 7};
  const std::vector<uint32_t> lines = {0, 1, 1, 2};
  const std::vector<uint8_t> flags = {0, 0, 1, 0};
  page_text_append(page, runs, taken, order, lines, flags, SIZE_MAX);
  page_text_append(page, runs, taken, order, lines, flags, SIZE_MAX);
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.items[0].text, "b");
  EXPECT_EQ(page.line_numbers, (std::vector<uint32_t>{0, 1}));
}

// Fixture pages: horizontal paragraphs in two columns, a heading, superscripts, a rotated
// stamp, a vertical label, an arc, Hebrew and CJK lines, a leader and a grid.
std::vector<std::vector<GlyphRun>> fixture_pages() {
  std::vector<std::vector<GlyphRun>> pages;
  uint32_t seed = 11;
  const auto rnd = [&](uint32_t n) {
    // Unsigned overflow wraps by definition, so the sequence is repeatable. The low bits of such a
    // generator have short periods and are shifted out; the result lies in 0 to n - 1. The seed
    // carries on from page to page, so the six pages differ.
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  for (int p = 0; p < 6; ++p) {
    std::vector<GlyphRun> r;
    r.push_back(hrun(50, 40, 560, 58, "Heading"));
    for (int col = 0; col < 2; ++col)
      for (int l = 0; l < 30; ++l) {
        float x = 50 + 260.0f * col;
        const float y = 80 + 13.0f * l;
        // Fragments are 4 to 33 wide and may start anywhere before x = 290, so the last one in the
        // first column can reach past 310, where the second column begins.
        while (x < 290 + 260.0f * col) {
          const float w = 4 + float(rnd(30));
          r.push_back(hrun(x, y, x + w, y + 10, std::string(1, char('a' + rnd(26)))));
          // About one fragment in four is followed by a gap of 3; the others touch the next one.
          x += w + (rnd(4) == 0 ? 3 : 0);
          // Raised by 3 and not added to x, so the next fragment in the line overlaps it.
          if (rnd(40) == 0) r.push_back(hrun(x, y - 3, x + 4, y + 4, "1"));
        }
      }
    r.push_back(angled_run(300, 300, 60, 12, 45, "STAMP"));
    r.push_back(angled_run(30, 500, 80, 10, -90, "label"));
    // A circle of radius 80 around (300, 600). Each step of 0.1 radian is about 5.7 degrees and 8
    // units of arc, so the runs stay tangential and nearly touch.
    for (int i = 0; i < 10; ++i)
      r.push_back(angled_run(300 + 80 * std::cos(i * 0.1), 600 + 80 * std::sin(i * 0.1), 8, 10,
                             90 + i * 5.7, "c"));
    // x falls by 30 each time, so these runs arrive from right to left.
    for (int i = 0; i < 5; ++i)
      r.push_back(hrun(400 - 30.0f * i, 700, 428 - 30.0f * i, 710, "\u05d0\u05d1"));
    for (int i = 0; i < 6; ++i)
      r.push_back(hrun(50 + 10.0f * i, 720, 60 + 10.0f * i, 730, "\u4e2d"));
    for (int i = 0; i < 7; ++i) r.push_back(hrun(200 + 4.0f * i, 720, 202 + 4.0f * i, 730, "."));
    for (int row = 0; row < 4; ++row)
      for (int c = 0; c < 8; ++c)
        r.push_back(hrun(50 + 6.0f * c, 740 + 10.0f * row, 56 + 6.0f * c, 750 + 10.0f * row, "#"));
    // Shuffle a stretch so that fragments arrive out of order.
    for (size_t i = r.size() / 2; i + 1 < r.size(); i += 3) std::swap(r[i], r[i + 1]);
    pages.push_back(std::move(r));
  }
  return pages;
}

// The second layout runs on a fresh thread, which would show a result that depends on per-thread
// state.
TEST(PageTextAssembly, InvariantsAndSameResultOnAnotherThread) {
  for (const auto& runs : fixture_pages()) {
    const PageText a = text_layout_runs(runs, 612, 792, 0);
    PageText b;
    // Joined within the statement, so `b` is complete before it is read.
    std::thread([&] { b = text_layout_runs(runs, 612, 792, 0); }).join();
    ASSERT_EQ(a.items.size(), a.line_numbers.size());
    ASSERT_EQ(a.items.size(), a.space_flags.size());
    for (size_t i = 1; i < a.line_numbers.size(); ++i)
      ASSERT_LE(a.line_numbers[i - 1], a.line_numbers[i]);
    ASSERT_LE(a.items.size(), runs.size());
    ASSERT_EQ(a.items.size(), b.items.size());
    for (size_t i = 0; i < a.items.size(); ++i) {
      EXPECT_EQ(a.items[i].text, b.items[i].text);
      EXPECT_EQ(a.items[i].box.x0, b.items[i].box.x0);
      EXPECT_EQ(a.line_numbers[i], b.line_numbers[i]);
      EXPECT_EQ(a.space_flags[i], b.space_flags[i]);
    }
  }
}

TEST(PageTextAssembly, NoRunIndexWrittenTwice) {
  for (const auto& runs : fixture_pages()) {
    GroupedLayouts g = text_layout_run_groups(runs, 612, 792);
    // A multiset keeps repeats, so a run listed by two layouts shows up as a count of 2. It has to
    // be filled before `g` is moved into the assembly.
    std::multiset<uint64_t> seen;
    for (const auto* list : {&g.axis, &g.extra})
      for (const GroupLayout& l : *list) {
        ASSERT_EQ(l.order.size(), l.line_numbers.size());
        ASSERT_EQ(l.order.size(), l.space_flags.size());
        for (uint64_t r : l.order) seen.insert(r);
      }
    for (uint64_t r : seen) ASSERT_EQ(seen.count(r), 1u) << r;
    // Each group layout keeps every run but the repeated ones it removes.
    const PageText t = text_assemble_page(runs, 612, 792, std::move(g), 0);
    // With every index listed once, assembly must neither drop a run nor add one, even when lines
    // move between groups.
    EXPECT_EQ(t.items.size(), seen.size());
  }
}

}  // namespace
}  // namespace folaria::text

namespace folaria::text {
namespace {

// Pages of odd runs (any direction, degenerate, huge or not-a-number coordinates, marks,
// right-to-left and CJK text, malformed UTF-8) still give a well-formed page text.
TEST(PageTextAssembly, OddRunsGiveAWellFormedPageText) {
  const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
  // Includes a lone combining mark, an empty string, bytes that never occur in UTF-8 and a
  // three-byte sequence without its last byte.
  const std::vector<std::string> texts = {
      "a", " ",      "",         "\u0301",   "\u05d0", "5",           "%",
      ".", "\u4e2d", "\xff\xfe", "\xe2\x82", "ab cd",  "\u0e01\u0e31"};
  const std::vector<float> odd = {0, -0.0f, 1e-30f, 3e38f, -3e38f, nan, inf, -inf};
  uint32_t seed = 5;
  const auto rnd = [&](uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  for (int page = 0; page < 300; ++page) {
    std::vector<GlyphRun> runs;
    // At least one run, because the replacement span below reads runs[0].
    const int n = 1 + int(rnd(60));
    for (int i = 0; i < n; ++i) {
      // The corners for hrun are drawn independently, so many boxes have their right or bottom
      // edge before the left or top one.
      GlyphRun r = rnd(3) == 0 ? angled_run(rnd(600), rnd(800), rnd(30), 1 + rnd(20), rnd(360),
                                            texts[rnd(uint32_t(texts.size()))])
                               : hrun(float(rnd(600)), float(rnd(800)), float(rnd(600)),
                                      float(rnd(800)), texts[rnd(uint32_t(texts.size()))]);
      if (rnd(8) == 0) {
        // Box and quad are changed separately and may then contradict each other.
        r.bbox.x0 = odd[rnd(uint32_t(odd.size()))];
        r.quad[rnd(4)].y = odd[rnd(uint32_t(odd.size()))];
      }
      // Values 4 and 5 lie outside the four orientations that assembly ranks.
      if (rnd(10) == 0) r.orientation = rnd(6);
      runs.push_back(std::move(r));
    }
    std::vector<ReplacementSpan> spans;
    if (rnd(2) == 0)
      spans.push_back({uint8_t(rnd(2)),
                       rnd(100),
                       texts[rnd(uint32_t(texts.size()))],
                       {{runs[0].text, runs[0].bbox}}});
    text_match_replacement_spans(runs, spans);
    const PageText t = text_layout_runs(runs, 612, 792, 0);
    ASSERT_EQ(t.items.size(), t.line_numbers.size());
    ASSERT_EQ(t.items.size(), t.space_flags.size());
    // Compared with the number of runs after span matching, which is what the layout received.
    ASSERT_LE(t.items.size(), runs.size());
    for (size_t i = 1; i < t.line_numbers.size(); ++i)
      ASSERT_LE(t.line_numbers[i - 1], t.line_numbers[i]);
  }
}

}  // namespace
}  // namespace folaria::text
