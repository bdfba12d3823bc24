/*
 * Turns fills, strokes, rectangles, clips and layers into strips with coverage bytes and records
 * them in the wide tiles. A draw first bounds the recording, then asks the budget, then cuts its
 * shape into strip_storage, and last hands those strips to the coarse stage. Clips live on a stack
 * of their own: the top entry culls lines and is intersected with the strips of what is drawn
 * under it. The coverage of recorded draws stays in strip_storage until the recording is carried
 * over or reset, so new strips index past what is already there.
 */
#include "pdf/raster/cpu/dispatcher.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace folaria::raster {

// The top clip's data is the last in the storage, so its spans run from its start offsets to the
// end. With starts of 40 strips and 600 alphas in a storage of 55 and 900, the view holds 15
// strips and 300 alphas. The stack must not be empty, and the pointers last only until the storage
// grows or shrinks.
ClipView ClipContext::view() const {
  const ClipData& d = clip_stack.back();
  ClipView v;
  v.strips = {storage.strips.data() + d.strip_start, storage.strips.size() - d.strip_start,
              storage.alphas.data() + d.alpha_start, storage.alphas.size() - d.alpha_start};
  v.bbox = d.bbox;
  return v;
}

SingleThreadedDispatcher::SingleThreadedDispatcher(uint16_t w, uint16_t h, SimdLevel l)
    : wide(w, h), strip_generator(w, h, l), level(l) {
  render_graph_reset(render_graph, w, h);
}

// Charges two bytes per pixel of the target plus all coverage taken since the reset, and caps the
// limit at 2^31 whatever max_coverage says. A 1000 × 1000 target starts at 2,000,000. The test
// comes before a draw is cut, so one draw can still carry the total past the limit. A stop also
// answers true but leaves coverage_full alone, which keeps the two causes apart.
bool SingleThreadedDispatcher::over_budget() {
  if (stopped()) return true;
  // The 64-bit factor comes first so that the product is not worked out in int: 65535 × 65535
  // alone would overflow it.
  uint64_t used = 2ull * wide.width * wide.height + strip_storage.alphas.size() + carried_alphas;
  uint64_t limit = std::min<uint64_t>(max_coverage, uint64_t(1) << 31);
  if (used >= limit) {
    coverage_full = true;
    return true;
  }
  return false;
}

void SingleThreadedDispatcher::bound_recording_over(const EncodedPaints& eps) {
  // After one failed carry none is tried again: the recording just grows until the budget refuses
  // it or a reset clears the error.
  if (recording_bound == 0 || carried_error || stopped()) return;
  // What carrying costs: a buffer of each tile for the picture and for each open layer.
  const uint64_t carry =
      (wide.layer_stack.size() + 1) * uint64_t(wide.columns()) * wide.rows() * sizeof(ScratchTile);
  if (recording_held() <= std::max(recording_bound, carry)) return;
  // A clip layer's strips and a filter's whole layer are read when they end.
  if (!wide.clip_stack.empty() || render_graph.has_filters) return;
  carried_error = carry_recording(eps);
  // Counted before the clear below, which would otherwise hand the budget back: 5 MB of coverage
  // carried here still weighs 5 MB in over_budget.
  carried_alphas += strip_storage.alphas.size();
  wide.restart();
  strip_storage.clear();
}

// The top box is enough for nested clips, because push_clip has already cut it to its parent's.
RectU16 SingleThreadedDispatcher::cull_box() const {
  if (!clip_context.clip_stack.empty()) return clip_context.clip_stack.back().bbox;
  return {0, 0, wide.width, wide.height};
}

// The caller lends the storage: the result points at v, so v must live as long as the pointer is
// used. Null means that no clip is set, which is not the same as a clip with no strips.
const ClipView* SingleThreadedDispatcher::clip_view(ClipView& v) const {
  if (clip_context.clip_stack.empty()) return nullptr;
  v = clip_context.view();
  return &v;
}

