#include "pdf/text/layout.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pdf/text/layout_internal.h"
#include "testing/text/runs.h"

namespace folaria::text {
namespace {

using testing::trun;

// Text of the layout: runs in order, " " for a space flag, "\n" between output lines.
std::string render(std::span<const TextRun> runs, const PageTextLayout& l) {
  std::string s;
  for (size_t i = 0; i < l.order.size(); ++i) {
    if (i > 0 && l.line_numbers[i] != l.line_numbers[i - 1]) s += "\n";
    if (l.space_flags[i]) s += " ";
    s += runs[l.order[i]].text;
  }
  return s;
}

std::string layout(const std::vector<TextRun>& runs) {
  return render(runs, text_layout_page(runs));
}

// One run per character of `word`, each w wide, starting at x on the line y0..y0+h.
void letters(std::vector<TextRun>& out, std::string_view word, float x, float y0, float h = 10,
             float w = 5, float gap = 0) {
  for (char c : word) {
    out.push_back(trun(x, y0, x + w, y0 + h, std::string(1, c)));
    x += w + gap;
  }
}

// "abcd" in runs 3 wide, then again 1.7 further right: too far for the repeated-run removal
// (half a run's width), near enough to be the same line drawn twice.
std::vector<TextRun> twice_drawn_line() {
  std::vector<TextRun> r;
  letters(r, "abcd", 0, 0, 10, 3);
  letters(r, "abcd", 1.7f, 0, 10, 3);
  return r;
}

size_t fragment_count(const std::vector<TextRun>& runs) {
  detail::LayoutState st;
  st.set_runs(runs);
  detail::build_fragments(st);
  return st.lines.size();
}

TEST(LineFragments, Cases) {
  struct Case {
    const char* name;
    std::vector<TextRun> runs;
    size_t fragments;
  };
  const std::vector<Case> cases = {
      {"join at 2.9 h", {trun(0, 0, 10, 10, "a"), trun(39, 0, 49, 10, "b")}, 1},
      {"split at 3.1 h", {trun(0, 0, 10, 10, "a"), trun(41, 0, 51, 10, "b")}, 2},
      {"a run far left of the previous start starts a new fragment",
       {trun(50, 0, 60, 10, "a"), trun(20, 0, 29, 10, "b")},
       2},
      {"a superscript joins the line", {trun(0, 10, 10, 20, "x"), trun(10, 7, 15, 13, "2")}, 1},
      {"a line drawn twice in a row gives two fragments", twice_drawn_line(), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fragment_count(c.runs), c.fragments);
  }
}

TEST(LineFragments, ScriptsLeaveTheLineExtentAlone) {
  // x (10 high) then a raised 2 and a lowered 3 (6 high): the line keeps 10..20.
  const std::vector<TextRun> runs = {trun(0, 10, 10, 20, "x"), trun(10, 7, 15, 13, "2"),
                                     trun(15, 15, 20, 21, "3")};
  detail::LayoutState st;
  st.set_runs(runs);
  detail::build_fragments(st);
  ASSERT_EQ(st.lines.size(), 1u);
  EXPECT_EQ(st.lines[0].box.y0, 10);
  EXPECT_EQ(st.lines[0].box.y1, 20);
  // A footnote marker first, then body text: the body's extent wins.
  const std::vector<TextRun> marker = {trun(0, 7, 5, 13, "1"), trun(5, 10, 30, 20, "Body")};
  st = {};
  st.set_runs(marker);
  detail::build_fragments(st);
  ASSERT_EQ(st.lines.size(), 1u);
  EXPECT_EQ(st.lines[0].box.y0, 10);
}

TEST(LineFragments, CombiningMarksTakeTheirBasesAnchor) {
  const std::vector<TextRun> runs = {trun(0, 0, 20, 10, "cafe"), trun(14, 0, 14, 10, "\u0301"),
                                     trun(30, 0, 40, 10, "\u05e9"), trun(32, 0, 32, 10, "\u05b8")};
  detail::LayoutState st;
  st.set_runs(runs);
  detail::build_fragments(st);
  EXPECT_EQ(st.anchors[1], 0u);
  EXPECT_EQ(st.anchors[3], 3u);  // a mark over a Hebrew letter is not attached that way
}

TEST(LineCleanup, Cases) {
  struct Case {
    const char* name;
    std::vector<TextRun> runs;
    std::string text;
  };
  std::vector<Case> cases;
  {
    std::vector<TextRun> r;
    r.push_back(trun(0, 0, 20, 10, "bold"));
    r.push_back(trun(1, 0, 21, 10, "bold"));
    cases.push_back({"fake bold at one unit kept once", r, "bold"});
    std::vector<TextRun> later = {trun(0, 0, 20, 10, "bold")};
    letters(later, "abcd", 0, 30);
    later.push_back(trun(1, 0, 21, 10, "bold"));
    // The copy overlaps the first by more than half a line: written as a stream of its own.
    cases.push_back({"fake bold five runs later kept twice", later, "bold bold\nabcd"});
  }
  const auto twice = [](float dy) {
    std::vector<TextRun> r;
    letters(r, "shadow", 0, 0);
    letters(r, "shadow", dy, dy);
    return r;
  };
  cases.push_back({"a shadow line 0.1 h off removed", twice(1), "shadow"});
  cases.push_back({"a shadow line 0.3 h off kept", twice(3), "shadow\nshadow"});
  cases.push_back({"a line drawn twice in a row leaves one", twice_drawn_line(), "abcd"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layout(c.runs), c.text);
  }
}

TEST(LineCleanup, MergingCases) {
  struct Case {
    const char* name;
    std::vector<TextRun> runs;  // the right half drawn first, so the halves are two fragments
    size_t lines;
  };
  const std::vector<Case> cases = {
      {"halves 1.1 h apart merge", {trun(41, 0, 70, 10, "right"), trun(0, 0, 30, 10, "left")}, 1},
      {"halves 1.3 h apart stay apart",
       {trun(43, 0, 70, 10, "right"), trun(0, 0, 30, 10, "left")},
       2},
      {"halves 1.3 h apart merge when the left ends in 2 h of blanks",
       {trun(63, 0, 90, 10, "right"), trun(0, 0, 30, 10, "left"), trun(30, 0, 50, 10, "  ")},
       1},
      {"blanks of 1.9 h are not enough",
       {trun(62, 0, 90, 10, "right"), trun(0, 0, 30, 10, "left"), trun(30, 0, 49, 10, "  ")},
       2},
      {"a raised marker fragment attaches to its word",
       {trun(30, 7, 34, 13, "1"), trun(0, 10, 30, 20, "word")},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::LayoutState st;
    st.set_runs(c.runs);
    detail::build_fragments(st);
    ASSERT_EQ(st.lines.size(), 2u);
    detail::clean_and_merge_lines(st);
    EXPECT_EQ(st.lines.size(), c.lines);
  }
}

TEST(LineCleanup, GridRows) {
  for (int rows : {3, 4}) {
    SCOPED_TRACE(rows);
    std::vector<TextRun> runs;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < 8; ++c)
        runs.push_back(trun(c * 6.0f, r * 10.0f, c * 6.0f + 6, r * 10.0f + 10, "x"));
    detail::LayoutState st;
    st.set_runs(runs);
    detail::build_fragments(st);
    detail::clean_and_merge_lines(st);
    ASSERT_EQ(st.lines.size(), size_t(rows));
    for (const LayoutLine& l : st.lines) EXPECT_EQ(l.grid_row, rows == 4);
  }
}

TEST(LineCleanup, MergingGivesTheResultOfRestartingAfterEveryMerge) {
  // The plain form of the merging: after every merge, scan the pairs again from the first.
  const auto reference = [](std::vector<LayoutLine> lines) {
    const auto pair = [](const LayoutLine& T, const LayoutLine& C) {
      const float m = std::min(T.h, C.h);
      const float sep = std::max(C.box.x0 - T.box.x1, T.box.x0 - C.box.x1);
      bool near = sep < 1.2f * m;
      if (!near && std::isfinite(T.right) && T.box.x1 - T.right >= 2 * m) {
        const float g = C.box.x0 - T.box.x1;
        near = 0 <= g && g < 8 * m;
      }
      // Farther apart on one row, the right line's text was drawn straight after the left's.
      const auto in_turn = [](const LayoutLine& l, const LayoutLine& r) {
        bool hit = false;
        detail::for_each_range(l, [&](RunRange a) {
          detail::for_each_range(r, [&](RunRange b) { hit |= a.end == b.start; });
        });
        return hit;
      };
      const bool columns = T.box.x1 - T.box.x0 >= 10 * m && C.box.x1 - C.box.x0 >= 10 * m;
      if (!near && sep >= 0 && !columns)
        near = T.box.x1 <= C.box.x0 ? in_turn(T, C) : in_turn(C, T);
      return near && T.grid_row == C.grid_row &&
             std::fabs((T.box.y0 + T.box.y1) / 2 - (C.box.y0 + C.box.y1) / 2) < 0.3f * m &&
             std::fabs(T.h / C.h - 1) < 0.35f;
    };
  restart:
    for (size_t t = 0; t < lines.size(); ++t)
      for (size_t c = 0; c < lines.size(); ++c)
        if (c != t && pair(lines[t], lines[c])) {
          line_merge(lines[t], lines[c]);
          lines.erase(lines.begin() + c);
          goto restart;
        }
    bool attached = false;
    for (size_t d = 0; d < lines.size();) {
      const LayoutLine& D = lines[d];
      size_t best = SIZE_MAX;
      float dist = 0;
      for (size_t b = 0; b < lines.size(); ++b) {
        const LayoutLine& B = lines[b];
        if (b == d || !(B.box.x1 - B.box.x0 > D.box.x1 - D.box.x0) ||
            !(std::max(D.box.x0 - B.box.x1, B.box.x0 - D.box.x1) < 1.2f * B.h) ||
            B.grid_row != D.grid_row || !is_script_of(D.box, D.h, B.box, B.h))
          continue;
        const float e = std::fabs((B.box.y0 + B.box.y1) / 2 - (D.box.y0 + D.box.y1) / 2);
        if (best == SIZE_MAX || e < dist) best = b, dist = e;
      }
      if (best == SIZE_MAX) {
        ++d;
        continue;
      }
      line_merge(lines[best], lines[d]);
      lines.erase(lines.begin() + d);
      attached = true;
    }
    if (attached) goto restart;
    return lines;
  };
  // Fragments of varying heights and gaps on a few baselines, in a scattered order.
  uint32_t seed = 7;
  const auto rnd = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int round = 0; round <= 100; ++round) {
    std::vector<TextRun> runs;
    if (round == 100) {
      // Tall and short fragments alternating on one baseline, the tall ones drawn first, each
      // class right to left: a short line can take a tall neighbour but not the reverse, so the
      // merges happen late in the pair scan (the benchmark's worst case, smaller).
      for (int k = 0; k < 2; ++k)
        for (int i = 149; i >= 0; --i) {
          const float x = 20 + 30.0f * i;
          runs.push_back(k == 0 ? trun(x, 488.4f, x + 12, 502.9f, "W")
                                : trun(x + 13, 492, x + 29, 502, "ab"));
        }
    }
    const int n = round == 100 ? 0 : 20 + round;
    std::vector<int> slot(n);
    for (int i = 0; i < n; ++i) slot[i] = i;
    for (int i = n - 1; i > 0; --i) std::swap(slot[i], slot[rnd(i + 1)]);
    for (int i = 0; i < n; ++i) {
      const float h = 8 + float(rnd(6));
      const float x = float(slot[i] % 20) * 13 + float(rnd(4));
      const float y = float(slot[i] / 20) * 12 + float(rnd(3));
      runs.push_back(trun(x, y, x + 9 + float(rnd(5)), y + h, rnd(5) == 0 ? " " : "w"));
    }
    detail::LayoutState st;
    st.set_runs(runs);
    detail::build_fragments(st);
    std::vector<LayoutLine> fragments = st.lines;
    detail::clean_and_merge_lines(st);  // no duplicates, no grid rows, no scripts here
    std::vector<LayoutLine> want = reference(fragments);
    ASSERT_EQ(st.lines.size(), want.size()) << round;
    if (round == 100) {
      EXPECT_EQ(want.size(), 1u);
    }
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(st.lines[i].start, want[i].start);
      EXPECT_EQ(st.lines[i].further.size(), want[i].further.size());
      EXPECT_EQ(st.lines[i].box.x0, want[i].box.x0);
      EXPECT_EQ(st.lines[i].box.x1, want[i].box.x1);
    }
  }
}

