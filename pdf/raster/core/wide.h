#pragma once
// The wide-tile grid (256 × 4 pixel tiles) and the commands recorded in each: draws, layers and
// clip layers.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "pdf/raster/core/paint.h"
#include "pdf/raster/core/render_graph.h"
#include "pdf/raster/core/strips.h"

namespace folaria::raster {

inline constexpr uint32_t kWideTileWidth = 256;
inline constexpr uint32_t kWideTileHeight = 4;

enum class LayerKindTag : uint8_t { Regular = 0, Filtered = 1, Clip = 2 };
struct LayerKind {
  LayerKindTag tag = LayerKindTag::Regular;
  uint32_t id = 0;
  bool operator==(const LayerKind&) const = default;
};

// Indices into one tile's commands.
struct CmdRange {
  uint32_t start = 0, end = 0;
  bool empty() const { return end <= start; }
  bool operator==(const CmdRange&) const = default;
};
struct LayerCommandRanges {
  CmdRange full_range, render_range;
  bool operator==(const LayerCommandRanges&) const = default;
};

enum class CmdTag : uint8_t {
  Fill = 0,
  AlphaFill = 1,
  PushBuf = 2,
  PopBuf = 3,
  ClipFill = 4,
  ClipStrip = 5,
  PushZeroClip = 6,
  PopZeroClip = 7,
  Filter = 8,
  Blend = 9,
  Opacity = 10,
  Mask = 11,
  BatchEnd = 12
};

// A plain record: the shared handles of Mask and Filter commands live in CommandAttrs, and
// attrs_idx points at them, so tiles copy and drop commands without touching reference counts.
struct Cmd {
  CmdTag tag = CmdTag::BatchEnd;
  BlendMode blend;  // Blend
  uint16_t x = 0, width = 0;
  uint32_t alpha_offset = 0;
  uint32_t attrs_idx = 0;  // Fill, AlphaFill, ClipStrip; Mask: masks; Filter: filters
  LayerKind kind;          // PushBuf
  uint32_t layer_id = 0;   // PushZeroClip, Filter
  float opacity = 1;       // Opacity
};
static_assert(std::is_trivially_copyable_v<Cmd> && sizeof(Cmd) <= 32);

// Storage for command lists, handed out by bumping through chunks and freed all at once with
// its owner: a fresh recording's tiles grow their lists without an allocation each.
class CmdArena {
 public:
  CmdArena() = default;
  CmdArena(const CmdArena&) = delete;
  CmdArena& operator=(const CmdArena&) = delete;
  // Room for n commands, left uninitialised.
  Cmd* take(size_t n) {
    while (size_t(end_ - next_) < n) {
      if (cur_ + 1 < chunks_.size()) {
        // A chunk kept from before a rewind: its pages are already the process's.
        ++cur_;
      } else {
        const size_t c = std::max(n, kChunk);
        Cmd* m = static_cast<Cmd*>(::operator new(c * sizeof(Cmd)));
        chunks_.push_back({std::unique_ptr<Cmd, Free>(m), c});
        cur_ = chunks_.size() - 1;
      }
      next_ = chunks_[cur_].p.get();
      end_ = next_ + chunks_[cur_].n;
      taken_ += chunks_[cur_].n * sizeof(Cmd);
    }
    Cmd* p = next_;
    next_ += n;
    return p;
  }
  // Hands the kept chunks out again from the first; no list may still hold storage from them.
  void rewind() {
    cur_ = 0;
    next_ = chunks_.empty() ? nullptr : chunks_[0].p.get();
    end_ = chunks_.empty() ? nullptr : next_ + chunks_[0].n;
    taken_ = chunks_.empty() ? 0 : chunks_[0].n * sizeof(Cmd);
  }
  // Bytes of the chunks handed out since the last rewind.
  size_t taken() const { return taken_; }
  size_t bytes() const {
    size_t b = 0;
    for (const Chunk& c : chunks_) b += c.n * sizeof(Cmd);
    return b;
  }