void SingleThreadedDispatcher::fill_path(const Path& path, FillRule rule, const Affine& t,
                                         const Paint& paint, BlendMode bm,
                                         std::optional<uint8_t> threshold, Mask mask,
                                         const EncodedPaints& eps) {
  // Comes before anything is cut, since it may empty strip_storage and restart the wide tiles. Run
  // later, it would drop the strips of this very draw.
  bound_recording(eps);
  if (over_budget()) return;
  strip_generator.flatten(path, t, cull_box());
  ClipView v;
  strip_generator.generate_strips(threshold, strip_storage, rule, clip_view(v));
  wide.coarse_generate(strip_storage.strips, paint, bm, std::move(mask), eps);
}

void SingleThreadedDispatcher::fill_strips(const StripView& shape, int32_t dx, int32_t dy,
                                           const Paint& paint, BlendMode bm, Mask mask,
                                           const EncodedPaints& eps) {
  FOLARIA_RASTER_CHECK(dx % 4 == 0 && dy % 4 == 0, "shape moved by part of a tile");
  bound_recording(eps);
  if (over_budget()) return;
  // The generation mode decides which earlier strips stay ahead of the new ones. Only strips are
  // dropped here; the alphas stay under each mode, as earlier draws own them.
  switch (strip_storage.generation_mode) {
    case GenerationMode::Replace:
      strip_storage.strips.clear();
      break;
    case GenerationMode::Append:
      break;
    case GenerationMode::ReplaceAfter:
      if (strip_storage.strips.size() > strip_storage.replace_after)
        strip_storage.strips.resize(strip_storage.replace_after);
      break;
  }
  ClipView v;
  const ClipView* clip = clip_view(v);
  // Under a clip the moved shape goes to scratch first, because the intersection reads it while
  // writing into strip_storage.
  StripStorage& out = clip ? strip_generator.temp_storage : strip_storage;
  if (clip) out.clear();
  // The shape's alpha indices start at 0, so they are shifted by what the buffer already holds:
  // with 100 alphas present, index 16 becomes 116. Under a clip the scratch was just cleared and
  // the shift is 0.
  const size_t base = out.alphas.size();
  out.alphas.insert(out.alphas.end(), shape.alphas, shape.alphas + shape.n_alphas);
  for (size_t i = 0; i < shape.n_strips; i++) {
    const Strip& st = shape.strips[i];
    // An x of 0xFFFF marks a row end rather than a column, so it is not moved; 65535 + 8 would
    // also fail the range check below.
    const int32_t x = st.x == 0xFFFF ? 0xFFFF : int32_t(st.x) + dx;
    const int32_t y = int32_t(st.y) + dy;
    FOLARIA_RASTER_CHECK(x >= 0 && x <= 0xFFFF && y >= 0 && y < int32_t(wide.height),
                         "shape moved off the target");
    out.strips.push_back(
        Strip::make(uint16_t(x), uint16_t(y), base + st.alpha_idx(), st.fill_gap()));
  }
  if (clip) canvas_intersect_clip(level, clip->strips, view_of(out), strip_storage);
  wide.coarse_generate(strip_storage.strips, paint, bm, std::move(mask), eps);
}

