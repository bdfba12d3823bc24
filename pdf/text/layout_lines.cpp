// Line fragments and their cleanup: repeated runs, combining marks, fragment building, repeated
// lines, grid rows and line merging.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <queue>
#include <unordered_map>

#include "pdf/text/layout_internal.h"
#include "pdf/text/orderings.h"
#include "pdf/text/unicode.h"

namespace folaria::text {

using namespace detail;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

float centre(const Box& b) { return (b.y0 + b.y1) / 2; }
float width(const Box& b) { return b.x1 - b.x0; }

bool is_num_suffix_char(char32_t c) {
  return c == '#' || c == '$' || c == '%' || (c >= 0xA2 && c <= 0xA5) || c == 0xB0 || c == 0x66A ||
         c == 0x2030 || (c >= 0x20A0 && c <= 0x20CF);
}

bool attaches_info(const Box& base_box, const RunInfo& base, const Box& mark_box,
                   const RunInfo& mark) {
  if (!(mark.flags & kMark)) return false;
  if (!(base.flags & kVisible) || (base.flags & kHasRtl)) return false;
  const float hm = run_height(mark_box);
  return base_box.x0 - 0.3f * hm <= mark_box.x0 && mark_box.x0 <= base_box.x1 + 0.3f * hm;
}

bool attaches(const LayoutState& st, uint64_t base, uint64_t mark) {
  return attaches_info(st.box[base], st.info[base], st.box[mark], st.info[mark]);
}

}  // namespace

namespace detail {

namespace {

RunInfo run_info_scan(std::string_view text);

// Most runs are one ASCII character: their facts come from a table made by the same scan.
const std::array<RunInfo, 128>& ascii_run_infos() {
  static const std::array<RunInfo, 128> table = [] {
    std::array<RunInfo, 128> t{};
    for (size_t c = 0; c < t.size(); ++c) {
      const char ch = static_cast<char>(c);
      t[c] = run_info_scan(std::string_view(&ch, 1));
    }
    return t;
  }();
  return table;
}

}  // namespace

RunInfo run_info_of(std::string_view text) {
  if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x80)
    return ascii_run_infos()[static_cast<unsigned char>(text[0])];
  return run_info_scan(text);
}

namespace {

RunInfo run_info_scan(std::string_view text) {
  RunInfo r;
  if (text.empty()) return r;
  bool all_nsm = true, all_punct = true, all_suffix = true, all_ws = true;
  bool any_non_ws = false, any_rtl = false, any_cjk = false, any_complex = false;
  bool any_ltr_alnum = false, dir0 = false, dir1 = false, kind1 = false, kind2 = false,
       kind0 = false;
  bool first_ws = false, last_ws = false;
  for (size_t i = 0; i < text.size();) {
    const bool at_start = i == 0;
    const char32_t c = utf8_next(text, i);

    bool ws, nsm, rtl, alpha, numeric;
    if (c < 0x80) {  // ASCII has no marks, no right-to-left and no other letters or digits
      ws = c == 0x20 || (c >= 0x09 && c <= 0x0D);
      nsm = rtl = false;
      alpha = is_ascii_letter(c);
      numeric = is_ascii_digit(c);
    } else {
      ws = is_white_space(c), nsm = is_nsm(c), rtl = is_rtl_char(c);
      alpha = is_alphabetic(c);
      numeric = is_numeric(c);
    }
    if (at_start) first_ws = ws;
    last_ws = ws;
    all_nsm &= nsm;
    all_ws &= ws;
    any_non_ws |= !ws;
    any_rtl |= rtl;
    if (c >= 0x80) any_cjk |= is_cjk_char(c), any_complex |= is_complex_char(c);
    all_punct &= !alpha && !numeric && !ws;
    all_suffix &= is_num_suffix_char(c);
    if ((alpha || numeric) && !rtl) any_ltr_alnum = true;
    if (!nsm && !rtl && alpha) ++r.ltr_letters;
    if (rtl && !nsm && alpha) ++r.rtl_letters;
    if (!nsm && alpha && !rtl) dir0 = true;
    if (!nsm && (alpha || numeric)) dir1 = true;
    if (rtl && !numeric) kind1 = true;
    if (numeric) kind2 = true;
    if (!nsm && alpha) kind0 = true;
  }
  uint32_t f = 0;
  if (any_non_ws) f |= kVisible;
  if (first_ws) f |= kStartsWs;
  if (last_ws) f |= kEndsWs;
  if (any_rtl) f |= kHasRtl;
  if (all_nsm) f |= kNsmOnly;
  if (all_nsm && !any_rtl) f |= kMark;
  if (any_cjk) f |= kHasCjk;
  if (all_nsm && !any_rtl && any_complex) f |= kComplexMark;
  if (all_punct) f |= kPunctOnly;
  if (all_suffix) f |= kNumSuffixOnly;
  if (any_ltr_alnum) f |= kHasLtrAlnum;
  if (all_ws) f |= kWsOnly;
  if (text.size() == 1 && std::string_view("+,-./:").find(text[0]) != std::string_view::npos)
    f |= kNumSeparator;
  if (text == "\u066B" || text == "\u066C") f |= kNumSeparator;
  r.flags = f;
  r.direction_class = dir0 ? 0 : dir1 ? 1 : 2;
  r.bidi_kind = kind1 ? 1 : kind2 ? 2 : kind0 ? 0 : 3;
  return r;
}

}  // namespace

}  // namespace detail