 private:
  struct Free {
    void operator()(Cmd* p) const { ::operator delete(static_cast<void*>(p)); }
  };
  struct Chunk {
    std::unique_ptr<Cmd, Free> p;
    size_t n;
  };
  // Small enough to come from the allocator's recycled memory, not fresh pages each time.
  static constexpr size_t kChunk = 2048;
  std::vector<Chunk> chunks_;
  size_t cur_ = 0;
  Cmd* next_ = nullptr;
  Cmd* end_ = nullptr;
  size_t taken_ = 0;
};

// The command list of a tile: a growable array of plain records, with std::vector's interface
// where the stages use it, whose spare capacity the draw recorder writes into directly. A list
// bound to an arena grows in it and frees nothing; others own their storage.
class CmdList {
 public:
  CmdList() = default;
  // An empty list bound to an arena that outlives it.
  explicit CmdList(CmdArena* a) : arena_(a) {}
  CmdList(const CmdList& o) { *this = o; }
  CmdList(CmdList&& o) noexcept : b_(o.b_), e_(o.e_), cap_(o.cap_), arena_(o.arena_) {
    o.b_ = o.e_ = o.cap_ = nullptr;
    o.arena_ = nullptr;
  }
  CmdList& operator=(const CmdList& o) {
    if (this != &o) {
      clear();
      reserve(o.size());
      if (o.size()) std::memcpy(static_cast<void*>(b_), o.b_, o.size() * sizeof(Cmd));
      e_ = b_ + o.size();
    }
    return *this;
  }
  CmdList& operator=(CmdList&& o) noexcept {
    std::swap(b_, o.b_);
    std::swap(e_, o.e_);
    std::swap(cap_, o.cap_);
    std::swap(arena_, o.arena_);
    return *this;
  }
  ~CmdList() { release(); }
  // Binds an empty list to an arena that outlives it.
  void bind(CmdArena* a) {
    release();
    b_ = e_ = cap_ = nullptr;
    arena_ = a;
  }

  Cmd* begin() { return b_; }
  Cmd* end() { return e_; }
  const Cmd* begin() const { return b_; }
  const Cmd* end() const { return e_; }
  Cmd* data() { return b_; }
  const Cmd* data() const { return b_; }
  size_t size() const { return size_t(e_ - b_); }
  size_t capacity() const { return size_t(cap_ - b_); }
  bool empty() const { return e_ == b_; }
  Cmd& operator[](size_t i) { return b_[i]; }
  const Cmd& operator[](size_t i) const { return b_[i]; }
  Cmd& back() { return e_[-1]; }
  const Cmd& back() const { return e_[-1]; }
  void clear() { e_ = b_; }
  void pop_back() { --e_; }
  void push_back(const Cmd& c) {
    if (e_ == cap_) grow(1);
    *e_++ = c;
  }
  Cmd& emplace_back() {
    push_back(Cmd{});
    return e_[-1];
  }
  void reserve(size_t n) {
    if (n > capacity()) grow(n - size());
  }
  // Room for at least k more commands; the returned end may be written up to capacity, and the
  // written ones are kept with set_end.
  Cmd* spare(size_t k) {
    if (size_t(cap_ - e_) < k) grow(k);
    return e_;
  }
  Cmd* capacity_end() { return cap_; }
  void set_end(Cmd* e) { e_ = e; }