namespace {

// Reads just the points that the verb uses: two for a quadratic, three for a cubic, one for a move
// or line, none for a close.
bool all_finite(const Path& p) {
  for (const PathEl& e : p.els) {
    int n = e.verb == PathVerb::Close     ? 0
            : e.verb == PathVerb::QuadTo  ? 2
            : e.verb == PathVerb::CubicTo ? 3
                                          : 1;
    for (int i = 0; i < n; i++)
      if (!std::isfinite(e.p[i].x) || !std::isfinite(e.p[i].y)) return false;
  }
  return true;
}

// Projects p onto the segment and clamps to its ends. For p = (5, 3), a = (0, 0), b = (4, 0), t is
// 20 / 16 = 1.25, clamped to 1, and the distance is √(1 + 9) ≈ 3.16. A segment of no length is
// taken as a point, which avoids dividing by zero.
double dist_to_segment(Vec2 p, Vec2 a, Vec2 b) {
  Vec2 ab = b - a;
  double l2 = hypot2(ab);
  if (l2 == 0) return std::sqrt(hypot2(p - a));
  double t = std::min(std::max(dot(p - a, ab) / l2, 0.0), 1.0);
  return std::sqrt(hypot2((p - a) - ab * t));
}

// Rewrites a path whose stroke came out with points that are not finite. Curves whose control
// points lie within tol of their chord become lines; other elements are kept, apart from a cubic
// that ends on its second control point. cur follows the pen, since each chord starts where the
// element before ended.
void clean_path(const Path& in, double tol, Path& out) {
  out.clear();
  Vec2 cur{}, start{};
  for (const PathEl& e : in.els) {
    switch (e.verb) {
      case PathVerb::MoveTo:
        out.els.push_back(e);
        cur = start = e.p[0];
        break;
      case PathVerb::LineTo:
        out.els.push_back(e);
        cur = e.p[0];
        break;
      case PathVerb::Close:
        out.els.push_back(e);
        // A close takes the pen back to the subpath's start, and an element that follows without a
        // move begins there.
        cur = start;
        break;
      case PathVerb::QuadTo:
        if (dist_to_segment(e.p[0], cur, e.p[1]) <= tol)
          out.line_to(e.p[1]);
        else
          out.els.push_back(e);
        cur = e.p[1];
        break;
      case PathVerb::CubicTo: {
        Vec2 end = e.p[2];
        if (dist_to_segment(e.p[0], cur, end) <= tol && dist_to_segment(e.p[1], cur, end) <= tol) {
          out.line_to(end);
        } else {
          PathEl c = e;
          // With the second control point on the end, the curve's derivative there is zero and
          // gives no end direction. The point is moved tol towards the first control point: for
          // end (10, 0), first control (0, 10) and tol 0.1 it lands near (9.93, 0.07).
          if (e.p[1] == end) {
            auto pull = [&](Vec2 p) {
              Vec2 d = p - end;
              double l = std::sqrt(hypot2(d));
              c.p[1] = end + d * (tol / l);
            };
            if (std::sqrt(hypot2(e.p[0] - end)) > tol)
              pull(e.p[0]);
            else if (std::sqrt(hypot2(cur - end)) > tol)
              pull(cur);
          }
          out.els.push_back(c);
        }
        cur = end;
        break;
      }
    }
  }
}

}  // namespace

void SingleThreadedDispatcher::stroke_path(const Path& path, const StrokeStyle& style,
                                           const Affine& t, const Paint& paint, BlendMode bm,
                                           std::optional<uint8_t> threshold, Mask mask,
                                           const EncodedPaints& eps) {
  bound_recording(eps);
  if (over_budget()) return;
  stroke_outline(path, style, t);
  // The outline is still in the path's own coordinates, so t is applied here as for a fill. It is
  // filled non-zero because an outline may overlap itself, and even-odd would leave holes there.
  strip_generator.flatten(strip_generator.stroke_ctx, t, cull_box());
  ClipView v;
  strip_generator.generate_strips(threshold, strip_storage, FillRule::NonZero, clip_view(v));
  wide.coarse_generate(strip_storage.strips, paint, bm, std::move(mask), eps);
}

