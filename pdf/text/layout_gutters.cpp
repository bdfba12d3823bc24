// Column gutters: an empty vertical band that several consecutive rows share separates columns,
// however narrow it is, so no line is built across it. A wide gap in one row alone is no gutter.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

#include "pdf/text/layout_internal.h"

namespace folaria::text::detail {

namespace {

// A gap narrower than this share of the row height is a word space, not a gutter.
constexpr float kMinGutter = 0.6f;
// A row counts as evidence only with this much text (in row heights, about ems) on both sides of
// the gap, as wide as a column of text: list labels and their items, and the cells of a small
// table of numbers, do not read as columns.
constexpr float kMinSide = 10.0f;
// A row's gap is evidence only when it is also this many times as wide as the row's word space,
// so that words set as far apart as the gutter (a table of numbers, loose lines) do not make one;
// gaps under the letter share of the row height are letter spacing, not word spaces.
constexpr float kWordSpaces = 2.0f;
constexpr float kLetterGap = 0.1f;
// Rows of evidence a gutter needs, among them rows whose text right of the gap starts at one x.
constexpr int kMinRows = 3;
constexpr float kAlignTolerance = 0.25f;
// Rows that lie wholly on one side of a band neither confirm nor break it; this many in a row do.
constexpr int kMaxQuietRows = 16;
// Rows of evidence a gutter needs for each row in its stretch with text on one side only.
constexpr int kRunsOn = 2;

float centre(const Box& b) { return (b.y0 + b.y1) / 2; }

struct Gap {
  float x0, x1;             // the empty stretch
  bool both_sides = false;  // evidence: column-wide text on both sides, wider than a word space
  bool used = false;
  bool wide = false;  // wider than the row's word spaces
};

struct Row {
  float y0, y1, h, centre;
  std::vector<std::pair<float, float>> spans;  // run extents, by x0
  std::vector<float> heights;                  // of the runs of `spans`, until they are sorted
  std::vector<Gap> gaps;
};

// The share of the way from a band to the right end of a line crossing it, next to its rows, that
// the rows' text may fall short of.
constexpr float kFill = 0.25f;
// Rows of evidence a gutter needs when lines cross its band just above and just below it.
constexpr int kEnclosedRows = 6;

// A run this much smaller than its row (a footnote mark, a superscript) lies in the gap it sits
// in: a mark set in a gutter does not close it.
constexpr float kSmallRun = 0.75f;

// Room for n more at once (a fragment's runs), still growing geometrically.
template <class T>
void room_for(std::vector<T>& v, size_t n) {
  if (v.capacity() - v.size() < n) v.reserve(std::max(v.size() + n, 2 * v.capacity()));
}

std::vector<Row> build_rows(const LayoutState& st) {
  std::vector<size_t> order;
  for (size_t i = 0; i < st.lines.size(); ++i) {
    const Box& b = st.lines[i].box;
    if (std::isfinite(b.x0) && std::isfinite(b.x1) && std::isfinite(b.y0) && std::isfinite(b.y1))
      order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return centre(st.lines[a].box) < centre(st.lines[b].box);
  });
  std::vector<Row> rows;
  for (size_t i : order) {
    const LayoutLine& f = st.lines[i];
    const float c = centre(f.box);
    Row* into = nullptr;
    // A raised or smaller fragment may sit between two fragments of one row: look a few rows back.
    for (size_t k = rows.size(); k-- > 0 && k + 4 >= rows.size();) {
      Row& r = rows[k];
      if (std::fabs(c - r.centre) < 0.3f * std::min(r.h, f.h) && std::fabs(r.h / f.h - 1) < 0.35f) {
        into = &r;
        break;
      }
    }
    if (!into) {
      rows.push_back(Row{f.box.y0, f.box.y1, f.h, c, {}, {}, {}});
      into = &rows.back();
    }
    into->y0 = std::min(into->y0, f.box.y0), into->y1 = std::max(into->y1, f.box.y1);
    into->h = std::max(into->h, f.h);
    room_for(into->spans, f.end - f.start);
    room_for(into->heights, f.end - f.start);
    // Only visible runs: a space drawn as a glyph is part of the gap it fills, so that the word
    // spaces of a line set with space glyphs (ragged right) are gaps like those of a justified one.
    for (uint64_t p = f.start; p < f.end; ++p)
      if (st.box[p].x1 > st.box[p].x0 && st.has(p, kVisible)) {
        into->spans.emplace_back(st.box[p].x0, st.box[p].x1);
        into->heights.push_back(st.h[p]);
      }
  }
  std::vector<float> word_gaps;
  for (Row& r : rows) {
    size_t keep = 0;
    for (size_t k = 0; k < r.spans.size(); ++k)
      if (r.heights[k] >= kSmallRun * r.h) r.spans[keep++] = r.spans[k];
    r.spans.resize(keep);
    r.heights = {};
    std::sort(r.spans.begin(), r.spans.end());
    if (r.spans.empty()) continue;
    const float left = r.spans.front().first;
    float right = r.spans.front().second;
    for (const auto& s : r.spans) right = std::max(right, s.second);
    // The row's word space: the median of its gaps that are more than letter spacing.
    word_gaps.clear();
    float reach = r.spans.front().second;
    for (size_t k = 1; k < r.spans.size(); ++k) {
      if (r.spans[k].first - reach > kLetterGap * r.h)
        word_gaps.push_back(r.spans[k].first - reach);
      reach = std::max(reach, r.spans[k].second);
    }
    // A row whose only gap is the one in question has no word space to compare it with.
    float word = 0;
    if (word_gaps.size() >= 2) {
      std::nth_element(word_gaps.begin(), word_gaps.begin() + word_gaps.size() / 2,
                       word_gaps.end());
      word = word_gaps[word_gaps.size() / 2];
    }
    reach = r.spans.front().second;
    for (size_t k = 1; k < r.spans.size(); ++k) {
      const auto [x0, x1] = r.spans[k];
      const float g = x0 - reach;
      if (g >= kMinGutter * r.h)
        r.gaps.push_back(Gap{reach, x0, false, false, g >= kWordSpaces * word});
      reach = std::max(reach, x1);
    }
    // The text on each side of a wide gap reaches to the next wide gap, not to the row's end: a
    // short key beside the wide gap before its description is no column, whatever stands further
    // left on the row.
    for (size_t k = 0; k < r.gaps.size(); ++k) {
      Gap& g = r.gaps[k];
      if (!g.wide) continue;
      float from = left, to = right;
      for (size_t j = k; j-- > 0;)
        if (r.gaps[j].wide) {
          from = r.gaps[j].x1;
          break;
        }
      for (size_t j = k + 1; j < r.gaps.size(); ++j)
        if (r.gaps[j].wide) {
          to = r.gaps[j].x0;
          break;
        }
      g.both_sides = g.x0 - from >= kMinSide * r.h && to - g.x1 >= kMinSide * r.h;
    }
  }
  return rows;
}

// Whether a row has text inside the open band.
bool touches(const Row& r, float x0, float x1) {
  for (const auto& s : r.spans)
    if (s.first < x1 && s.second > x0) return true;
  return false;
}

// Whether all of a row's text lies inside the band: a footnote mark or a page number set in the
// gutter, which neither confirms nor breaks it.
bool within(const Row& r, float x0, float x1) {
  return !r.spans.empty() && std::all_of(r.spans.begin(), r.spans.end(), [&](const auto& s) {
    return s.first >= x0 && s.second <= x1;
  });
}

float right_end(const Row& r) {
  float x = -std::numeric_limits<float>::infinity();
  for (const auto& s : r.spans) x = std::max(x, s.second);
  return x;
}

// Rows r..last share the band bx0..bx1. Where lines just above and just below them cross the band
// (a paragraph or a listing the rows stand in), the rows must run on for several rows of evidence
// and reach on to near those lines' right end, as columns beside each other do: comments beside a
// few lines of code do neither.
bool fills_to_crossing_lines(const std::vector<Row>& rows, size_t r, size_t last, float bx0,
                             float bx1, int evidence) {
  // The right end of the nearest row from `from` on, stepping by `step`, within 3.5 row heights of
  // `next_to`, that reaches into the band; nothing when there is none or it lies inside the band.
  const auto crossing = [&](ptrdiff_t from, ptrdiff_t step,
                            size_t next_to) -> std::optional<float> {
    for (ptrdiff_t k = from; k >= 0 && k < ptrdiff_t(rows.size()); k += step) {
      const Row& n = rows[size_t(k)];
      if (std::fabs(n.centre - rows[next_to].centre) > 3.5f * std::max(n.h, rows[next_to].h))
        return std::nullopt;
      if (touches(n, bx0, bx1))
        return within(n, bx0, bx1) ? std::nullopt : std::optional<float>(right_end(n));
    }
    return std::nullopt;
  };
  const std::optional<float> above = crossing(ptrdiff_t(r) - 1, -1, r);
  const std::optional<float> below = crossing(ptrdiff_t(last) + 1, 1, last);
  if (!above || !below) return true;
  // Columns standing in a paragraph run on for more rows than a few lines of code do.
  if (evidence < kEnclosedRows) return false;
  const float edge = std::min(*above, *below);
  if (!(edge > bx1)) return true;
  float reach = -std::numeric_limits<float>::infinity();
  for (size_t k = r; k <= last; ++k) reach = std::max(reach, right_end(rows[k]));
  return reach >= edge - kFill * (edge - bx1);
}

}  // namespace

