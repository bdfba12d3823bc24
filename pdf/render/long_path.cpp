/*
 * Streams a path to the rasteriser through a callable that fills one part per call and returns
 * false once nothing is left. Elements read for a part pass through take, which keeps the current
 * point, subpath start and running length needed to resume after a cut. Fills are cut by element
 * count, while strokes gather whole subpaths and switch to a piecewise mode for one that is too
 * long. Bounds and length are measured in separate passes with their own readers.
 */
#include "pdf/render/long_path.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace folaria::render {

namespace {

double distance(ip::Vec2 a, ip::Vec2 b) { return std::hypot(b.x - a.x, b.y - a.y); }

rs::PathEl to_raster_el(const ip::PathEl& e) {
  // The cast needs both verb enums to give the same verb the same value.
  rs::PathEl r{static_cast<rs::PathVerb>(e.verb), {}};
  for (int k = 0; k < 3; k++) r.p[k] = rs::Vec2{e.p[k].x, e.p[k].y};
  return r;
}

}  // namespace

ip::Rect long_path_bounds(const ip::PathSpill& spill, std::span<const ip::PathEl> held) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  ip::Rect b{kInf, kInf, -kInf, -kInf};
  ip::PathReader rd(spill, held);
  for (ip::PathEl e; rd.next(e);)
    for (const ip::Vec2& p : ip::path_el_points(e)) {
      // NaN in either coordinate drops the whole point.
      if (std::isnan(p.x) || std::isnan(p.y)) continue;
      b = {std::min(b.x0, p.x), std::min(b.y0, p.y), std::max(b.x1, p.x), std::max(b.y1, p.y)};
    }
  // With no usable point b.x0 is still +inf and b.x1 -inf, so the default rectangle is returned.
  return b.x0 <= b.x1 ? b : ip::Rect{};
}

std::pair<double, double> long_path_length(const ip::PathSpill& spill,
                                           std::span<const ip::PathEl> held) {
  double len = 0, m = 0;
  ip::Vec2 cur{}, start{};
  ip::PathReader rd(spill, held);
  for (ip::PathEl e; rd.next(e);) {
    if (e.verb == ip::PathVerb::MoveTo) {
      cur = start = e.p[0];
      m += 1;
    } else if (e.verb == ip::PathVerb::Close) {
      len += distance(cur, start);
      cur = start;
      // A close counts too: move to (0,0), lines to (3,0) and (3,4), then close give length 12 and
      // count 2.
      m += 1;
    } else {
      for (const ip::Vec2& p : ip::path_el_points(e)) {
        len += distance(cur, p);
        cur = p;
      }
    }
  }
  return {len, m};
}

LongPathParts::LongPathParts(const ip::PathSpill& spill, std::span<const ip::PathEl> held,
                             bool stroke, uint8_t cap, double dash_offset,
                             std::vector<double> dashes)
    : reader_(spill, held),
      stroke_(stroke),
      dashes_(std::move(dashes)),
      cap_(cap),
      dash_offset_(dash_offset) {
  for (double d : dashes_) period_ += d;
}

bool LongPathParts::operator()(rs::PathPart& out) {
  out.path.clear();
  out.start_cap = out.end_cap = cap_;
  out.dash_offset = dash_offset_;
  return stroke_ ? stroke_part(out) : fill_part(out);
}

void LongPathParts::take(const ip::PathEl& e, rs::Path& into) {
  into.els.push_back(to_raster_el(e));
  last_verb_ = e.verb;
  if (e.verb == ip::PathVerb::MoveTo) {
    cur_ = start_ = e.p[0];
    len_cur_ = 0;
    has_first_ = false;
    return;
  }
  // Saved before cur_ and len_cur_ advance, because next_piece redraws this element from its
  // beginning.
  last_start_ = cur_;
  len_last_ = len_cur_;
  last_ = e;
  if (e.verb == ip::PathVerb::Close) {
    len_cur_ += distance(cur_, start_);
    cur_ = start_;
    return;
  }
  if (!has_first_) {
    first_ = e;
    has_first_ = true;
  }
  for (const ip::Vec2& p : ip::path_el_points(e)) {
    len_cur_ += distance(cur_, p);
    cur_ = p;
  }
}

bool LongPathParts::fill_part(rs::PathPart& out) {
  if (reader_.done()) return false;
  if (fill_open_) {
    // With start (0,0) and a cut at (5,5), this draws (0,0) to (5,5), undoing the previous part's
    // closing line.
    out.path.move_to({start_.x, start_.y});
    out.path.line_to({cur_.x, cur_.y});
  }
  ip::PathEl e;
  for (size_t n = 0; n < kLongPathPart && reader_.next(e); n++) take(e, out.path);
  fill_open_ = !reader_.done() && reader_.peek() != ip::PathVerb::MoveTo &&
               last_verb_ != ip::PathVerb::Close;
  return true;
}

