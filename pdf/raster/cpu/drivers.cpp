#include "pdf/raster/cpu/drivers.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "pdf/raster/cpu/filters.h"
#include "pdf/raster/cpu/stream_stores.h"

namespace folaria::raster {

void canvas_split_regions(uint16_t w, uint16_t h, uint16_t x, uint16_t y, uint16_t bw, uint16_t bh,
                          uint8_t* buf, size_t len, std::vector<Region>& out) {
  out.clear();
  uint32_t cols = std::min<uint32_t>(bw > x ? bw - x : 0, w);
  uint32_t rows = std::min<uint32_t>(bh > y ? bh - y : 0, h);
  if (cols == 0 || rows == 0) return;
  size_t stride = size_t(bw) * 4;
  size_t origin = size_t(y) * stride + size_t(x) * 4;
  FOLARIA_RASTER_CHECK(origin + size_t(rows - 1) * stride + size_t(cols) * 4 <= len,
                       "region outside the buffer");
  out.reserve(size_t((rows + 3) / 4) * ((cols + 255) / 256));
  for (uint32_t r = 0; r < (rows + 3) / 4; r++) {
    for (uint32_t c = 0; c < (cols + 255) / 256; c++) {
      Region& reg = out.emplace_back();
      reg.x = uint16_t(c);
      reg.y = uint16_t(r);
      reg.width = uint16_t(std::min<uint32_t>(256, cols - 256 * c));
      reg.height = uint16_t(std::min<uint32_t>(4, rows - 4 * r));
      for (uint32_t k = 0; k < reg.height; k++)
        reg.rows[k] = buf + origin + size_t(4 * r + k) * stride + size_t(256 * c) * 4;
    }
  }
}

namespace {

// Bytes of a target past which it is written from the caches to memory as it is drawn.
constexpr size_t kStreamedTarget = size_t(8) << 20;
// Bytes of a target past which its lines are not expected in the caches when drawn (the size of
// a core's second-level cache).
constexpr size_t kCachedTarget = size_t(1) << 20;

// Only the columns a tile packs are worked on (a multiple of 4).
uint32_t live_of(const Region& r) { return (uint32_t(r.width) + 3) & ~3u; }

void fill_clear(ScratchTile& t, uint32_t colour, uint32_t live_columns) {
  if (colour == 0) {
    std::memset(t.b, 0, size_t(live_columns) * 16);
    return;
  }
  uint64_t pair = uint64_t(colour) | (uint64_t(colour) << 32);
  uint64_t block[2] = {pair, pair};
  for (uint32_t c = 0; c < live_columns; c++) std::memcpy(t.b + size_t(c) * 16, block, 16);
}

const WideTile& tile_at(const SingleThreadedDispatcher& d, uint32_t tx, uint32_t ty) {
  return d.wide.tile(tx, ty);  // checks the grid
}

// A tile's commands must leave the blend stack as they found it, else the packed buffer is
// not the tile's picture.
void check_balanced(const FineRasterizer& fr) {
  FOLARIA_RASTER_CHECK(fr.depth == 1, "blend stack unbalanced at the end of a tile");
}

void load_filtered(FineRasterizer& fr, const LevelFineOps& ops, LayerManager& lm, uint32_t id,
                   uint16_t tx, uint16_t ty) {
  if (std::optional<Region> r = layer_manager_tile_region(lm, id, tx, ty)) ops.unpack(*r, fr.top());
}

// memcmp(a, b, len) == 0, inline for the few bytes of an edge span (a call costs more than
// the compare).
inline bool same_bytes(const uint8_t* a, const uint8_t* b, size_t len) {
  if (len > 64) return std::memcmp(a, b, len) == 0;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t u, v;
    std::memcpy(&u, a + i, 8);
    std::memcpy(&v, b + i, 8);
    if (u != v) return false;
  }
  for (; i < len; i++)
    if (a[i] != b[i]) return false;
  return true;
}

// True when tile `t` draws exactly what `prev` drew: the same solid, unmasked fills of the
// same draws over the same coverage and background. Nothing of such a tile depends on where it
// lies, so its pixels are the other's.
bool same_solid_content(const WideTile& t, const WideTile& prev, const FineInputs& in) {
  const size_t n = t.cmds.size();
  if (n == 0 || n != prev.cmds.size() || !(t.bg.premul_u8 == prev.bg.premul_u8)) return false;
  for (size_t i = 0; i < n; i++) {
    const Cmd& a = t.cmds[i];
    const Cmd& b = prev.cmds[i];
    if (a.tag != b.tag || a.x != b.x || a.width != b.width || a.attrs_idx != b.attrs_idx)
      return false;
    if (a.tag != CmdTag::Fill && a.tag != CmdTag::AlphaFill) return false;
    if (a.attrs_idx >= in.attrs.fill.size()) return false;
    const FillAttrs& f = in.attrs.fill[a.attrs_idx];
    if (f.paint.kind != Paint::Solid || f.mask) return false;
    if (a.tag == CmdTag::AlphaFill && a.alpha_offset != b.alpha_offset) {
      const uint64_t pa = uint64_t(f.alpha_base_idx) + a.alpha_offset;
      const uint64_t pb = uint64_t(f.alpha_base_idx) + b.alpha_offset;
      const uint64_t len = uint64_t(a.width) * 4;
      if (pa + len > in.alphas.size() || pb + len > in.alphas.size()) return false;
      if (!same_bytes(in.alphas.data() + pa, in.alphas.data() + pb, len)) return false;
    }
  }
  return true;
}

// True when tile t has the commands of tile `above` (as bytes) and background `bg` as well.
// `inline_compare`: the few commands of a rectangle's row are compared in place, where the call
// and what it makes the caller keep on the stack cost more than the compare (in the driver's
// own loop, the compare's code costs the rest of the loop more than it saves).
template <bool inline_compare = false>
inline bool same_commands(const WideTile& t, const WideTile& above, uint32_t bg) {
  const size_t n = t.cmds.size();
  if (n != above.cmds.size() || bg != above.bg.premul_u8.to_u32()) return false;
  static_assert(sizeof(Cmd) == 32, "a command is two 16-byte halves");
  if (inline_compare && n <= 4)
    return same_small(t.cmds.data(), above.cmds.data(), n * sizeof(Cmd));
  return n == 0 || std::memcmp(t.cmds.data(), above.cmds.data(), n * sizeof(Cmd)) == 0;
}

// The first band from r on (r > 0) whose tiles do not each hold what the one above held; the
// rows the recording knows to repeat are not compared. A loop of its own: in the driver's, the
// band's state goes through the stack.
__attribute__((noinline)) uint32_t repeated_bands_end(const Wide& w, uint32_t r, uint32_t bands,
                                                      uint32_t cols) {
  for (; r < bands; r++) {
    if (r >= w.repeat_row0 && r < w.repeat_row1) {
      r = std::min(w.repeat_row1, bands) - 1;
      continue;
    }
    const WideTile* row = w.tiles.row(r);
    const WideTile* above = w.tiles.row(r - 1);
    for (uint32_t c = 0; c < cols; c++)
      if (!same_commands<true>(row[c], above[c], row[c].bg.premul_u8.to_u32())) return r;
  }
  return r;
}

// `rows` rows of `npix` pixels of one colour, `stride` bytes apart, through `run`.
void fill_rows(uint8_t* row0, size_t stride, uint32_t rows, size_t npix, uint32_t colour,
               RunFn run) {
  // Whole rows are one run of bytes.
  if (stride == npix * 4) {
    npix *= rows;
    rows = 1;
  }
  for (uint32_t r = 0; r < rows; r++) run(row0 + r * stride, npix, colour);
}

// The unfiltered target, drawn band by band as canvas_split_regions cuts them: the grid and the
// buffer are checked once, not per tile.
//
// On a target larger than the last-level cache can be expected to hold, runs of one colour
// within a band are streamed to memory, and a tile that is not one colour is drawn into a band
// of scratch that stays in the caches and streamed out from there: the tiles' narrow stores
// would each first read their line from memory. Smaller targets take the level's own run
// stores.
//
// Neighbouring tiles of one colour (the empty part of a target, the inside of a large shape)
// are written as one run per row across them, and bands that are one colour across the whole
// width as one run of bytes with the next such bands: long runs write the target fastest.
class BandDriver {
 public:
  BandDriver(const SingleThreadedDispatcher& d, FineRasterizer& fr, const LevelFineOps& ops,
             const FineInputs& in, uint8_t* buf, uint16_t width, uint16_t height, TargetHolds holds)
      : d_(d),
        fr_(fr),
        ops_(ops),
        in_(in),
        buf_(buf),
        width_(width),
        height_(height),
        holds_(holds),
        bands_((uint32_t(height) + 3) / 4),
        cols_((uint32_t(width) + 255) / 256),
        stride_(size_t(width) * 4),
        stream_(stride_ * height >= kStreamedTarget),
        stores_(stream_stores(d.level)),
        vec_run_(stream_ ? stores_.run : ops.fill_run),
        // A tile drawing what the one above drew (the inside of a large rectangle, say) copies
        // the band above, but only on targets of one tile column, whose bands are one run of
        // bytes each: a band of several tiles, copied row by row, copies slower than it draws.
        copy_bands_(cols_ == 1 && width <= kWideTileWidth && !stream_) {}

