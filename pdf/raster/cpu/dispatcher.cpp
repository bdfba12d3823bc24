#include "pdf/raster/cpu/dispatcher.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace folaria::raster {

ClipView ClipContext::view() const {
  const ClipData& d = clip_stack.back();
  ClipView v;
  v.strips = {storage.strips.data() + d.strip_start, storage.strips.size() - d.strip_start,
              storage.alphas.data() + d.alpha_start, storage.alphas.size() - d.alpha_start};
  v.bbox = d.bbox;
  return v;
}

void FilteredLayerStore::store(uint32_t layer_id, WideTilesBbox bbox, Pixmap pm) {
  for (Entry& e : entries) {
    if (e.layer_id == layer_id) {
      e.bbox = bbox;
      e.pixmap = std::move(pm);
      return;
    }
  }
  entries.push_back({layer_id, bbox, std::move(pm)});
}

const FilteredLayerStore::Entry* FilteredLayerStore::find(uint32_t layer_id) const {
  for (const Entry& e : entries)
    if (e.layer_id == layer_id) return &e;
  return nullptr;
}

SingleThreadedDispatcher::SingleThreadedDispatcher(uint16_t w, uint16_t h, SimdLevel l)
    : wide(w, h), strip_generator(w, h, l), level(l) {
  render_graph_reset(render_graph, w, h);
}

bool SingleThreadedDispatcher::over_budget() {
  uint64_t used = 2ull * wide.width * wide.height + strip_storage.alphas.size();
  uint64_t limit = std::min<uint64_t>(max_coverage, uint64_t(1) << 31);
  if (used >= limit) {
    coverage_full = true;
    return true;
  }
  return false;
}

RectU16 SingleThreadedDispatcher::cull_box() const {
  if (!clip_context.clip_stack.empty()) return clip_context.clip_stack.back().bbox;
  return {0, 0, wide.width, wide.height};
}

const ClipView* SingleThreadedDispatcher::clip_view(ClipView& v) const {
  if (clip_context.clip_stack.empty()) return nullptr;
  v = clip_context.view();
  return &v;
}

void SingleThreadedDispatcher::fill_path(const Path& path, FillRule rule, const Affine& t,
                                         const Paint& paint, BlendMode bm,
                                         std::optional<uint8_t> threshold, Mask mask,
                                         const EncodedPaints& eps) {
  if (over_budget()) return;
  strip_generator.flatten(path, t, cull_box());
  ClipView v;
  strip_generator.generate_strips(threshold, strip_storage, rule, clip_view(v));
  wide.coarse_generate(strip_storage.strips, paint, bm, std::move(mask), eps);
}