TEST(ReadingOrder, TheFastSearchAgreesWithThePlainOne) {
  uint32_t seed = 3;
  const auto rnd = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int round = 0; round < 40; ++round) {
    // Paragraphs of a few lines in one to three columns, headings, side notes and stray words.
    std::vector<TextRun> runs;
    const int blocks = 3 + int(rnd(30));
    for (int b = 0; b < blocks; ++b) {
      const float x = float(rnd(3)) * 200 + float(rnd(40)), y = float(rnd(700));
      const float w = 20 + float(rnd(260)), h = 6 + float(rnd(8));
      const int nlines = 1 + int(rnd(5));
      for (int l = 0; l < nlines; ++l)
        runs.push_back(trun(x, y + l * (h + float(rnd(4))), x + w - float(rnd(20)),
                            y + l * (h + 2) + h, "b" + std::to_string(b)));
    }
    detail::LayoutState st;
    st.set_runs(runs);
    detail::build_fragments(st);
    const std::vector<uint64_t> top = detail::clean_and_merge_lines(st);
    const detail::BlockLayout fast = detail::build_blocks(st, top);
    const detail::BlockLayout plain = detail::build_blocks(st, top, true);
    ASSERT_EQ(fast.blocks.size(), plain.blocks.size()) << round;
    EXPECT_EQ(fast.order, plain.order) << round;
  }
}