  void run(size_t len);

 private:
  // A streamed band's runs and drawn tiles: at most one of each per tile.
  struct StreamPiece {
    uint32_t x0, x1, colour;
    bool drawn;
  };
  // Room for two pieces a tile and the pieces of tiles split apart (split_solid_spans).
  static constexpr uint32_t kPieces = 4 * 256;
  // Tiles of more commands are drawn whole: the pieces of a page's glyphs, say, each cost a
  // store call per row, more than the copy of the columns between them.
  static constexpr size_t kSplitCommands = 2;

  // A run of clear pixels on a target that is clear already is not written: on a new pixmap
  // the part nothing draws on costs nothing, as most of a group's or a pattern's does.
  bool written(uint32_t colour) const { return holds_ != TargetHolds::Zeros || colour != 0; }
  void set_up_scratch();
  void flush_flat();
  void add_piece(uint32_t x0, uint32_t x1, bool drawn, uint32_t colour);
  void render_at(uint32_t c);
  void end_run();
  void solid(uint32_t x0, uint32_t x1, uint32_t colour);
  bool split_solid_spans(uint32_t c, const WideTile& tile, uint32_t tw, uint32_t bg);
  void draw_band(uint32_t& r);
  void write_pieces();

  const SingleThreadedDispatcher& d_;
  FineRasterizer& fr_;
  const LevelFineOps& ops_;
  const FineInputs& in_;
  uint8_t* const buf_;
  const uint16_t width_, height_;
  const TargetHolds holds_;
  const uint32_t bands_, cols_;
  const size_t stride_;
  const bool stream_;
  const StreamStores stores_;
  const RunFn vec_run_;
  const bool copy_bands_;
  uint8_t* scratch_ = nullptr;
  // The pending run of whole bands.
  uint8_t* flat_ = nullptr;
  size_t flat_pixels_ = 0;
  uint32_t flat_colour_ = 0;
  // The band above joined the run of whole bands.
  bool above_flat_ = false;
  // What tile_colour said of each column's tile in the band above: a tile with its commands
  // and background (the inside of a rectangle, band after band) comes out the same.
  bool above_one_[256];
  uint32_t above_colour_[256];
  // The band being drawn.
  Region reg_;
  const WideTile* row_tiles_ = nullptr;
  const WideTile* above_ = nullptr;
  uint8_t* band_ = nullptr;
  // Where the band's tiles are drawn: streamed, into the scratch and copied out from there,
  // while runs of one colour go to the target straight. Both wait in `pieces_`, left to right,
  // and go out row by row: the band is written in the order of its bytes.
  uint8_t* out_ = nullptr;
  StreamPiece pieces_[kPieces];
  uint32_t n_pieces_ = 0;
  // Pixels [run_x0_, run_x1_) are run_colour_: whole tiles, but for the spans of split tiles.
  uint32_t run_x0_ = 0, run_x1_ = 0, run_colour_ = 0;
  bool in_run_ = false;
};

void BandDriver::set_up_scratch() {
  // The scratch lies at the target's offsets within a page: a load from it then never matches
  // (in the address bits the processor compares first) a store to the target still in flight,
  // which would hold the load until the store is done.
  constexpr size_t kPage = 4096;
  const size_t tiles = (4 * stride_ + kPage + sizeof(ScratchTile) - 1) / sizeof(ScratchTile);
  if (d_.band_scratch.size() < tiles) d_.band_scratch.resize(tiles);
  uint8_t* const base = d_.band_scratch.data()->b;
  scratch_ = base + ((reinterpret_cast<uintptr_t>(buf_) - reinterpret_cast<uintptr_t>(base)) &
                     (kPage - 1));
}

void BandDriver::flush_flat() {
  if (flat_pixels_ && written(flat_colour_))
    fill_rows(flat_, flat_pixels_ * 4, 1, flat_pixels_, flat_colour_,
              stream_ ? string_run : vec_run_);
  flat_pixels_ = 0;
}

inline void BandDriver::add_piece(uint32_t x0, uint32_t x1, bool drawn, uint32_t colour) {
  StreamPiece* last = n_pieces_ ? &pieces_[n_pieces_ - 1] : nullptr;
  if (drawn && last && last->drawn && last->x1 == x0)
    last->x1 = x1;
  else
    pieces_[n_pieces_++] = {x0, x1, colour, drawn};
}

void BandDriver::render_at(uint32_t c) {
  const WideTile& tile = row_tiles_[c];
  reg_.x = uint16_t(c);
  reg_.width = uint16_t(std::min<uint32_t>(256, uint32_t(width_) - 256 * c));
  uint8_t* p = out_ + size_t(256 * c) * 4;
  for (uint32_t k = 0; k < 4; k++) reg_.rows[k] = k < reg_.height ? p + k * stride_ : nullptr;
  fr_.tile_x = reg_.x;
  fr_.tile_y = reg_.y;
  fr_.live_columns = live_of(reg_);
  ops_.render_tile(fr_, tile.cmds.data(), tile.cmds.size(), tile.bg.premul_u8.to_u32(), in_, reg_);
  if (stream_) add_piece(256 * c, 256 * c + reg_.width, true, 0);
}

void BandDriver::end_run() {
  in_run_ = false;
  const uint32_t x0 = run_x0_, x1 = run_x1_;
  if (x0 != 0 || x1 != width_) {
    if (!written(run_colour_)) return;
    if (stream_) {
      add_piece(x0, x1, false, run_colour_);
    } else if (x1 - x0 <= kWideTileWidth) {
      // Rows of one tile are written faster by the tile's own vector stores.
      render_at(x0 / 256);
    } else {
      fill_rows(out_ + size_t(x0) * 4, stride_, reg_.height, x1 - x0, run_colour_, ops_.fill_run);
    }
    return;
  }
  if (flat_pixels_ && (flat_ + flat_pixels_ * 4 != band_ || flat_colour_ != run_colour_))
    flush_flat();
  if (!flat_pixels_) {
    flat_ = band_;
    flat_colour_ = run_colour_;
  }
  flat_pixels_ += size_t(width_) * reg_.height;
  above_flat_ = true;
}

inline void BandDriver::solid(uint32_t x0, uint32_t x1, uint32_t colour) {
  if (in_run_ && colour == run_colour_ && run_x1_ == x0) {
    run_x1_ = x1;
    return;
  }
  if (in_run_) end_run();
  in_run_ = true;
  run_x0_ = x0;
  run_x1_ = x1;
  run_colour_ = colour;
}

// A streamed tile of solid fills side by side (the spans of one draw at a shape's edge, say) is
// taken apart: its spans of one colour and the gaps between them join the runs, and only the
// others are drawn into the scratch, each alone, as the tile would draw them (a solid paint's
// pixels do not depend on where they lie). The streamed copy of a tile at an edge is then a few
// columns, not the whole tile. False when the tile is not such a tile, or too many pieces would
// be made.
bool BandDriver::split_solid_spans(uint32_t c, const WideTile& tile, uint32_t tw, uint32_t bg) {
  const Cmd* const cmds = tile.cmds.data();
  const size_t n = tile.cmds.size();
  if (n > kSplitCommands || n_pieces_ + 3 * n + 2 * (cols_ - c) > kPieces) return false;
  uint32_t end = 0;
  for (size_t i = 0; i < n; i++) {
    const Cmd& k = cmds[i];
    if ((k.tag != CmdTag::Fill && k.tag != CmdTag::AlphaFill) || ((k.x | k.width) & 3) ||
        k.x < end || k.attrs_idx >= in_.attrs.fill.size())
      return false;
    const FillAttrs& a = in_.attrs.fill[k.attrs_idx];
    if (a.paint.kind != Paint::Solid || a.mask) return false;
    end = uint32_t(k.x) + k.width;
  }
  const uint32_t x0 = 256 * c;
  uint32_t pos = 0;
  for (size_t i = 0; i < n && cmds[i].x < tw; i++) {
    Cmd k = cmds[i];
    const uint32_t x = k.x, e = std::min<uint32_t>(x + k.width, tw);
    if (x > pos) solid(x0 + pos, x0 + x, bg);
    pos = e;
    k.x = 0;
    uint32_t colour;
    if (ops_.tile_colour(fr_, &k, 1, bg, e - x, in_, &colour)) {
      solid(x0 + x, x0 + e, colour);
      continue;
    }
    if (in_run_) end_run();
    Region span;
    span.x = uint16_t(c);
    span.y = reg_.y;
    span.width = uint16_t(e - x);
    span.height = reg_.height;
    uint8_t* const p = scratch_ + size_t(x0 + x) * 4;
    for (uint32_t j = 0; j < 4; j++) span.rows[j] = j < reg_.height ? p + j * stride_ : nullptr;
    fr_.tile_x = span.x;
    fr_.tile_y = span.y;
    fr_.live_columns = live_of(span);
    ops_.render_tile(fr_, &k, 1, bg, in_, span);
    add_piece(x0 + x, x0 + e, true, 0);
  }
  if (pos < tw) solid(x0 + pos, x0 + tw, bg);
  return true;
}

// Band r's tiles; r moves on past the bands copied with it.
void BandDriver::draw_band(uint32_t& r) {
  reg_.y = uint16_t(r);
  reg_.height = uint16_t(std::min<uint32_t>(4, uint32_t(height_) - 4 * r));
  row_tiles_ = d_.wide.tiles.row(r);
  above_ = r > 0 ? d_.wide.tiles.row(r - 1) : nullptr;
  band_ = buf_ + size_t(4 * r) * stride_;
  out_ = stream_ ? scratch_ : band_;
  n_pieces_ = 0;
  in_run_ = false;
  run_x0_ = run_x1_ = run_colour_ = 0;
  for (uint32_t c = 0; c < cols_; c++) {
    const WideTile& tile = row_tiles_[c];
    const uint32_t tw = std::min<uint32_t>(256, uint32_t(width_) - 256 * c);
    const uint32_t bg = tile.bg.premul_u8.to_u32();
    uint32_t colour = 0;
    bool one;
    if (r > 0 && same_commands(tile, above_[c], bg)) {
      one = above_one_[c];
      colour = above_colour_[c];
    } else {
      one = ops_.tile_colour(fr_, tile.cmds.data(), tile.cmds.size(), bg, tw, in_, &colour);
      above_one_[c] = one;
      above_colour_[c] = colour;
    }
    if (one) {
      solid(256 * c, 256 * c + tw, colour);
      continue;
    }
    if (stream_ && split_solid_spans(c, tile, tw, bg)) continue;
    if (in_run_) end_run();
    if (!copy_bands_ || r == 0 || !same_solid_content(tile, above_[c], in_)) {
      render_at(c);
      continue;
    }
    // The one tile spans the target: the band's rows are one run of bytes, copied as one (row
    // by row, the copies of 128 to 255 pixels were string moves slower than drawing). The bands
    // below it that the recording knows to repeat it are copied in the same pass.
    uint32_t last = r;
    if (r + 1 >= d_.wide.repeat_row0 && r + 1 < d_.wide.repeat_row1)
      last = std::min<uint32_t>(d_.wide.repeat_row1, bands_) - 1;
    const size_t end = std::min<size_t>(size_t(4) * (last + 1), height_) * stride_;
    copy_repeats(band_, 4 * stride_, end - size_t(4 * r) * stride_, d_.level);
    r = last;
  }
  if (in_run_) end_run();
  write_pieces();
}

void BandDriver::write_pieces() {
  for (uint32_t k = 0; k < reg_.height && n_pieces_; k++) {
    for (uint32_t i = 0; i < n_pieces_; i++) {
      const StreamPiece& pc = pieces_[i];
      const size_t at = k * stride_ + size_t(pc.x0) * 4;
      if (pc.drawn)
        stores_.copy(band_ + at, scratch_ + at, size_t(pc.x1 - pc.x0) * 4);
      else
        stores_.run(band_ + at, pc.x1 - pc.x0, pc.colour);
    }
  }
}

void BandDriver::run(size_t len) {
  if (bands_ == 0 || cols_ == 0) return;
  FOLARIA_RASTER_CHECK(size_t(height_ - 1) * stride_ + stride_ <= len, "region outside the buffer");
  FOLARIA_RASTER_CHECK(cols_ <= d_.wide.columns() && bands_ <= d_.wide.rows(),
                       "wide tile outside the grid");
  // A streamed target's tiles are drawn into the scratch band, which stays in the caches.
  if (stream_) {
    fr_.string_stores = false;
    set_up_scratch();
  }
  for (uint32_t r = 0; r < bands_; r++) {
    if (d_.stopped()) return;
    if (above_flat_) {
      // Bands whose tiles each hold what the one above held, under a band of one colour, make
      // that colour again (the inside of a large shape): they only lengthen the run.
      const uint32_t r1 = repeated_bands_end(d_.wide, r, bands_, cols_);
      flat_pixels_ += size_t(width_) * (std::min<uint32_t>(4 * r1, height_) - 4 * r);
      if (r1 == bands_) break;
      r = r1;
    }
    above_flat_ = false;
    draw_band(r);
  }
  flush_flat();
  // The streamed stores are ordered after the others before the target is handed on.
  if (stream_) stream_fence();
}

}  // namespace