namespace {

bool all_finite(const Path& p) {
  for (const PathEl& e : p.els) {
    int n = e.verb == PathVerb::Close ? 0 : e.verb == PathVerb::QuadTo ? 2 : e.verb == PathVerb::CubicTo ? 3 : 1;
    for (int i = 0; i < n; i++)
      if (!std::isfinite(e.p[i].x) || !std::isfinite(e.p[i].y)) return false;
  }
  return true;
}

double dist_to_segment(Vec2 p, Vec2 a, Vec2 b) {
  Vec2 ab = b - a;
  double l2 = hypot2(ab);
  if (l2 == 0) return std::sqrt(hypot2(p - a));
  double t = std::min(std::max(dot(p - a, ab) / l2, 0.0), 1.0);
  return std::sqrt(hypot2((p - a) - ab * t));
}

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
        cur = start;
        break;
      case PathVerb::QuadTo:
        if (dist_to_segment(e.p[0], cur, e.p[1]) <= tol) out.line_to(e.p[1]);
        else out.els.push_back(e);
        cur = e.p[1];
        break;
      case PathVerb::CubicTo: {
        Vec2 end = e.p[2];
        if (dist_to_segment(e.p[0], cur, end) <= tol && dist_to_segment(e.p[1], cur, end) <= tol) {
          out.line_to(end);
        } else {
          PathEl c = e;
          if (e.p[1] == end) {
            auto pull = [&](Vec2 p) {
              Vec2 d = p - end;
              double l = std::sqrt(hypot2(d));
              c.p[1] = end + d * (tol / l);
            };
            if (std::sqrt(hypot2(e.p[0] - end)) > tol) pull(e.p[0]);
            else if (std::sqrt(hypot2(cur - end)) > tol) pull(cur);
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
  if (over_budget()) return;
  double aa = std::abs(t.a), ad = std::abs(t.d);
  double m = aa > ad ? aa : ad;
  if (std::isnan(m)) m = aa;
  double tol = m > 1.0 ? 0.25 / m : 0.25;
  Path& outline = strip_generator.stroke_ctx;
  StrokeScratch& scratch = strip_generator.stroke_scratch;
  folaria::raster::stroke_path(path, style, tol, outline, scratch);
  if (!all_finite(outline)) {
    Path cleaned;
    clean_path(path, tol, cleaned);
    folaria::raster::stroke_path(cleaned, style, tol, outline, scratch);
  }
  strip_generator.flatten(outline, t, cull_box());
  ClipView v;
  strip_generator.generate_strips(threshold, strip_storage, FillRule::NonZero, clip_view(v));
  wide.coarse_generate(strip_storage.strips, paint, bm, std::move(mask), eps);
}

void SingleThreadedDispatcher::fill_rect(double x0, double y0, double x1, double y1,
                                         const Paint& paint, BlendMode bm, Mask mask,
                                         const EncodedPaints& eps) {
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
  double lox = fmax(fmin(x0, x1), box.x0), loy = fmax(fmin(y0, y1), box.y0);
  double hix = fmax(fmin(fmax(x0, x1), box.x1), lox), hiy = fmax(fmin(fmax(y0, y1), box.y1), loy);
  strip_storage.strips.clear();
  if (clip_context.clip_stack.empty()) {
    canvas_rect_to_strips(level, lox, loy, hix, hiy, strip_storage.strips, strip_storage.alphas);
  } else {
    StripStorage& tmp = clip_context.temp_storage;
    tmp.clear();
    canvas_rect_to_strips(level, lox, loy, hix, hiy, tmp.strips, tmp.alphas);
    ClipView v = clip_context.view();
    canvas_intersect_clip(level, v.strips, view_of(tmp), strip_storage);
  }
  wide.coarse_generate(strip_storage.strips, paint, bm, std::move(mask), eps);
}

void SingleThreadedDispatcher::push_clip(const Path& path, FillRule rule, const Affine& t,
                                         std::optional<uint8_t> threshold) {
  ClipContext& cc = clip_context;
  cc.temp_storage.clear();
  double mnx = NAN, mny = NAN, mxx = NAN, mxy = NAN;
  auto acc = [&](Vec2 p) {
    Vec2 q = t.apply(p);
    auto nmin = [](double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); };
    auto nmax = [](double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); };
    mnx = nmin(mnx, q.x);
    mny = nmin(mny, q.y);
    mxx = nmax(mxx, q.x);
    mxy = nmax(mxy, q.y);
  };
  for (const PathEl& e : path.els) {
    int n = e.verb == PathVerb::Close ? 0 : e.verb == PathVerb::QuadTo ? 2 : e.verb == PathVerb::CubicTo ? 3 : 1;
    for (int i = 0; i < n; i++) acc(e.p[i]);
  }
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
  if (cc.storage.strips.size() > d.strip_start) cc.storage.strips.resize(d.strip_start);
  if (cc.storage.alphas.size() > d.alpha_start) cc.storage.alphas.resize(d.alpha_start);
}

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
      strip_generator.generate_strips(threshold, strip_storage, rule, clip_view(v));
      clip_strips = &strip_storage.strips;
    }
  }
  // An opacity above 1 would wrap in the byte conversion.
  if (opacity > 1.0f) opacity = 1.0f;
  wide.push_layer(L, clip_strips, bm, opacity, std::move(mask), std::move(filter), t,
                  render_graph);
}

void SingleThreadedDispatcher::pop_layer() { wide.pop_layer(render_graph); }

void SingleThreadedDispatcher::reset() {
  wide.reset();
  clip_context.clip_stack.clear();
  clip_context.storage.clear();
  clip_context.temp_storage.clear();
  strip_generator.reset();
  strip_storage.clear();
  render_graph_reset(render_graph, wide.width, wide.height);
  layer_id_next = 0;
  coverage_full = false;
}

// --- rasterisation ---------------------------------------------------------------------------

void canvas_split_regions(uint16_t w, uint16_t h, uint16_t x, uint16_t y, uint16_t bw,
                          uint16_t bh, uint8_t* buf, size_t len, std::vector<Region>& out) {
  out.clear();
  uint32_t cols = std::min<uint32_t>(bw > x ? bw - x : 0, w);
  uint32_t rows = std::min<uint32_t>(bh > y ? bh - y : 0, h);
  if (cols == 0 || rows == 0) return;
  size_t stride = size_t(bw) * 4;
  size_t origin = size_t(y) * stride + size_t(x) * 4;
  FOLARIA_RASTER_CHECK(origin + size_t(rows - 1) * stride + size_t(cols) * 4 <= len,
                       "region outside the buffer");
  for (uint32_t r = 0; r < (rows + 3) / 4; r++) {
    for (uint32_t c = 0; c < (cols + 255) / 256; c++) {
      Region reg;
      reg.x = uint16_t(c);
      reg.y = uint16_t(r);
      reg.width = uint16_t(std::min<uint32_t>(256, cols - 256 * c));
      reg.height = uint16_t(std::min<uint32_t>(4, rows - 4 * r));
      for (uint32_t k = 0; k < reg.height; k++)
        reg.rows[k] = buf + origin + size_t(4 * r + k) * stride + size_t(256 * c) * 4;
      out.push_back(reg);
    }
  }
}

