#pragma once
// Rasterisation of mesh shadings into a sparse map from device pixels to colour components,
// bounded by the page's shading budget and by a pixel budget per map.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pdf/interpret/context_cache.h"
#include "pdf/interpret/gstate.h"
#include "pdf/interpret/mesh.h"
#include "pdf/interpret/page_state.h"

namespace folaria::render {

// The interpreter's geometry, colour, function and mesh types that the shading steps work on.
using interpret::Affine;
using interpret::ColorSpaceRef;
using interpret::CoonsPatch;
using interpret::HashSeed;
using interpret::MeshTriangle;
using interpret::PageState;
using interpret::PdfFunction;
using interpret::RealList;
using interpret::Rect;
using interpret::Rgba;
using interpret::ShadingFunction;
using interpret::ShadingPattern;
using interpret::SmallVec;
using interpret::TensorPatch;
using interpret::TransferFunctions;
using interpret::Vec2;

// color_quantise inlined, for the loops that quantise every pixel's components.
inline uint8_t component_quantise(float v) {
  float x = v * 255.0f + 0.5f;
  if (!(x >= 0.0f)) return 0;
  if (x > 255.0f) x = 255.0f;
  return static_cast<uint8_t>(x);
}

// Sparse map of pixels in 16 x 16 tiles: a tile holds the components of all its pixels and a bit
// per pixel saying which are set, so that neighbouring pixels (what a triangle writes and the
// renderer reads) share one lookup. Tile coordinates come from the file, so the directory's hash is
// keyed per map.
class ShadingPixelMap {
 public:
  explicit ShadingPixelMap(const std::optional<Rect>& rect);

  // The components at a pixel, empty when the mesh did not reach it.
  std::span<const float> find(uint16_t x, uint16_t y) const;
  // Stores the components, replacing any entry (replace) or only where none is (keep).
  void put(uint16_t x, uint16_t y, std::span<const float> c, bool replace) {
    if (!stride_set_) {
      stride_ = c.size();
      stride_set_ = true;
    }
    const uint32_t key = tile_key(x, y);
    const uint32_t tile =
        key == last_key_ && last_tile_ != kEmpty ? last_tile_ : tile_for_write(key);
    const uint32_t p = in_tile(x, y);
    uint64_t& word = tiles_[tile].set[p >> 6];
    const uint64_t bit = uint64_t{1} << (p & 63);
    if (word & bit) {
      if (!replace) return;
    } else {
      word |= bit;
      ++count_;
    }
    float* out = values_of(tile, p);
    if (c.size() == stride_) {
      for (size_t k = 0; k < stride_; ++k) out[k] = c[k];
    } else {
      for (size_t k = 0; k < stride_; ++k) out[k] = k < c.size() ? c[k] : 0.0f;
    }
  }
  // Whether the pixel has an entry; like put, it keeps the tile for the next write.
  bool holds(uint16_t x, uint16_t y);
  size_t size() const { return count_; }
  size_t components() const { return stride_; }
  // Bytes held by the directory, the tiles and the components.
  size_t memory_bytes() const;

  // Calls f(i, components) for every pixel (x0 + i, y), i < n, that has an entry, left to right,
  // looking each tile up once.
  template <class F>
  void each_in_row(uint16_t x0, uint16_t y, size_t n, F&& f) const {
    constexpr uint32_t side = 1u << kTileShift;
    const uint32_t row = (uint32_t{y} & (side - 1)) << kTileShift;  // first pixel of the tile row
    size_t i = 0;
    while (i < n && x0 + i <= 65535) {
      const auto x = static_cast<uint16_t>(x0 + i);
      const uint32_t in = x & (side - 1);
      const size_t run = std::min<size_t>(n - i, side - in);
      const uint32_t tile = tile_of(tile_key(x, y));
      if (tile != kEmpty) {
        const uint64_t* set = tiles_[tile].set;
        const float* values = values_of(tile, 0);
        for (size_t k = 0; k < run; ++k) {
          const uint32_t p = row + in + static_cast<uint32_t>(k);
          if (set[p >> 6] >> (p & 63) & 1) f(i + k, values + p * stride_);
        }
      }
      i += run;
    }
  }

  // Reads pixels one after another, keeping the tile of the last one: a run along a row looks the
  // directory up once a tile. Valid while the map is not written.
  class Reader {
   public:
    explicit Reader(const ShadingPixelMap& map) : map_(map) {}
    std::span<const float> find(uint16_t x, uint16_t y);

   private:
    const ShadingPixelMap& map_;
    uint32_t key_ = kNoTile;
    uint32_t tile_ = kEmpty;
  };

  Rect clip;
  uint64_t pixel_budget = 0;
  std::optional<std::array<uint16_t, 4>> dirty;  // min x, min y, max x, max y