TEST(ReadingOrder, Cases) {
  struct Case {
    const char* name;
    std::vector<TextRun> runs;
    std::string text;
  };
  std::vector<Case> cases;
  {
    std::vector<TextRun> r;  // drawn row by row across both columns
    for (int i = 0; i < 3; ++i) {
      r.push_back(trun(0, 12.0f * i, 100, 12.0f * i + 10, "L" + std::to_string(i)));
      r.push_back(trun(150, 12.0f * i, 250, 12.0f * i + 10, "R" + std::to_string(i)));
    }
    cases.push_back({"two columns left then right", r, "L0\nL1\nL2\nR0\nR1\nR2"});
    // An index in two columns: groups of a heading and two entries, drawn column by column. The
    // first groups stand level; further down, the right column's groups start ever lower than the
    // left's, yet level with them (no row of a table: its cells start on one baseline).
    std::vector<TextRun> index;
    std::string index_text;
    for (int col = 0; col < 2; ++col)
      for (int g = 0; g < 4; ++g) {
        const float x = 220.0f * float(col), y = (56.0f + 6.0f * float(col)) * float(g);
        const std::string name = std::string(1, char('A' + 4 * col + g));
        index.push_back(trun(x, y, x + 10, y + 14, name));
        index.push_back(trun(x, y + 18, x + 200, y + 27, name + "1 . . . 10"));
        index.push_back(trun(x, y + 28.5f, x + 200, y + 37.5f, name + "2 . . . 20"));
        index_text += (index_text.empty() ? "" : "\n") + name + "\n" + name + "1 . . . 10\n" +
                      name + "2 . . . 20";
      }
    cases.push_back(
        {"an index's two columns of groups read one after the other", index, index_text});
    // A table set solid: cells of two or three lines, each row starting under the deepest cell of
    // the row above, drawn cell by cell. Each column's cells stack without a gap, yet the table
    // reads row by row.
    const int depth[4][3] = {{2, 3, 2}, {3, 2, 2}, {2, 2, 3}, {3, 2, 2}};
    std::vector<TextRun> table;
    std::string table_text;
    float top = 0;
    for (int row = 0; row < 4; ++row) {
      int deepest = 0;
      for (int col = 0; col < 3; ++col) {
        for (int l = 0; l < depth[row][col]; ++l) {
          const std::string t =
              "r" + std::to_string(row) + "c" + std::to_string(col) + "l" + std::to_string(l);
          const float y = top + 11.0f * float(l), x = 120.0f * float(col);
          table.push_back(trun(x, y, x + 90, y + 9, t));
          table_text += (table_text.empty() ? "" : "\n") + t;
        }
        deepest = std::max(deepest, depth[row][col]);
      }
      top += 11.0f * float(deepest);
    }
    cases.push_back({"a table set solid reads row by row", table, table_text});
    std::vector<TextRun> keys;  // a key, then its description far right of it, row by row
    for (int i = 0; i < 4; ++i) {
      keys.push_back(trun(0, 12.0f * i, 20, 12.0f * i + 10, "k" + std::to_string(i)));
      keys.push_back(trun(120, 12.0f * i, 300, 12.0f * i + 10, "d" + std::to_string(i)));
    }
    cases.push_back(
        {"a key and its description keep their line", keys, "k0 d0\nk1 d1\nk2 d2\nk3 d3"});
    std::vector<TextRun> apart = keys;  // the descriptions drawn after all the keys
    std::stable_partition(apart.begin(), apart.end(),
                          [](const TextRun& t) { return t.text[0] == 'k'; });
    cases.push_back(
        {"keys drawn apart from their descriptions", apart, "k0\nk1\nk2\nk3\nd0\nd1\nd2\nd3"});
    std::vector<TextRun> h;
    for (int i = 0; i < 3; ++i) {
      h.push_back(trun(0, 34 + 12.0f * i, 100, 44 + 12.0f * i, "L" + std::to_string(i)));
      h.push_back(trun(150, 34 + 12.0f * i, 250, 44 + 12.0f * i, "R" + std::to_string(i)));
    }
    h.push_back(trun(0, 0, 250, 14, "Heading"));
    cases.push_back({"a full-width heading first", h, "Heading\nL0\nL1\nL2\nR0\nR1\nR2"});
    std::vector<TextRun> side = {trun(100, 0, 300, 10, "P0"), trun(100, 12, 300, 22, "P1"),
                                 trun(100, 24, 300, 34, "P2"), trun(0, 5, 80, 15, "S0"),
                                 trun(0, 17, 80, 27, "S1")};
    cases.push_back({"a side note before its paragraph", side, "S0\nS1\nP0\nP1\nP2"});
    std::vector<TextRun> low = {trun(0, 0, 100, 10, "A0"), trun(0, 12, 100, 22, "A1"),
                                trun(0, 0 + 22 + 25, 100, 57, "B0"), trun(150, 30, 250, 40, "C0")};
    cases.push_back({"a block 2.5 heights below is no continuation", low, "A0\nA1\nC0\nB0"});
    std::vector<TextRun> grid;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 8; ++c)
        grid.push_back(
            trun(c * 6.0f, r * 10.0f, c * 6.0f + 6, r * 10.0f + 10, std::string(1, char('a' + c))));
    grid.push_back(trun(0, 100, 60, 110, "flow"));
    cases.push_back({"a character grid at the top comes after the flow text", grid,
                     "flow\nabcdefgh\nabcdefgh\nabcdefgh\nabcdefgh"});
  }
  cases.push_back(
      {"a table row's cells on one baseline are one line",
       {trun(0, 0, 40, 10, "Cell"), trun(0, 12, 40, 22, "Cell2"), trun(200, 0, 260, 10, "Value")},
       "Cell\nCell2\nValue"});
  cases.push_back({"one-line cells on one baseline join with a space",
                   {trun(0, 0, 40, 10, "Name"), trun(70, 0, 120, 10, "Value")},
                   "Name Value"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layout(c.runs), c.text);
  }
}