namespace {
void fill_bg(ScratchTile& t, uint32_t bg, uint32_t live_columns) {
  if (bg == 0) {
    std::memset(t.b, 0, size_t(live_columns) * 16);
    return;
  }
  uint64_t pair = uint64_t(bg) | (uint64_t(bg) << 32);
  uint64_t block[2] = {pair, pair};
  for (uint32_t c = 0; c < live_columns; c++) std::memcpy(t.b + size_t(c) * 16, block, 16);
}
uint32_t live_of(const Region& r) { return (uint32_t(r.width) + 3) & ~3u; }
}  // namespace

void SingleThreadedDispatcher::render_layer_tile(FineRasterizer& st, const LevelFineOps& ops,
                                                 uint16_t col, uint16_t row, uint32_t layer_id,
                                                 uint32_t bg, const FilteredLayerStore& store,
                                                 const FineInputs& in) {
  const WideTile& tile = wide.tile(col, row);
  st.tile_x = col;
  st.tile_y = row;
  st.depth = 1;
  fill_bg(st.top(), bg, st.live_columns);
  const LayerCommandRanges* r = tile.layer_cmd_ranges.find(layer_id);
  if (!r) return;
  uint64_t i = r->render_range.start;
  const uint64_t end = std::min<uint64_t>(r->render_range.end, tile.cmds.size());
  while (i < end) {
    const Cmd& cmd = tile.cmds[i];
    if (cmd.tag == CmdTag::PushBuf && cmd.kind.tag == LayerKindTag::Filtered &&
        cmd.kind.id != layer_id) {
      ops.run_cmd(st, cmd, in);
      uint32_t nid = cmd.kind.id;
      const bool zero_clipped = i + 1 < tile.cmds.size() &&
                                tile.cmds[i + 1].tag == CmdTag::PushZeroClip &&
                                tile.cmds[i + 1].layer_id == nid;
      if (const auto* e = store.find(nid); e && !zero_clipped) {
        const RectU16& b = e->bbox.bbox;
        if (col >= b.x0 && col < b.x1 && row >= b.y0 && row < b.y1) {
          uint32_t px = uint32_t(col - b.x0) * 256, py = uint32_t(row - b.y0) * 4;
          const Pixmap& pm = e->pixmap;
          ScratchTile& top = st.top();
          for (uint32_t rr = 0; rr < 4 && py + rr < pm.height; rr++)
            for (uint32_t c = 0; c < 256 && px + c < pm.width; c++)
              std::memcpy(top.b + (c * 4 + rr) * 4, &pm.data[size_t(py + rr) * pm.width + px + c], 4);
        }
      }
      const LayerCommandRanges* nr = tile.layer_cmd_ranges.find(nid);
      i = nr ? std::max(i + 1, nr->render_range.end) : i + 1;
      continue;
    }
    ops.run_cmd(st, cmd, in);
    i++;
  }
}

