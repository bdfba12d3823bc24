/*
 * Runs the matching on small hand-built pages and compares the texts of the runs that remain. The
 * table covers the shift limit, exact text, several copies, dropped copies, runs already taken and
 * the size of the search window. One further test carries the result on into the page layout, and
 * another exhausts the replacement budget.
 */
#include "pdf/text/span_matching.h"

#include <gtest/gtest.h>

#include "pdf/text/assembly.h"
#include "testing/text/runs.h"

namespace folaria::text {
namespace {

using testing::hrun;

// A page holding an anchored span (its merged run at index 0) whose one piece was `piece`, plus
// `others` drawn outside the span.
struct SpanPage {
  std::vector<GlyphRun> runs;
  std::vector<ReplacementSpan> spans;
};

SpanPage anchored(const GlyphRun& piece, std::string replacement, std::vector<GlyphRun> others) {
  SpanPage p;
  auto merged = glyph_runs_merge(std::vector<GlyphRun>{piece}, replacement);
  p.runs.push_back(*merged);
  for (auto& r : others) p.runs.push_back(std::move(r));
  // The span is marked as anchored at run 0, so the search passes over the merged run and can
  // match only the others.
  p.spans.push_back({1, 0, std::move(replacement), {{piece.text, piece.bbox}}});
  return p;
}

std::vector<std::string> texts(const std::vector<GlyphRun>& runs) {
  std::vector<std::string> t;
  for (const auto& r : runs) t.push_back(r.text);
  return t;
}

TEST(SpanMatching, Cases) {
  // The box is 10 high, which allows a shift of less than 2 units in x and in y.
  const GlyphRun lig = hrun(100, 100, 110, 110, "\uFB01");
  struct Case {
    const char* name;
    SpanPage page;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  cases.push_back({"duplicate outside the span carries the replacement",
                   anchored(lig, "fi", {hrun(100, 100, 110, 110, "\uFB01")}),
                   {"fi", "fi"}});
  // The shift of 1.9 is inside the margin of 2.
  cases.push_back({"shift of 19 % matched",
                   anchored(lig, "fi", {hrun(101.9f, 100, 111.9f, 110, "\uFB01")}),
                   {"fi", "fi"}});
  // The shift equals the margin of 2, and the comparison is strict.
  cases.push_back({"shift of 20 % not matched",
                   anchored(lig, "fi", {hrun(102, 100, 112, 110, "\uFB01")}),
                   {"fi", "\uFB01"}});
  cases.push_back({"one byte of text changed not matched",
                   anchored(hrun(100, 100, 110, 110, "ab"), "AB", {hrun(100, 100, 110, 110, "ac")}),
                   {"AB", "ac"}});
  // The unrelated run between the two copies must keep its place in the order.
  cases.push_back({"three drawings, both copies matched",
                   anchored(lig, "fi",
                            {hrun(100, 100, 110, 110, "\uFB01"), hrun(7, 7, 9, 9, "z"),
                             hrun(100.5f, 100, 110.5f, 110, "\uFB01")}),
                   {"fi", "fi", "z", "fi"}});
  {
    SpanPage p;
    p.runs = {hrun(0, 0, 5, 5, "a"), hrun(100, 100, 110, 110, "x")};
    // An empty replacement has no printable character, so the copy is removed and not merged into
    // an empty run.
    p.spans.push_back({0, 0, "", {{"x", Box{100, 100, 110, 110}}}});
    cases.push_back({"empty replacement drops the duplicate", std::move(p), {"a"}});
  }
  {
    // A two-piece span whose second piece's copy is already covered by another span's match.
    SpanPage p;
    p.runs = {hrun(0, 0, 10, 10, "p"), hrun(10, 0, 20, 10, "q")};
    p.spans.push_back({0, 0, "Q", {{"q", Box{10, 0, 20, 10}}}});
    // The first span has already taken run 1 for its q. This span finds its p at run 0 but fails
    // on the second piece, and p stays as drawn because a match takes all the pieces or none.
    p.spans.push_back({0, 0, "PQ", {{"p", Box{0, 0, 10, 10}}, {"q", Box{10, 0, 20, 10}}}});
    cases.push_back(
        {"runs covered by an earlier match are not matched again", std::move(p), {"p", "Q"}});
  }
  {
    // The height of 2000 gives a margin of 400, so x runs from -300 to 500, cells -38 to 62. That
    // is 101 cells a side and 10,201 in all, over the limit, even though the copy lies at the very
    // same place.
    const GlyphRun tall = hrun(100, 100, 110, 2100, "T");
    cases.push_back({"window over 4,096 cells not matched",
                     anchored(tall, "t", {hrun(100, 100, 110, 2100, "T")}),
                     {"t", "T"}});
    // The height of 1000 gives a margin of 200, so each side runs from -100 to 300, cells -13 to
    // 37: 51 cells, and 51 * 51 is 2,601.
    const GlyphRun high = hrun(100, 100, 110, 1100, "T");
    cases.push_back({"window of 2,601 cells matched",
                     anchored(high, "t", {hrun(100, 100, 110, 1100, "T")}),
                     {"t", "t"}});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    text_match_replacement_spans(c.page.runs, c.page.spans);
    EXPECT_EQ(texts(c.page.runs), c.want);
  }
}

TEST(SpanMatching, LigatureShownOnceInThePageText) {
  const GlyphRun lig = hrun(100, 100, 110, 110, "\uFB01");
  SpanPage p = anchored(lig, "fi", {hrun(100.5f, 100, 110.5f, 110, "\uFB01")});
  // Both runs now read "fi" half a unit apart, and the layout has to show them as one item.
  text_match_replacement_spans(p.runs, p.spans);
  const PageText t = text_layout_runs(p.runs, 612, 792, 0);
  ASSERT_EQ(t.items.size(), 1u);
  EXPECT_EQ(t.items[0].text, "fi");
}

TEST(SpanMatching, PastTheReplacementBudgetTheRestStayAsDrawn) {
  // 3 MiB of replacement text: the first copy takes it, the second no longer fits in 4 MiB.
  const std::string big(3u << 20, 'r');
  const GlyphRun g = hrun(100, 100, 110, 110, "g");
  SpanPage p =
      anchored(g, big, {hrun(100, 100, 110, 110, "g"), hrun(100.2f, 100, 110.2f, 110, "g")});
  text_match_replacement_spans(p.runs, p.spans);
  ASSERT_EQ(p.runs.size(), 3u);
  // Comparing lengths keeps a failure message from printing megabytes of text.
  EXPECT_EQ(p.runs[1].text.size(), big.size());
  EXPECT_EQ(p.runs[2].text, "g");
}

}  // namespace
}  // namespace folaria::text