// Words of `line` as one run each, 0.5 h per character and 0.3 h between words, from x on the
// line y0..y0+h; returns where the last word ends.
float words(std::vector<TextRun>& out, std::string_view line, float x, float y0, float h) {
  size_t i = 0;
  while (i < line.size()) {
    const size_t e = std::min(line.find(' ', i), line.size());
    const float w = 0.5f * h * float(e - i);
    out.push_back(trun(x, y0, x + w, y0 + h, std::string(line.substr(i, e - i))));
    x += w + 0.3f * h;
    i = e + 1;
  }
  return x - 0.3f * h;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += (s.empty() ? "" : "\n") + l;
  return s;
}

TEST(ReadingOrder, NarrowGuttersSplitColumns) {
  // 9-unit text in two columns 10 units apart (about one em), as a two-column paper sets it.
  const float h = 9, gutter = 10, lead = 11;
  // Each line as wide as a column's lines are, the last ones too.
  const std::vector<std::string> left = {
      "Alpha begins the left column with a", "second line of it that runs on",
      "and a third one that runs on as well", "to the fourth and last line here"};
  const std::vector<std::string> right = {
      "Omega begins the right column with", "words of its own beside the left ones",
      "on the same baselines as they are", "until this column ends down here"};
  float width = 0;
  for (const std::string& l : left) {
    std::vector<TextRun> probe;
    width = std::max(width, words(probe, l, 0, 0, h));
  }
  const float rx = width + gutter;
  std::string want = joined(left) + "\n" + joined(right);
  struct Case {
    const char* name;
    bool row_by_row;
    size_t rows;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"drawn row by row across both columns", true, 4, want},
      {"drawn column by column", false, 4, want},
      // One row alone with such a gap is one line: a gutter needs rows that share it.
      {"a single row is read across", true, 1, left[0] + " " + right[0]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TextRun> runs;
    if (c.row_by_row) {
      for (size_t r = 0; r < c.rows; ++r) {
        words(runs, left[r], 0, lead * float(r), h);
        words(runs, right[r], rx, lead * float(r), h);
      }
    } else {
      for (size_t r = 0; r < c.rows; ++r) words(runs, left[r], 0, lead * float(r), h);
      for (size_t r = 0; r < c.rows; ++r) words(runs, right[r], rx, lead * float(r), h);
    }
    EXPECT_EQ(layout(runs), c.text);
  }
}