// Leaves the outline in strip_generator.stroke_ctx, replacing the one before, so it must be
// flattened before the next call. The path is stroked as given, and only an outline with a NaN or
// infinite point costs a cleaned copy and a second pass. The view gives the stroker the transform
// and the cull box.
void SingleThreadedDispatcher::stroke_outline(const Path& path, const StrokeStyle& style,
                                              const Affine& t) {
  const double tol = stroke_tolerance(t);
  Path& outline = strip_generator.stroke_ctx;
  StrokeScratch& scratch = strip_generator.stroke_scratch;
  const RectU16 box = cull_box();
  const StrokeView view{t, double(box.x0), double(box.y0), double(box.x1), double(box.y1)};
  folaria::raster::stroke_path(path, style, tol, outline, scratch, &view);
  if (!all_finite(outline)) {
    Path cleaned;
    clean_path(path, tol, cleaned);
    folaria::raster::stroke_path(cleaned, style, tol, outline, scratch, &view);
  }
}

void SingleThreadedDispatcher::draw_parts(const PathParts& next, size_t lines,
                                          const StrokeStyle* stroke, FillRule rule, const Affine& t,
                                          const Paint& paint, BlendMode bm,
                                          std::optional<uint8_t> threshold, Mask mask,
                                          const EncodedPaints& eps) {
  bound_recording(eps);
  if (over_budget()) return;
  // The lines of all parts gather in the line buffer and go to the tiles together.
  strip_generator.line_buf.clear();
  strip_generator.line_buf.reserve(lines);
  PathPart part;
  StrokeStyle style;
  if (stroke) style = *stroke;
  // A long path is seconds of parts: a stop is heeded between them.
  while (!stopped() && next(part)) {
    const Path* shape = &part.path;
    if (stroke) {
      style.start_cap = part.start_cap;
      style.end_cap = part.end_cap;
      style.dash_offset = part.dash_offset;
      stroke_outline(part.path, style, t);
      shape = &strip_generator.stroke_ctx;
    }
    strip_generator.flatten_append(*shape, t, cull_box());
  }
  // Lines gathered before a stop are only some of the shape, so nothing of them is recorded.
  if (stopped()) return;
  ClipView v;
  strip_generator.generate_strips(threshold, strip_storage, stroke ? FillRule::NonZero : rule,
                                  clip_view(v));
  wide.coarse_generate(strip_storage.strips, paint, bm, std::move(mask), eps);
}

// For y from 2.5 to 50.25, row0 is 0 and row1 is 13. Rows 0 and 12 are partial, so ra = 1 and rb =
// 12: eleven full rows, above the least of 8. Three pieces are cut, 2.5–4, 4–8 and 48–50.25, and
// the middle one is replayed for rows 1 to 11. The mask is moved from only when the answer is
// true, so the caller can still use it after false.
bool SingleThreadedDispatcher::rect_bands(double x0, double y0, double x1, double y1,
                                          const Paint& paint, BlendMode bm, Mask& mask,
                                          const EncodedPaints& eps) {
  // Fewer rows than that many whole bands hold too few repeated ones.
  if ((x1 - x0) * (y1 - y0) == 0.0 || y1 - y0 < 4.0 * kRepeatedRectRows) return false;
  // The tile rows the rectangle's strips span, and which of them it covers in part (as the
  // rectangle's strips are cut).
  const uint32_t row0 = u16sat(std::floor(y0)) / 4;
  const uint32_t row1 = std::min<uint32_t>(uint32_t(u16sat(std::ceil(y1))) + 3, 65535) / 4;
  const float fy0 = float(y0), fy1 = float(y1);
  auto is_partial = [&](uint32_t row) {
    const float t = float(4 * row);
    return (t < fy0 && fy0 < t + 4) || (t < fy1 && fy1 < t + 4);
  };
  if (row1 <= row0) return false;
  const uint32_t ra = row0 + uint32_t(is_partial(row0));
  // When the rectangle lies in a single row, that row is already taken off at the top, and the
  // first test keeps it from being taken off again at the bottom.
  const uint32_t rb = row1 - uint32_t(row1 - 1 > row0 && is_partial(row1 - 1));
  // Rows a rectangle covers wholly have the same strips and coverage: one of them is cut and
  // its pieces go into the tiles of the others as they are. A few rows are cut faster alone,
  // more of them beside partial rows, which are cut apart.
  const uint32_t least = kRepeatedRectRows * (ra > row0 || rb < row1 ? 2 : 1);
  if (rb < ra + least) return false;
  std::vector<Strip>& st = strip_storage.strips;
  std::vector<uint8_t>& al = strip_storage.alphas;
  // The partial rows and one full one, as their own rectangles (whose strips are the whole
  // one's), each without its row end but the last.
  auto part = [&](double a, double b) {
    const size_t n = st.size();
    canvas_rect_to_strips(level, x0, a, x1, b, st, al);
    if (st.size() == n) return false;  // no columns: nor has any other row
    st.pop_back();
    return true;
  };
  if (ra > row0 && !part(y0, 4.0 * ra)) return false;
  if (!part(4.0 * ra, 4.0 * ra + 4)) return false;
  if (rb < row1) part(4.0 * rb, y1);
  // The one row end that closes all the pieces sits on the last row: y = 48 when row1 is 13.
  st.push_back(Strip::make(65535, uint16_t(4 * row1 - 4), al.size(), false));
  wide.coarse_generate_rows(st, paint, bm, std::move(mask), eps, ra, rb);
  return true;
}