bool combining_run_attaches(const TextRun& base, const TextRun& mark) {
  return attaches_info(base.box, run_info_of(base.text), mark.box, run_info_of(mark.text));
}

uint8_t text_direction_class(const std::string& text) { return run_info_of(text).direction_class; }

bool is_script_of(const Box& S, float hS, const Box& B, float hB) {
  const float wS = width(S), wB = width(B), mS = centre(S), mB = centre(B);
  if (!(hS >= 0.45f * hB && wS < 3 * hB && (hS < 0.9f * hB || (hS <= hB && wB > wS)))) return false;
  if (mB > mS) {
    const float d = mB - mS;
    return 0.12f * hB <= d && d < 0.7f * hB && B.y1 - S.y1 >= 0.15f * hB &&
           S.y1 > B.y0 + 0.25f * hB;
  }
  const float d = mS - mB;
  return 0.12f * hB <= d && d < 0.5f * hB && S.y1 > B.y1 && B.y1 > S.y0 + 0.5f * hS &&
         S.y0 >= B.y0 - 0.2f * hS;
}

void line_absorb_box(LayoutLine& L, const Box& R, float hR) {
  const float hL = L.h;
  // A box level with the line (most glyphs of a line) is no script of it nor it of the box (their
  // centres meet), and the line keeps its top and bottom.
  if (R.y0 == L.box.y0 && R.y1 == L.box.y1 && !(hR > 1.15f * hL)) {
    L.box.x0 = std::min(L.box.x0, R.x0), L.box.x1 = std::max(L.box.x1, R.x1);
    L.h = std::max(hL, hR);
    return;
  }
  if (hR > 1.15f * hL || is_script_of(L.box, hL, R, hR)) {
    L.box.y0 = R.y0, L.box.y1 = R.y1;
  } else if (hL > 1.15f * hR || is_script_of(R, hR, L.box, hL)) {
  } else {
    L.box.y0 = std::min(L.box.y0, R.y0), L.box.y1 = std::max(L.box.y1, R.y1);
  }
  L.box.x0 = std::min(L.box.x0, R.x0), L.box.x1 = std::max(L.box.x1, R.x1);
  L.h = std::max(hL, hR);
}

void line_merge(LayoutLine& target, const LayoutLine& source) {
  line_absorb_box(target, source.box, source.h);
  target.right = std::max(target.right, source.right);
  target.further.push_back(RunRange{source.start, source.end});
  target.further.insert(target.further.end(), source.further.begin(), source.further.end());
}