// `line` as one run per character, spaces included, as ragged-right text is drawn: letters
// 0.5 h wide, spaces 0.3 h; returns where the line ends.
float glyphs(std::vector<TextRun>& out, std::string_view line, float x, float y0, float h) {
  for (char c : line) {
    const float w = (c == ' ' ? 0.3f : 0.5f) * h;
    out.push_back(trun(x, y0, x + w, y0 + h, std::string(1, c)));
    x += w;
  }
  return x;
}

// Ragged-right columns of `rows` lines each: line r of column c has words enough to fill between
// 60 and 100 per cent of the column, its length varying from line to line.
std::vector<std::vector<std::string>> ragged_columns(size_t columns, size_t rows, float width,
                                                     float h) {
  static const char* const kWords[] = {"gutter", "a",     "column", "of",    "ragged",
                                       "text",   "reads", "down",   "the",   "page",
                                       "before", "it",    "goes",   "across"};
  std::vector<std::vector<std::string>> out(columns);
  size_t k = 0;
  for (size_t c = 0; c < columns; ++c)
    for (size_t r = 0; r < rows; ++r) {
      const float fill = width * (0.6f + 0.4f * float((r * 7 + c * 3) % 5) / 4);
      std::string line = std::to_string(c) + std::to_string(r);  // names the line
      for (;;) {
        std::string next = line + " " + kWords[k % 14];
        std::vector<TextRun> probe;
        if (glyphs(probe, next, 0, 0, h) > fill) break;
        line = std::move(next);
        ++k;
      }
      out[c].push_back(line);
    }
  return out;
}