void canvas_render_tile_layer(const SingleThreadedDispatcher& d, FineRasterizer& fr,
                              const LevelFineOps& ops, const FineInputs& in, uint16_t tx,
                              uint16_t ty, uint32_t layer_id, uint32_t clear, LayerManager& lm) {
  const WideTile& tile = tile_at(d, tx, ty);
  fr.tile_x = tx;
  fr.tile_y = ty;
  fr.deferred = 0;  // layers are loaded into and packed from written buffers
  fill_clear(fr.top(), clear, fr.live_columns);
  const LayerCommandRanges* r = tile.layer_cmd_ranges.find(layer_id);
  if (!r) return;
  const auto& cmds = tile.cmds;
  const uint64_t end = r->render_range.end;
  FOLARIA_RASTER_CHECK(end <= cmds.size(), "layer command range beyond the tile's commands");
  uint64_t i = r->render_range.start;
  while (i < end) {
    const Cmd& cmd = cmds[i];
    ops.run_cmd(fr, cmd, in);
    if (cmd.tag != CmdTag::PushBuf || cmd.kind.tag != LayerKindTag::Filtered) {
      i++;
      continue;
    }
    // A nested filtered layer: its filtered pixels stand in for its content.
    const uint32_t m = cmd.kind.id;
    const LayerCommandRanges* nr = tile.layer_cmd_ranges.find(m);
    FOLARIA_RASTER_CHECK(nr, "nested filtered layer without command ranges in the tile");
    const Cmd* next = i + 1 < cmds.size() ? &cmds[i + 1] : nullptr;
    if (next && next->tag == CmdTag::PushZeroClip && next->layer_id == m) {
      // Clipped away here: only the layer's last command (its buffer pop) runs.
      FOLARIA_RASTER_CHECK(nr->full_range.end > i + 1 && nr->full_range.end <= cmds.size(),
                           "nested filtered layer range out of order");
      i = nr->full_range.end - 1;
    } else if (lm.in_place.count(m)) {
      i++;  // its own commands run here
    } else if (next && next->tag == CmdTag::PushBuf && next->kind.tag == LayerKindTag::Clip &&
               next->kind.id == m) {
      ops.run_cmd(fr, *next, in);
      load_filtered(fr, ops, lm, m, tx, ty);
      i = std::max<uint64_t>(i + 2, nr->render_range.end);
    } else {
      load_filtered(fr, ops, lm, m, tx, ty);
      i = std::max<uint64_t>(i + 1, nr->render_range.end);
    }
  }
}