// Tries the cheapest recording first: the whole rectangle at once, then repeated bands, then plain
// strips. A clip rules out all the shortcuts, because its strips can differ from row to row.
void SingleThreadedDispatcher::fill_rect(double x0, double y0, double x1, double y1,
                                         const Paint& paint, BlendMode bm, Mask mask,
                                         const EncodedPaints& eps) {
  bound_recording(eps);
  if (over_budget()) return;
  RectU16 box = cull_box();
  auto fmin = [](double a, double b) {
    double r = std::min(a, b);
    return std::isnan(r) ? a : r;
  };
  auto fmax = [](double a, double b) {
    double r = std::max(a, b);
    return std::isnan(r) ? a : r;
  };
  // Corners may come in either order and are cut to the cull box. The high side is never let below
  // the low side: x from 60 to 80 in a box ending at 40 gives lox = 60 and hix = 60, an empty span
  // instead of a reversed one.
  double lox = fmax(fmin(x0, x1), box.x0), loy = fmax(fmin(y0, y1), box.y0);
  double hix = fmax(fmin(fmax(x0, x1), box.x1), lox), hiy = fmax(fmin(fmax(y0, y1), box.y1), loy);
  // The strip cutter appends, so strips of the draw before must go first. Their alphas stay, as
  // recorded commands still count on them.
  strip_storage.strips.clear();
  if (clip_context.clip_stack.empty()) {
    RectCoverage rc;
    if (!rc.init(lox, loy, hix, hiy)) return;  // no strips: nothing to record
    if (wide.coarse_rect(rc, strip_storage.alphas, paint, bm, mask, eps)) return;
    if (rect_bands(lox, loy, hix, hiy, paint, bm, mask, eps)) return;
    canvas_rect_to_strips(level, lox, loy, hix, hiy, strip_storage.strips, strip_storage.alphas);
    // Unclipped, every row between the edge rows has the same strips; replaying them pays
    // from a few dozen rows on.
    if (strip_storage.strips.size() > 48) {
      wide.coarse_generate_rows(strip_storage.strips, paint, bm, std::move(mask), eps);
      return;
    }
  } else {
    StripStorage& tmp = clip_context.temp_storage;
    tmp.clear();
    canvas_rect_to_strips(level, lox, loy, hix, hiy, tmp.strips, tmp.alphas);
    ClipView v = clip_context.view();
    canvas_intersect_clip(level, v.strips, view_of(tmp), strip_storage);
  }
  wide.coarse_generate(strip_storage.strips, paint, bm, std::move(mask), eps);
}

