// Corrupted mesh data and widths: decoding stays within its record limits and rasterising
// writes only finite components, under any budget. OV_MUTATION_ITERATIONS raises the count
// (`make sanitize` runs 10,000 under ASan and UBSan).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "pdf/interpret/context.h"
#include "pdf/interpret/mesh_decode.h"
#include "pdf/render/mesh_raster.h"
#include "testing/pdf/mutate.h"

namespace folaria::render {

using namespace folaria::interpret;
namespace {

// An unset pixel gives an empty span and is passed over, so the finiteness check falls on written
// pixels. The loops start at 0 and cast the clip's far edges, so the clip must have whole,
// non-negative edges.
void expect_finite(const ShadingPixelMap& map, const Rect& clip) {
  for (uint16_t y = 0; y < static_cast<uint16_t>(clip.y1); ++y)
    for (uint16_t x = 0; x < static_cast<uint16_t>(clip.x1); ++x)
      for (float v : map.find(x, y)) ASSERT_TRUE(std::isfinite(v)) << x << "," << y;
}

// Packs values most significant bit first.
struct Bits {
  std::vector<uint8_t> bytes;
  // Bits written so far, padding included; a multiple of 8 means the last byte is full and the
  // next bit needs a new one.
  size_t bit = 0;
  // Takes the low n bits of v, top one first: put(5, 3) on an empty buffer sets 0x80 and 0x20,
  // leaving the byte 0xA0.
  void put(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bit % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (bit % 8));
      ++bit;
    }
  }
  // Only the count moves, as the partial byte is already stored with zeros in its free bits: 13
  // becomes 16, and 16 stays 16.
  void pad() { bit = (bit + 7) / 8 * 8; }
};

TEST(MeshMutation, CorruptedMeshesStayBoundedAndFinite) {
  PageState page;
  const int iterations = fuzz::mutation_iterations(200);
  // A fixed seed repeats the same meshes on each run. All draws share this one stream, so adding
  // or moving a draw changes every mesh after it.
  std::mt19937 rng(2024);
  const Rect clip{0, 0, 48, 48};
  int painted = 0;
  static constexpr uint8_t kCoord[] = {4, 8, 12, 16, 32};
  static constexpr uint8_t kComp[] = {1, 4, 8, 16};
  for (int i = 0; i < iterations; ++i) {
    const int type = 4 + static_cast<int>(rng() % 4);
    uint8_t bpc = kCoord[rng() % 5], bpcomp = kComp[rng() % 4];
    uint8_t bpf = static_cast<uint8_t>(2 << (rng() % 3));
    const bool fn = rng() % 3 == 0;
    const size_t comps = fn ? 1 : 1 + rng() % 4;
    // The x and y ranges match the clip, so before corruption the points decode onto it; a 0 to 1
    // range for each component follows.
    RealList decode{0, 48, 0, 48};
    for (size_t k = 0; k < comps; ++k) {
      decode.push_back(0);
      decode.push_back(1);
    }
    const uint32_t per_row = 2 + rng() % 5;
    // A well-formed mesh of random geometry...
    Bits b;
    // The 64-bit one keeps the shift defined at a width of 32, where the mask takes the
    // generator's whole output.
    auto coord = [&] { b.put(rng() & ((uint64_t{1} << bpc) - 1), bpc); };
    auto colour = [&] {
      for (size_t k = 0; k < comps; ++k) b.put(rng() & ((uint64_t{1} << bpcomp) - 1), bpcomp);
    };
    const int records = 1 + static_cast<int>(rng() % 12);
    for (int r = 0; r < records; ++r) {
      if (type == 4 || type == 5) {
        // A free-form mesh needs a whole triangle before a flag can refer back to one, so the
        // first record holds three vertices with flag 0.
        const int group = type == 4 && r == 0 ? 3 : 1;
        for (int v = 0; v < group; ++v) {
          if (type == 4) b.put(r == 0 ? 0 : rng() % 4, bpf);
          coord();
          coord();
          colour();
          b.pad();
        }
      } else {
        const uint64_t flag = r == 0 ? 0 : rng() % 4;
        b.put(flag, bpf);
        // A patch with a non-zero flag takes an edge from the one before, so it leaves out four
        // points and two colours: 12 points become 8, 16 become 12.
        const int points = (type == 6 ? 12 : 16) - (flag ? 4 : 0);
        for (int p = 0; p < 2 * points; ++p) coord();
        for (int c = 0; c < (flag ? 2 : 4); ++c) colour();
      }
    }
    std::vector<uint8_t> data = std::move(b.bytes);
    // ...then corrupted: bytes changed, the end cut off, a width or a "Decode" number wrong.
    for (int k = static_cast<int>(rng() % 4); k > 0 && !data.empty(); --k)
      data[rng() % data.size()] = static_cast<uint8_t>(rng());
    if (rng() % 4 == 0 && !data.empty()) data.resize(rng() % data.size());
    // The data is already packed, so a changed width makes the reader split the same bits at other
    // places. Half of the draws change nothing here.
    switch (rng() % 10) {
      case 0:
        bpc = static_cast<uint8_t>(rng() % 40);
        break;
      case 1:
        bpcomp = static_cast<uint8_t>(rng() % 40);
        break;
      case 2:
        bpf = static_cast<uint8_t>(rng() % 40);
        break;
      case 3:
        decode[rng() % decode.size()] = rng() % 2 ? 1e30f : -1e30f;
        break;
      case 4:
        decode.pop_back();
        break;
      default:
        break;
    }
    // The page is shared by all iterations, so its budget is set anew. A patch costs 722 triangles
    // at once: a budget of 700 fills none, 2999 fills four.
    page.shading_budget = rng() % 4 == 0 ? rng() % 3000 : kShadingBudget;
    ShadingPixelMap map(clip);
    // Onto the clip, now and then flipped, sheared or squeezed flat.
    const double d = rng() % 2 ? 1.0 : -1.0;
    // The offset of 48 brings a flipped mesh back onto the clip: y = 10 lands at 38 without shear.
    Affine m{1, (rng() % 3) * 0.25, 0, d, 0, d < 0 ? 48.0 : 0.0};
    if (rng() % 16 == 0) m.d = 0;
    switch (type) {
      case 4:
        if (auto t = mesh_read_free_form(page, data, bpc, bpcomp, bpf, fn, decode)) {
          ASSERT_LE(t->size(), kMeshMaxTriangles);
          mesh_fill_triangle_span(page, map, *t, m);
        }
        break;
      case 5:
        if (auto t = mesh_read_lattice(page, data, bpc, bpcomp, per_row, fn, decode)) {
          mesh_fill_triangle_span(page, map, *t, m);
        }
        break;
      case 6:
        if (auto p = mesh_read_coons_patches(page, data, bpc, bpcomp, bpf, fn, decode)) {
          ASSERT_LE(p->size(), kMeshMaxPatches);
          mesh_fill_coons_patches(page, map, *p, m);
        }
        break;
      default:
        if (auto p = mesh_read_tensor_patches(page, data, bpc, bpcomp, bpf, fn, decode)) {
          mesh_fill_tensor_patches(page, map, *p, m);
        }
        break;
    }
    expect_finite(map, clip);
    painted += map.size() > 0;
    if (map.dirty) {
      // The dirty rectangle's far corner is inclusive, so 47 is the last column or row allowed.
      ASSERT_LT((*map.dirty)[2], 48);
      ASSERT_LT((*map.dirty)[3], 48);
    }
  }
  // The corruption must still leave meshes that draw, or nothing above was exercised.
  EXPECT_GT(painted, iterations / 4);
}

}  // namespace
}  // namespace folaria::render