 private:
  void release() {
    if (b_ && !arena_) std::allocator<Cmd>().deallocate(b_, capacity());
  }
  void grow(size_t k) {
    const size_t n = size(), c = std::max({2 * capacity(), n + k, size_t(8)});
    Cmd* nb = arena_ ? arena_->take(c) : std::allocator<Cmd>().allocate(c);
    if (n) std::memcpy(static_cast<void*>(nb), b_, n * sizeof(Cmd));
    release();
    b_ = nb;
    e_ = nb + n;
    cap_ = nb + c;
  }
  Cmd* b_ = nullptr;
  Cmd* e_ = nullptr;
  Cmd* cap_ = nullptr;
  CmdArena* arena_ = nullptr;
};

struct FillAttrs {
  uint8_t thread_idx = 0;
  Paint paint;
  BlendMode blend_mode;
  uint32_t alpha_base_idx = 0;
  Mask mask;
};
struct ClipAttrs {
  uint8_t thread_idx = 0;
  uint32_t alpha_base_idx = 0;
};
struct CommandAttrs {
  std::vector<FillAttrs> fill;
  std::vector<ClipAttrs> clip;
  // Handles of the Mask and Filter commands.
  std::vector<Mask> masks;
  std::vector<Filter> filters;
};

// A small map from layer id to ranges; the first entry lives inline, so a fresh or reset tile
// owns no heap storage, and the rest keeps its storage across resets.
struct LayerRangeMap {
  bool has_first = false;
  std::pair<uint32_t, LayerCommandRanges> first;
  std::vector<std::pair<uint32_t, LayerCommandRanges>> rest;
  LayerCommandRanges* find(uint32_t id) {
    if (has_first && first.first == id) return &first.second;
    for (auto& e : rest)
      if (e.first == id) return &e.second;
    return nullptr;
  }
  const LayerCommandRanges* find(uint32_t id) const {
    return const_cast<LayerRangeMap*>(this)->find(id);
  }
  void set(uint32_t id, LayerCommandRanges r) {
    if (auto* p = find(id)) {
      *p = r;
    } else if (!has_first) {
      has_first = true;
      first = {id, r};
    } else {
      rest.emplace_back(id, r);
    }
  }
  void reset_to(uint32_t id) {
    rest.clear();
    has_first = true;
    first = {id, LayerCommandRanges{}};
  }
};

// The stack of open buffers of a tile; the root surface at the bottom is implicit.
struct LayerIdStack {
  std::vector<LayerKind> above_root;
  size_t size() const { return above_root.size() + 1; }
  const LayerKind& operator[](size_t i) const { return i == 0 ? kRoot : above_root[i - 1]; }
  const LayerKind& back() const { return above_root.empty() ? kRoot : above_root.back(); }
  void push_back(LayerKind k) { above_root.push_back(k); }
  void pop_back() { above_root.pop_back(); }
  void reset() { above_root.clear(); }
  static constexpr LayerKind kRoot{LayerKindTag::Regular, 0};
};

// What the driver reads of a tile (its background and commands) comes first; the fields are
// packed, as every tile a draw reaches is written whole when its row is made.
struct WideTile {
  uint16_t x = 0, y = 0;
  PremulColor bg;
  CmdList cmds;
  uint32_t n_zero_clip = 0, n_clip = 0, n_bufs = 0;
  bool in_clipped_filter_layer = false;
  bool had_filter_layer = false;
  // Buffers of layers opened before the recording last started again: its commands go on inside
  // them, and a draw may not drop them for a background.
  bool carried = false;
  LayerRangeMap layer_cmd_ranges;
  LayerIdStack layer_ids;
  WideTile() = default;
  // A reset tile at (x, y) whose list grows in `a`: every member set in one go.
  WideTile(uint16_t x_, uint16_t y_, CmdArena* a) : x(x_), y(y_), cmds(a) {
    layer_cmd_ranges.has_first = true;
  }
  // What draws alone change: enough to reset a tile that no layer or clip layer reached. Such a
  // tile's only ranges are the root layer's, inline (reset_to(0) left them so).
  void reset_draws() {
    bg = PremulColor{};
    cmds.clear();
    layer_cmd_ranges.first.second = LayerCommandRanges{};
  }
  // Inline: every reset of the recording runs it for each tile.
  void reset() {
    bg = PremulColor{};
    cmds.clear();
    n_zero_clip = n_clip = n_bufs = 0;
    in_clipped_filter_layer = false;
    had_filter_layer = false;
    carried = false;
    layer_cmd_ranges.reset_to(0);
    layer_ids.reset();
  }
};

// The grid's tiles, made a row at a time when recording first reaches the row: where nothing
// is drawn, a new grid's memory stays untouched (for a large grid, pages never mapped), and
// going away costs only the rows made. Rows not made read as the blank row kept past the last.
// A reset of a recording that only draws reached leaves every row to be made again, from the
// tiles it holds, when recording next reaches it: the reset touches no row, and the tiles are
// touched once, while the draw's commands go in.
class WideTileGrid {
 public:
  WideTileGrid() = default;
  WideTileGrid(const WideTileGrid&) = delete;
  WideTileGrid& operator=(const WideTileGrid&) = delete;
  ~WideTileGrid() {
    drop();
    ::operator delete(p_);
  }
  // A grid of rows x cols tiles with none made yet but the blank row (and row 0, where the
  // recorder parks the writes of strips past the right edge); lists bind to `arena`.
  void lay_out(uint32_t cols, uint32_t rows, CmdArena* arena);
  // Makes the rows of [r0, r1) not made yet.
  void build(uint32_t r0, uint32_t r1) {
    r1 = std::min(r1, rows_);
    for (uint32_t r = r0; r < r1; r++)
      if (made_[r] != made_now_) return build_rows(r, r1);
  }
  // Every row is to read as blank until made again, which resets what draws alone change in its
  // tiles (WideTile::reset_draws): only draws may have reached the rows since they were made.
  void unmake_drawn() {
    if (made_now_ == 255) {
      // Out of marks: the rows made before are marked alike.
      for (uint8_t& m : made_) m = m != kNone;
      made_now_ = 1;
    }
    made_now_++;
    made_[rows_] = made_now_;  // the blank row, which nothing draws into
  }
  // Asked only before walks over every tile.
  bool all_built() const {
    return std::all_of(made_.begin(), made_.begin() + rows_,
                       [m = made_now_](uint8_t r) { return r == m; });
  }
  WideTile& operator[](size_t i) { return p_[i]; }
  const WideTile& operator[](size_t i) const { return p_[i]; }
  WideTile* data() { return p_; }
  const WideTile* data() const { return p_; }
  size_t size() const { return size_t(rows_) * cols_; }
  // Row r's tiles, or the blank row's where r was not made.
  const WideTile* row(uint32_t r) const {
    return p_ + size_t(made_[r] == made_now_ ? r : rows_) * cols_;
  }
  // Every tile: only once every row is made (layers make them all).
  WideTile* begin() {
    FOLARIA_RASTER_CHECK(all_built(), "walk over a grid with rows not made");
    return p_;
  }
  WideTile* end() { return p_ + size(); }
  const WideTile* begin() const {
    FOLARIA_RASTER_CHECK(all_built(), "walk over a grid with rows not made");
    return p_;
  }
  const WideTile* end() const { return p_ + size(); }
  size_t bytes() const { return cap_ * sizeof(WideTile) + made_.capacity(); }
  // Tiles may from now on hold storage of their own (layers grow their range maps and buffer
  // stacks): until then they hold none, and going away ends none of them one by one.
  void may_own_storage() { owning_ = true; }