// The stored strips are already intersected with the clip below, so a draw needs to look at the
// top entry alone. That is why the new entry is pushed last: until then cull_box and clip_view
// still answer for the parent.
void SingleThreadedDispatcher::push_clip(const Path& path, FillRule rule, const Affine& t,
                                         std::optional<uint8_t> threshold) {
  ClipContext& cc = clip_context;
  cc.temp_storage.clear();
  // NaN stands for no point seen yet, and nmin and nmax then take the other value. A coordinate
  // that is NaN is passed over in the same way.
  double mnx = NAN, mny = NAN, mxx = NAN, mxy = NAN;
  auto acc = [&](Vec2 p) {
    Vec2 q = t.apply(p);
    auto nmin = [](double a, double b) {
      return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b);
    };
    auto nmax = [](double a, double b) {
      return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
    };
    mnx = nmin(mnx, q.x);
    mny = nmin(mny, q.y);
    mxx = nmax(mxx, q.x);
    mxy = nmax(mxy, q.y);
  };
  for (const PathEl& e : path.els) {
    int n = e.verb == PathVerb::Close     ? 0
            : e.verb == PathVerb::QuadTo  ? 2
            : e.verb == PathVerb::CubicTo ? 3
                                          : 1;
    // Control points are taken as they are: a Bézier curve stays inside their hull, so the box
    // holds the curve without solving for its extremes, though it may be larger than needed.
    for (int i = 0; i < n; i++) acc(e.p[i]);
  }
  // A path without points keeps this inverted box. Taking maxima of the low sides and minima of
  // the high sides below cannot turn it back into one with an area.
  RectU16 pb{65535, 65535, 0, 0};
  if (!std::isnan(mnx) && !std::isnan(mny)) {
    pb.x0 = u16sat(std::max(mnx, 0.0));
    pb.y0 = u16sat(std::max(mny, 0.0));
    pb.x1 = u16sat(std::ceil(mxx));
    pb.y1 = u16sat(std::ceil(mxy));
  }
  RectU16 box;
  if (!cc.clip_stack.empty()) {
    const RectU16& p = cc.clip_stack.back().bbox;
    box = {std::max(pb.x0, p.x0), std::max(pb.y0, p.y0), std::min(pb.x1, p.x1),
           std::min(pb.y1, p.y1)};
  } else {
    box = {pb.x0, pb.y0, std::min(pb.x1, wide.width), std::min(pb.y1, wide.height)};
  }
  strip_generator.flatten(path, t, cull_box());
  ClipView v;
  strip_generator.generate_strips(threshold, cc.temp_storage, rule, clip_view(v));
  // The offsets are read before the strips are appended, so they mark where this clip begins. Its
  // strips keep alpha indices counted from 0, which fits because view() moves the alpha pointer to
  // alpha_start.
  ClipData d{uint32_t(cc.storage.alphas.size()), uint32_t(cc.storage.strips.size()), box};
  cc.storage.strips.insert(cc.storage.strips.end(), cc.temp_storage.strips.begin(),
                           cc.temp_storage.strips.end());
  cc.storage.alphas.insert(cc.storage.alphas.end(), cc.temp_storage.alphas.begin(),
                           cc.temp_storage.alphas.end());
  cc.clip_stack.push_back(d);
}

void SingleThreadedDispatcher::pop_clip() {
  ClipContext& cc = clip_context;
  FOLARIA_RASTER_CHECK(!cc.clip_stack.empty(), "clip popped with none pushed");
  ClipData d = cc.clip_stack.back();
  cc.clip_stack.pop_back();
  // Clips are stacked end to end, so cutting the storage back to the popped clip's start leaves
  // those below untouched.
  if (cc.storage.strips.size() > d.strip_start) cc.storage.strips.resize(d.strip_start);
  if (cc.storage.alphas.size() > d.alpha_start) cc.storage.alphas.resize(d.alpha_start);
}