void canvas_rasterize_driver(const SingleThreadedDispatcher& d, uint8_t* buf, size_t len,
                             uint16_t width, uint16_t height, const EncodedPaints& eps,
                             const ImageResolver& resolver, TargetHolds holds) {
  const LevelFineOps& ops = fine_ops(d.level);
  if (!d.fine_scratch) d.fine_scratch = std::make_unique<FineRasterizer>();
  FineRasterizer& fr = *d.fine_scratch;
  // Every tile sets its own pixels first; a render that ended early left nothing that counts.
  fr.depth = 1;
  fr.deferred = 0;
  fr.string_stores = size_t(width) * height * 4 > kCachedTarget;
  const FineInputs in{d.strip_storage.alphas, eps, d.wide.attrs, resolver};
  const RenderGraph& g = d.render_graph;

  if (!g.has_filters) {
    BandDriver(d, fr, ops, in, buf, width, height, holds).run(len);
    return;
  }

  LayerManager lm;
  std::vector<Region>& regions = d.region_scratch;
  canvas_split_regions(width, height, 0, 0, width, height, buf, len, regions);

  // Filtered layers in execution order (each before the layers holding it), then the root.
  std::vector<Region> sub;
  for (uint64_t idx : g.node_execution_order) {
    FOLARIA_RASTER_CHECK(idx < g.nodes.size(), "render graph node out of range");
    const RenderNode& node = g.nodes[idx];
    if (node.kind != RenderNodeKindTag::FilterLayer) continue;
    const RectU16& b = node.wtile_bbox.bbox;
    const uint32_t pw = uint32_t(b.x1 > b.x0 ? b.x1 - b.x0 : 0) * 256;
    const uint32_t ph = uint32_t(b.y1 > b.y0 ? b.y1 - b.y0 : 0) * 4;
    if (pw > 65535 || ph > 65535) {
      // Only on targets wider than 65 280 or taller than 65 532 pixels; losing the filter
      // beats losing the layer.
      lm.in_place.insert(node.layer_id);
      continue;
    }
    Pixmap pm = canvas_pixmap_new(uint16_t(pw), uint16_t(ph));
    canvas_split_regions(pm.width, pm.height, 0, 0, pm.width, pm.height, pm.bytes(),
                         pm.data.size() * 4, sub);
    for (const Region& reg : sub) {
      fr.live_columns = live_of(reg);
      canvas_render_tile_layer(d, fr, ops, in, uint16_t(b.x0 + reg.x), uint16_t(b.y0 + reg.y),
                               node.layer_id, 0, lm);
      check_balanced(fr);
      ops.pack(fr.top(), reg);
    }
    canvas_apply_filter_layer(node.filter, pm, lm, node.transform);
    layer_manager_insert(lm, node.layer_id, node.wtile_bbox, std::move(pm));
  }
  FOLARIA_RASTER_CHECK(g.root_node && *g.root_node < g.nodes.size(),
                       "render graph without a root node");
  const RenderNode& root = g.nodes[*g.root_node];
  FOLARIA_RASTER_CHECK(root.kind == RenderNodeKindTag::RootLayer,
                       "render graph root is not the root layer");
  for (const Region& reg : regions) {
    if (d.stopped()) return;
    const WideTile& tile = tile_at(d, reg.x, reg.y);
    fr.live_columns = live_of(reg);
    canvas_render_tile_layer(d, fr, ops, in, reg.x, reg.y, root.layer_id,
                             tile.bg.premul_u8.to_u32(), lm);
    check_balanced(fr);
    ops.pack(fr.top(), reg);
  }
}

