#include "pdf/raster/core/wide.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

namespace folaria::raster {

namespace {
uint32_t strip_width(const std::vector<Strip>& s, size_t i) {
  int64_t w = int64_t(s[i + 1].alpha_idx() / 4) - int64_t(s[i].alpha_idx() / 4);
  return w > 0 ? uint32_t(w) : 0;
}
uint32_t div_ceil(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// A draw command as two words over a template: its first half carries everything a piece
// changes (tag, blend, x, width, alpha_offset, attrs_idx), the second is the template's.
static_assert(std::endian::native == std::endian::little);
static_assert(offsetof(Cmd, x) == 4 && offsetof(Cmd, width) == 6 &&
              offsetof(Cmd, alpha_offset) == 8 && offsetof(Cmd, attrs_idx) == 12 &&
              sizeof(Cmd) == 32);
struct CmdWords {
  uint64_t head = 0, attrs = 0;  // bytes 0..7 without x and width; bytes 8..15 without the offset
  unsigned char tail[16] = {};
  CmdWords() = default;
  explicit CmdWords(const Cmd& c) {
    unsigned char b[32];
    std::memcpy(b, &c, 32);
    uint32_t h;
    std::memcpy(&h, b, 4);
    head = h;
    attrs = uint64_t(c.attrs_idx) << 32;
    std::memcpy(tail, b + 16, 16);
  }
  void put(Cmd* dst, uint32_t x, uint32_t width, uint32_t alpha_offset) const {
    // x and width joined in 32 bits first: from `uint64_t(width) << 48` GCC reloads a spilled
    // width with an 8-byte load over its 4-byte store, which waits for the store to complete.
    const uint64_t lo = head | uint64_t(x | width << 16) << 32;
    const uint64_t hi = attrs | alpha_offset;
    unsigned char* d = reinterpret_cast<unsigned char*>(dst);
    std::memcpy(d, &lo, 8);
    std::memcpy(d + 8, &hi, 8);
    std::memcpy(d + 16, tail, 16);
  }
};
}  // namespace

bool compose_is_destructive(Compose c) {
  switch (c) {
    case Compose::Clear:
    case Compose::Copy:
    case Compose::SrcIn:
    case Compose::DestIn:
    case Compose::SrcOut:
    case Compose::DestAtop:
      return true;
    default:
      return false;
  }
}

bool layer_needs_buf(const BlendMode& bm, float opacity, bool has_mask, bool has_filter,
                     bool has_clip) {
  return !(bm.is_default() && opacity == 1.0f && !has_mask && !has_filter && has_clip);
}

void WideTileGrid::lay_out(uint32_t cols, uint32_t rows, CmdArena* arena) {
  drop();
  const size_t n = (size_t(rows) + 1) * cols;
  if (n > cap_) {
    // Left as the allocator gives it: rows are made as they are reached.
    ::operator delete(p_);
    p_ = nullptr;
    cap_ = 0;
    p_ = static_cast<WideTile*>(::operator new(n * sizeof(WideTile)));
    cap_ = n;
  }
  cols_ = cols;
  rows_ = rows;
  arena_ = arena;
  made_.assign(size_t(rows) + 1, 0);
  build_rows(rows, rows + 1);
  build(0, 1);
}

// Rows one after another in one call: a narrow grid's rows are made at a call per draw, not per
// row. Locals, not members: the tile stores may alias any member as far as the compiler knows.
void WideTileGrid::build_rows(uint32_t r0, uint32_t r1) {
  uint8_t* const made = made_.data();
  const uint32_t cols = cols_;
  CmdArena* const arena = arena_;
  const uint8_t now = made_now_;
  for (uint32_t r = r0; r < r1; r++) {
    if (made[r] == now) continue;
    WideTile* const row = p_ + size_t(r) * cols;
    if (made[r] != kNone) {
      for (uint32_t c = 0; c < cols; c++) row[c].reset_draws();
    } else {
      const uint16_t y = uint16_t(r * 4);
      for (uint32_t c = 0; c < cols; c++) new (row + c) WideTile(uint16_t(c * 256), y, arena);
    }
    made[r] = now;
  }
}

void WideTileGrid::drop() {
  // Tiles holding no storage of their own (their lists live in the arena) end with nothing to
  // free: the walk over every tile made, long out of the caches by now, is skipped.
  if (owning_) {
    for (uint32_t r = 0; r < made_.size(); r++) {
      if (made_[r] == kNone) continue;
      WideTile* row = p_ + size_t(r) * cols_;
      for (uint32_t c = 0; c < cols_; c++) row[c].~WideTile();
    }
  }
  std::fill(made_.begin(), made_.end(), kNone);
  owning_ = false;
}

Wide::Wide(uint16_t w, uint16_t h) : width(w), height(h) {
  tiles.lay_out(columns(), rows(), &cmd_arena);
}

void Wide::reshape(uint16_t w, uint16_t h) {
  reset();
  if (w == width && h == height) return;
  width = w;
  height = h;
  // The tiles' lists go with them, so their chunks can be handed out again.
  tile_extra_bytes_ = 0;
  tiles.lay_out(columns(), rows(), &cmd_arena);
  cmd_arena.rewind();
}

void Wide::restart() {
  if (layer_stack.empty()) {
    reset();
    tile_extra_bytes_ = 0;
    tiles.lay_out(columns(), rows(), &cmd_arena);
    cmd_arena.rewind();
    return;
  }
  tiles.build(0, rows());
  for (WideTile& t : tiles) {
    t.cmds.bind(&cmd_arena);
    t.bg = PremulColor{};
    t.carried = t.n_bufs > 0;
  }
  cmd_arena.rewind();
  repeat_row0 = repeat_row1 = 0;
  attrs.fill.clear();
  attrs.masks.clear();
}

size_t Wide::retained_bytes() const {
  size_t b = tiles.bytes() + cmd_arena.bytes() + tile_extra_bytes_;
  b += attrs.fill.capacity() * sizeof(FillAttrs) + attrs.clip.capacity() * sizeof(ClipAttrs) +
       attrs.masks.capacity() * sizeof(Mask) + attrs.filters.capacity() * sizeof(Filter);
  for (const LayerKindAndOccupiedTiles& e : layers_needing_buf_stack.stack)
    b += e.occupied_tiles.capacity() * sizeof(uint64_t);
  b += layers_needing_buf_stack.stack.capacity() * sizeof(LayerKindAndOccupiedTiles) +
       layer_stack.capacity() * sizeof(Layer) + clip_stack.capacity() * sizeof(Clip) +
       row_pieces_.capacity() * sizeof(RowPiece) + row_groups_.capacity() * sizeof(RowGroup);
  return b;
}

void Wide::ensure_layer_bufs(WideTile& t, uint64_t idx) {
  uint64_t k = t.n_bufs - t.n_clip;
  uint64_t m = layers_needing_buf_stack.len;
  FOLARIA_RASTER_CHECK(k <= m, "more layer buffers than open layers");
  for (uint64_t i = k; i < m; i++) {
    LayerKindAndOccupiedTiles& e = layers_needing_buf_stack.stack[i];
    e.occupied_tiles.push_back(idx);
    const uint32_t L = uint32_t(t.cmds.size());
    if (e.kind.tag == LayerKindTag::Filtered) {
      t.layer_cmd_ranges.set(e.kind.id, {{L, L + 1}, {L + 1, L + 1}});
    }
    Cmd c;
    c.tag = CmdTag::PushBuf;
    c.kind = e.kind;
    t.cmds.push_back(std::move(c));
    t.layer_ids.push_back(e.kind);
    t.n_bufs++;
  }
}

// Inlined into the draw loop: it runs once per piece.
__attribute__((always_inline)) inline Cmd* Wide::record_slot(WideTile& t, uint64_t idx,
                                                             uint32_t key, bool full_fill,
                                                             bool bg_ok, const Paint& paint) {
  if (!(t.n_zero_clip == 0 || t.in_clipped_filter_layer)) return nullptr;
  if (t.n_bufs - t.n_clip < layers_needing_buf_stack.len) ensure_layer_bufs(t, idx);
  if (full_fill && bg_ok && t.n_clip == 0 && t.n_bufs == 0 && !t.had_filter_layer && !t.carried) {
    t.cmds.clear();
    t.layer_cmd_ranges.reset_to(key);
    if (paint.kind == Paint::Solid) {
      t.bg = paint.solid;
      return nullptr;
    }
    t.bg = PremulColor{};
  }
  uint64_t L = t.cmds.size();
  if (LayerCommandRanges* r = t.layer_cmd_ranges.find(key)) {
    r->full_range.end = L + 1;
    if (r->render_range.empty()) r->render_range.start = L;
    r->render_range.end = L + 1;
  }
  return &t.cmds.emplace_back();
}

// What every piece of one draw shares.
struct Wide::CoarseDraw {
  uint32_t key;
  bool bg_ok;
  const Paint* paint;
  WideTilesBbox* layer_box;  // the innermost open layer's, else null
  uint32_t cols, grid_right, bx0, cmax, base;
  Cmd alpha_cmd, fill_cmd;
  // The two as words, written field by field into their slots: a command built on the stack
  // and copied whole is read back before its narrow stores have left, and waits for them.
  CmdWords alpha_words, fill_words;
};

// A tile's pieces of one draw are consecutive in strip order, so the recorder writes them
// straight into the tile's spare capacity and settles the tile once per row: one admission
// test, one buffer check and one range update. Tiles that take no commands (zero clips) get
// theirs written into a scratch area that is rewound. The write position travels in registers
// (CoarseOut); the rest of the run, touched once per row, in memory.
struct Wide::CoarseRun {
  static constexpr uint32_t kScratch = 16;
  uint64_t tile;   // the tile written, ~0 for none
  WideTile* t;     // null while writing into the scratch
  uint64_t start;  // index in t of the first command of this run
  Cmd* scratch;
};
struct Wide::CoarseOut {
  Cmd* out;  // the next command
  Cmd* lim;  // out + 2 <= lim between strips
};

// Inlined, as coarse_enter: both run at every row of a draw.
__attribute__((always_inline)) inline Wide::CoarseOut Wide::coarse_leave(CoarseRun& r, Cmd* out,
                                                                         uint32_t key) {
  if (r.t) {
    CmdList& cmds = r.t->cmds;
    const uint64_t end = uint64_t(out - cmds.data());
    cmds.set_end(out);
    if (end > r.start) {
      if (LayerCommandRanges* q = r.t->layer_cmd_ranges.find(key)) {
        q->full_range.end = end;
        if (q->render_range.empty()) q->render_range.start = r.start;
        q->render_range.end = end;
      }
    }
  }
  r.t = nullptr;
  r.tile = ~uint64_t(0);
  return {r.scratch, r.scratch + CoarseRun::kScratch};
}

__attribute__((always_inline)) inline Wide::CoarseOut Wide::coarse_enter(CoarseRun& r, Cmd* out,
                                                                         uint64_t idx,
                                                                         uint32_t key) {
  CoarseOut o = coarse_leave(r, out, key);
  r.tile = idx;
  WideTile& t = tiles[idx];
  if (!(t.n_zero_clip == 0 || t.in_clipped_filter_layer)) return o;
  if (t.n_bufs - t.n_clip < layers_needing_buf_stack.len) ensure_layer_bufs(t, idx);
  r.t = &t;
  r.start = t.cmds.size();
  // Room for the two commands a strip writes, no more: most tiles take one or two commands of
  // a draw, and room for a whole run grew every tile reached to sixteen, spreading the
  // commands of neighbouring tiles over three times the memory the render then walks. A
  // longer run grows its tile when it fills it (coarse_refill).
  o.out = t.cmds.spare(2);
  o.lim = t.cmds.capacity_end();
  return o;
}

Wide::CoarseOut Wide::coarse_refill(CoarseRun& r, Cmd* out) {
  if (!r.t) return {r.scratch, r.scratch + CoarseRun::kScratch};
  r.t->cmds.set_end(out);
  Cmd* o = r.t->cmds.spare(CoarseRun::kScratch);
  return {o, r.t->cmds.capacity_end()};
}

// Cuts strip st (followed by t) of row `row` at every tile border, clipped to the draw box's
// columns: piece(column, whether a fill (else an alpha fill), x, width, alpha offset, whether it
// may take the background shortcut) for each piece in order, visit(column) for every column
// reached.
template <typename Draw, typename Piece, typename Visit>
__attribute__((always_inline)) inline void cut_strip(const Draw& d, Strip st, Strip t, uint32_t row,
                                                     Piece&& piece, Visit&& visit) {
  const uint32_t x = st.x, ai = st.alpha_idx() / 4;
  const int64_t wd = int64_t(t.alpha_idx() / 4) - int64_t(ai);
  const uint32_t x1 = std::min<uint32_t>(x + uint32_t(wd > 0 ? wd : 0), 65535);
  {
    const uint32_t c1 = std::min(div_ceil(x1, 256), d.cmax);
    uint32_t p = std::max<uint32_t>(x, d.bx0 * 256);
    uint64_t k = uint64_t(ai) + (p - x);
    for (uint32_t c = std::max<uint32_t>(x / 256, d.bx0); c < c1; c++) {
      const uint32_t e = std::min((c + 1) * 256, x1);
      if (e > p) {
        piece(c, false, p % 256, e - p, uint32_t(4 * k - d.base), false);
        k += e - p;
        p = e;
      }
      visit(c);
    }
  }
  if (t.fill_gap() && t.y / 4 == row) {
    const uint32_t g1 = std::min<uint32_t>(t.x, d.grid_right);
    const uint32_t c1 = std::min(div_ceil(g1, 256), d.cmax);
    uint32_t p = std::max<uint32_t>(x1, d.bx0 * 256);
    for (uint32_t c = std::max<uint32_t>(x1 / 256, d.bx0); c < c1; c++) {
      const uint32_t e = std::min((c + 1) * 256, g1);
      if (e > p) {
        piece(c, true, p % 256, e - p, d.fill_cmd.alpha_offset, p % 256 == 0 && e - p == 256);
        p = e;
      }
      visit(c);
    }
  }
}

// The pieces of strip st (followed by t) in row `row` of the draw box, cut at every tile border
// and clipped to the box's columns.
Wide::CoarseOut Wide::coarse_pieces(const CoarseDraw& d, Strip st, Strip t, uint32_t row,
                                    CoarseRun& r, CoarseOut o) {
  auto piece = [&](uint32_t c, bool fill, uint32_t x, uint32_t width, uint32_t offset, bool full)
      __attribute__((always_inline)) {
    const CmdWords& words = fill ? d.fill_words : d.alpha_words;
    const uint64_t idx = uint64_t(row) * d.cols + c;
    if (full) {
      // Through the general path: it may take the background shortcut.
      o = coarse_leave(r, o.out, d.key);
      if (Cmd* slot = record_slot(tiles[idx], idx, d.key, true, d.bg_ok, *d.paint))
        words.put(slot, x, width, offset);
      return;
    }
    if (idx != r.tile) o = coarse_enter(r, o.out, idx, d.key);
    words.put(o.out++, x, width, offset);
    if (o.out + 2 > o.lim) o = coarse_refill(r, o.out);
  };
  cut_strip(d, st, t, row, piece, [&](uint32_t c) {
    if (d.layer_box) d.layer_box->include(uint16_t(c), uint16_t(row));
  });
  return o;
}

// coarse_pieces for a draw into a recording without layers or clips: the draw box is the whole
// grid, every tile takes its pieces at its end and the ranges are set as the draw leaves the row,
// so a piece is one append, with no run to enter or leave, no range to look up and no box to
// clip to.
void Wide::coarse_pieces_plain(const CoarseDraw& d, Strip st, Strip t, uint32_t row) {
  WideTile* const T = tiles.data() + size_t(row) * d.cols;
  const uint32_t cols = d.cols;
  auto append = [&](uint32_t c, const CmdWords& words, uint32_t x, uint32_t width, uint32_t offset)
      __attribute__((always_inline)) {
    CmdList& L = T[c].cmds;
    Cmd* out = L.spare(1);
    words.put(out, x, width, offset);
    L.set_end(out + 1);
  };
  const uint32_t x = st.x, ai = st.alpha_idx() / 4;
  const int64_t wd = int64_t(t.alpha_idx() / 4) - int64_t(ai);
  const uint32_t x1 = std::min<uint32_t>(x + uint32_t(wd > 0 ? wd : 0), 65535);
  uint32_t offset = 4 * ai - d.base;
  for (uint32_t p = x; p < x1;) {
    const uint32_t c = p / 256, e = std::min((c + 1) * 256, x1);
    if (c >= cols) break;
    append(c, d.alpha_words, p % 256, e - p, offset);
    offset += 4 * (e - p);
    p = e;
  }
  if (!(t.fill_gap() && t.y / 4 == row)) return;
  // The gap [x1, g1) ends on the grid: a piece in its first column, whole tiles up to its last
  // column, and a piece there.
  const uint32_t g1 = std::min<uint32_t>(t.x, d.grid_right);
  if (x1 >= g1) return;
  const uint32_t off = d.fill_cmd.alpha_offset, c0 = x1 / 256, c1 = (g1 - 1) / 256;
  const bool solid = d.paint->kind == Paint::Solid;
  auto fill = [&](uint32_t c, uint32_t p, uint32_t e) __attribute__((always_inline)) {
    if (d.bg_ok && p % 256 == 0 && e - p == 256) {
      // The background shortcut: the draw hides everything the tile held.
      WideTile& tl = T[c];
      tl.cmds.clear();
      tl.bg = solid ? d.paint->solid : PremulColor{};
      if (solid) return;
    }
    append(c, d.fill_words, p % 256, e - p, off);
  };
  if (c0 == c1) return fill(c0, x1, g1);
  fill(c0, x1, (c0 + 1) * 256);
  if (c1 > c0 + 1) {
    if (!d.bg_ok) {
      // Every whole tile takes the same command.
      Cmd whole;
      d.fill_words.put(&whole, 0, 256, off);
      for (uint32_t c = c0 + 1; c < c1; c++) {
        CmdList& L = T[c].cmds;
        Cmd* out = L.spare(1);
        *out = whole;
        L.set_end(out + 1);
      }
    } else {
      for (uint32_t c = c0 + 1; c < c1; c++) fill(c, c * 256, (c + 1) * 256);
    }
  }
  fill(c1, c1 * 256, g1);
}

void Wide::coarse_begin(uint32_t base, const Paint& paint, BlendMode bm, Mask mask,
                        const EncodedPaints& eps, CoarseDraw& d, WideTilesBbox& box) {
  const bool has_mask = bool(mask);
  attrs.fill.push_back({0, paint, bm, base, std::move(mask)});
  const uint32_t attrs_idx = uint32_t(attrs.fill.size() - 1);
  tiles_dirty = true;
  box = clipped_filter_layer_depth > 0 ? whole() : current_clip_box();
  d.key = layer_stack.empty() ? 0 : layer_stack.back().layer_id;
  // An opaque draw with the default blend and no mask may replace what a tile held before.
  d.bg_ok = false;
  if (enable_bg_optimization && !has_mask && bm.is_default()) {
    d.bg_ok = paint.kind == Paint::Solid
                  ? paint.solid.premul_f32[3] == 1.0f
                  : paint.index < eps.size() && encoded_paint_is_opaque(eps[paint.index]);
  }
  d.paint = &paint;
  d.layer_box = layer_stack.empty() ? nullptr : &layer_stack.back().wtile_bbox;
  // Every grid column may receive pieces, also on targets wider than 255 tiles.
  d.cols = columns();
  d.grid_right = std::min<uint32_t>(65535, div_ceil(width, 256) * 256);
  d.bx0 = box.bbox.x0;
  d.cmax = std::min<uint32_t>(box.bbox.x1, d.cols);
  d.base = base;
  d.alpha_cmd.tag = CmdTag::AlphaFill;
  d.alpha_cmd.attrs_idx = attrs_idx;
  d.fill_cmd.tag = CmdTag::Fill;
  d.fill_cmd.attrs_idx = attrs_idx;
  d.alpha_words = CmdWords(d.alpha_cmd);
  d.fill_words = CmdWords(d.fill_cmd);
}

// Strip st (followed by t) as the commands of one draw: its alpha span [x, x1) from alpha word
// ai in tile row `row`, the span's gap [x1, g1) if `gap`, and whether both lie in wide-tile
// column c.
namespace {
struct StripCmds {
  uint32_t x, ai, w, x1, row, c, g1;
  bool gap, one_tile;
};
__attribute__((always_inline)) inline StripCmds strip_cmds(Strip st, Strip t, uint32_t grid_right) {
  StripCmds k;
  k.x = st.x;
  k.ai = st.alpha_idx() / 4;
  const int64_t wd = int64_t(t.alpha_idx() / 4) - int64_t(k.ai);
  k.w = wd > 0 ? uint32_t(wd) : 0;
  k.x1 = std::min<uint32_t>(k.x + k.w, 65535);
  k.row = st.y / 4;
  k.c = k.x / 256;
  const uint32_t cend = (k.c + 1) * 256;
  k.g1 = std::min<uint32_t>(t.x, grid_right);
  k.gap = t.fill_gap() & (t.y / 4 == k.row);
  k.one_tile = (k.w > 0) & (k.x1 <= cend) & ((!k.gap) | ((k.g1 > k.x1) & (k.g1 <= cend)));
  return k;
}
}  // namespace

// A draw into a recording without layers or clips: every tile takes every piece and the root
// layer's ranges of each tile span all its commands. Each strip writes at its tile's end (and at
// the next tile's, for a gap running into it) with no test of whether the tile changed (a test
// missed at about every row, most of a row's cost); other strips across tile borders go through
// the general cutting.
//
// Rows are taken one at a time, as the strips come: a row is made when its first strip reaches
// it and its tiles' ranges are set when the strips leave it, both while its tiles are in the
// cache (over the whole grid at once, a large target's tiles are out of it by then). A row's
// strips run left to right, so its first strip's column and the furthest its strips reach bound
// the columns it changed; the others, like the rows no strip reached, already span all their
// commands, as every draw into such a recording leaves them.
void Wide::coarse_generate_plain(const std::vector<Strip>& s, const CoarseDraw& d) {
  const uint32_t base = d.base, cols = d.cols, grid_right = d.grid_right, nrows = rows();
  const CmdWords alpha_words(d.alpha_cmd), fill_words(d.fill_cmd);
  // Locals, not members: the command stores may alias any member as far as the compiler knows.
  WideTile* const T = tiles.data();
  const uint32_t target_width = width;
  const Strip* const last = s.data() + s.size() - 1;
  const uint32_t r0 = s[0].y / 4, r1 = std::min<uint32_t>(last->y / 4 + 1, nrows);
  note_rows(r0, r1);
  // The row being recorded (none yet), and the tiles of its first strip and of the furthest
  // any of its strips reached: row ends write into tile 0, before every row.
  uint32_t cur = ~0u;
  WideTile *lo = T, *hi = T;
  auto settle = [&]() __attribute__((always_inline)) {
    for (WideTile* p = lo; p <= hi; p++) {
      const uint32_t n = uint32_t(p->cmds.size());
      p->layer_cmd_ranges.first.second = {{0, n}, {0, n}};
    }
  };
  const Strip* sp = s.data();
  for (; sp < last; sp++) {
    const Strip st = sp[0];
    const Strip t = sp[1];
    const auto [x, ai, w, x1, row, c, g1, gap, one_tile] = strip_cmds(st, t, grid_right);
    // Strips at or past the right edge (row ends) record nothing: they write into tile 0's
    // spare room and keep its end.
    const bool real = x < target_width;
    WideTile* const tl = T + (real ? uint64_t(row) * cols + c : 0);
    // A strip in one tile whose gap runs on into the next tile (about a third of a large fill's
    // strips) is written here as well: its gap's pieces in the two tiles, without the general
    // cutting, unless the second is a whole tile that may take the background shortcut.
    const uint32_t cend = (c + 1) * 256;
    const bool gap_any = gap & (g1 > x1);
    const bool spill = gap_any & (g1 > cend);
    const bool second_ok = (g1 <= cend + 256) & !(d.bg_ok & (g1 == cend + 256));
    const bool fast = (w > 0) & (x1 <= cend) & ((!spill) | second_ok);
    if (real & ((row != cur) | !fast)) {
      if (row != cur) {
        if (row >= nrows) break;
        if (cur != ~0u) settle();
        cur = row;
        lo = hi = tl;
        tiles.build(row, row + 1);
      }
      if (!fast) {
        // Its pieces reach at most the column of its gap's end or of its own.
        const uint32_t e = gap ? std::max(x1, g1) : x1;
        hi = std::max(hi, T + uint64_t(row) * cols + std::min(e / 256, cols - 1));
        coarse_pieces_plain(d, st, t, row);
        continue;
      }
    }
    // The tile taking the gap's second piece: the next one, or this one where that piece is not
    // kept (it is then written over by the first).
    WideTile* const t2 = spill ? tl + 1 : tl;
    hi = std::max(hi, t2);
    CmdList& L = tl->cmds;
    CmdList& L2 = t2->cmds;
    Cmd* out = L.end();
    Cmd* out2 = L2.end();
    if ((L.capacity_end() - out < 2) | (L2.capacity_end() - out2 < 1)) {
      out = L.spare(2);
      out2 = spill ? L2.spare(1) : out;
    }
    Cmd* const at2 = spill ? out2 : out + 1;
    fill_words.put(at2, 0, g1 - cend, 0);
    alpha_words.put(out, x % 256, w, 4 * ai - base);
    fill_words.put(out + 1, x1 % 256, std::min(g1, cend) - x1, 0);
    Cmd* const end = out + size_t(real) + size_t(real & gap_any & (x1 < cend));
    L.set_end(end);
    L2.set_end(spill ? out2 + 1 : end);
  }
  if (cur != ~0u) settle();
}

bool Wide::coarse_rect(const RectCoverage& rc, std::vector<uint8_t>& alphas, const Paint& paint,
                       BlendMode bm, Mask& mask, const EncodedPaints& eps) {
  if (!plain()) return false;
  const uint32_t cols = columns(), nrows = std::min<uint32_t>(rc.row1, rows());
  const uint32_t c = rc.xs / 256, cend = (c + 1) * 256;
  // The pieces the strips would be cut into: a partial row's span [xs, xe), a full row's first
  // group, the gap after it up to xr (or the grid's right) and the group at xr when it is on
  // the target. All must lie in column c.
  const bool second = rc.xr > rc.xs, right = second && rc.xr < width;
  const uint32_t g0 = rc.xs + 4, g1 = std::min<uint32_t>(rc.xr, std::min(65535u, cols * 256u));
  const bool gap = second && g1 > g0;
  const bool top = rc.partial(rc.row0), bottom = rc.row1 - rc.row0 > 1 && rc.partial(rc.row1 - 1);
  const uint32_t full_rows = rc.row1 - rc.row0 - uint32_t(top) - uint32_t(bottom);
  if (c >= cols || ((top || bottom) && std::min(div_ceil(rc.xe, 256), uint32_t(cols)) > c + 1) ||
      (gap && g1 > cend) || (right && rc.xr >= cend))
    return false;
  // The coverage: the partial rows' and one full row's, which every full row shares.
  const uint32_t pbytes = rc.groups() * 16, fbytes = second ? 32 : 16;
  const uint32_t o_full = top ? pbytes : 0, o_bottom = o_full + (full_rows ? fbytes : 0);
  const size_t base = alphas.size();
  alphas.resize(base + o_bottom + (bottom ? pbytes : 0));
  uint8_t* const a = alphas.data() + base;
  if (top) rc.partial_row(rc.row0, a);
  if (full_rows) {
    std::memcpy(a + o_full, rc.left, 16);
    if (second) std::memcpy(a + o_full + 16, rc.right, 16);
  }
  if (bottom) rc.partial_row(rc.row1 - 1, a + o_bottom);
  CoarseDraw d;
  WideTilesBbox box;
  FOLARIA_RASTER_CHECK(base < (size_t(1) << 31), "alpha index beyond 31 bits");
  coarse_begin(uint32_t(base), paint, bm, std::move(mask), eps, d, box);
  // The full rows repeat one another after this draw when no draw reached them before it (rows
  // of several draws never make one colour, and the driver looks for repeats only below rows of
  // one colour).
  const uint32_t f0 = rc.row0 + uint32_t(top), f1 = std::min(rc.row1 - uint32_t(bottom), nrows);
  const bool repeats = f1 > f0 + 1 && (f1 <= dirty_row0 || f0 >= dirty_row1);
  mark_rows(rc.row0, nrows);
  if (repeats) {
    repeat_row0 = f0 + 1;
    repeat_row1 = f1;
  }
  const uint32_t px = rc.xs % 256, pw = std::min(cend, rc.xe) - rc.xs;
  // A full row's commands, made once and copied whole into each full row's tile.
  Cmd full[3];
  Cmd* full_end = full;
  d.alpha_words.put(full_end++, px, 4, o_full);
  if (gap) d.fill_words.put(full_end++, g0 % 256, g1 - g0, 0);
  if (right) d.alpha_words.put(full_end++, rc.xr % 256, 4, o_full + 16);
  const size_t n_full = size_t(full_end - full);
  WideTile* const T = tiles.data();
  for (uint32_t row = rc.row0; row < nrows; row++) {
    WideTile& t = T[size_t(row) * cols + c];
    CmdList& L = t.cmds;
    Cmd* out = L.spare(3);
    if ((row == rc.row0 && top) || (row + 1 == rc.row1 && bottom)) {
      d.alpha_words.put(out++, px, pw, row == rc.row0 && top ? 0 : o_bottom);
    } else {
      // All three slots (there is room for them), of which the row keeps its own.
      std::memcpy(static_cast<void*>(out), full, sizeof(full));
      out += n_full;
    }
    L.set_end(out);
    const uint32_t n = uint32_t(L.size());
    t.layer_cmd_ranges.first.second = {{0, n}, {0, n}};
  }
  return true;
}

void Wide::coarse_generate(const std::vector<Strip>& s, const Paint& paint, BlendMode bm, Mask mask,
                           const EncodedPaints& eps) {
  CoarseDraw d;
  WideTilesBbox box;
  if (s.empty()) return;
  coarse_begin(s[0].alpha_idx(), paint, bm, std::move(mask), eps, d, box);
  if (plain()) return coarse_generate_plain(s, d);
  mark_rows(s.front().y / 4, s.back().y / 4 + 1);
  const uint32_t base = d.base;
  const uint32_t by0 = box.bbox.y0, by1 = box.bbox.y1, cols = d.cols, grid_right = d.grid_right,
                 bx0 = d.bx0, cmax = d.cmax;
  const CmdWords alpha_words(d.alpha_cmd), fill_words(d.fill_cmd);

  alignas(Cmd) unsigned char scratch_mem[sizeof(Cmd) * CoarseRun::kScratch];
  Cmd* const scratch = reinterpret_cast<Cmd*>(scratch_mem);
  CoarseRun run{~uint64_t(0), nullptr, 0, scratch};
  Cmd* out = scratch;
  Cmd* lim = scratch + CoarseRun::kScratch;
  uint64_t cur = ~uint64_t(0);  // run.tile, kept in a register
  // Locals, not members: the command stores may alias any member as far as the compiler knows.
  const uint32_t target_width = width;
  const Strip* const last = s.data() + s.size() - 1;
  for (const Strip* sp = s.data(); sp < last; sp++) {
    const Strip st = sp[0];
    const Strip t = sp[1];
    // Most strips lie, with their gap, in one tile: two stores, no branch on the data.
    const auto [x, ai, w, x1, row, c, g1, gap, one_tile] = strip_cmds(st, t, grid_right);
    const uint64_t idx = uint64_t(row) * cols + c;
    // Strips at or past the right edge (row ends) record nothing.
    const bool real = x < target_width;
    if (real && !(one_tile && idx == cur)) {
      if (row < by0) continue;
      if (row >= by1) break;
      FOLARIA_RASTER_CHECK(row < rows(), "wide tile outside the grid");
      CoarseOut o;
      if (!(one_tile && c >= bx0 && c < cmax)) {
        o = coarse_pieces(d, st, t, row, run, {out, lim});
        out = o.out;
        lim = o.lim;
        cur = run.tile;
        continue;
      }
      o = coarse_enter(run, out, idx, d.key);
      out = o.out;
      lim = o.lim;
      cur = idx;
      if (d.layer_box) d.layer_box->include(uint16_t(c), uint16_t(row));
    }
    alpha_words.put(out, x % 256, w, 4 * ai - base);
    fill_words.put(out + 1, x1 % 256, uint16_t(g1 - x1), 0);
    out += size_t(real) + size_t(real & gap);
    if (out + 2 > lim) {
      const CoarseOut o = coarse_refill(run, out);
      out = o.out;
      lim = o.lim;
    }
  }
  coarse_leave(run, out, d.key);
}

// The pieces of strip st (followed by t) in row `row`, as coarse_pieces cuts them, with the
// columns they visit.
void Wide::collect_pieces(const CoarseDraw& d, Strip st, Strip t, uint32_t row,
                          std::vector<RowPiece>& out, uint32_t& cmin, uint32_t& cmax) {
  cut_strip(
      d, st, t, row,
      [&](uint32_t c, bool fill, uint32_t x, uint32_t width, uint32_t offset, bool full) {
        Cmd cmd = fill ? d.fill_cmd : d.alpha_cmd;
        cmd.x = uint16_t(x);
        cmd.width = uint16_t(width);
        cmd.alpha_offset = offset;
        out.push_back({c, full, fill ? 0u : ~0u, cmd, {}});
      },
      [&](uint32_t c) {
        cmin = std::min(cmin, c);
        cmax = std::max(cmax, c);
      });
}

// Appends `count` replayed pieces to a tile that takes them as they are, AlphaFill offsets moved
// by `add`, and extends the layer's ranges over them.
__attribute__((always_inline)) inline void Wide::append_pieces(WideTile& t, const RowPiece* pg,
                                                               uint32_t count, uint32_t add,
                                                               uint32_t key) {
  CmdList& L = t.cmds;
  const uint64_t start = L.size();
  Cmd* w = L.spare(count);
  for (uint32_t k = 0; k < count; k++) {
    // Word by word, alpha_offset being the low half of the second word.
    const RowPiece& rp = pg[k];
    const uint64_t hi =
        (rp.w[1] & ~uint64_t(0xffffffffu)) | uint32_t(uint32_t(rp.w[1]) + (add & rp.alpha_mask));
    unsigned char* dst = reinterpret_cast<unsigned char*>(w + k);
    std::memcpy(dst, &rp.w[0], 8);
    std::memcpy(dst + 8, &hi, 8);
    std::memcpy(dst + 16, &rp.w[2], 8);
    std::memcpy(dst + 24, &rp.w[3], 8);
  }
  L.set_end(w + count);
  if (LayerCommandRanges* r = t.layer_cmd_ranges.find(key)) {
    r->full_range.end = start + count;
    if (r->render_range.empty()) r->render_range.start = start;
    r->render_range.end = start + count;
  }
}

// The rows after template row tp (tn strips), from q on, while they repeat it into tiles that
// take the commands as they are: one column, `count` pieces, no background shortcut. Returns
// the first row left to the general path. Kept apart so that its loop lives in registers.
__attribute__((noinline)) const Strip* Wide::replay_rows(const Strip* tp, size_t tn, const Strip* q,
                                                         const Strip* last, const RowPiece* pg,
                                                         uint32_t count, uint32_t col, uint32_t by0,
                                                         uint32_t by1, uint32_t key,
                                                         WideTilesBbox* layer_box, uint32_t cmin,
                                                         uint32_t cmax) {
  const uint32_t trow = tp[0].y / 4;
  const Strip tl = tp[tn];
  const bool gtl = tl.fill_gap() && tl.y / 4 == trow;
  const int64_t ta0 = tp[0].alpha_idx() / 4;
  const uint32_t nrows = std::min<uint32_t>(rows(), by1), cols = columns();
  const uint64_t need = layers_needing_buf_stack.len;
  while (q + tn <= last) {
    const Strip* const c = q;
    const uint32_t r = c[0].y / 4;
    if (r < by0 || r >= nrows) break;
    const int64_t sh = int64_t(c[0].alpha_idx() / 4) - ta0;
    bool ok = c + tn == last || c[tn].y / 4 != r;
    for (size_t j = 0; j < tn; j++)
      ok &= (c[j].y / 4 == r) & (c[j].x == tp[j].x) & (c[j].fill_gap() == tp[j].fill_gap()) &
            (int64_t(c[j].alpha_idx() / 4) - int64_t(tp[j].alpha_idx() / 4) == sh);
    const Strip cl = c[tn];
    const bool gcl = cl.fill_gap() && cl.y / 4 == r;
    ok &= (gcl == gtl) & (!gcl || cl.x == tl.x) &
          (int64_t(cl.alpha_idx() / 4) - int64_t(tl.alpha_idx() / 4) == sh);
    if (!ok) break;
    WideTile& t = tiles[uint64_t(r) * cols + col];
    if (!((t.n_zero_clip == 0 || t.in_clipped_filter_layer) && t.n_bufs - t.n_clip >= need)) break;
    append_pieces(t, pg, uint32_t(count), uint32_t(4 * sh), key);
    if (layer_box) {
      layer_box->include(uint16_t(cmin), uint16_t(r));
      layer_box->include(uint16_t(cmax), uint16_t(r));
    }
    q = c + tn;
  }
  return q;
}

void Wide::coarse_generate_rows(const std::vector<Strip>& s, const Paint& paint, BlendMode bm,
                                Mask mask, const EncodedPaints& eps, uint32_t repeat_row,
                                uint32_t repeat_end) {
  CoarseDraw d;
  WideTilesBbox box;
  if (s.empty()) return;
  coarse_begin(s[0].alpha_idx(), paint, bm, std::move(mask), eps, d, box);
  mark_rows(s.front().y / 4, s.back().y / 4 + 1);
  const uint32_t by0 = box.bbox.y0, by1 = box.bbox.y1, cols = d.cols, key = d.key;
  const uint32_t target_width = width;
  alignas(Cmd) unsigned char scratch_mem[sizeof(Cmd) * CoarseRun::kScratch];
  Cmd* const scratch = reinterpret_cast<Cmd*>(scratch_mem);
  CoarseRun run{~uint64_t(0), nullptr, 0, scratch};
  CoarseOut o{scratch, scratch + CoarseRun::kScratch};
  std::vector<RowPiece>& pieces = row_pieces_;
  std::vector<RowGroup>& groups = row_groups_;
  // The row whose pieces are in `pieces`: its strips, their count and the columns visited.
  const Strip* tp = nullptr;
  size_t tn = 0;
  bool treal = false;
  uint32_t tcmin = 1, tcmax = 0;
  const Strip* p = s.data();
  const Strip* const last = s.data() + s.size() - 1;
  while (p < last) {
    const uint32_t row = p->y / 4;
    const Strip* q = p + 1;
    while (q < last && q->y / 4 == row) q++;
    const size_t n = size_t(q - p);
    // Same strips as the template row, each moved by one distance in the alpha buffer?
    bool same = tp && n == tn;
    int64_t shift = same ? int64_t(p[0].alpha_idx() / 4) - int64_t(tp[0].alpha_idx() / 4) : 0;
    for (size_t j = 0; same && j < n; j++) {
      const Strip a = p[j], an = p[j + 1], b = tp[j], bn = tp[j + 1];
      const bool ga = an.fill_gap() && an.y / 4 == row,
                 gb = bn.fill_gap() && bn.y / 4 == tp[0].y / 4;
      same = a.x == b.x && ga == gb && (!ga || an.x == bn.x) &&
             int64_t(a.alpha_idx() / 4) - int64_t(b.alpha_idx() / 4) == shift &&
             int64_t(an.alpha_idx() / 4) - int64_t(bn.alpha_idx() / 4) == shift;
    }
    if (!same) {
      shift = 0;
      treal = false;
      for (size_t j = 0; j < n; j++) treal |= p[j].x < target_width;
    }
    if (treal) {
      if (row >= by1) break;
      // A repeated row above the box still gives its pieces to the rows below it.
      if (row >= by0 || (row == repeat_row && repeat_end > by0)) {
        FOLARIA_RASTER_CHECK(row < rows(), "wide tile outside the grid");
        if (!same) {
          pieces.clear();
          tcmin = ~0u;
          tcmax = 0;
          for (size_t j = 0; j < n; j++)
            if (p[j].x < target_width) collect_pieces(d, p[j], p[j + 1], row, pieces, tcmin, tcmax);
          tp = p;
          tn = n;
          groups.clear();
          for (uint32_t i = 0; i < pieces.size(); i++) {
            std::memcpy(pieces[i].w, &pieces[i].cmd, 32);
            if (groups.empty() || groups.back().col != pieces[i].col)
              groups.push_back({pieces[i].col, i, 0, false});
            groups.back().count++;
            groups.back().full |= pieces[i].full;
          }
        }
        const RowPiece* const pc = pieces.data();
        const uint64_t need = layers_needing_buf_stack.len;
        auto apply = [&](uint32_t row, uint32_t add) {
          for (const RowGroup& g : groups) {
            const uint64_t idx = uint64_t(row) * cols + g.col;
            WideTile& t = tiles[idx];
            if (!g.full && (t.n_zero_clip == 0 || t.in_clipped_filter_layer) &&
                t.n_bufs - t.n_clip >= need) {
              // The common case: the tile takes the group's commands as they are.
              append_pieces(t, pc + g.first, g.count, add, key);
              continue;
            }
            for (uint32_t k = 0; k < g.count; k++) {
              const RowPiece& rp = pc[g.first + k];
              Cmd c = rp.cmd;
              c.alpha_offset += add & rp.alpha_mask;
              if (rp.full) {
                // Through the general path: it may take the background shortcut.
                o = coarse_leave(run, o.out, key);
                if (Cmd* slot = record_slot(t, idx, key, true, d.bg_ok, paint)) *slot = c;
                continue;
              }
              if (idx != run.tile) o = coarse_enter(run, o.out, idx, key);
              *o.out++ = c;
              if (o.out + 2 > o.lim) o = coarse_refill(run, o.out);
            }
            o = coarse_leave(run, o.out, key);
          }
          if (d.layer_box && tcmin <= tcmax) {
            d.layer_box->include(uint16_t(tcmin), uint16_t(row));
            d.layer_box->include(uint16_t(tcmax), uint16_t(row));
          }
        };
        const uint32_t add = uint32_t(4 * shift);
        if (row >= by0) apply(row, add);
        if (row == repeat_row) {
          // The rows after it repeat its pieces (as it took them) over the same coverage. A tile
          // that takes them as they are gets them copied whole; others go through the general
          // path.
          const uint32_t end = std::min<uint32_t>({repeat_end, by1, rows()});
          for (uint32_t r = std::max(row + 1, by0); r < end; r++) {
            WideTile* const trow = tiles.data() + size_t(r) * cols;
            bool done = true;
            for (const RowGroup& g : groups) {
              WideTile& t = trow[g.col];
              if ((g.full && d.bg_ok) || !(t.n_zero_clip == 0 || t.in_clipped_filter_layer) ||
                  t.n_bufs - t.n_clip < need) {
                done = false;
                break;
              }
            }
            if (!done) {
              apply(r, add);
              continue;
            }
            for (const RowGroup& g : groups)
              append_pieces(trow[g.col], pc + g.first, g.count, add, key);
            if (d.layer_box && tcmin <= tcmax) {
              d.layer_box->include(uint16_t(tcmin), uint16_t(r));
              d.layer_box->include(uint16_t(tcmax), uint16_t(r));
            }
          }
        } else if (repeat_row == ~0u && groups.size() == 1 && !groups[0].full)
          q = replay_rows(tp, tn, q, last, pc + groups[0].first, groups[0].count, groups[0].col,
                          by0, by1, key, tcmin <= tcmax ? d.layer_box : nullptr, tcmin, tcmax);
      } else if (!same) {
        tp = nullptr;  // skipped rows build no template
      }
    } else if (!same) {
      tp = nullptr;
    }
    p = q;
  }
  coarse_leave(run, o.out, key);
}

// --- clip layers ---------------------------------------------------------------------------

void Wide::zero_clip(WideTile& t, uint32_t layer_id) {
  if (t.in_clipped_filter_layer) {
    Cmd c;
    c.tag = CmdTag::PushZeroClip;
    c.layer_id = layer_id;
    t.cmds.push_back(std::move(c));
  }
  t.n_zero_clip++;
}

void Wide::zero_unclip(WideTile& t) {
  if (t.in_clipped_filter_layer) {
    Cmd c;
    c.tag = CmdTag::PopZeroClip;
    t.cmds.push_back(std::move(c));
  }
  FOLARIA_RASTER_CHECK(t.n_zero_clip > 0, "zero clip closed twice");
  t.n_zero_clip--;
}

void Wide::open_clip_buf(WideTile& t, uint64_t idx, uint32_t L) {
  if (!(t.n_zero_clip == 0 || t.in_clipped_filter_layer)) return;
  ensure_layer_bufs(t, idx);
  uint64_t n = t.cmds.size();
  if (LayerCommandRanges* r = t.layer_cmd_ranges.find(L)) {
    r->full_range.end = n + 1;
    r->render_range.start = n + 1;
    r->render_range.end = n + 1;
  }
  Cmd c;
  c.tag = CmdTag::PushBuf;
  c.kind = {LayerKindTag::Clip, L};
  t.cmds.push_back(std::move(c));
  t.layer_ids.push_back(c.kind);
  t.n_clip++;
  t.n_bufs++;
}

// Pops the top buffer of a tile: removes an empty PushBuf, else closes it with PopBuf.
void Wide::close_buf(WideTile& t) {
  FOLARIA_RASTER_CHECK(t.layer_ids.size() > 1, "buffer closed with none open");
  uint32_t P = t.layer_ids.back().id;
  t.layer_ids.pop_back();  // never the implicit root: size() > 1 above
  FOLARIA_RASTER_CHECK(!t.cmds.empty() || t.carried, "buffer closed in a tile without commands");
  if (!t.cmds.empty() && t.cmds.back().tag == CmdTag::PushBuf) {
    t.cmds.pop_back();
    return;
  }
  uint64_t L = t.cmds.size();
  if (LayerCommandRanges* r = t.layer_cmd_ranges.find(P)) r->full_range.end = L + 1;
  size_t qi = t.layer_ids.size() - 1;
  if (t.layer_ids[qi].id == P && qi > 0) qi--;
  if (LayerCommandRanges* r = t.layer_cmd_ranges.find(t.layer_ids[qi].id)) {
    r->full_range.end = L + 1;
    r->render_range.end = L + 1;
  }
  Cmd c;
  c.tag = CmdTag::PopBuf;
  t.cmds.push_back(std::move(c));
}

void Wide::push_clip(const std::vector<Strip>& S, uint32_t L) {
  tiles_dirty = true;
  layers_dirty = true;
  repeat_row0 = repeat_row1 = 0;
  // Layers reach tiles all over the grid: every row is made.
  tiles.build(0, rows());
  tiles.may_own_storage();
  const size_t n = S.size();
  WideTilesBbox box{{0, 0, 0, 0}};
  if (n >= 2) {
    uint32_t x0 = 65535, x1 = 0;
    for (size_t i = 0; i + 1 < n; i++) {
      x0 = std::min<uint32_t>(x0, S[i].x / 256);
      x1 = std::max<uint32_t>(x1, div_ceil(uint32_t(S[i].x) + strip_width(S, i), 256));
    }
    box.bbox = {uint16_t(x0), uint16_t(S[0].y / 4), uint16_t(std::min<uint32_t>(x1, 65535)),
                uint16_t(S[n - 1].y / 4 + 1)};
  }
  if (clipped_filter_layer_depth == 0) {
    WideTilesBbox c = current_clip_box();
    box.bbox.x0 = std::max(box.bbox.x0, c.bbox.x0);
    box.bbox.y0 = std::max(box.bbox.y0, c.bbox.y0);
    box.bbox.x1 = std::min(box.bbox.x1, c.bbox.x1);
    box.bbox.y1 = std::min(box.bbox.y1, c.bbox.y1);
  } else {
    box = whole();
  }
  const uint32_t x0 = box.bbox.x0, y0 = box.bbox.y0, x1 = box.bbox.x1, y1 = box.bbox.y1;
  uint32_t cx = x0, cy = y0;
  auto zero_row_from = [&](uint32_t from, uint32_t row) {
    for (uint32_t c = from; c < x1; c++) zero_clip(tile(c, row), L);
  };
  for (size_t i = 0; i + 1 < n && cy < y1; i++) {
    const Strip& s = S[i];
    uint32_t srow = s.y / 4;
    if (srow < cy) continue;
    while (cy < std::min(srow, y1)) {
      zero_row_from(cx, cy);
      cx = x0;
      cy++;
    }
    if (cy >= y1) break;
    uint32_t sx = std::min<uint32_t>(s.x / 256, x1);
    if (cx < sx) {
      if (!s.fill_gap())
        for (uint32_t c = cx; c < sx; c++) zero_clip(tile(c, cy), L);
      cx = sx;
    }
    uint32_t ex = std::min<uint32_t>(div_ceil(uint32_t(s.x) + strip_width(S, i), 256), x1);
    if (ex > cx) {
      for (uint32_t c = cx; c < ex; c++)
        open_clip_buf(tile(c, cy), uint64_t(cy) * columns() + c, L);
      cx = ex;
    }
  }
  if (cy < y1) {
    zero_row_from(cx, cy);
    for (uint32_t r = cy + 1; r < y1; r++) zero_row_from(x0, r);
  }
  clip_stack.push_back({box, S, 0});
}

void Wide::pop_clip() {
  FOLARIA_RASTER_CHECK(!clip_stack.empty(), "clip layer closed that was never opened");
  Clip clip = std::move(clip_stack.back());
  clip_stack.pop_back();
  const std::vector<Strip>& S = clip.strips;
  const size_t n = S.size();
  uint32_t A = 0, base = 0;
  if (!S.empty()) {
    base = S[0].alpha_idx();
    attrs.clip.push_back({0, base});
    A = uint32_t(attrs.clip.size() - 1);
  }
  const uint32_t x0 = clip.clip_bbox.bbox.x0, y0 = clip.clip_bbox.bbox.y0,
                 x1 = clip.clip_bbox.bbox.x1, y1 = clip.clip_bbox.bbox.y1;
  uint32_t cx = x0, cy = y0;
  bool pending = false;
  auto close_at = [&](uint32_t c, uint32_t r) {
    WideTile& t = tile(c, r);
    if (!(t.n_zero_clip == 0 || t.in_clipped_filter_layer)) return;
    close_buf(t);
    t.n_clip--;
    t.n_bufs--;
  };
  auto can_add = [&](WideTile& t) {
    return t.n_zero_clip == 0 && !(t.cmds.empty() || t.cmds.back().tag == CmdTag::PushBuf);
  };
  auto unclip_row_from = [&](uint32_t from, uint32_t row) {
    for (uint32_t c = from; c < x1; c++) zero_unclip(tile(c, row));
  };
  for (size_t i = 0; i + 1 < n && cy < y1; i++) {
    const Strip& s = S[i];
    const Strip& t = S[i + 1];
    uint32_t srow = s.y / 4;
    if (srow < cy) continue;
    while (cy < std::min(srow, y1)) {
      if (pending) {
        close_at(cx, cy);
        pending = false;
        cx++;
      }
      unclip_row_from(cx, cy);
      cx = x0;
      cy++;
    }
    if (cy >= y1) break;
    uint32_t sx = std::min<uint32_t>(s.x / 256, x1);
    if (cx < sx) {
      if (pending) {
        close_at(cx, cy);
        pending = false;
        cx++;
      }
      if (!s.fill_gap())
        for (uint32_t c = cx; c < sx; c++) zero_unclip(tile(c, cy));
      cx = sx;
    }
    uint32_t w = strip_width(S, i);
    uint32_t e = uint32_t(s.x) + w;
    uint32_t cstart = std::max<uint32_t>(s.x / 256, x0);
    uint32_t cend = std::min<uint32_t>(div_ceil(e, 256), x1);
    uint32_t x = s.x;
    uint64_t k = s.alpha_idx() / 4;
    if (x0 * 256 > x) {
      k += x0 * 256 - x;
      x = x0 * 256;
      e = std::max(e, x0 * 256);
    }
    for (uint32_t c = cstart; c < cend; c++) {
      if (cx < c && pending) {
        close_at(cx, cy);
        pending = false;
      }
      uint32_t pw = std::min(e, (c + 1) * 256) - x;
      WideTile& tl = tile(c, cy);
      if (can_add(tl)) {
        Cmd cmd;
        cmd.tag = CmdTag::ClipStrip;
        cmd.x = uint16_t(x % 256);
        cmd.width = uint16_t(pw);
        cmd.alpha_offset = uint32_t(4 * k - base);
        cmd.attrs_idx = A;
        tl.cmds.push_back(std::move(cmd));
      }
      x += pw;
      k += pw;
      cx = c;
      pending = true;
    }
    if (t.fill_gap() && t.y / 4 == cy && cx < x1) {
      int64_t g1 = std::min<int64_t>(t.x, int64_t(cx + 1) * 256);
      int64_t gw = std::max<int64_t>(0, g1 - int64_t(e));
      if (gw > 0 && gw < 256) {
        WideTile& tl = tile(cx, cy);
        if (can_add(tl)) {
          Cmd cmd;
          cmd.tag = CmdTag::ClipFill;
          cmd.x = uint16_t(e % 256);
          cmd.width = uint16_t(gw);
          tl.cmds.push_back(std::move(cmd));
        }
      }
      if (t.x != 65535 && uint32_t(t.x) > (cx + 1) * 256) {
        if (pending) close_at(cx, cy);
        cx = t.x / 256;
        if (cx < x1 && t.x % 256 > 0) {
          WideTile& tl = tile(cx, cy);
          if (can_add(tl)) {
            Cmd cmd;
            cmd.tag = CmdTag::ClipFill;
            cmd.x = 0;
            cmd.width = uint16_t(t.x % 256);
            tl.cmds.push_back(std::move(cmd));
          }
        }
        pending = false;
      }
    }
  }
  if (cy < y1) {
    if (pending) {
      close_at(cx, cy);
      cx++;
    }
    unclip_row_from(cx, cy);
    for (uint32_t r = cy + 1; r < y1; r++) unclip_row_from(x0, r);
  }
}

// --- layers ----------------------------------------------------------------------------------

void Wide::push_layer(uint32_t L, const std::vector<Strip>* clip, BlendMode bm, float opacity,
                      Mask mask, std::optional<Filter> filter, const Affine& transform,
                      RenderGraph& graph) {
  tiles_dirty = true;
  layers_dirty = true;
  repeat_row0 = repeat_row1 = 0;
  // Layers reach tiles all over the grid: every row is made.
  tiles.build(0, rows());
  tiles.may_own_storage();
  LayerKind kind{LayerKindTag::Regular, L};
  bool F = false;
  if (filter) {
    uint64_t id = render_graph_add_filter_layer(graph, L, *filter, transform);
    if (!filter_node_stack.empty()) graph.edges.push_back({id, filter_node_stack.back(), L});
    filter_node_stack.push_back(id);
    if (clip) clipped_filter_layer_depth++;
    kind = {LayerKindTag::Filtered, L};
    F = clip != nullptr;
  }
  if (layer_needs_buf(bm, opacity, bool(mask), bool(filter), clip != nullptr)) {
    auto& nb = layers_needing_buf_stack;
    if (nb.len < nb.stack.size()) {
      nb.stack[nb.len].occupied_tiles.clear();
      nb.stack[nb.len].kind = kind;
    } else {
      nb.stack.push_back({{}, kind});
    }
    nb.len++;
    if (compose_is_destructive(bm.compose) || clipped_filter_layer_depth > 0) {
      WideTilesBbox box = clipped_filter_layer_depth > 0 ? whole() : current_clip_box();
      for (uint32_t r = box.bbox.y0; r < box.bbox.y1; r++) {
        for (uint32_t c = box.bbox.x0; c < box.bbox.x1; c++) {
          WideTile& t = tile(c, r);
          ensure_layer_bufs(t, uint64_t(r) * columns() + c);
          // Inner layers keep the tiles of an open clipped filtered layer recording.
          t.in_clipped_filter_layer = F || clipped_filter_layer_depth > 0;
        }
      }
    }
  }
  if (clip) push_clip(*clip, L);
  layer_stack.push_back({L, clip != nullptr, bm, opacity, std::move(mask), std::move(filter),
                         WideTilesBbox::empty()});
}

WideTilesBbox Wide::close_filter_layer(RenderGraph& g, const Layer& layer) {
  uint64_t n = filter_node_stack.back();
  filter_node_stack.pop_back();
  WideTilesBbox out = WideTilesBbox::empty();
  if (n < g.nodes.size() && g.nodes[n].kind == RenderNodeKindTag::FilterLayer) {
    RenderNode& node = g.nodes[n];
    const Affine& T = node.transform;
    const RectF64& ex = node.filter.graph ? node.filter.graph->expansion_rect : RectF64{};
    double cs[4][2] = {{ex.x0, ex.y0}, {ex.x0, ex.y1}, {ex.x1, ex.y0}, {ex.x1, ex.y1}};
    double minx = NAN, miny = NAN, maxx = NAN, maxy = NAN;
    auto nmin = [](double a, double b) {
      return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b);
    };
    auto nmax = [](double a, double b) {
      return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
    };
    for (auto& c : cs) {
      double x = T.a * c[0] + T.c * c[1], y = T.b * c[0] + T.d * c[1];
      minx = nmin(minx, x);
      miny = nmin(miny, y);
      maxx = nmax(maxx, x);
      maxy = nmax(maxy, y);
    }
    auto reach = [](double v) -> uint32_t {
      double r = std::ceil(std::max(v, 0.0));
      if (std::isnan(r)) return 0;
      return u16sat(r);
    };
    uint32_t left = reach(-minx), top = reach(-miny), right = reach(maxx), bottom = reach(maxy);
    uint32_t lt = div_ceil(left, 256), rt = div_ceil(right, 256), tt = div_ceil(top, 4),
             bt = div_ceil(bottom, 4);
    const RectU16& b = layer.wtile_bbox.bbox;
    uint32_t X0 = b.x0 > lt ? b.x0 - lt : 0;
    uint32_t Y0 = b.y0 > tt ? b.y0 - tt : 0;
    uint32_t X1 = std::min<uint32_t>(uint32_t(b.x1) + rt, columns());
    uint32_t Y1 = std::min<uint32_t>(uint32_t(b.y1) + bt, rows());
    WideTilesBbox lim = (clipped_filter_layer_depth == 0 && !clip_stack.empty())
                            ? clip_stack.back().clip_bbox
                            : whole();
    X0 = std::max<uint32_t>(X0, lim.bbox.x0);
    Y0 = std::max<uint32_t>(Y0, lim.bbox.y0);
    X1 = std::min<uint32_t>(X1, lim.bbox.x1);
    Y1 = std::min<uint32_t>(Y1, lim.bbox.y1);
    out.bbox = {uint16_t(std::min<uint32_t>(X0, 65535)), uint16_t(std::min<uint32_t>(Y0, 65535)),
                uint16_t(X1), uint16_t(Y1)};
    node.wtile_bbox = out;
  }
  g.node_execution_order.push_back(n);
  return out;
}

void Wide::pop_layer(RenderGraph& graph) {
  tiles_dirty = true;
  FOLARIA_RASTER_CHECK(!layer_stack.empty(), "layer popped with none open");
  Layer layer = std::move(layer_stack.back());
  layer_stack.pop_back();
  WideTilesBbox B = layer.wtile_bbox;
  if (layer.filter && !filter_node_stack.empty()) {
    B = close_filter_layer(graph, layer);
    const uint32_t filter_idx = uint32_t(attrs.filters.size());
    attrs.filters.push_back(*layer.filter);
    for (uint32_t r = B.bbox.y0; r < B.bbox.y1; r++) {
      for (uint32_t c = B.bbox.x0; c < B.bbox.x1; c++) {
        WideTile& t = tile(c, r);
        ensure_layer_bufs(t, uint64_t(r) * columns() + c);
        t.had_filter_layer = true;
        Cmd cmd;
        cmd.tag = CmdTag::Filter;
        cmd.layer_id = layer.layer_id;
        cmd.attrs_idx = filter_idx;
        t.cmds.push_back(cmd);
      }
    }
  }
  if (!layer_stack.empty()) layer_stack.back().wtile_bbox.union_with(B);
  if (layer.clip) pop_clip();
  if (layer_needs_buf(layer.blend_mode, layer.opacity, bool(layer.mask), bool(layer.filter),
                      layer.clip)) {
    auto& nb = layers_needing_buf_stack;
    FOLARIA_RASTER_CHECK(nb.len > 0, "layer buffer stack empty");
    LayerKindAndOccupiedTiles& entry = nb.stack[nb.len - 1];
    const bool destructive = compose_is_destructive(layer.blend_mode.compose);
    const uint32_t mask_idx = uint32_t(attrs.masks.size());
    if (layer.mask) attrs.masks.push_back(layer.mask);
    for (uint64_t idx : entry.occupied_tiles) {
      FOLARIA_RASTER_CHECK(idx < tiles.size(), "occupied tile outside the grid");
      WideTile& t = tiles[idx];
      FOLARIA_RASTER_CHECK(!t.cmds.empty() || t.carried, "occupied tile without commands");
      auto push = [&](Cmd c) { t.cmds.push_back(std::move(c)); };
      // A carried buffer's draws were rasterised with the recording before.
      if (!t.cmds.empty() && t.cmds.back().tag == CmdTag::PushBuf) {
        if (destructive) {
          Cmd c;
          c.tag = CmdTag::Blend;
          c.blend = layer.blend_mode;
          push(std::move(c));
        }
      } else {
        if (layer.mask) {
          Cmd c;
          c.tag = CmdTag::Mask;
          c.attrs_idx = mask_idx;
          push(std::move(c));
        }
        if (!(layer.opacity == 1.0f)) {
          Cmd c;
          c.tag = CmdTag::Opacity;
          c.opacity = layer.opacity;
          push(std::move(c));
        }
        Cmd c;
        c.tag = CmdTag::Blend;
        c.blend = layer.blend_mode;
        push(std::move(c));
      }
      close_buf(t);
      t.n_bufs--;
    }
    nb.len--;
  }
  if (layer.filter && layer.clip && --clipped_filter_layer_depth == 0) {
    // Zero clips are recorded only while a clipped filtered layer is open; clips pushed before
    // it must be popped the way they were pushed.
    for (WideTile& t : tiles) t.in_clipped_filter_layer = false;
  }
}

void Wide::reset() {
  if (tiles_dirty) {
    if (layers_dirty) {
      // Only layers grow a tile's own vectors: their storage is counted here, in the one pass
      // over the tiles that layers cost anyway.
      size_t extra = 0;
      for (WideTile& t : tiles) {
        extra += t.layer_cmd_ranges.rest.capacity() * sizeof(t.layer_cmd_ranges.rest[0]) +
                 t.layer_ids.above_root.capacity() * sizeof(LayerKind);
        t.reset();
      }
      tile_extra_bytes_ = extra;
    } else {
      tiles.unmake_drawn();
    }
    tiles_dirty = false;
    layers_dirty = false;
    dirty_row0 = ~0u;
    dirty_row1 = 0;
  }
  repeat_row0 = repeat_row1 = 0;
  attrs.fill.clear();
  attrs.clip.clear();
  attrs.masks.clear();
  attrs.filters.clear();
  layer_stack.clear();
  clip_stack.clear();
  layers_needing_buf_stack.len = 0;
  filter_node_stack.resize(1);
  filter_node_stack[0] = 0;
  clipped_filter_layer_depth = 0;
  batch_count = 0;
}

// --- render graph ----------------------------------------------------------------------------

void render_graph_reset(RenderGraph& g, uint16_t w, uint16_t h) {
  g.nodes.clear();
  g.edges.clear();
  g.node_execution_order.clear();
  g.has_filters = false;
  RenderNode root;
  root.id = 0;
  root.kind = RenderNodeKindTag::RootLayer;
  root.layer_id = 0;
  root.wtile_bbox = canvas_wtile_rect(w, h);
  g.nodes.push_back(std::move(root));
  g.next_node_id = 1;
  g.root_node = 0;
}

uint64_t render_graph_add_filter_layer(RenderGraph& g, uint32_t L, const Filter& f,
                                       const Affine& t) {
  uint64_t id = g.next_node_id++;
  g.has_filters = true;
  RenderNode n;
  n.id = id;
  n.kind = RenderNodeKindTag::FilterLayer;
  n.layer_id = L;
  n.filter = f;
  n.transform = t;
  g.nodes.push_back(std::move(n));
  return id;
}

}  // namespace folaria::raster