bool LongPathParts::read_subpath(rs::Path& sub, size_t limit) {
  ip::PathEl e;
  while (true) {
    if (reader_.done()) return true;
    if (!sub.els.empty() && reader_.peek() == ip::PathVerb::MoveTo) return true;
    // With dashes the limit is soft: reading goes on until a gap, or to the subpath's end if none
    // turns up.
    if (sub.els.size() >= limit && (dashes_.empty() || at_gap())) return false;
    reader_.next(e);
    take(e, sub);
  }
}

bool LongPathParts::at_gap() const {
  if (!(period_ > 0) || !std::isfinite(period_)) return false;
  double pos = std::fmod(dash_offset_ + len_cur_, period_);
  // fmod keeps the sign of a negative offset, so pos is shifted into the period.
  if (pos < 0) pos += period_;
  for (size_t i = 0; i < dashes_.size(); i++) {
    // Odd entries are gaps. For dashes 3, 2 and offset 1, length 3 gives pos 4, which is 1 into
    // the gap: true. Length 2 lands on the gap's edge, pos 0: false.
    if (pos < dashes_[i]) return i % 2 == 1 && pos > 0;
    pos -= dashes_[i];
  }
  return false;
}

bool LongPathParts::subpath_closed() const {
  // Scans a copy, so reader_ stays at the cut.
  ip::PathReader ahead = reader_;
  for (ip::PathEl e; !ahead.done() && ahead.peek() != ip::PathVerb::MoveTo;) {
    ahead.next(e);
    if (e.verb == ip::PathVerb::Close) return true;
  }
  return false;
}

bool LongPathParts::stroke_part(rs::PathPart& out) {
  if (in_long_) return next_piece(out);
  bool any = false;
  while (true) {
    rs::Path sub;
    bool whole;
    if (!carry_.empty()) {
      sub = std::move(carry_);
      carry_.clear();
      whole = carry_whole_;
    } else {
      if (reader_.done()) break;
      whole = read_subpath(sub, kLongPathPart);
    }
    if (!whole) {
      // The part already holds whole subpaths, so the long one waits. Nothing more is read before
      // the next call, so the state kept by take still matches its cut.
      if (any) {
        carry_ = std::move(sub);
        carry_whole_ = false;
        break;
      }
      // The first piece of a long subpath; a closed one has no cap at its start.
      long_closed_ = subpath_closed();
      out.path = std::move(sub);
      if (dashes_.empty()) {
        out.start_cap = long_closed_ ? uint8_t(rs::Cap::Butt) : cap_;
        out.end_cap = uint8_t(rs::Cap::Butt);
      }
      in_long_ = true;
      return true;
    }
    // The first subpath is taken whatever its size, so each call makes progress.
    if (any && out.path.els.size() + sub.els.size() > kLongPathPart) {
      carry_ = std::move(sub);
      carry_whole_ = true;
      break;
    }
    out.path.els.insert(out.path.els.end(), sub.els.begin(), sub.els.end());
    any = true;
  }
  return any;
}

bool LongPathParts::next_piece(rs::PathPart& out) {
  if (dashes_.empty()) {
    // The element before the cut again, from where it began: the join at the cut is drawn.
    out.start_cap = uint8_t(rs::Cap::Butt);
    out.dash_offset = dash_offset_ + len_last_;
    // Added directly, not through take, so start_ and the lengths still describe the whole
    // subpath.
    out.path.move_to({last_start_.x, last_start_.y});
    out.path.els.push_back(to_raster_el(last_));
  } else {
    // From the cut in a gap, the pattern where it stands there.
    out.dash_offset = dash_offset_ + len_cur_;
    out.path.move_to({cur_.x, cur_.y});
  }
  // The extra two leave room for the move and the repeated element.
  if (!read_subpath(out.path, kLongPathPart + 2)) {
    if (dashes_.empty()) out.end_cap = uint8_t(rs::Cap::Butt);
    return true;
  }
  in_long_ = false;
  if (long_closed_ && out.path.els.back().verb == rs::PathVerb::Close) {
    // The close goes back to the subpath's start, not the piece's; undashed, it joins the
    // subpath's first element, drawn again without a cap.
    out.path.els.back() = rs::PathEl{rs::PathVerb::LineTo, {{start_.x, start_.y}, {}, {}}};
    if (dashes_.empty()) {
      out.end_cap = uint8_t(rs::Cap::Butt);
      if (has_first_) out.path.els.push_back(to_raster_el(first_));
    }
  }
  return true;
}

}  // namespace folaria::render