void canvas_rasterize_region_driver(const SingleThreadedDispatcher& d, uint8_t* buf, size_t len,
                                    uint16_t width, uint16_t height, uint16_t x, uint16_t y,
                                    uint16_t bw, uint16_t bh, const EncodedPaints& eps,
                                    const ImageResolver& resolver) {
  const LevelFineOps& ops = fine_ops(d.level);
  FineRasterizer fr;
  const FineInputs in{d.strip_storage.alphas, eps, d.wide.attrs, resolver};
  std::vector<Region> regions;
  canvas_split_regions(width, height, x, y, bw, bh, buf, len, regions);
  for (const Region& reg : regions) {
    if (d.stopped()) return;
    const WideTile& tile = tile_at(d, reg.x, reg.y);
    fr.tile_x = reg.x;
    fr.tile_y = reg.y;
    fr.live_columns = live_of(reg);
    fr.deferred = 0;
    ops.unpack(reg, fr.top());
    // The tile background stands for draws the recording folded into it: composite it first.
    if (tile.bg.premul_u8.a != 0) {
      Paint p = Paint::make_solid(tile.bg);
      ops.fill_span(fr, 0, 256, p, BlendMode{}, eps, resolver, nullptr, nullptr);
    }
    for (const Cmd& c : tile.cmds) ops.run_cmd(fr, c, in);
    check_balanced(fr);
    ops.pack(fr.top(), reg);
  }
}