// The layer is pushed even when the budget is spent or the render stopped, so that each pop_layer
// still finds its partner. A null clip means an unclipped layer, while an empty strip list is a
// clip that lets nothing through. Ids start at 1 after a reset.
void SingleThreadedDispatcher::push_layer(const Path* clip, FillRule rule, const Affine& t,
                                          BlendMode bm, float opacity,
                                          std::optional<uint8_t> threshold, Mask mask,
                                          std::optional<Filter> filter) {
  uint32_t L = ++layer_id_next;
  const std::vector<Strip>* clip_strips = nullptr;
  static const std::vector<Strip> kEmptyClip;
  if (clip) {
    if (over_budget()) {
      // Over budget the clip cannot be recorded; drawing nothing is the safe reading of it.
      clip_strips = &kEmptyClip;
    } else {
      strip_generator.flatten(*clip, t, cull_box());
      ClipView v;
      // The layer's clip goes into strip_storage and not onto the clip stack, so its coverage
      // counts towards the budget like a draw's.
      strip_generator.generate_strips(threshold, strip_storage, rule, clip_view(v));
      clip_strips = &strip_storage.strips;
    }
  }
  // An opacity above 1 would wrap in the byte conversion.
  if (opacity > 1.0f) opacity = 1.0f;
  wide.push_layer(L, clip_strips, bm, opacity, std::move(mask), std::move(filter), t, render_graph);
}

void SingleThreadedDispatcher::pop_layer() { wide.pop_layer(render_graph); }

// Also drops the stop flag and puts the coverage limit and recording bound back to their defaults,
// so an owner has to set all three after this call, not before.
void SingleThreadedDispatcher::reset() {
  wide.reset();
  clip_context.clip_stack.clear();
  clip_context.storage.clear();
  clip_context.temp_storage.clear();
  strip_generator.reset();
  strip_storage.clear();
  // Most renders carry nothing: their reset then frees and builds nothing.
  if (carried.batches || !carried.depth.empty() || !carried.levels.empty())
    carried = CarriedTiles{};
  carried_alphas = 0;
  carried_error.reset();
  recording_bound = kRecordingBound;
  render_graph_reset(render_graph, wide.width, wide.height);
  layer_id_next = 0;
  coverage_full = false;
  max_coverage = ~uint64_t(0);
  stop.reset();
}

void SingleThreadedDispatcher::reshape(uint16_t w, uint16_t h, SimdLevel l) {
  wide.reshape(w, h);
  strip_generator.reshape(w, h, l);
  level = l;
  // Comes after the new size is in place, because it builds the render graph from wide.width and
  // wide.height.
  reset();
  for (StripStorage* s : {&strip_storage, &clip_context.storage, &clip_context.temp_storage}) {
    s->generation_mode = GenerationMode::Replace;
    s->replace_after = 0;
  }
  // The memo of the last solid colour belongs to the level that computed it.
  if (fine_scratch) fine_scratch->solid_memo = SolidMemo{};
}

// Counts capacity rather than size, since cleared vectors keep their storage. sizeof does not
// evaluate v[0], so an empty vector is fine here.
size_t SingleThreadedDispatcher::retained_bytes() const {
  auto b = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  size_t n = sizeof(*this) + wide.retained_bytes() + strip_generator.retained_bytes() +
             b(clip_context.storage.strips) + b(clip_context.storage.alphas) +
             b(clip_context.temp_storage.strips) + b(clip_context.temp_storage.alphas) +
             b(clip_context.clip_stack) + b(strip_storage.strips) + b(strip_storage.alphas) +
             b(render_graph.nodes) + b(render_graph.edges) + b(render_graph.node_execution_order) +
             b(region_scratch) + b(band_scratch);
  if (fine_scratch) n += sizeof(FineRasterizer) + b(fine_scratch->blend_buffers);
  return n;
}

}  // namespace folaria::raster