 private:
  void build_rows(uint32_t r0, uint32_t r1);
  // Ends every tile made; the memory stays.
  void drop();
  WideTile* p_ = nullptr;
  size_t cap_ = 0;  // tiles p_ has room for
  uint32_t cols_ = 0, rows_ = 0;
  bool owning_ = false;
  // Per row, and the blank row's at rows_: kNone where its tiles were never constructed,
  // made_now_ where it was made since the last unmake_drawn, else made before it.
  static constexpr uint8_t kNone = 0;
  uint8_t made_now_ = 1;
  std::vector<uint8_t> made_;
  CmdArena* arena_ = nullptr;
};

struct Layer {
  uint32_t layer_id = 0;
  bool clip = false;
  BlendMode blend_mode;
  float opacity = 1;
  Mask mask;
  std::optional<Filter> filter;
  WideTilesBbox wtile_bbox;
};

struct LayerKindAndOccupiedTiles {
  std::vector<uint64_t> occupied_tiles;
  LayerKind kind;
};
struct NeedsBufLayerStack {
  std::vector<LayerKindAndOccupiedTiles> stack;
  uint64_t len = 0;
};

struct Clip {
  WideTilesBbox clip_bbox;
  std::vector<Strip> strips;
  uint8_t thread_idx = 0;
};

bool compose_is_destructive(Compose c);
bool layer_needs_buf(const BlendMode& bm, float opacity, bool has_mask, bool has_filter,
                     bool has_clip);

class Wide {
 public:
  Wide(uint16_t width, uint16_t height);
  Wide(const Wide&) = delete;
  Wide& operator=(const Wide&) = delete;