void canvas_carry_driver(const SingleThreadedDispatcher& d, CarriedTiles& carried, uint8_t* buf,
                         size_t len, const EncodedPaints& eps, const ImageResolver& resolver) {
  const LevelFineOps& ops = fine_ops(d.level);
  if (!d.fine_scratch) d.fine_scratch = std::make_unique<FineRasterizer>();
  FineRasterizer& fr = *d.fine_scratch;
  const FineInputs in{d.strip_storage.alphas, eps, d.wide.attrs, resolver};
  const uint32_t width = d.wide.width, height = d.wide.height;
  const uint32_t cols = d.wide.columns(), rows = d.wide.rows();
  const size_t n = size_t(cols) * rows, stride = size_t(width) * 4;
  FOLARIA_RASTER_CHECK(!buf || len == stride * height, "region outside the buffer");
  if (carried.depth.size() != n) carried.depth.assign(n, 0);
  for (uint32_t r = 0; r < rows; r++) {
    if (d.stopped()) return;
    const WideTile* row = d.wide.tiles.row(r);
    for (uint32_t c = 0; c < cols; c++) {
      const WideTile& t = row[c];
      const size_t i = size_t(r) * cols + c;
      const uint8_t kept = carried.depth[i];
      // Nothing new in the tile: what it keeps stands.
      if (!buf && t.cmds.empty() && t.bg.premul_u8.a == 0) continue;
      Region reg;
      reg.x = uint16_t(c);
      reg.y = uint16_t(r);
      reg.width = uint16_t(std::min<uint32_t>(256, width - 256 * c));
      reg.height = uint16_t(std::min<uint32_t>(4, height - 4 * r));
      fr.tile_x = reg.x;
      fr.tile_y = reg.y;
      fr.live_columns = live_of(reg);
      fr.deferred = 0;
      fr.depth = std::max<size_t>(kept, 1);
      if (fr.blend_buffers.size() < fr.depth) fr.blend_buffers.resize(fr.depth);
      if (kept == 0) fill_clear(fr.blend_buffers[0], 0, fr.live_columns);
      for (size_t k = 0; k < kept; k++) fr.blend_buffers[k] = carried.levels[k][i];
      // The tile background stands for draws the recording folded into it (only where no
      // layer's buffer is open): composited first.
      if (t.bg.premul_u8.a != 0) {
        Paint p = Paint::make_solid(t.bg);
        ops.fill_span(fr, 0, 256, p, BlendMode{}, eps, resolver, nullptr, nullptr);
      }
      for (const Cmd& cmd : t.cmds) ops.run_cmd(fr, cmd, in);
      if (buf) {
        check_balanced(fr);
        uint8_t* p = buf + size_t(4 * r) * stride + size_t(256 * c) * 4;
        for (uint32_t k = 0; k < 4; k++) reg.rows[k] = k < reg.height ? p + k * stride : nullptr;
        ops.pack(fr.top(), reg);
        continue;
      }
      FOLARIA_RASTER_CHECK(fr.depth <= 255, "too many layers open to carry");
      if (carried.levels.size() < fr.depth) carried.levels.resize(fr.depth);
      for (size_t k = 0; k < fr.depth; k++) {
        if (carried.levels[k].size() != n) carried.levels[k].resize(n);
        carried.levels[k][i] = fr.blend_buffers[k];
      }
      carried.depth[i] = uint8_t(fr.depth);
    }
  }
  if (!buf) carried.batches++;
  fr.depth = 1;
}