 private:
  friend class MeshTileWriter;
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  static constexpr uint32_t kNoTile = 0xFFFFFFFFu;  // no tile key is this: keys have 24 bits
  static constexpr int kTileShift = 4;
  static constexpr uint32_t kTilePixels = 1u << (2 * kTileShift);
  struct Slot {
    uint32_t key = 0;
    uint32_t tile = kEmpty;
  };
  struct Tile {
    uint64_t set[kTilePixels / 64] = {};
  };
  static uint32_t tile_key(uint16_t x, uint16_t y) {
    return (uint32_t{y} >> kTileShift) << 12 | (uint32_t{x} >> kTileShift);
  }
  static uint32_t in_tile(uint16_t x, uint16_t y) {
    constexpr uint32_t m = (1u << kTileShift) - 1;
    return (uint32_t{y} & m) << kTileShift | (uint32_t{x} & m);
  }
  size_t slot_of(uint32_t key) const;
  uint32_t tile_of(uint32_t key) const;  // kEmpty when the tile was never written
  uint32_t tile_for_write(uint32_t key);
  void grow();
  // Components live in blocks of 64 tiles, allocated as tiles appear and never moved or
  // cleared: only pixels marked set are read.
  static constexpr uint32_t kBlockShift = 6;
  float* values_of(uint32_t tile, uint32_t pixel) const {
    constexpr uint32_t m = (1u << kBlockShift) - 1;
    return blocks_[tile >> kBlockShift].get() + (size_t{tile & m} * kTilePixels + pixel) * stride_;
  }

  HashSeed seed_;
  std::vector<Slot> slots_;
  std::vector<Tile> tiles_;
  std::vector<std::unique_ptr<float[]>> blocks_;
  size_t count_ = 0;
  size_t stride_ = 0;
  bool stride_set_ = false;
  uint32_t last_key_ = kNoTile;  // the tile of the last write
  uint32_t last_tile_ = kEmpty;
};

// A mesh whose colours are 8-bit values filled straight as bytes, for a painter that turns the
// components into bytes anyway: each pixel holds its components quantised (the first n of four
// bytes), which is what the map's components would give. The clip, the budgets and the dirty
// rectangle are those of a map with the same rectangle; the pixels are held for a box of the
// device that must contain every pixel the mesh reaches (a write outside it marks overflow).
class ShadingBytes {
 public:
  // pixels: w x h pixels of four bytes, row by row, zero.
  ShadingBytes(const std::optional<Rect>& rect, uint16_t x0, uint16_t y0, uint16_t w, uint16_t h,
               size_t n, std::span<uint8_t> pixels);

  // The quantised components at (x, y) as the low bytes, or none.
  std::optional<uint32_t> find(uint16_t x, uint16_t y) const;

  Rect clip;
  uint64_t pixel_budget = 0;
  std::optional<std::array<uint16_t, 4>> dirty;
  uint16_t x0, y0, w, h;
  size_t n;  // components of a pixel, 1 to 4
  std::span<uint8_t> px;
  // A bit per pixel of px, each row starting a word (row_bits a row): fills of different rows
  // write different words.
  size_t row_bits;
  std::vector<uint64_t> set;
  bool overflow = false;
};

// False when the shading budget or the pixel budget stopped the batch (the page is then marked
// incomplete). The triangles are in shading space and are mapped by the matrix.
bool mesh_fill_triangles(PageState& page, ShadingPixelMap& map, std::vector<MeshTriangle> batch,
                         const Affine& matrix);
// The same for triangles that stay with their owner (a shared mesh): each is copied as it is
// filled.
bool mesh_fill_triangle_span(PageState& page, ShadingPixelMap& map,
                             std::span<const MeshTriangle> batch, const Affine& matrix);
// One device-space triangle; false when the pixel budget ran out during it. Triangles without
// area are skipped: their colour weights are not finite.
bool mesh_fill_triangle(ShadingPixelMap& map, const MeshTriangle& t);

// Each patch as a 20 x 20 grid of 722 slightly enlarged triangles, one batch per patch; stops at
// the first batch that does not fit a budget.
void mesh_fill_coons_patches(PageState& page, ShadingPixelMap& map,
                             std::span<const CoonsPatch> patches, const Affine& matrix);
void mesh_fill_tensor_patches(PageState& page, ShadingPixelMap& map,
                              std::span<const TensorPatch> patches, const Affine& matrix);
// The device box (min x, min y, max x, max y) of every triangle the patches' fills cut them into,
// as mapped by the matrix; none without patches.
std::optional<std::array<double, 4>> mesh_coons_extent(std::span<const CoonsPatch> patches,
                                                       const Affine& matrix);
std::optional<std::array<double, 4>> mesh_tensor_extent(std::span<const TensorPatch> patches,
                                                        const Affine& matrix);
// The same fills into bytes; every colour must have the bytes' n components.
bool mesh_fill_triangle_span(PageState& page, ShadingBytes& bytes,
                             std::span<const MeshTriangle> batch, const Affine& matrix);
void mesh_fill_coons_patches(PageState& page, ShadingBytes& bytes,
                             std::span<const CoonsPatch> patches, const Affine& matrix);
void mesh_fill_tensor_patches(PageState& page, ShadingBytes& bytes,
                              std::span<const TensorPatch> patches, const Affine& matrix);
// S(u, v) of a tensor-product patch: the sum of B_k(u) B_l(v) p_kl.
Vec2 shading_tensor_point(const TensorPatch& patch, double u, double v);

}  // namespace folaria::render