TEST(ReadingOrder, RaggedColumnsWithNarrowGutters) {
  struct Case {
    const char* name;
    size_t columns;
    float h, gutter;
    bool row_by_row;
    const char* extra;  // "", "mark", "number", "below", "above", "caption"
  };
  const std::vector<Case> cases = {
      {"two columns, a one-em gutter, drawn across", 2, 10, 10, true, ""},
      {"two columns, a 14-unit gutter, drawn across", 2, 10, 14, true, ""},
      {"two columns of 8-unit type, drawn column by column", 2, 8, 8, false, ""},
      {"three columns, one-em gutters, drawn across", 3, 10, 10, true, ""},
      {"a footnote mark in the gutter", 2, 10, 10, true, "mark"},
      {"a page number under the gutter", 2, 10, 10, true, "number"},
      {"a paragraph under the columns is read after both", 2, 10, 10, false, "below"},
      {"a paragraph over the columns is read before them", 2, 10, 10, true, "above"},
      {"a caption across both columns between two rows of columns", 2, 10, 10, false, "caption"},
  };
  const float width = 200, lead = 12;
  const std::string full =
      "and this paragraph runs across the whole width of the page under both of the columns "
      "above it";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string extra = c.extra;
    const size_t rows = 8;
    std::vector<TextRun> runs;
    std::string want;
    float y = 0;
    const auto flow = [&](const std::string& text) {
      glyphs(runs, text, 0, y, c.h);
      want += (want.empty() ? "" : "\n") + text;
      y += lead;  // set solid with what follows, as the columns' own lines are
    };
    // One stretch of columns from y down, drawn in the case's order.
    const auto columns = [&](size_t stretch) {
      const auto cols = ragged_columns(c.columns, rows, width, c.h);
      const auto x = [&](size_t col) { return float(col) * (width + c.gutter); };
      for (size_t a = 0; a < (c.row_by_row ? rows : c.columns); ++a)
        for (size_t b = 0; b < (c.row_by_row ? c.columns : rows); ++b) {
          const size_t col = c.row_by_row ? b : a, row = c.row_by_row ? a : b;
          std::string text = cols[col][row];
          if (stretch) text += "x";
          glyphs(runs, text, x(col), y + lead * float(row), c.h);
          if (extra == "mark" && col == 0 && row == 3)
            runs.push_back(trun(x(1) - c.gutter / 2 - 1.5f, y + lead * 3 - 2,
                                x(1) - c.gutter / 2 + 1.5f, y + lead * 3 + 4, "*"));
        }
      for (size_t col = 0; col < c.columns; ++col)
        for (size_t row = 0; row < rows; ++row) {
          // The mark, set in the gutter just before the right column's line, reads with it.
          want += want.empty() ? "" : "\n";
          if (extra == "mark" && col == 1 && row == 3) want += "* ";
          want += cols[col][row] + (stretch ? "x" : "");
        }
      y += lead * float(rows);
    };
    if (extra == "above") flow(full);
    columns(0);
    if (extra == "caption") {
      flow("Figure 1. A caption that runs across both columns from the left edge to the right one");
      columns(1);
    }
    if (extra == "below") flow(full);
    if (extra == "number") {
      runs.push_back(
          trun(width + c.gutter / 2 - 5, y + 40, width + c.gutter / 2 + 5, y + 50, "17"));
      want += "\n17";
    }
    EXPECT_EQ(layout(runs), want);
  }
}

TEST(ReadingOrder, AlignedGapsThatAreNoGutters) {
  // List labels set a gap apart from their items, a small table of numbers, and rows that share
  // one wide gap only two at a time: all stay read row by row.
  std::vector<TextRun> list;
  const char* items[] = {"first item of the list", "second item of the list",
                         "third item of the list"};
  for (int r = 0; r < 3; ++r) {
    list.push_back(trun(0, 11.0f * r, 9, 11.0f * r + 9, "(" + std::string(1, char('a' + r)) + ")"));
    words(list, items[r], 18, 11.0f * r, 9);
  }
  EXPECT_EQ(layout(list),
            "(a) first item of the list\n(b) second item of the list\n(c) third item of the list");
  std::vector<TextRun> matrix;
  for (int r = 0; r < 4; ++r) {
    const std::string n = std::to_string(r + 1);
    // Cells right-aligned in columns, as a console prints a matrix.
    matrix.push_back(trun(0, 11.0f * r, 18, 11.0f * r + 9, "[" + n + ",]"));
    matrix.push_back(trun(36, 11.0f * r, 40.5f, 11.0f * r + 9, n));
    words(matrix, std::to_string(r + 5) + " " + std::to_string(r + 9) + " 13 17 21", 50, 11.0f * r,
          9);
  }
  words(matrix, "and the text goes on below the matrix in the same column as before", 0, 50, 9);
  EXPECT_EQ(layout(matrix),
            "[1,] 1 5 9 13 17 21\n[2,] 2 6 10 13 17 21\n[3,] 3 7 11 13 17 21\n"
            "[4,] 4 8 12 13 17 21\n"
            "and the text goes on below the matrix in the same column as before");
  // A full-width line between the rows interrupts the band: two rows on each side are too few.
  std::vector<TextRun> cut;
  for (int r = 0; r < 5; ++r) {
    if (r == 2) {
      words(cut, "a line that runs across the whole width of the page", 0, 22, 9);
      continue;
    }
    words(cut, "left words here", 0, 11.0f * r, 9);
    words(cut, "right words here", 80, 11.0f * r, 9);
  }
  EXPECT_EQ(layout(cut),
            "left words here right words here\nleft words here right words here\n"
            "a line that runs across the whole width of the page\n"
            "left words here right words here\nleft words here right words here");
}