namespace detail {

void build_fragments(LayoutState& st) {
  const auto& runs = st.runs;
  const size_t n = runs.size();
  // Repeated runs: the same text again within a fifth of its height (fake bold), four back.
  std::vector<char> keep(n, 1);
  for (size_t i = 1; i < n; ++i) {
    const Box& bi = runs[i].box;
    const float hi = run_height(bi), wi = width(bi);
    const float tol_y = 0.2f * hi;
    const float tol_x = wi > 0 ? std::min(0.2f * hi, 0.5f * wi) : tol_y;
    for (size_t j = i; j-- > 0 && j + 4 >= i;) {
      const Box& bj = runs[j].box;
      if (keep[j] && same_text(runs[j].text, runs[i].text) && std::fabs(bj.x0 - bi.x0) < tol_x &&
          std::fabs(bj.y0 - bi.y0) < tol_y) {
        keep[i] = 0;
        break;
      }
    }
  }
  st.kept.clear();
  for (size_t i = 0; i < n; ++i)
    if (keep[i]) st.kept.push_back(i);
  const size_t m = st.kept.size();
  st.box.resize(m), st.h.resize(m), st.x0.resize(m), st.info.resize(m), st.anchors.resize(m);
  for (size_t p = 0; p < m; ++p) {
    const LayoutRun& r = runs[st.kept[p]];
    st.box[p] = r.box;
    st.h[p] = run_height(r.box);
    st.x0[p] = r.box.x0;
    st.info[p] = run_info_of(r.text);
    st.anchors[p] = p;
  }

  const auto matches = [&](uint64_t earlier, uint64_t later) {
    const float tol = 0.2f * st.h[later];
    return same_text(st.text(earlier), st.text(later)) &&
           std::fabs(st.box[earlier].x0 - st.box[later].x0) < tol &&
           std::fabs(st.box[earlier].y0 - st.box[later].y0) < tol;
  };
  std::vector<LayoutLine>& lines = st.lines;
  lines.clear();
  float reach = 0;
  const auto start_fragment = [&](uint64_t i) {
    LayoutLine l;
    l.start = i, l.end = i + 1;
    l.box = st.box[i];
    l.h = st.h[i];
    l.right = st.has(i, kVisible) ? st.box[i].x1 : -kInf;
    lines.push_back(std::move(l));
    reach = 0;
  };
  for (uint64_t i = 0; i < m; ++i) {
    if (lines.empty()) {
      start_fragment(i);
      continue;
    }
    LayoutLine& L = lines.back();
    const uint64_t p = i - 1, A = st.anchor(p);
    const Box& c = st.box[i];
    const float hc = st.h[i], hA = st.h[A], hL = L.h;
    bool joins;
    if ((attaches(st, p, i) || (A != p && attaches(st, A, i))) &&
        std::fabs(centre(c) - centre(st.box[A])) < hA) {
      joins = true;
    } else {
      const float gap = c.x0 - st.box[A].x1;
      const float mn = std::min(hA, hc), mx = std::max(hA, hc), mL = std::min(hL, hc);
      const float dc = std::fabs(centre(c) - centre(st.box[A]));
      bool cont;
      if (gap < 3 * mn && dc < 0.5f * (std::fabs(gap) < mn ? mx : mn)) {
        cont = true;
      } else {
        const bool close = std::fabs(centre(c) - centre(L.box)) < 0.3f * mL &&
                           std::fabs(hL / hc - 1) < 0.35f && gap < 3 * mL;
        if (gap < 1.2f * hL)
          cont = close || is_script_of(c, hc, L.box, hL) || is_script_of(L.box, hL, c, hc);
        else
          cont = close;
      }
      joins = cont && c.x0 > st.box[A].x0 - 2 * mL;
    }
    if (joins) {
      // A line drawn twice in a row: its first three runs again at the same places.
      const uint64_t s = L.start;
      if (matches(s, i) && i + 2 < m && matches(s + 1, i + 1) && matches(s + 2, i + 2) &&
          std::isfinite(reach) && reach > st.h[s])
        joins = false;
    }
    if (!joins) {
      start_fragment(i);
      continue;
    }
    const uint64_t pa = st.anchor(i - 1);
    if (attaches(st, i - 1, i) || (pa != i - 1 && attaches(st, pa, i))) st.anchors[i] = pa;
    L.end = i + 1;
    line_absorb_box(L, c, hc);
    if (st.has(i, kVisible)) L.right = std::max(L.right, c.x1);
    const float fx = st.box[L.start].x0;
    reach = std::max({reach, std::fabs(c.x0 - fx), std::fabs(c.x1 - fx)});
  }
}

}  // namespace detail

