// Clip intersection: the strips of two strip lists' common coverage.
// Compiled once per SIMD target (levels.cpp gathers the targets' stages into their tables).
// Highway compiles this file once per target: the include order below is part of that.
// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pdf/raster/core/clip_levels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "pdf/raster/core/levels_common.h"
// clang-format on

HWY_BEFORE_NAMESPACE();
namespace folaria::raster {
namespace HWY_NAMESPACE {

// ---------------------------------------------------------------------------------------------
// Clip intersection

namespace {

struct RegionCursor {
  const StripView& v;
  size_t idx = 0;
  // Current region of the row.
  bool valid = false;
  bool is_fill = false;
  uint32_t start = 0, end = 0;
  const uint8_t* cov = nullptr;  // coverage of the region start (strip regions)
  uint32_t row = 0;
  // Region state machine: at strip idx, phase 0 = strip region, phase 1 = gap after it.
  int phase = 0;

  uint32_t row_of(size_t i) const { return v.strips[i].y / 4; }
  uint32_t width_of(size_t i) const {
    if (i + 1 >= v.n_strips) return 0;
    int64_t w = (int64_t(v.strips[i + 1].alpha_idx()) - int64_t(v.strips[i].alpha_idx())) / 4;
    return w > 0 ? uint32_t(w) : 0;
  }
  void advance_to_row(uint32_t r) {
    while (idx < v.n_strips && row_of(idx) < r) idx++;
  }
  // The first row's strips by binary search: strips come in row order, and a small path under a
  // page-sized clip would otherwise walk every clip row above it.
  void seek_row(uint32_t r) {
    idx = size_t(std::partition_point(v.strips, v.strips + v.n_strips,
                                      [r](const Strip& s) { return uint32_t(s.y / 4) < r; }) -
                 v.strips);
  }
  bool begin_row(uint32_t r) {
    row = r;
    valid = idx < v.n_strips && row_of(idx) == r && v.strips[idx].x != 65535;
    if (valid) load_strip();
    return valid;
  }
  void load_strip() {
    const Strip& s = v.strips[idx];
    is_fill = false;
    start = s.x;
    end = s.x + width_of(idx);
    size_t ai = s.alpha_idx();
    cov = ai < v.n_alphas ? v.alphas + ai : v.alphas + v.n_alphas;
    phase = 0;
  }
  void next() {
    if (phase == 0) {
      // After a strip region: a fill region when the next strip has its gap bit.
      if (idx + 1 < v.n_strips) {
        const Strip& t = v.strips[idx + 1];
        if (t.fill_gap() && t.x != end) {
          is_fill = true;
          start = end;
          end = t.x == 65535 ? 65535 : t.x;
          // A row-end strip's gap reaches to the end of the row.
          if (t.x == 65535) end = 65535;
          phase = 1;
          cov = nullptr;
          return;
        }
      }
    }
    idx++;
    if (idx < v.n_strips && row_of(idx) == row && v.strips[idx].x != 65535) {
      load_strip();
    } else {
      valid = false;
    }
  }
};

}  // namespace

void intersect_clip(const StripView& A, const StripView& B, StripStorage& T) {
  if (A.n_strips == 0 || B.n_strips == 0) return;
  auto rowof = [](const Strip& s) { return uint32_t(s.y / 4); };
  uint32_t start_row = std::max(rowof(A.strips[0]), rowof(B.strips[0]));
  uint32_t end_row = std::min(rowof(A.strips[A.n_strips - 1]), rowof(B.strips[B.n_strips - 1]));
  RegionCursor a{A}, b{B};
  a.seek_row(start_row);
  b.seek_row(start_row);
  for (uint32_t r = start_row; r <= end_row && start_row <= end_row; r++) {
    a.advance_to_row(r);
    b.advance_to_row(r);
    size_t save_a = a.idx, save_b = b.idx;
    if (!a.begin_row(r) || !b.begin_row(r)) {
      a.idx = save_a;
      b.idx = save_b;
      continue;
    }
    bool open = false;
    uint32_t open_x = 0;
    size_t open_alpha = 0;
    bool open_gap = false;
    auto push_open = [&]() {
      if (open)
        T.strips.push_back(Strip::make(uint16_t(open_x), uint16_t(4 * r), open_alpha, open_gap));
      open = false;
    };
    auto ensure_open_at = [&](uint32_t o0) {
      if (open) {
        uint32_t end_x = uint16_t(open_x + (T.alphas.size() - open_alpha) / 4);
        if (!(end_x < uint16_t(o0 - 1))) return;
      }
      push_open();
      open = true;
      open_x = o0;
      open_alpha = T.alphas.size();
      open_gap = false;
    };
    while (a.valid && b.valid) {
      if (b.start < a.end && a.start < b.end) {
        uint32_t o0 = std::max(a.start, b.start), o1 = std::min(a.end, b.end);
        if (a.is_fill && b.is_fill) {
          push_open();
          open = true;
          open_x = o1;
          open_alpha = T.alphas.size();
          open_gap = true;
        } else if (a.is_fill || b.is_fill) {
          const RegionCursor& s = a.is_fill ? b : a;
          ensure_open_at(o0);
          const uint8_t* src = s.cov + size_t(o0 - s.start) * 4;
          T.alphas.insert(T.alphas.end(), src, src + size_t(o1 - o0) * 4);
        } else {
          ensure_open_at(o0);
          const uint8_t* pa = a.cov + size_t(o0 - a.start) * 4;
          const uint8_t* pb = b.cov + size_t(o0 - b.start) * 4;
          size_t groups = (o1 - o0) / 4;
          for (size_t g = 0; g < groups * 16; g++) {
            T.alphas.push_back(uint8_t((uint32_t(pa[g]) * pb[g] + 255) >> 8));
          }
        }
        if (b.end < a.end) {
          b.next();
        } else {
          a.next();
        }
      } else if (b.start < a.end && b.end <= a.start) {
        b.next();
      } else {
        a.next();
      }
    }
    push_open();
    // Leave the cursors at the first strip of the row; the next row advances past it.
    a.idx = std::max(save_a, std::min(a.idx, A.n_strips));
    b.idx = std::max(save_b, std::min(b.idx, B.n_strips));
  }
  if (T.strips.empty() || T.strips.back().x != 65535) {
    T.strips.push_back(Strip::make(65535, uint16_t(4 * end_row), T.alphas.size(), false));
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace folaria::raster
HWY_AFTER_NAMESPACE();
