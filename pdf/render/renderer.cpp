/*
 * Turns one page into RGBA-sized pixels: it sizes the raster, records the page's content as
 * drawing calls, and rasterises them into a buffer of exactly four bytes a pixel. Control runs
 * from the public entry points through one routine that checks sizes and catches exceptions to one
 * that sets the transform, background, clip and groups and then runs the content. The buffer is
 * asked for only after the content has been read. Beside this stands a glyph cache shared between
 * renders through the caller's cache object: outlines, pixel bitmaps and tile-aligned strips, the
 * last two charged to one byte budget and dropped together.
 */
#include "pdf/render/renderer.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

#include "pdf/interpret/colour_convert.h"
#include "pdf/raster/cpu/simd_level.h"
#include "pdf/render/page_renderer.h"
#include "pdf/syntax/filter.h"

namespace folaria::render {

// ---- geometry between the two libraries ----

rs::Affine to_raster(const ip::Affine& a) { return rs::Affine{a.a, a.b, a.c, a.d, a.e, a.f}; }
ip::Affine to_interp(const rs::Affine& a) { return ip::Affine{a.a, a.b, a.c, a.d, a.e, a.f}; }

rs::Path to_raster(const ip::PathElements& p) {
  rs::Path out;
  out.els.reserve(p.size());
  for (const ip::PathEl& e : p) {
    switch (e.verb) {
      case ip::PathVerb::MoveTo:
        out.move_to({e.p[0].x, e.p[0].y});
        break;
      case ip::PathVerb::LineTo:
        out.line_to({e.p[0].x, e.p[0].y});
        break;
      case ip::PathVerb::QuadTo:
        out.quad_to({e.p[0].x, e.p[0].y}, {e.p[1].x, e.p[1].y});
        break;
      case ip::PathVerb::CubicTo:
        out.cubic_to({e.p[0].x, e.p[0].y}, {e.p[1].x, e.p[1].y}, {e.p[2].x, e.p[2].y});
        break;
      case ip::PathVerb::Close:
        out.close();
        break;
    }
  }
  return out;
}

// Moving the control points is enough, since an affine map of a Bézier curve is the curve of the
// mapped points. Close carries no points, so it maps none.
rs::Path path_transformed(const rs::Path& p, const rs::Affine& t) {
  rs::Path out = p;
  for (rs::PathEl& e : out.els) {
    int n = e.verb == rs::PathVerb::MoveTo || e.verb == rs::PathVerb::LineTo ? 1
            : e.verb == rs::PathVerb::QuadTo                                 ? 2
            : e.verb == rs::PathVerb::CubicTo                                ? 3
                                                                             : 0;
    for (int k = 0; k < n; k++) e.p[k] = t.apply(e.p[k]);
  }
  return out;
}

// One infinite or NaN coefficient is enough to turn the matrix down.
bool affine_finite(const rs::Affine& a) {
  return std::isfinite(a.a) && std::isfinite(a.b) && std::isfinite(a.c) && std::isfinite(a.d) &&
         std::isfinite(a.e) && std::isfinite(a.f);
}

// ---- the glyph outline cache ----

GlyphOutlineCache::Outline GlyphOutlineCache::find(const Key& k) const {
  // Null has two meanings here: the key is not in the map, or it was stored with a null outline.
  auto it = map_.find(k);
  return it == map_.end() ? nullptr : it->second;
}

// An outline is charged by its element count plus a flat 64 bytes, so a null one still costs
// something. There is no eviction one by one: when the budget would be passed the whole map goes.
// An outline larger than the budget is still stored, alone, after that flush.
void GlyphOutlineCache::insert(const Key& k, Outline o) {
  uint64_t cost = 64 + (o ? o->els.size() * sizeof(rs::PathEl) : 0);
  if (bytes_ + cost > kBudget) {
    map_.clear();
    bytes_ = 0;
  }
  auto [it, fresh] = map_.insert_or_assign(k, std::move(o));
  (void)it;
  // A replaced key adds nothing, as it was charged when it first went in.
  if (fresh) bytes_ += cost;
}

namespace {
// Xor-shifts and multiplications by odd constants can each be undone, so two different inputs
// never give the same result, while a change in one bit spreads over the word.
uint64_t mix64(uint64_t h) {
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

GlyphOutlineCache::CoverageKey coverage_key(const GlyphOutlineCache::Key& glyph,
                                            const rs::Affine& t) {
  // Only the place within a 4×4 tile goes into the key, so the same glyph a whole number of tiles
  // away shares an entry: origins 13.25 and 1.25 both give phase 1.25. Floor, not truncation,
  // keeps this true left of zero: -1.5 lies in the tile at -4, with phase 2.5.
  const double tile_x = 4 * std::floor(t.e / 4), tile_y = 4 * std::floor(t.f / 4);
  return {glyph, t.a, t.b, t.c, t.d, t.e - tile_x, t.f - tile_y};
}
}  // namespace

// The matrix and phase are hashed by their exact bits, without rounding, so nearly equal
// placements are separate entries. The memcpy reads those bits without breaking the aliasing
// rules.
size_t GlyphOutlineCache::CoverageKeyHash::operator()(const CoverageKey& k) const {
  uint64_t h = mix64(k.glyph.font.lo ^ mix64(k.glyph.font.hi ^ k.glyph.gid));
  for (double v : {k.a, k.b, k.c, k.d, k.phase_x, k.phase_y}) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    h = mix64(h ^ bits);
  }
  return size_t(h);
}

// The two keys have the same shape, so the pixel fractions simply stand where the tile phases
// would.
size_t GlyphOutlineCache::PixelKeyHash::operator()(const PixelKey& k) const {
  return CoverageKeyHash{}(CoverageKey{k.glyph, k.a, k.b, k.c, k.d, k.fraction_x, k.fraction_y});
}

// The cache owns what it returns, and a later make_coverage may destroy it by a flush or a
// replacement. An entry marked too_big is also found, which tells a glyph known not to fit from
// one not tried yet.
const GlyphOutlineCache::Coverage* GlyphOutlineCache::find_coverage(const Key& glyph,
                                                                    const rs::Affine& t) const {
  auto it = coverage_.find(coverage_key(glyph, t));
  return it == coverage_.end() ? nullptr : it->second.get();
}

namespace {

// The pixels of a coverage's strips, one byte each over its width × height.
GlyphOutlineCache::Bitmap bitmap_of(const GlyphOutlineCache::Coverage& cov) {
  GlyphOutlineCache::Bitmap b;
  b.width = cov.width;
  b.height = cov.height;
  b.alpha.assign(size_t(b.width) * b.height, 0);
  const std::vector<rs::Strip>& S = cov.shape.strips;
  const std::vector<uint8_t>& A = cov.shape.alphas;
  // A strip does not hold its length: it ends where the next one's coverage begins. Indices 0 and
  // 32 mean 32 bytes, four to a column, hence 8 columns. The last strip therefore only closes the
  // list, and the i + 1 bound also covers an empty one.
  for (size_t i = 0; i + 1 < S.size(); i++) {
    const rs::Strip& st = S[i];
    const rs::Strip& next = S[i + 1];
    // Passes over the closing strip and any strip whose four rows would run past the bottom of the
    // bitmap.
    if (st.x == 0xFFFF || st.y + 4u > b.height) continue;
    const uint32_t a0 = st.alpha_idx() / 4;
    const uint32_t a1 = std::min<uint32_t>(next.alpha_idx() / 4, uint32_t(A.size() / 4));
    uint8_t* const top = &b.alpha[size_t(st.y) * b.width];
    uint32_t x = st.x;
    for (uint32_t col = a0; col < a1 && x < b.width; col++, x++)
      for (uint32_t r = 0; r < 4; r++) top[size_t(r) * b.width + x] = A[4 * size_t(col) + r];
    // The flag sits on the strip after the gap, and counts only if both lie in the same row of
    // tiles. The pixels from this strip's end up to the next one's start are then fully covered
    // and have no bytes of their own.
    if (next.fill_gap() && next.y / 4 == st.y / 4) {
      const uint32_t end = std::min<uint32_t>(next.x, b.width);
      if (end > x)
        for (uint32_t r = 0; r < 4; r++) std::memset(top + size_t(r) * b.width + x, 255, end - x);
    }
  }
  return b;
}

// The strips of a bitmap whose top-left pixel lies at (x, y) of a coverage frame of whole tiles,
// made as the strip pass makes them: a strip per run of tiles with partial coverage, and the
// fully covered tiles between two strips of a row as the second one's gap fill.
void strips_of(const GlyphOutlineCache::Bitmap& b, int32_t x, int32_t y, uint16_t width,
               uint16_t height, rs::StripStorage& out) {
  // The bitmap copied into the frame, so that each tile reads its rows directly. The three
  // buffers are per-thread scratch kept only for their capacity: each call fills every byte it
  // reads first, so its strips cannot depend on what the thread drew before.
  thread_local std::vector<uint8_t> frame;
  thread_local std::vector<rs::Strip> strips;
  thread_local std::vector<uint8_t> alphas;
  // Zeroed in full, because the bitmap rarely lands on tile edges and the pixels around it must
  // read as empty.
  frame.assign(size_t(width) * height, 0);
  for (int32_t v = 0; v < b.height; v++) {
    const int32_t py = y + v;
    if (py < 0 || py >= height) continue;
    // Keeps only the columns that land inside the frame: for x = -2 the copy starts at the
    // bitmap's column 2 and writes to frame column 0.
    const int32_t u0 = std::max(0, -x), u1 = std::min<int32_t>(b.width, width - x);
    if (u1 > u0)
      std::memcpy(&frame[size_t(py) * width + size_t(x + u0)], &b.alpha[size_t(v) * b.width + u0],
                  size_t(u1 - u0));
  }
  strips.clear();
  // The most that can be written: each tile gives its 16 bytes at most once, so ap needs no bounds
  // check. This rests on width and height being multiples of 4.
  alphas.resize(size_t(width) * height);
  uint8_t* const a0 = alphas.data();
  uint8_t* ap = a0;
  const int32_t cols = width / 4;
  uint16_t last_row = 0;
  for (int32_t row = 0; row * 4 < height; row++) {
    const uint8_t* r0 = &frame[size_t(4 * row) * width];
    bool open = false;      // the tile before belongs to a strip of this row
    int32_t gap_from = -1;  // first of the covered tiles since the last strip, if any
    // Runs one step past the last tile and treats that step as empty, so covered tiles reaching
    // the right edge are still written out before the row ends.
    for (int32_t c = 0; c <= cols; c++) {
      uint32_t w[4] = {0, 0, 0, 0};
      if (c < cols)
        for (int k = 0; k < 4; k++) std::memcpy(&w[k], r0 + size_t(k) * width + 4 * c, 4);
      // Four rows of four bytes, each row read as one word: all zero under OR is an empty tile,
      // all ones under AND a fully covered one.
      const bool empty = c == cols || (w[0] | w[1] | w[2] | w[3]) == 0;
      const bool full = !empty && (w[0] & w[1] & w[2] & w[3]) == 0xFFFFFFFFu;
      // A covered tile can be left to a gap fill only when a strip stands before it in the row.
      // The first tile after empty ones fails this test and becomes a strip with its 255s written
      // out. Partial, full, full, partial thus gives strips at x 0 and 12, the second with the gap
      // flag, and 32 bytes of coverage.
      if (full && (open || gap_from >= 0)) {
        open = false;
        if (gap_from < 0) gap_from = c;
        continue;
      }
      if (gap_from >= 0 && empty) {
        // Covered tiles that no strip follows go on as coverage of the strip before them.
        const size_t n = size_t(16) * size_t(c - gap_from);
        // These bytes follow directly on the open strip's own, so they lengthen it: one partial
        // and two full tiles make 16 + 32 bytes, or 12 columns.
        std::memset(ap, 255, n);
        ap += n;
      }
      if (empty) {
        gap_from = -1;
        open = false;
        continue;
      }
      if (!open) {
        strips.push_back(
            rs::Strip::make(uint16_t(4 * c), uint16_t(4 * row), size_t(ap - a0), gap_from >= 0));
        gap_from = -1;
        open = true;
      }
      // Column by column, four rows each, as the strips keep them.
      for (int px = 0; px < 4; px++)
        for (int k = 0; k < 4; k++) *ap++ = r0[size_t(k) * width + size_t(4 * c + px)];
      last_row = uint16_t(4 * row);
    }
  }
  // The closing strip marks where the last real strip's coverage ends, which bitmap_of relies on.
  // A glyph with no covered pixel gets no strips at all.
  if (!strips.empty()) strips.push_back(rs::Strip::make(0xFFFF, last_row, size_t(ap - a0), false));
  out.generation_mode = rs::GenerationMode::Replace;
  out.strips.assign(strips.begin(), strips.end());
  out.alphas.assign(a0, ap);
}

}  // namespace

// Makes room for an entry and charges it. Both maps share the counter, so both are emptied at
// once, and every Coverage pointer handed out before is then dead. The caller must first turn away
// a cost above the whole budget, as this charges it regardless.
void GlyphOutlineCache::keep(uint64_t cost) {
  if (coverage_bytes_ + cost > coverage_budget_) {
    coverage_.clear();
    bitmaps_.clear();
    coverage_bytes_ = 0;
  }
  coverage_bytes_ += cost;
}

bool GlyphOutlineCache::rasterise_bitmap(const rs::Path& outline, const rs::Affine& local,
                                         rs::SimdLevel level, Bitmap& out) {
  // The control points bound the shape.
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  // A Bézier curve stays within the hull of its control points, so their box may be larger than
  // the shape but never smaller.
  for (const rs::PathEl& e : outline.els) {
    const int n = e.verb == rs::PathVerb::Close     ? 0
                  : e.verb == rs::PathVerb::QuadTo  ? 2
                  : e.verb == rs::PathVerb::CubicTo ? 3
                                                    : 1;
    for (int i = 0; i < n; i++) {
      const rs::Vec2 p = local.apply(e.p[i]);
      x0 = std::min(x0, p.x);
      y0 = std::min(y0, p.y);
      x1 = std::max(x1, p.x);
      y1 = std::max(y1, p.y);
    }
  }
  const double side = kCoverageSide;
  // The 8 pixels held back pay for rounding outwards: up to 4 on the near side, then the spare
  // pixel and the rounding up to a tile on the far side.
  if (!(x1 - x0 < side - 8) || !(y1 - y0 < side - 8)) return false;
  Coverage cov;
  // The box grows to whole tiles. Points from -1.5 to 9.2 give x = -4 and a width of 4 × ceil(14.2
  // / 4) = 16. Subtracting x and y from the transform then puts the outline at non-negative
  // coordinates.
  cov.x = int32_t(4 * std::floor(x0 / 4));
  cov.y = int32_t(4 * std::floor(y0 / 4));
  rs::Affine frame = local;
  frame.e -= cov.x;
  frame.f -= cov.y;
  cov.width = uint16_t(4 * std::ceil((x1 - cov.x + 1) / 4));
  cov.height = uint16_t(4 * std::ceil((y1 - cov.y + 1) / 4));
  // The generator is kept from glyph to glyph and built again only when the SIMD level changes, so
  // it has to be reset before each use.
  if (!generator_ || generator_->level != level)
    generator_ = std::make_unique<rs::StripGenerator>(kCoverageSide, kCoverageSide, level);
  generator_->reset();
  generator_->flatten(outline, frame, rs::RectU16{0, 0, cov.width, cov.height});
  cov.shape.generation_mode = rs::GenerationMode::Replace;
  generator_->generate_strips(std::nullopt, cov.shape, rs::FillRule::NonZero, nullptr);
  out = bitmap_of(cov);
  // bitmap_of sets only the size and pixels; the position relative to the glyph's origin is added
  // here.
  out.x = cov.x;
  out.y = cov.y;
  return true;
}

// Builds and stores the strips for one glyph placement, from a kept bitmap where there is one and
// from the outline otherwise. Returns null, storing nothing, when the budget is zero or too small
// for this entry alone. The pointer holds only until a later call flushes or replaces the entry.
// If given, moved is set to true only when a kept bitmap was reused.
const GlyphOutlineCache::Coverage* GlyphOutlineCache::make_coverage(const Key& glyph,
                                                                    const rs::Path& outline,
                                                                    const rs::Affine& t,
                                                                    rs::SimdLevel level,
                                                                    bool* moved) {
  if (moved) *moved = false;
  if (coverage_budget_ == 0) return nullptr;
  const CoverageKey key = coverage_key(glyph, t);
  auto cov = std::make_unique<Coverage>();
  // The origin's whole pixel within its tile, and the fraction of a pixel beyond it.
  const double ex = std::floor(t.e), ey = std::floor(t.f);
  const int32_t ix = int32_t(ex - 4 * std::floor(ex / 4)),
                iy = int32_t(ey - 4 * std::floor(ey / 4));
  const PixelKey pixel_key{glyph, t.a, t.b, t.c, t.d, t.e - ex, t.f - ey};
  // The glyph is always rasterised with its origin in the tile's first pixel and then moved to
  // its place: rasterised at another whole-pixel place it may differ by a level here and there,
  // and which place came first depends on the pages this cache saw before.
  const Bitmap* b = nullptr;
  Bitmap made;
  if (auto found = bitmaps_.find(pixel_key); found != bitmaps_.end()) {
    b = &found->second;
  } else {
    rs::Affine local = t;
    local.e = pixel_key.fraction_x;
    local.f = pixel_key.fraction_y;
    if (rasterise_bitmap(outline, local, level, made)) b = &made;
  }
  if (!b) {
    // Stored like any other entry, without strips, so the next lookup finds the answer instead of
    // measuring the outline again.
    cov->too_big = true;
  } else {
    const int32_t x0 = ix + b->x, y0 = iy + b->y;
    // Dividing by 4.0 rounds down below zero, where integer division would round towards it. With
    // ix = 1 and a bitmap 16 wide at -4, x0 is -3, the tile starts at -4, the bitmap sits 1 pixel
    // in, and the width becomes 20.
    cov->x = int32_t(4 * std::floor(x0 / 4.0));
    cov->y = int32_t(4 * std::floor(y0 / 4.0));
    cov->width = uint16_t(4 * ((x0 + b->width - cov->x + 3) / 4));
    cov->height = uint16_t(4 * ((y0 + b->height - cov->y + 3) / 4));
    strips_of(*b, x0 - cov->x, y0 - cov->y, cov->width, cov->height, cov->shape);
  }
  const bool retiled = b && b != &made;
  // What the entry holds in the heap: its map node and record besides its strips.
  const uint64_t cost =
      256 + cov->shape.strips.capacity() * sizeof(rs::Strip) + cov->shape.alphas.capacity();
  if (cost > coverage_budget_) return nullptr;
  // May drop the bitmaps: b is not read past this point.
  keep(cost);
  if (moved) *moved = retiled;
  if (b == &made) {
    const uint64_t bitmap_cost = 160 + made.alpha.capacity();
    // The bitmap is a bonus: it is kept only if it fits in what is left, and never causes a flush
    // that would drop the strips just paid for.
    if (coverage_bytes_ + bitmap_cost <= coverage_budget_) {
      coverage_bytes_ += bitmap_cost;
      bitmaps_.insert_or_assign(pixel_key, std::move(made));
    }
  }
  auto [it, fresh] = coverage_.insert_or_assign(key, std::move(cov));
  (void)fresh;
  return it->second.get();
}

RenderCache pdf_render_cache_new() {
  return RenderCache{ip::interp_cache_new(), std::make_shared<GlyphOutlineCache>()};
}

// ---- clip device ----

void PageRenderer::push_clip(const ip::PathElements& device_path, ip::FillRule rule) {
  // The path comes in device coordinates, so the transform is set to identity lest it be applied
  // twice. Neither it nor the fill rule is put back afterwards, so a later draw must set its own.
  rc.set_fill_rule(rule == ip::FillRule::EvenOdd ? rs::FillRule::EvenOdd : rs::FillRule::NonZero);
  rs::Path p = to_raster(device_path);
  rc.set_transform(rs::Affine{});
  rc.push_clip(p);
  count(&RenderCounters::clips_pushed);
}

void PageRenderer::pop_clip() { rc.pop_clip(); }

// Brings the rasteriser's mask into line with the graphics state that is now on top. A soft mask
// that yields nothing clears the mask, so the one of the state just left does not stay in force.
void PageRenderer::restored(const ip::GraphicsState& top) {
  if (top.paint.soft_mask) {
    current_soft_mask = pdf_render_soft_mask_get(*this, *top.paint.soft_mask);
    if (current_soft_mask)
      rc.set_mask(current_soft_mask);
    else
      rc.clear_mask();
  } else {
    clear_soft_mask();
  }
}

// ---- page size ----

namespace {

struct PageBox {
  double x0, y0, x1, y1;
};

// The part of the crop box inside the media box. Boxes that do not meet collapse to zero size
// instead of turning negative: crop 700 to 800 against media 0 to 612 gives 700 to 700.
PageBox page_box(const syntax::PdfPage& page) {
  const auto& c = page.crop_box;
  const auto& m = page.media_box;
  PageBox b;
  b.x0 = std::fmax(c[0], m[0]);
  b.x1 = std::fmax(std::fmin(c[2], m[2]), b.x0);
  b.y0 = std::fmax(c[1], m[1]);
  b.y1 = std::fmax(std::fmin(c[3], m[3]), b.y0);
  return b;
}

std::pair<float, float> page_points(const syntax::PdfPage& page) {
  PageBox b = page_box(page);
  double bw = b.x1 - b.x0, bh = b.y1 - b.y0;
  float W = std::fabs(static_cast<float>(bw)), H = std::fabs(static_cast<float>(bh));
  float u = page.user_unit;
  float w, h;
  constexpr float kTiny = 1.0f / 4096;
  // Written as a negated test so that NaN also lands here. One unusable side replaces both, giving
  // a US Letter page.
  if (!(W > kTiny) || !(H > kTiny)) {
    w = 612;
    h = 792;
  } else {
    // The smallest side in user units that still comes to one point after the multiplication by u
    // below: 0.5 for u = 2. If 1 / u was rounded down, the next float up is taken so that the
    // product does not fall short of 1.
    float m = 1.0f / u;
    if (m * u < 1.0f) m = std::nextafter(m, std::numeric_limits<float>::infinity());
    w = static_cast<float>(std::fmax(bw, double(m)));
    h = static_cast<float>(std::fmax(bh, double(m)));
  }
  w *= u;
  h *= u;
  // An odd number of quarter turns swaps the sides, after the limits and the user unit have been
  // applied.
  if (page.rotation == 1 || page.rotation == 3) std::swap(w, h);
  return {w, h};
}

// A partly covered pixel row or column is kept, as the page-job pool and the peers size pages;
// a thousandth of a pixel absorbs the rounding of the scale (612 pt at 150 dpi stays 1275) and
// no more (72.01 pt at 72 dpi is 73 pixels).
uint16_t pixels(float points, float scale) {
  float v = std::ceil(points * scale - kPartialPixel);
  return rs::u16sat(v);
}

}  // namespace

// No value means the size is accepted, the limit itself included. The product is taken in 64 bits,
// since two 32-bit sides could overflow.
std::optional<std::string> pdf_render_size_refusal(uint32_t width, uint32_t height) {
  const uint64_t pixels = uint64_t(width) * height;
  if (pixels <= kMaxRasterPixels) return std::nullopt;
  return "a raster of " + std::to_string(width) + "x" + std::to_string(height) + " pixels (" +
         std::to_string(pixels) + ") is over the renderer's budget of " +
         std::to_string(kMaxRasterPixels) +
         " pixels: render the page at a lower scale or a region of it at a time";
}

// A width or height in the settings replaces the computed one, each on its own. It changes the
// raster only, not the scale of the content, so together with the offsets it can select a region
// of the page.
std::pair<uint16_t, uint16_t> pdf_render_page_size(const syntax::PdfPage& page,
                                                   const PageRenderSettings& s) {
  auto [w, h] = page_points(page);
  return {s.width ? *s.width : pixels(w, s.scale_x), s.height ? *s.height : pixels(h, s.scale_y)};
}

// ---- the page ----

namespace {

void render_page_body(const syntax::PdfPage& page, RenderCache& cache,
                      const ip::InterpreterSettings& settings, const PageRenderSettings& prs,
                      uint16_t width, uint16_t height, rs::RenderContext& rc,
                      RenderCounters* counters, std::optional<ip::FontPrefetch>& prefetch,
                      ip::PageState& page_state) {
  auto T = syntax::pdf_page_initial_transform(page);
  double sx = prs.scale_x, sy = prs.scale_y;
  // The page's own transform, then the scale, then the offset, which is therefore in device
  // pixels. With a scale of 2, an offset of 100 moves the content by 100 pixels, not 200.
  ip::Affine D{sx * T[0],
               sy * T[1],
               sx * T[2],
               sy * T[3],
               sx * T[4] - prs.offset_x,
               sy * T[5] - prs.offset_y};
  syntax::PdfXrefHandle doc;
  if (const auto* h = page.ctx().doc_handle()) doc = *h;
  auto shared_settings = std::make_shared<const ip::InterpreterSettings>(settings);
  ip::InterpretContext ctx =
      ip::interp_context_new(page_state, D, ip::Rect{0, 0, double(width), double(height)},
                             cache.interp, doc, shared_settings);
  PageAllowance allowance;
  PageRenderer r(rc, cache.glyphs, counters, &allowance, page_state);
  r.recolor = prs.recolor;
  r.soft_mask_option = settings.skip_tiny_images ? 1 : 0;
  if (prs.max_coverage) rc.set_max_coverage(*prs.max_coverage);
  const bool recolor_off = prs.recolor.mode == 2;
  // Decides whether the background is painted inside the page group or beneath it: in mode 2 the
  // group is opened only after the background and clip. The closing code at the end has to mirror
  // this order.
  if (!recolor_off) pdf_render_push_group(r, nullptr, 0, 1.0f);
  rc.set_paint(
      rs::SolidColor{{prs.background[0], prs.background[1], prs.background[2], prs.background[3]}});
  rc.set_paint_transform(rs::Affine{});
  rc.set_transform(rs::Affine{});
  r.set_blend(rs::BlendMode{});
  // Done before the clip is pushed, so that raster pixels outside the page box get the background
  // too.
  rc.fill_rect(0, 0, width, height);
  {
    PageBox b = page_box(page);
    rs::Path clip;
    clip.rect(b.x0, b.y0, b.x1, b.y1);
    rc.set_fill_rule(rs::FillRule::NonZero);
    rc.set_transform(rs::Affine{});
    // The corners are mapped here, under an identity transform, so the clip follows the page box
    // through scale, offset and rotation.
    rc.push_clip(path_transformed(clip, to_raster(D)));
  }
  if (recolor_off) pdf_render_push_group(r, nullptr, 0, 1.0f);

  // One decode budget serves the page's content and its annotations together; it is raised to the
  // largest value once both have run.
  page_state.decode.budget = settings.decode_budget;
  page_state.decode.status = 0;
  const bool truncated = pdf_run_page_content(page, ctx, r);
  if (truncated) r.warn(ctx, 2);
  report_run_flags(ctx, r);
  if (settings.render_annotations) pdf_render_annotations(page, ctx, r);

  page_state.decode.budget = ~uint64_t(0);
  page_state.decode.status = 0;
  // Checked after the last draw, so that a page missing some of its draws is reported as
  // incomplete instead of passing for whole.
  if (rc.coverage_full()) {
    ip::interp_set_incomplete(page_state,
                              "the rasteriser's coverage budget (2^31 coverage bytes at most) was "
                              "used up: later draws were left out");
    r.warn(ctx, 2);
  }
  // Clip and group are closed in the reverse of the order in which they were opened above.
  if (!recolor_off) {
    rc.pop_clip();
    pdf_render_pop_group(r);
  } else {
    pdf_render_pop_group(r);
    rc.pop_clip();
  }
  // Ended here because the reading is over; left to the caller's scope, it would last through the
  // rasterising as well.
  prefetch.reset();
}

}  // namespace

namespace {

// Returns the error text, or nothing on success. Exceptions derived from std::exception that are
// thrown inside the try block become text as well.
std::optional<std::string> render_page_pixels(const syntax::PdfPage& page, RenderCache& cache,
                                              const ip::InterpreterSettings& settings,
                                              const PageRenderSettings& prs, size_t len,
                                              const std::function<uint8_t*()>& buffer,
                                              RenderCounters* counters,
                                              const std::function<void()>& begun, bool& begun_page,
                                              ip::PageState& page_state) {
  auto [width, height] = pdf_render_page_size(page, prs);
  // The length must match exactly, with no padding between rows: 1275 × 1650 pixels need 8,415,000
  // bytes.
  if (uint64_t(width) * height * 4 != len) {
    return "render buffer of " + std::to_string(len) + " bytes for a " + std::to_string(width) +
           "x" + std::to_string(height) + " page (" + std::to_string(uint64_t(width) * height * 4) +
           " bytes needed)";
  }
  if (auto refused = pdf_render_size_refusal(width, height)) return refused;
  if (!cache.glyphs) cache.glyphs = std::make_shared<GlyphOutlineCache>();
  try {
    // The page's own fonts start loading on other threads before anything else, while the render
    // context and the interpreter are made and the content is read up to its first text (only
    // those the document's font store keeps for every job).
    std::optional<ip::FontPrefetch> prefetch;
    if (cache.interp.fonts) {
      const syntax::ResourcesRef& res = page.resources.ref();
      if (res && res->font) {
        // With the budget the interpreter's context gives the page's font decoding.
        prefetch.emplace(*cache.interp.fonts, settings.font_settings(), res->font,
                         settings.decode_budget);
      }
    }
    rs::RenderContext rc(width, height, rs::settings_for_level(rs::detected_simd_level()));
    rc.set_stop(settings.stop_flag);
    if (begun) begun();
    // An out parameter, not part of the result, because the caller needs it on the error paths
    // too: from here on the page state may hold reasons that belong to this page.
    begun_page = true;
    render_page_body(page, cache, settings, prs, width, height, rc, counters, prefetch, page_state);
    // A render given up while it was read needs no buffer: its rasterising would stop at once.
    if (rc.stop() && rc.stop()->load(std::memory_order_relaxed))
      return std::string("the render was stopped");
    uint8_t* buf = buffer();
    // No buffer is not an error: the page has been read, nothing is rasterised, and no error text
    // is returned.
    if (!buf) return std::nullopt;
    return rc.render_to_buffer(buf, len, width, height);
  } catch (const std::bad_alloc&) {
    // Must come before the handler for std::exception, from which bad_alloc derives, or it would
    // never be reached.
    return std::string("out of memory while rendering the page");
  } catch (const std::exception& e) {
    return std::string("page render failed: ") + e.what();
  }
}

PageRenderOutcome render_page_outcome(const syntax::PdfPage& page, RenderCache& cache,
                                      const ip::InterpreterSettings& settings,
                                      const PageRenderSettings& prs, size_t len,
                                      const std::function<uint8_t*()>& buffer,
                                      RenderCounters* counters, const std::function<void()>& begun,
                                      ip::PageState& page_state) {
  PageRenderOutcome out;
  bool begun_page = false;
  out.error = render_page_pixels(page, cache, settings, prs, len, buffer, counters, begun,
                                 begun_page, page_state);
  // A refused buffer or raster starts no page: the state then holds no reason of this one.
  if (begun_page) out.incomplete_why = ip::interp_incomplete_text(page_state);
  return out;
}

}  // namespace

PageRenderOutcome pdf_render_page(const syntax::PdfPage& page, RenderCache& cache,
                                  const ip::InterpreterSettings& settings,
                                  const PageRenderSettings& prs, size_t len,
                                  const std::function<uint8_t*()>& buffer, RenderCounters* counters,
                                  const std::function<void()>& begun) {
  // A fresh state for each call keeps one page's decode status and incomplete reasons out of the
  // next.
  ip::PageState page_state;
  return render_page_outcome(page, cache, settings, prs, len, buffer, counters, begun, page_state);
}

PageRenderOutcome pdf_render_page(const syntax::PdfPage& page, RenderCache& cache,
                                  const ip::InterpreterSettings& settings,
                                  const PageRenderSettings& prs, uint8_t* buf, size_t len,
                                  RenderCounters* counters) {
  return pdf_render_page(
      page, cache, settings, prs, len, [buf] { return buf; }, counters);
}

PageRenderOutcome pdf_render_page(const syntax::PdfPage& page, RenderCache& cache,
                                  const ip::InterpreterSettings& settings,
                                  const PageRenderSettings& prs, uint8_t* buf, size_t len,
                                  ip::PageState& page_state, RenderCounters* counters) {
  // The state belongs to the caller here, who can go on reading it after the render; no begun
  // callback is passed.
  return render_page_outcome(
      page, cache, settings, prs, len, [buf] { return buf; }, counters, {}, page_state);
}

}  // namespace folaria::render