namespace {

int32_t saturate_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}
int32_t add_sat(int32_t a, int32_t b) {
  const int64_t s = int64_t(a) + b;
  return static_cast<int32_t>(std::clamp<int64_t>(s, INT32_MIN, INT32_MAX));
}
int64_t round_sat_i64(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::round(v);
  if (r >= 9223372036854775807.0f) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

struct DupKey {
  uint64_t hash;
  int32_t cx, cy;
  bool operator==(const DupKey&) const = default;
};
struct DupKeyHash {
  size_t operator()(const DupKey& k) const {
    uint64_t h = k.hash ^ (uint64_t(uint32_t(k.cx)) * 0x9E3779B97F4A7C15ull);
    h ^= uint64_t(uint32_t(k.cy)) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

uint64_t fragment_hash(const LayoutState& st, const LayoutLine& f) {
  uint64_t h = 0xcbf29ce484222325ull;
  const auto byte = [&](uint8_t b) { h = (h ^ b) * 0x100000001b3ull; };
  for (uint64_t p = f.start; p < f.end; ++p) {
    const std::string_view t = st.text(p);
    uint64_t len = t.size();
    for (int k = 0; k < 8; ++k) byte(uint8_t(len >> (8 * k)));
    for (char ch : t) byte(static_cast<uint8_t>(ch));
  }
  return h;
}

// The duplicate map of one call: (content hash, cell) -> the latest kept fragment stored under it,
// with a chain from each stored fragment to the one stored before it under the same key.
struct DuplicateMap {
  static constexpr size_t kNone = SIZE_MAX;
  const LayoutState& st;
  const std::vector<LayoutLine>& kept;
  std::unordered_map<DupKey, size_t, DupKeyHash> map;
  std::vector<size_t> chain;  // per kept fragment

  // Whether an earlier fragment shows the same runs at nearly the same places.
  bool duplicates(const LayoutLine& earlier, const LayoutLine& f) const {
    if (earlier.end - earlier.start != f.end - f.start) return false;
    for (uint64_t k = 0; k < f.end - f.start; ++k) {
      const uint64_t a = earlier.start + k, b = f.start + k;
      const float tol = 0.2f * st.h[b];
      if (!same_text(st.text(a), st.text(b)) || !(std::fabs(st.box[a].x0 - st.box[b].x0) < tol) ||
          !(std::fabs(st.box[a].y0 - st.box[b].y0) < tol))
        return false;
    }
    return true;
  }

  bool fragment_duplicate_lookup(const LayoutLine& f, const DupKey& own, int dx, int dy,
                                 int& budget) const {
    const auto it = map.find(DupKey{own.hash, add_sat(own.cx, dx), add_sat(own.cy, dy)});
    if (it == map.end()) return false;
    for (size_t e = it->second; e != kNone && budget > 0; e = chain[e]) {
      --budget;
      if (duplicates(kept[e], f)) return true;
    }
    return false;
  }

  void store(const DupKey& key, size_t index) {
    const auto it = map.find(key);
    chain.push_back(it == map.end() ? kNone : it->second);
    map[key] = index;
  }
};

// Repeated lines: a fragment of two or more runs that an earlier kept fragment already shows.
void remove_duplicate_lines(LayoutState& st) {
  std::vector<LayoutLine> kept;
  DuplicateMap dm{st, kept, {}, {}};
  for (LayoutLine& f : st.lines) {
    if (f.end - f.start < 2) {
      kept.push_back(std::move(f));
      dm.chain.push_back(DuplicateMap::kNone);
      continue;
    }
    const float g = 0.2f * f.h;
    const DupKey key{fragment_hash(st, f), saturate_i32(std::floor(st.box[f.start].x0 / g)),
                     saturate_i32(std::floor(st.box[f.start].y0 / g))};
    int budget = 32;
    bool dup = false;
    for (int dx = -1; dx <= 1 && !dup; ++dx)
      for (int dy = -1; dy <= 1 && !dup; ++dy)
        dup = dm.fragment_duplicate_lookup(f, key, dx, dy, budget);
    if (dup) continue;
    dm.store(key, kept.size());
    kept.push_back(std::move(f));
  }
  st.lines = std::move(kept);
}

// Rows of a character grid or table: four or more touching look-alike lines of eight or more runs.
void mark_grid_rows(LayoutState& st) {
  std::vector<LayoutLine>& lines = st.lines;
  struct LineShape {
    uint64_t run_count;
    Box box;
  };
  struct ShapeKey {
    uint64_t count;
    int64_t x0, x1, hgt;
    bool operator==(const ShapeKey&) const = default;
  };
  struct ShapeHash {
    size_t operator()(const ShapeKey& k) const {
      uint64_t h = k.count * 0x9E3779B97F4A7C15ull;
      for (int64_t v : {k.x0, k.x1, k.hgt}) h = (h ^ uint64_t(v)) * 0x100000001b3ull;
      return static_cast<size_t>(h);
    }
  };
  std::unordered_map<ShapeKey, std::vector<uint64_t>, ShapeHash> groups;
  std::vector<ShapeKey> order;  // first appearance, so the walk below is deterministic
  std::vector<float> tops(lines.size());
  std::vector<LineShape> shapes(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const LayoutLine& l = lines[i];
    shapes[i] = {l.further.empty() ? l.end - l.start : 0, l.box};
    tops[i] = shapes[i].box.y0;
    const uint64_t count = shapes[i].run_count;
    const Box& b = shapes[i].box;
    if (count < 8 || !std::isfinite(b.x0) || !std::isfinite(b.y0) || !std::isfinite(b.x1) ||
        !std::isfinite(b.y1))
      continue;
    const ShapeKey k{count, round_sat_i64(8 * b.x0), round_sat_i64(8 * b.x1),
                     round_sat_i64(8 * (b.y1 - b.y0))};
    auto [it, fresh] = groups.try_emplace(k);
    if (fresh) order.push_back(k);
    it->second.push_back(i);
  }
  for (LayoutLine& l : lines) l.grid_row = false;
  for (const ShapeKey& k : order) {
    std::vector<uint64_t>& members = groups[k];
    if (members.size() < 4) continue;
    grid_member_top_order(members, tops);
    size_t from = 0;
    for (size_t i = 1; i <= members.size(); ++i) {
      bool cont = false;
      if (i < members.size()) {
        const Box& prev = shapes[members[i - 1]].box;
        const Box& next = shapes[members[i]].box;
        cont = std::fabs(next.y0 - prev.y1) <= 0.05f * (prev.y1 - prev.y0);
      }
      if (cont) continue;
      if (i - from >= 4)
        for (size_t j = from; j < i; ++j) lines[members[j]].grid_row = true;
      from = i;
    }
  }
}

// Text this many heights wide (about ten ems) is as wide as a column.
constexpr float kColumnWidth = 10.0f;

// Whether the content drew the right line's text straight after the left line's.
bool drawn_in_turn(const LayoutLine& left, const LayoutLine& right) {
  bool hit = false;
  for_each_range(left, [&](RunRange a) {
    for_each_range(right, [&](RunRange b) { hit |= a.end == b.start; });
  });
  return hit;
}

bool pass1_pair(const LayoutLine& T, const LayoutLine& C, const std::vector<Gutter>& gutters) {
  const float m = std::min(T.h, C.h);
  if (T.grid_row != C.grid_row) return false;
  const float sep = std::max(C.box.x0 - T.box.x1, T.box.x0 - C.box.x1);
  bool near = sep < 1.2f * m;
  if (!near && std::isfinite(T.right) && T.box.x1 - T.right >= 2 * m) {
    const float g = C.box.x0 - T.box.x1;
    near = 0 <= g && g < 8 * m;
  }
  // A wide gap on one row that the content crossed in one go (a key and then its description, a
  // code line and then its comment) keeps the row one line; columns are drawn a column at a time,
  // and a gutter between columns drawn across parts them below.
  if (!near && sep >= 0) {
    const bool t_left = T.box.x1 <= C.box.x0;
    const LayoutLine& l = t_left ? T : C;
    const LayoutLine& r = t_left ? C : T;
    // Two halves each as wide as a column of text, with the band of a gutter found higher or
    // lower on the page between them, are two columns drawn across, where their gutter is too
    // ragged to be found.
    const bool wide = width(l.box) >= kColumnWidth * m && width(r.box) >= kColumnWidth * m;
    near = drawn_in_turn(l, r) && !gutter_in_gap(gutters, l.box, r.box, wide);
  }
  return near && std::fabs(centre(T.box) - centre(C.box)) < 0.3f * m &&
         std::fabs(T.h / C.h - 1) < 0.35f && !gutter_between(gutters, T.box, C.box) &&
         !set_in_gutter(gutters, T.box, C.box);
}

// Lines by the centre of their box, in bands, so that a line's possible partners are found without
// looking at every line. A line is listed in the band of its centre; when it grows it is listed
// again and its older entries go stale. Lines whose centre is not finite pair with nothing and are
// not listed.
class CentreBands {
 public:
  explicit CentreBands(const std::vector<LayoutLine>& lines)
      : lines_(lines), version_(lines.size(), 0), band_of_(lines.size(), kNoBand) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo, hsum = 0;
    size_t finite = 0;
    for (const LayoutLine& l : lines) {
      const double c = centre_of(l);
      if (!std::isfinite(c)) continue;
      lo = std::min(lo, c), hi = std::max(hi, c);
      hsum += std::min<double>(l.h, 1e30);
      ++finite;
    }
    if (finite == 0) return;
    lo_ = lo;
    const double mean_h = std::max(hsum / double(finite), 0.1);
    const double range = hi - lo;
    const double cap = double(2 * lines.size() + 1);
    bands_ = size_t(std::min(std::floor(range / mean_h) + 1, cap));
    step_ = range > 0 ? range / double(bands_) : 1;
    entries_.resize(bands_);
    live_.resize(bands_, 0);
    for (size_t i = 0; i < lines.size(); ++i) list(i);
  }

  // Lists line i (again) under its current centre.
  void list(size_t i) {
    drop(i);
    const double c = centre_of(lines_[i]);
    if (bands_ == 0 || !std::isfinite(c)) return;
    const size_t b = band(c);
    entries_[b].push_back({uint32_t(i), version_[i]});
    band_of_[i] = b;
    ++live_[b];
  }
  // Makes line i's entry stale; a band of mostly stale entries is compacted.
  void drop(size_t i) {
    ++version_[i];
    const size_t b = band_of_[i];
    if (b == kNoBand) return;
    band_of_[i] = kNoBand;
    --live_[b];
    std::vector<Entry>& e = entries_[b];
    if (e.size() > 2 * live_[b] + 16)
      e.erase(std::remove_if(e.begin(), e.end(),
                             [&](const Entry& x) { return x.version != version_[x.line]; }),
              e.end());
  }

  // Calls f(j) for every listed line whose centre may lie within (c - r, c + r).
  template <class F>
  void near(double c, double r, F&& f) const {
    if (bands_ == 0 || !(r >= 0) || std::isnan(c)) return;
    const size_t b0 = band(c - r), b1 = band(c + r);
    for (size_t b = b0; b <= b1; ++b)
      for (const Entry& e : entries_[b])
        if (e.version == version_[e.line]) f(size_t(e.line));
  }

  static double centre_of(const LayoutLine& l) { return (double(l.box.y0) + l.box.y1) / 2; }

 private:
  struct Entry {
    uint32_t line;
    uint32_t version;
  };
  size_t band(double c) const {
    const double b = std::floor((c - lo_) / step_);
    if (!(b > 0)) return 0;  // also not-a-number
    if (b >= double(bands_ - 1)) return bands_ - 1;
    return size_t(b);
  }
  static constexpr size_t kNoBand = SIZE_MAX;
  const std::vector<LayoutLine>& lines_;
  std::vector<uint32_t> version_;
  std::vector<size_t> band_of_;  // the band of a line's live entry
  std::vector<size_t> live_;     // live entries per band
  std::vector<std::vector<Entry>> entries_;
  size_t bands_ = 0;
  double lo_ = 0, step_ = 1;
};

// Widening of the band queries, so that float rounding of a centre never hides a partner.
double query_radius(double r) { return r * 1.001 + 1e-3; }

// The lines whose pairs are not known to be false, smallest index first.
struct Pending {
  std::vector<char> flag;
  std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>> heap;
  explicit Pending(size_t n) : flag(n, 0) {}
  void add(size_t i) {
    if (!flag[i]) flag[i] = 1, heap.push(i);
  }
};

// Line t grew: it needs a new look as a target, and so does every other target that now pairs
// with t (the pairs of those targets with other lines did not change). Such targets lie within
// 0.3 h(t) of t's centre.
void mark_around(const std::vector<LayoutLine>& lines, const std::vector<Gutter>& gutters,
                 const std::vector<char>& alive, const CentreBands& bands, Pending& pending,
                 size_t t) {
  pending.add(t);
  bands.near(
      CentreBands::centre_of(lines[t]), query_radius(0.3 * double(lines[t].h)), [&](size_t r) {
        if (r != t && alive[r] && !pending.flag[r] && pass1_pair(lines[r], lines[t], gutters))
          pending.add(r);
      });
}

// Merging gives exactly the result of the plain form (scan the ordered pairs target by target,
// merge the first pair found and restart from the first target) at a fraction of its cost. After a
// merge only pairs that involve the grown line can have changed, and those lie within 0.3 of its
// height of its centre; every other target already had no partner and still has none. So targets
// are rescanned only when a line near them grew, smallest first: the first target with a partner
// is the one the restarted scan would reach first. Each target looks only at the lines in its own
// centre window.
void merge_pass1(std::vector<LayoutLine>& lines, const std::vector<Gutter>& gutters,
                 std::vector<char>& alive, CentreBands& bands, Pending& pending) {
  while (!pending.heap.empty()) {
    const size_t t = pending.heap.top();
    pending.heap.pop();
    pending.flag[t] = 0;
    if (!alive[t]) continue;
    const LayoutLine& T = lines[t];
    size_t hit = SIZE_MAX;
    bands.near(CentreBands::centre_of(T), query_radius(0.3 * double(T.h)), [&](size_t c) {
      if (c != t && c < hit && alive[c] && pass1_pair(T, lines[c], gutters)) hit = c;
    });
    if (hit == SIZE_MAX) continue;
    line_merge(lines[t], lines[hit]);
    alive[hit] = 0;
    bands.drop(hit);
    bands.list(t);
    mark_around(lines, gutters, alive, bands, pending, t);
  }
}

// Small raised or lowered lines attach to the nearest base; returns whether any did. A base is at
// most 1/0.45 times as tall as the line it carries and its centre lies within 0.7 of its height, so
// the bases of D lie within 0.7 / 0.45 h(D) of D's centre.
bool merge_pass2(std::vector<LayoutLine>& lines, const std::vector<Gutter>& gutters,
                 std::vector<char>& alive, CentreBands& bands, Pending& pending) {
  bool merged = false;
  const size_t n = lines.size();
  for (size_t d = 0; d < n; ++d) {
    if (!alive[d]) continue;
    const LayoutLine& D = lines[d];
    size_t best = SIZE_MAX;
    float best_dist = 0;
    bands.near(CentreBands::centre_of(D), query_radius(double(D.h) * (0.7 / 0.45)), [&](size_t b) {
      if (b == d || !alive[b]) return;
      const LayoutLine& B = lines[b];
      if (!(width(B.box) > width(D.box))) return;
      if (!(std::max(D.box.x0 - B.box.x1, B.box.x0 - D.box.x1) < 1.2f * B.h)) return;
      if (B.grid_row != D.grid_row || !is_script_of(D.box, D.h, B.box, B.h)) return;
      if (gutter_between(gutters, D.box, B.box)) return;
      const float dist = std::fabs(centre(B.box) - centre(D.box));
      if (best == SIZE_MAX || total_less(dist, best_dist) ||
          (total_equal(dist, best_dist) && b < best))
        best = b, best_dist = dist;
    });
    if (best == SIZE_MAX) continue;
    line_merge(lines[best], D);
    alive[d] = 0;
    bands.drop(d);
    bands.list(best);
    mark_around(lines, gutters, alive, bands, pending, best);
    merged = true;
  }
  return merged;
}

}  // namespace

namespace detail {

std::vector<uint64_t> clean_and_merge_lines(LayoutState& st) {
  remove_duplicate_lines(st);
  mark_grid_rows(st);
  std::vector<LayoutLine>& lines = st.lines;
  std::vector<char> alive(lines.size(), 1);
  CentreBands bands(lines);
  Pending pending(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) pending.add(i);
  do {
    merge_pass1(lines, st.gutters, alive, bands, pending);
  } while (merge_pass2(lines, st.gutters, alive, bands, pending));
  std::vector<LayoutLine> final_lines;
  final_lines.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i)
    if (alive[i]) final_lines.push_back(std::move(lines[i]));
  lines = std::move(final_lines);
  std::vector<uint64_t> order(lines.size());
  std::vector<float> tops(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) order[i] = i, tops[i] = lines[i].box.y0;
  line_top_order(order, tops);
  return order;
}

}  // namespace detail
}  // namespace folaria::text