TEST(ReadingOrder, RowsWithAWideGapThatAreNoColumns) {
  const float h = 9, lead = 11;
  // A column of text, then beside it short keys and their descriptions, drawn key by key, as on a
  // reference card: the column's width left of a key makes the gap before the description no
  // gutter.
  std::vector<TextRun> card;
  std::vector<std::string> card_want;
  const std::vector<std::string> text = {"a column of text that fills its width",
                                         "and runs on down the card beside the",
                                         "keys and their descriptions in turn"};
  for (size_t r = 0; r < text.size(); ++r) {
    glyphs(card, text[r], 0, lead * float(r), h);
    card_want.push_back(text[r]);
  }
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"*lsode", "integrate nonlinear ODEs"},
      {"*dassl", "integrate nonlinear DAEs"},
      {"*quad", "integrate nonlinear functions"}};
  for (size_t r = 0; r < keys.size(); ++r) {
    glyphs(card, keys[r].first, 190, lead * float(r), h);
    glyphs(card, keys[r].second, 240, lead * float(r), h);
    card_want.push_back(keys[r].first + " " + keys[r].second);
  }
  EXPECT_EQ(layout(card), joined(card_want));
  // Three lines of code whose comments stand at a tab stop, inside a paragraph whose lines run on
  // well past the comments' ends: no columns, each line keeps its comment.
  std::vector<TextRun> listing;
  const std::vector<std::string> para = {
      "To prevent this happening add the option drop to the subscripting of the matrix for example",
      "The option should be used defensively when programming for example in the statement below"};
  const std::vector<std::pair<std::string, std::string>> code = {
      {"rowmatrix <- mat[2, , drop = FALSE]", "# creates a row matrix"},
      {"colmatrix <- mat[, 2, drop = FALSE]", "# creates a column matrix"},
      {"a <- b[1, 1, 1, drop = FALSE]", "# creates a 1 x 1 x 1 array"}};
  std::vector<std::string> listing_want = {para[0]};
  words(listing, para[0], 0, 0, h);
  for (size_t r = 0; r < code.size(); ++r) {
    words(listing, code[r].first, 20, lead * float(r + 1), h);
    words(listing, code[r].second, 210, lead * float(r + 1), h);
    listing_want.push_back(code[r].first + " " + code[r].second);
  }
  words(listing, para[1], 0, lead * 4, h);
  listing_want.push_back(para[1]);
  EXPECT_EQ(layout(listing), joined(listing_want));
  // A few lines of code with comments at a tab stop, inside a listing whose lines above and below
  // reach into the comments' band: too few rows for columns standing in other text.
  std::vector<TextRun> inlisting;
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"screen(4) # prepare screen 4 for output", ""},
      {"close.screen(all = TRUE)", "# exit split-screen mode"},
      {"split.screen(c(2, 1))", "# split display into two screens"},
      {"split.screen(c(1, 2), 2)", "# split bottom half in two"},
      {"plot(1:10)", "# screen 3 is active, draw plot"},
      {"plot(1:10, ylab = \"ylab 3\")", ""}};
  std::vector<std::string> inlisting_want;
  for (size_t r = 0; r < rows.size(); ++r) {
    words(inlisting, rows[r].first, 0, lead * float(r), h);
    if (!rows[r].second.empty()) words(inlisting, rows[r].second, 140, lead * float(r), h);
    inlisting_want.push_back(rows[r].first + (rows[r].second.empty() ? "" : " " + rows[r].second));
  }
  EXPECT_EQ(layout(inlisting), joined(inlisting_want));
  // Keys and their descriptions, a key set two lines deep and drawn whole before its description:
  // the description's lines join the key's.
  std::vector<TextRun> deep;
  const auto row = [&](const std::string& key, const std::string& what, float y) {
    if (!key.empty()) words(deep, key, 0, y, h);
    if (!what.empty()) words(deep, what, 90, y, h);
  };
  row("@func", "Define a function handle to func.", 0);
  row("str2func (str)", "Create a function handle from a string.", lead);
  row("functions", "", 2 * lead);
  row("(handle)", "", 3 * lead);
  row("", "Return information about a function", 2 * lead);
  row("", "handle.", 3 * lead);
  row("func2str (handle)", "Return a string representation of a", 4 * lead);
  EXPECT_EQ(layout(deep),
            joined({"@func Define a function handle to func.",
                    "str2func (str) Create a function handle from a string.",
                    "functions Return information about a function", "(handle) handle.",
                    "func2str (handle) Return a string representation of a"}));
}