  uint16_t width, height;
  // Where the tiles' command lists grow; declared before them, so it outlives them.
  CmdArena cmd_arena;
  WideTileGrid tiles;
  CommandAttrs attrs;
  std::vector<Layer> layer_stack;
  NeedsBufLayerStack layers_needing_buf_stack;
  std::vector<Clip> clip_stack;
  std::vector<uint64_t> filter_node_stack{0};
  uint32_t clipped_filter_layer_depth = 0;
  uint32_t batch_count = 0;
  bool enable_bg_optimization = true;
  bool tiles_dirty = false;
  // A layer or clip layer was pushed since the last reset: tiles need the whole reset.
  bool layers_dirty = false;
  // The tile rows draws reached since the last reset, [dirty_row0, dirty_row1): a rectangle's
  // rows repeat one another only where no draw reached them before it.
  uint32_t dirty_row0 = ~0u, dirty_row1 = 0;
  // Rows [repeat_row0, repeat_row1) each hold what the row above holds, background and
  // commands alike: full rows of a rectangle, reached by no other draw, layer or clip since. The
  // driver takes them as repeats without comparing them.
  uint32_t repeat_row0 = 0, repeat_row1 = 0;
  // Marks the rows a draw is about to reach, making those not made yet.
  void mark_rows(uint32_t r0, uint32_t r1) {
    note_rows(r0, r1);
    tiles.build(r0, r1);
  }
  // mark_rows for a draw that makes its rows itself as it reaches them.
  void note_rows(uint32_t r0, uint32_t r1) {
    dirty_row0 = std::min(dirty_row0, r0);
    dirty_row1 = std::max(dirty_row1, r1);
    // A draw reaching the repeats or the row they repeat ends them.
    if (r0 < repeat_row1 && r1 >= repeat_row0) repeat_row0 = repeat_row1 = 0;
  }

  uint16_t columns() const { return uint16_t((uint32_t(width) + 255) / 256); }
  uint16_t rows() const { return uint16_t((uint32_t(height) + 3) / 4); }
  WideTilesBbox whole() const { return {{0, 0, columns(), rows()}}; }
  WideTilesBbox current_clip_box() const {
    return clip_stack.empty() ? whole() : clip_stack.back().clip_bbox;
  }
  WideTile& tile(uint32_t col, uint32_t row) {
    FOLARIA_RASTER_CHECK(col < columns() && row < rows(), "wide tile outside the grid");
    tiles.build(row, row + 1);
    return tiles[size_t(row) * columns() + col];
  }
  const WideTile& tile(uint32_t col, uint32_t row) const {
    FOLARIA_RASTER_CHECK(col < columns() && row < rows(), "wide tile outside the grid");
    return tiles.row(row)[col];
  }

  // Records one draw; `strips` ends with a row-end strip.
  void coarse_generate(const std::vector<Strip>& strips, const Paint& paint, BlendMode bm,
                       Mask mask, const EncodedPaints& eps);
  // The same recording for strips whose rows mostly repeat one another (a rectangle's): a row
  // whose strips are the previous row's, moved on in the alpha buffer, replays that row's
  // pieces instead of cutting its strips again. Rows repeat_row + 1 to repeat_end - 1, which
  // `strips` leave out, take the pieces of row repeat_row as they are (over its coverage).
  void coarse_generate_rows(const std::vector<Strip>& strips, const Paint& paint, BlendMode bm,
                            Mask mask, const EncodedPaints& eps, uint32_t repeat_row = ~0u,
                            uint32_t repeat_end = 0);
  // Records an unclipped rectangle straight into its tiles, with the commands its strips would
  // make, appending its coverage to `alphas`: when no layer or clip is open and the commands
  // lie in one tile column. Else it records nothing and returns false.
  bool coarse_rect(const RectCoverage& rc, std::vector<uint8_t>& alphas, const Paint& paint,
                   BlendMode bm, Mask& mask, const EncodedPaints& eps);
  // No layer or clip open, none since the last reset: every tile takes every piece of a draw.
  bool plain() const {
    return !layers_dirty && layer_stack.empty() && clip_stack.empty() &&
           layers_needing_buf_stack.len == 0 && clipped_filter_layer_depth == 0;
  }
  void ensure_layer_bufs(WideTile& t, uint64_t idx);
  // The wide-tile half of a layer push; `clip` holds the clip strips when the layer has one.
  void push_layer(uint32_t layer_id, const std::vector<Strip>* clip, BlendMode bm, float opacity,
                  Mask mask, std::optional<Filter> filter, const Affine& transform,
                  RenderGraph& graph);
  void pop_layer(RenderGraph& graph);
  void push_clip(const std::vector<Strip>& strips, uint32_t layer_id);
  void pop_clip();
  void reset();
  // Back to a fresh grid of another size (or the same), keeping the storage behind it.
  void reshape(uint16_t width, uint16_t height);
  // Drops every command and draw record, with every tile's list made anew and the arena handed
  // out again from its start, once what they draw is rasterised: the next draws take only the
  // storage they need. Layers still open stay open; the tiles that began their buffers carry
  // them (WideTile::carried).
  void restart();
  // Bytes of storage the recording holds on to between resets (the tiles' own vectors as of
  // the last reset).
  size_t retained_bytes() const;