void split_at_gutters(LayoutState& st) {
  st.gutters.clear();
  if (st.lines.size() < size_t(kMinRows)) return;
  std::vector<Row> rows = build_rows(st);
  std::vector<float> starts;  // where the text right of the band begins, per evidence row
  for (size_t r = 0; r < rows.size(); ++r) {
    for (Gap& start : rows[r].gaps) {
      if (start.used) continue;
      start.used = true;
      float bx0 = start.x0, bx1 = start.x1;
      int evidence = 0;
      starts.clear();
      if (start.both_sides) ++evidence, starts.push_back(start.x1);
      size_t last = r;
      int quiet = 0, one_sided = 0;  // rows passed with text on one side of the band only
      for (size_t k = r + 1; k < rows.size() && quiet < kMaxQuietRows; ++k) {
        Row& n = rows[k];
        const float h = std::max(n.h, rows[last].h);
        if (n.centre - rows[last].centre > 2.5f * h) break;
        Gap* hit = nullptr;
        for (Gap& g : n.gaps)
          if (g.wide &&
              std::min(g.x1, bx1) - std::max(g.x0, bx0) >= kMinGutter * std::min(n.h, rows[r].h)) {
            hit = &g;
            break;
          }
        if (hit) {
          bx0 = std::max(bx0, hit->x0), bx1 = std::min(bx1, hit->x1);
          hit->used = true;
          if (hit->both_sides) ++evidence, starts.push_back(hit->x1);
          last = k, quiet = 0;
        } else if (!touches(n, bx0, bx1) || within(n, bx0, bx1)) {
          ++quiet;
          if (!n.spans.empty() && !within(n, bx0, bx1)) ++one_sided;
        } else {
          break;
        }
      }
      // Columns run on beside each other: rows with text on one side only are few. Code lines of
      // which some carry a comment at a tab stop have many.
      if (evidence < kMinRows || evidence < kRunsOn * one_sided) continue;
      const float edge = *std::min_element(starts.begin(), starts.end());
      const float tol = kAlignTolerance * rows[r].h;
      const auto aligned =
          std::count_if(starts.begin(), starts.end(), [&](float x) { return x - edge <= tol; });
      if (aligned < kMinRows) continue;
      if (!fills_to_crossing_lines(rows, r, last, bx0, bx1, evidence)) continue;
      st.gutters.push_back(Gutter{bx0, bx1, rows[r].y0, rows[last].y1});
    }
  }
  if (st.gutters.empty()) return;

  // Cut every fragment where its runs pass from one column to the next.
  std::vector<LayoutLine> out;
  out.reserve(st.lines.size());
  for (LayoutLine& f : st.lines) {
    const float c = centre(f.box);
    const auto column = [&](uint64_t p) {
      const float x = (st.box[p].x0 + st.box[p].x1) / 2;
      int n = 0;
      for (const Gutter& g : st.gutters)
        if (c >= g.y0 && c <= g.y1 && x >= g.x0) ++n;
      return n;
    };
    bool crosses = false;
    for (const Gutter& g : st.gutters)
      crosses |= c >= g.y0 && c <= g.y1 && f.box.x0 < g.x0 && f.box.x1 > g.x0;
    if (!crosses) {
      out.push_back(std::move(f));
      continue;
    }
    uint64_t from = f.start;
    int col = column(from);
    for (uint64_t p = f.start + 1; p <= f.end; ++p) {
      const int pc = p < f.end ? column(p) : -1;
      if (p < f.end && pc == col) continue;
      LayoutLine piece;
      piece.start = from, piece.end = p;
      piece.box = st.box[from];
      piece.h = st.h[from];
      piece.right = -std::numeric_limits<float>::infinity();
      for (uint64_t q = from; q < p; ++q) {
        if (q > from) line_absorb_box(piece, st.box[q], st.h[q]);
        if (st.has(q, kVisible)) piece.right = std::max(piece.right, st.box[q].x1);
      }
      out.push_back(std::move(piece));
      from = p, col = pc;
    }
  }
  st.lines = std::move(out);
}