TEST(RunOrder, Cases) {
  struct Case {
    const char* name;
    std::vector<TextRun> runs;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"a combining accent stays behind its base",
                   {trun(0, 0, 5, 10, "e"), trun(-1, 0, -1, 10, "\u0301"), trun(5, 0, 10, 10, "t")},
                   "e\u0301t"});
  cases.push_back({"a zero-width run at a run's x comes after it",
                   {trun(0, 0, 5, 10, "a"), trun(5, 0, 10, 10, "b"), trun(0, 30, 20, 40, "other"),
                    trun(5, 0, 5, 10, "|")},
                   "ab|\nother"});
  {
    // Hebrew drawn word by word from right to left; the number and its percent sign
    // drawn as their own runs.
    std::vector<TextRun> r = {trun(72, 0, 102, 10, "\u05d0\u05d1\u05d2"), trun(40, 0, 55, 10, "50"),
                              trun(55, 0, 62, 10, "%"), trun(0, 0, 30, 10, "\u05d3\u05d4\u05d5")};
    // Drawn left to right, each space at the left edge of the word drawn after it.
    std::vector<TextRun> sp = {trun(0, 0, 30, 10, "\u05d6\u05d7\u05d8"), trun(36, 0, 41, 10, " "),
                               trun(35, 0, 65, 10, "\u05d3\u05d4\u05d5"), trun(71, 0, 76, 10, " "),
                               trun(70, 0, 100, 10, "\u05d0\u05d1\u05d2")};
    cases.push_back({"Hebrew spaces drawn at the next word's start go back between the words", sp,
                     "\u05d0\u05d1\u05d2 \u05d3\u05d4\u05d5 \u05d6\u05d7\u05d8"});
    // The words lie an em apart, a word space each.
    cases.push_back(
        {"Hebrew in logical order with 50% whole", r, "\u05d0\u05d1\u05d2 50% \u05d3\u05d4\u05d5"});
  }
  {
    std::vector<TextRun> r;
    letters(r, "abcde", 0, 0, 10, 10);
    letters(r, "XYZ", 5, 0, 10, 10);
    cases.push_back({"two streams over one stretch are written whole", r, "abcde XYZ"});
    std::vector<TextRun> sup;
    letters(sup, "base", 0, 10, 10, 10);
    sup.push_back(trun(-10, 50, 0, 60, "far"));  // so that the superscript is a fragment of its own
    sup.push_back(trun(36, 7, 42, 13, "2"));
    cases.push_back({"a superscript overlapping its word is no second stream", sup, "base2\nfar"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layout(c.runs), c.text);
  }
}

TEST(Spacing, Cases) {
  struct Case {
    const char* name;
    std::vector<TextRun> runs;
    std::string text;
  };
  std::vector<Case> cases;
  {
    std::vector<TextRun> r;
    letters(r, "one", 0, 0);
    letters(r, "two", 19, 0);
    letters(r, "six", 38, 0);
    cases.push_back({"word gaps get spaces, letter gaps do not", r, "one two six"});
  }
  {
    const auto leader = [](int dots) {
      std::vector<TextRun> r = {trun(0, 0, 5, 10, "a")};
      for (int i = 0; i < dots; ++i) r.push_back(trun(5 + 4.5f * i, 0, 7.5f + 4.5f * i, 10, "."));
      return r;
    };
    cases.push_back({"a five-dot leader adds no gaps", leader(5), "a. . . . ."});
    cases.push_back({"a four-dot leader adds its gaps", leader(4), "a...."});
    // An index entry: a label, a leader of dots 0.17 em apart, a page number. A label of one
    // letter or of two drawn as one run each makes the line's typical gap wide or nil; the leader
    // reads alike on both lines.
    const auto entry = [](std::vector<std::string> label) {
      std::vector<TextRun> r;
      float x = 0;
      for (const std::string& l : label) r.push_back(trun(x, 0, x + 5, 10, l)), x += 5;
      x += 2.3f;
      for (int i = 0; i < 6; ++i, x += 4.2f) r.push_back(trun(x, 0, x + 2.5f, 10, "."));
      x += 3.9f - 1.7f;
      r.push_back(trun(x, 0, x + 5, 10, "1"));
      r.push_back(trun(x + 5, 0, x + 10, 10, "0"));
      return r;
    };
    cases.push_back({"a leader after a one-letter label", entry({"!"}), "! . . . . . . 10"});
    cases.push_back({"a leader after a two-letter label", entry({"!", "="}), "!= . . . . . . 10"});
  }
  {
    const auto cjk = [](float gap) {
      std::vector<TextRun> r;
      for (int i = 0; i < 3; ++i) r.push_back(trun(10.0f * i, 0, 10.0f * i + 10, 10, "\u4e2d"));
      r.push_back(trun(30 + gap, 0, 40 + gap, 10, "\u6587"));
      return r;
    };
    cases.push_back({"CJK runs 0.4 h apart get no space", cjk(4), "\u4e2d\u4e2d\u4e2d\u6587"});
    cases.push_back({"CJK runs 0.6 h apart get a space", cjk(6), "\u4e2d\u4e2d\u4e2d \u6587"});
  }
  cases.push_back({"a run ending in a space gets no extra space",
                   {trun(0, 0, 5, 10, "a"), trun(5, 0, 10, 10, "b"), trun(10, 0, 20, 10, "c "),
                    trun(30, 0, 35, 10, "d")},
                   "abc d"});
  cases.push_back({"a single run", {trun(0, 0, 5, 10, "a")}, "a"});
  {
    // Every gap equal, so none is wider than the typical one; each is 0.3 em.
    std::vector<TextRun> row;
    letters(row, "1234567", 0, 0, 10, 5, 3);
    cases.push_back({"equal gaps of a calendar row are spaces", row, "1 2 3 4 5 6 7"});
    std::vector<TextRun> tight;
    letters(tight, "kerned", 0, 0, 10, 5, 1.2f);
    cases.push_back({"equal gaps of 0.12 em are no spaces", tight, "kerned"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layout(c.runs), c.text);
  }
  EXPECT_TRUE(text_layout_page({}).order.empty());
}

}  // namespace
}  // namespace folaria::text