 private:
  size_t tile_extra_bytes_ = 0;

  // The slot for the next command of a draw piece in tile t, or null when the tile takes none
  // (a zero clip, or the background shortcut took a solid piece). `bg_ok`: the draw may replace
  // a tile it covers wholly.
  Cmd* record_slot(WideTile& t, uint64_t idx, uint32_t key, bool full_fill, bool bg_ok,
                   const Paint& paint);
  struct CoarseDraw;
  struct CoarseRun;
  struct CoarseOut;
  // One piece of a replayed row: its tile column and command (alpha_offset relative to the
  // row's first strip).
  struct RowPiece {
    uint32_t col;
    bool full;
    uint32_t alpha_mask;  // all ones for an AlphaFill: the row's alpha shift applies
    Cmd cmd;
    uint64_t w[4];  // cmd as words, written word by word (alpha_offset: the low half of w[1])
  };
  // Consecutive pieces of a replayed row in one tile column; `full`: one of them may take the
  // background shortcut.
  struct RowGroup {
    uint32_t col, first, count;
    bool full;
  };
  std::vector<RowPiece> row_pieces_;
  std::vector<RowGroup> row_groups_;
  void append_pieces(WideTile& t, const RowPiece* pg, uint32_t count, uint32_t add, uint32_t key);
  const Strip* replay_rows(const Strip* tp, size_t tn, const Strip* q, const Strip* last,
                           const RowPiece* pg, uint32_t count, uint32_t col, uint32_t by0,
                           uint32_t by1, uint32_t key, WideTilesBbox* layer_box, uint32_t cmin,
                           uint32_t cmax);
  // Sets up a draw whose coverage starts at `base` in the alpha buffer.
  void coarse_begin(uint32_t base, const Paint& paint, BlendMode bm, Mask mask,
                    const EncodedPaints& eps, CoarseDraw& d, WideTilesBbox& box);
  void collect_pieces(const CoarseDraw& d, Strip st, Strip t, uint32_t row,
                      std::vector<RowPiece>& out, uint32_t& cmin, uint32_t& cmax);
  CoarseOut coarse_enter(CoarseRun& r, Cmd* out, uint64_t idx, uint32_t key);
  CoarseOut coarse_leave(CoarseRun& r, Cmd* out, uint32_t key);
  CoarseOut coarse_refill(CoarseRun& r, Cmd* out);
  void coarse_generate_plain(const std::vector<Strip>& s, const CoarseDraw& d);
  CoarseOut coarse_pieces(const CoarseDraw& d, Strip st, Strip t, uint32_t row, CoarseRun& r,
                          CoarseOut o);
  void coarse_pieces_plain(const CoarseDraw& d, Strip st, Strip t, uint32_t row);
  void zero_clip(WideTile& t, uint32_t layer_id);
  void zero_unclip(WideTile& t);
  void open_clip_buf(WideTile& t, uint64_t idx, uint32_t layer_id);
  void close_buf(WideTile& t);
  WideTilesBbox close_filter_layer(RenderGraph& g, const Layer& layer);
};

}  // namespace folaria::raster