bool gutter_between(const std::vector<Gutter>& gutters, const Box& a, const Box& b) {
  const float ca = centre(a), cb = centre(b);
  for (const Gutter& g : gutters) {
    if (!(ca >= g.y0 && ca <= g.y1 && cb >= g.y0 && cb <= g.y1)) continue;
    if ((a.x1 <= g.x0 && b.x0 >= g.x1) || (b.x1 <= g.x0 && a.x0 >= g.x1)) return true;
  }
  return false;
}

bool gutter_in_gap(const std::vector<Gutter>& gutters, const Box& left, const Box& right,
                   bool any_height) {
  const float cl = centre(left), cr = centre(right);
  for (const Gutter& g : gutters)
    if ((any_height || (cl >= g.y0 && cl <= g.y1 && cr >= g.y0 && cr <= g.y1)) && g.x1 > left.x1 &&
        g.x0 < right.x0)
      return true;
  return false;
}

bool set_in_gutter(const std::vector<Gutter>& gutters, const Box& a, const Box& b) {
  const auto in = [](const Box& x, const Gutter& g) {
    const float c = centre(x);
    return c >= g.y0 && c <= g.y1 && x.x0 >= g.x0 && x.x1 <= g.x1;
  };
  const auto off = [](const Box& x, const Gutter& g) { return x.x1 <= g.x0 || x.x0 >= g.x1; };
  for (const Gutter& g : gutters)
    if ((in(a, g) && off(b, g)) || (in(b, g) && off(a, g))) return true;
  return false;
}

}  // namespace folaria::text::detail