namespace {

// Runs a driver over a closed recording; a broken invariant or a failed allocation ends the
// render with its error.
template <class Driver>
std::optional<std::string> run_driver(const SingleThreadedDispatcher& d, const Driver& driver) {
  try {
    FOLARIA_RASTER_CHECK(d.wide.layer_stack.empty(), "render with a layer still open");
    driver();
    // A stopped render leaves the target part drawn: it is no picture of the page.
    if (d.stopped()) return std::string("the render was stopped");
  } catch (const RasterInvariant& e) {
    return std::string("rasteriser invariant broken: ") + e.what();
  } catch (const std::bad_alloc&) {
    return std::string("out of memory while rasterising");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SingleThreadedDispatcher::rasterize(uint8_t* buf, size_t len,
                                                               uint16_t width, uint16_t height,
                                                               const EncodedPaints& eps,
                                                               const ImageResolver& resolver,
                                                               TargetHolds holds) {
  if (carried.batches == 0) {
    return run_driver(*this, [&] {
      canvas_rasterize_driver(*this, buf, len, width, height, eps, resolver, holds);
    });
  }
  // Part of the page was rasterised already: the rest goes over it.
  if (carried_error) return carried_error;
  if (render_graph.has_filters)
    return std::string("a filtered layer on a target whose draws were rasterised in parts");
  if (width != wide.width || height != wide.height)
    return std::string("render buffer does not match the recording's target");
  return run_driver(*this, [&] { canvas_carry_driver(*this, carried, buf, len, eps, resolver); });
}

std::optional<std::string> SingleThreadedDispatcher::carry_recording(const EncodedPaints& eps) {
  try {
    canvas_carry_driver(*this, carried, nullptr, 0, eps, {});
  } catch (const RasterInvariant& e) {
    return std::string("rasteriser invariant broken: ") + e.what();
  } catch (const std::bad_alloc&) {
    return std::string("out of memory while rasterising");
  }
  return std::nullopt;
}

std::optional<std::string> SingleThreadedDispatcher::rasterize_region(
    uint8_t* buf, size_t len, uint16_t width, uint16_t height, uint16_t x, uint16_t y, uint16_t bw,
    uint16_t bh, const EncodedPaints& eps, const ImageResolver& resolver) {
  return run_driver(*this, [&] {
    canvas_rasterize_region_driver(*this, buf, len, width, height, x, y, bw, bh, eps, resolver);
  });
}

}  // namespace folaria::raster
