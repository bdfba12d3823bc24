#pragma once
// Rasterisation of mesh shadings into a sparse map from device pixels to colour components,
// bounded by the thread's triangle budget and by a pixel budget per map.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pdf/interpret/context_cache.h"
#include "pdf/interpret/gstate.h"
#include "pdf/interpret/mesh.h"

namespace folaria::interpret {

// Open-addressed table of pixels; the components of all entries share one flat array. Pixel
// coordinates come from the file, so the table's hash is keyed per map.
class ShadingPixelMap {
 public:
  explicit ShadingPixelMap(const std::optional<Rect>& rect);

  // The components at a pixel, empty when the mesh did not reach it.
  std::span<const float> find(uint16_t x, uint16_t y) const;
  // Stores the components, replacing any entry (replace) or only where none is (keep).
  void put(uint16_t x, uint16_t y, std::span<const float> c, bool replace);
  size_t size() const { return count_; }
  size_t components() const { return stride_; }
  // Bytes held by the table and the components.
  size_t memory_bytes() const;

  Rect clip;
  uint64_t pixel_budget = 0;
  std::optional<std::array<uint16_t, 4>> dirty;  // min x, min y, max x, max y

 private:
  struct Slot {
    uint32_t key = 0;
    uint32_t index = kEmpty;
  };
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  size_t slot_of(uint32_t key) const;
  void grow();

  HashSeed seed_;
  std::vector<Slot> slots_;
  std::vector<float> values_;
  size_t count_ = 0;
  size_t stride_ = 0;
  bool stride_set_ = false;
};

// False when the shading budget or the pixel budget stopped the batch (the page is then marked
// incomplete). The triangles are in shading space and are mapped by the matrix.
bool mesh_fill_triangles(ShadingPixelMap& map, std::vector<MeshTriangle> batch,
                         const Affine& matrix);
// The same for triangles that stay with their owner (a shared mesh): each is copied as it is
// filled.
bool mesh_fill_triangle_span(ShadingPixelMap& map, std::span<const MeshTriangle> batch,
                             const Affine& matrix);
// One device-space triangle; false when the pixel budget ran out during it. Triangles without
// area are skipped: their colour weights are not finite.
bool mesh_fill_triangle(ShadingPixelMap& map, const MeshTriangle& t);

// Each patch as a 20 x 20 grid of 722 slightly enlarged triangles, one batch per patch; stops at
// the first batch that does not fit a budget.
void mesh_fill_coons_patches(ShadingPixelMap& map, std::span<const CoonsPatch> patches,
                             const Affine& matrix);
void mesh_fill_tensor_patches(ShadingPixelMap& map, std::span<const TensorPatch> patches,
                              const Affine& matrix);
// S(u, v) of a tensor-product patch: the sum of B_k(u) B_l(v) p_kl.
Vec2 shading_tensor_point(const TensorPatch& patch, double u, double v);

}  // namespace folaria::interpret