void SingleThreadedDispatcher::rasterize_impl(uint8_t* buf, size_t len, uint16_t width,
                                              uint16_t height, const EncodedPaints& eps,
                                              const ImageResolver& resolver) {
  const LevelFineOps& ops = fine_ops(level);
  FineRasterizer st;
  std::fill(std::begin(st.top().b), std::end(st.top().b), uint8_t(0));
  FineInputs in{strip_storage.alphas, eps, wide.attrs, resolver};
  const uint32_t tpr = wide.columns(), trows = wide.rows();
  if (!render_graph.has_filters) {
    canvas_split_regions(width, height, 0, 0, width, height, buf, len, regions_);
    for (const Region& reg : regions_) {
      FOLARIA_RASTER_CHECK(reg.x < tpr && reg.y < trows, "region outside the wide-tile grid");
      const WideTile& tile = wide.tiles[size_t(reg.y) * tpr + reg.x];
      st.tile_x = reg.x;
      st.tile_y = reg.y;
      st.depth = 1;
      st.live_columns = live_of(reg);
      fill_bg(st.top(), tile.bg.premul_u8.to_u32(), st.live_columns);
      for (const Cmd& c : tile.cmds) ops.run_cmd(st, c, in);
      FOLARIA_RASTER_CHECK(st.depth >= 1, "blend stack emptied");
      ops.pack(st.top(), reg);
    }
    return;
  }
  FilteredLayerStore store;
  FilterScratch scratch;
  std::vector<Region> sub;
  std::vector<uint64_t> order = render_graph.node_execution_order;
  FOLARIA_RASTER_CHECK(render_graph.root_node.has_value(), "render graph without a root");
  order.push_back(*render_graph.root_node);
  for (uint64_t nid : order) {
    FOLARIA_RASTER_CHECK(nid < render_graph.nodes.size(), "render graph node out of range");
    const RenderNode& node = render_graph.nodes[nid];
    if (node.kind == RenderNodeKindTag::FilterLayer) {
      const RectU16& b = node.wtile_bbox.bbox;
      uint32_t wt = b.x1 > b.x0 ? b.x1 - b.x0 : 0, ht = b.y1 > b.y0 ? b.y1 - b.y0 : 0;
      // Boxes wider than a pixmap can hold are rendered without their filter.
      if (wt == 0 || ht == 0 || wt * 256 > 65535) continue;
      Pixmap pm = canvas_pixmap_new(uint16_t(wt * 256), uint16_t(ht * 4));
      canvas_split_regions(pm.width, pm.height, 0, 0, pm.width, pm.height, pm.bytes(),
                           pm.data.size() * 4, sub);
      for (const Region& reg : sub) {
        st.live_columns = live_of(reg);
        render_layer_tile(st, ops, uint16_t(b.x0 + reg.x), uint16_t(b.y0 + reg.y), node.layer_id,
                          0, store, in);
        ops.pack(st.top(), reg);
      }
      canvas_apply_filter_layer(node.filter, pm, scratch, node.transform);
      store.store(node.layer_id, node.wtile_bbox, std::move(pm));
    } else {
      canvas_split_regions(width, height, 0, 0, width, height, buf, len, regions_);
      for (const Region& reg : regions_) {
        FOLARIA_RASTER_CHECK(reg.x < tpr && reg.y < trows, "region outside the wide-tile grid");
        const WideTile& tile = wide.tiles[size_t(reg.y) * tpr + reg.x];
        st.live_columns = live_of(reg);
        render_layer_tile(st, ops, reg.x, reg.y, 0, tile.bg.premul_u8.to_u32(), store, in);
        ops.pack(st.top(), reg);
      }
    }
  }
}

std::optional<std::string> SingleThreadedDispatcher::rasterize(uint8_t* buf, size_t len,
                                                               uint16_t width, uint16_t height,
                                                               const EncodedPaints& eps,
                                                               const ImageResolver& resolver) {
  try {
    FOLARIA_RASTER_CHECK(wide.layer_stack.empty(), "render with a layer still open");
    rasterize_impl(buf, len, width, height, eps, resolver);
  } catch (const RasterInvariant& e) {
    return std::string("rasteriser invariant broken: ") + e.what();
  }
  return std::nullopt;
}

std::optional<std::string> SingleThreadedDispatcher::rasterize_region(
    uint8_t* buf, size_t len, uint16_t width, uint16_t height, uint16_t x, uint16_t y,
    uint16_t bw, uint16_t bh, const EncodedPaints& eps, const ImageResolver& resolver) {
  try {
    FOLARIA_RASTER_CHECK(wide.layer_stack.empty(), "render with a layer still open");
    const LevelFineOps& ops = fine_ops(level);
    FineRasterizer st;
    FineInputs in{strip_storage.alphas, eps, wide.attrs, resolver};
    canvas_split_regions(width, height, x, y, bw, bh, buf, len, regions_);
    const uint32_t tpr = wide.columns(), trows = wide.rows();
    for (const Region& reg : regions_) {
      FOLARIA_RASTER_CHECK(reg.x < tpr && reg.y < trows, "region outside the wide-tile grid");
      const WideTile& tile = wide.tiles[size_t(reg.y) * tpr + reg.x];
      st.tile_x = reg.x;
      st.tile_y = reg.y;
      st.depth = 1;
      st.live_columns = live_of(reg);
      ops.unpack(reg, st.top());
      // The tile background stands for draws the recording folded into it: composite it first.
      if (tile.bg.premul_u8.a != 0) {
        Paint p = Paint::make_solid(tile.bg);
        ops.fill_span(st, 0, 256, p, BlendMode{}, eps, resolver, nullptr, nullptr);
      }
      for (const Cmd& c : tile.cmds) ops.run_cmd(st, c, in);
      ops.pack(st.top(), reg);
    }
  } catch (const RasterInvariant& e) {
    return std::string("rasteriser invariant broken: ") + e.what();
  }
  return std::nullopt;
}

}  // namespace folaria::raster
