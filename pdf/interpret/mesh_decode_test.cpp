#include "pdf/interpret/mesh_decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pdf/interpret/context.h"

namespace folaria::interpret {
namespace {

// Packs values most significant bit first; pad() moves to the next byte boundary.
class Bits {
 public:
  Bits& put(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bit_ % 8 == 0) bytes_.push_back(0);
      if ((v >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bit_ % 8));
      ++bit_;
    }
    return *this;
  }
  Bits& pad() {
    bit_ = (bit_ + 7) / 8 * 8;
    return *this;
  }
  std::span<const uint8_t> span() const { return bytes_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t bit_ = 0;
};

RealList reals(std::initializer_list<float> v) { return RealList(v); }

// Free-form vertex with 8-bit flag, 8-bit coordinates over Decode [0 255 0 255] and one 8-bit
// component.
Bits& vertex(Bits& b, int flag, int x, int y, int c) {
  return b.put(flag, 8).put(x, 8).put(y, 8).put(c, 8);
}
const RealList kDecode8 = reals({0, 255, 0, 255, 0, 1});

TEST(MeshBitReader, ReadsAcrossBytesAndRefusesBitsPastTheEnd) {
  const uint8_t data[] = {0xAB, 0xCD, 0xEF};
  MeshBitReader r{data, 0};
  EXPECT_EQ(r.read(4), 0xAu);
  EXPECT_EQ(r.read(8), 0xBCu);
  EXPECT_EQ(r.read(3), 0x6u);  // 110
  EXPECT_FALSE(r.read(10));    // 9 bits left
  EXPECT_EQ(r.pos, 15u);       // a failed read does not move
  EXPECT_EQ(r.read(9), 0x1EFu);
  EXPECT_FALSE(r.read(1));
  MeshBitReader w{data, 0};
  EXPECT_FALSE(w.read(0));
  EXPECT_FALSE(w.read(33));
  const uint8_t four[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  MeshBitReader q{four, 4};
  EXPECT_EQ(q.read(32), 0x23456789u);
}

TEST(MeshDecode, PointsAndColoursFollowDecodeRanges) {
  // 16-bit coordinates over [-1, 1] and [10, 20]; two 8-bit components over [0 1] and [1 0].
  const RealList decode = reals({-1, 1, 10, 20, 0, 1, 1, 0});
  auto params = mesh_decode_params(16, 8, false, decode);
  ASSERT_TRUE(params);
  Bits b;
  b.put(0, 16).put(65535, 16).put(255, 8).put(0, 8);
  MeshBitReader r{b.span(), 0};
  auto p = mesh_read_point(*params, r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, -1.0);
  EXPECT_EQ(p->y, 20.0);
  auto c = mesh_read_color(8, r, false, params->color_ranges, params->max_comp);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ((*c)[0], 1.0f);
  EXPECT_EQ((*c)[1], 1.0f);
}

TEST(MeshDecode, ComponentCountComesFromDecodeAlone) {
  PageState page;
  struct Case {
    RealList decode;
    bool function;
    std::optional<size_t> components;  // none: no vertex decoded
  } cases[] = {
      {reals({0, 1, 0, 1, 0, 1, 0, 1, 0, 1}), false, 3},
      {reals({0, 1, 0, 1, 0, 1, 0}), false, 1},
      {reals({0, 1, 0, 1}), false, 0},
      {reals({0, 1, 0, 1, 0, 1}), true, 1},
      {reals({0, 1, 0, 1}), true, std::nullopt},
  };
  for (const Case& k : cases) {
    Bits b;
    for (int i = 0; i < 3; ++i) {
      b.put(0, 8).put(i == 1 ? 255 : 0, 8).put(i == 2 ? 255 : 0, 8);
      for (size_t c = 0; c < k.components.value_or(1); ++c) b.put(128, 8);
      b.pad();
    }
    auto tris = mesh_read_free_form(page, b.span(), 8, 8, 8, k.function, k.decode);
    ASSERT_TRUE(tris);
    if (!k.components) {
      EXPECT_TRUE(tris->empty());
      continue;
    }
    ASSERT_EQ(tris->size(), 1u);
    EXPECT_EQ((*tris)[0].v[0].color.size(), *k.components);
  }
}

TEST(MeshDecode, TooFewDecodeNumbersFailEveryType) {
  PageState page;
  Bits b;
  vertex(vertex(vertex(b, 0, 0, 0, 0), 0, 10, 0, 0), 0, 0, 10, 0);
  const RealList d = reals({0, 1, 0});
  EXPECT_FALSE(mesh_read_free_form(page, b.span(), 8, 8, 8, false, d));
  EXPECT_FALSE(mesh_read_lattice(page, b.span(), 8, 8, 2, false, d));
  EXPECT_FALSE(mesh_read_coons_patches(page, b.span(), 8, 8, 8, false, d));
  EXPECT_FALSE(mesh_read_tensor_patches(page, b.span(), 8, 8, 8, false, d));
}

TEST(MeshDecode, FreeFormFlagsBuildStripsAndFans) {
  PageState page;
  // a b c, then flag 1 (strip: b c d), flag 2 (fan: a c e), flag 5 (the same triangle again).
  Bits b;
  vertex(b, 0, 0, 0, 10);
  vertex(b, 0, 100, 0, 20);
  vertex(b, 0, 0, 100, 30);
  vertex(b, 1, 100, 100, 40);
  vertex(b, 2, 50, 200, 50);
  vertex(b, 5, 1, 1, 60);
  auto tris = mesh_read_free_form(page, b.span(), 8, 8, 8, false, kDecode8);
  ASSERT_TRUE(tris);
  ASSERT_EQ(tris->size(), 4u);
  auto xs = [](const MeshTriangle& t) {
    return std::array<double, 6>{t.v[0].p.x, t.v[0].p.y, t.v[1].p.x,
                                 t.v[1].p.y, t.v[2].p.x, t.v[2].p.y};
  };
  EXPECT_EQ(xs((*tris)[0]), (std::array<double, 6>{0, 0, 100, 0, 0, 100}));
  EXPECT_EQ(xs((*tris)[1]), (std::array<double, 6>{100, 0, 0, 100, 100, 100}));
  EXPECT_EQ(xs((*tris)[2]), (std::array<double, 6>{100, 0, 100, 100, 50, 200}));
  EXPECT_EQ(xs((*tris)[3]), xs((*tris)[2]));
  // The geometry for interpolation is made with the triangle.
  const MeshTriangle& t = (*tris)[0];
  EXPECT_EQ(t.d00, 10000.0);
  EXPECT_EQ(t.d01, 0.0);
  EXPECT_EQ(t.d11, 10000.0);
  EXPECT_EQ(t.device[2], (Vec2{0, 100}));
}

TEST(MeshDecode, FreeFormEndsAndFailures) {
  PageState page;
  struct Case {
    const char* what;
    std::vector<std::array<int, 4>> vertices;  // flag x y c
    bool cut_last_vertex;
    std::optional<size_t> triangles;
  } cases[] = {
      {"ends after a triangle", {{0, 0, 0, 0}, {0, 9, 0, 0}, {0, 0, 9, 0}}, false, 1},
      {"ends after the first vertex of a group", {{0, 0, 0, 0}}, false, std::nullopt},
      {"ends inside the third vertex",
       {{0, 0, 0, 0}, {0, 9, 0, 0}, {0, 0, 9, 0}},
       true,
       std::nullopt},
      {"first flag 1", {{1, 0, 0, 0}, {0, 9, 0, 0}, {0, 0, 9, 0}}, false, std::nullopt},
      {"first flag 3", {{3, 0, 0, 0}}, false, std::nullopt},
      {"empty data", {}, false, 0},
  };
  for (const Case& k : cases) {
    Bits b;
    for (const auto& v : k.vertices) vertex(b, v[0], v[1], v[2], v[3]);
    std::vector<uint8_t> data = b.bytes();
    if (k.cut_last_vertex) data.pop_back();
    auto tris = mesh_read_free_form(page, data, 8, 8, 8, false, kDecode8);
    ASSERT_EQ(tris.has_value(), k.triangles.has_value()) << k.what;
    if (tris) {
      EXPECT_EQ(tris->size(), *k.triangles) << k.what;
    }
  }
}

TEST(MeshDecode, FreeFormDropsTrianglesWithCoincidingNeighbours) {
  PageState page;
  // Coordinates of 16 bits over [0 65.535]: one code is 0.001.
  const RealList decode = reals({0, 65.535f, 0, 65.535f, 0, 1});
  auto tri = [&](int ax, int ay, int bx, int by, int cx, int cy) {
    Bits b;
    for (auto [x, y] : {std::pair{ax, ay}, {bx, by}, {cx, cy}})
      b.put(0, 8).put(x, 16).put(y, 16).put(0, 8);
    auto t = mesh_read_free_form(page, b.span(), 16, 8, 8, false, decode);
    return t ? t->size() : 99;
  };
  EXPECT_EQ(tri(0, 0, 3, 0, 10000, 10000), 0u);  // a and b 0.003 apart
  EXPECT_EQ(tri(0, 0, 4, 0, 10000, 10000), 1u);  // 0.004 > 1/256
  EXPECT_EQ(tri(0, 0, 10000, 0, 1, 0), 1u);      // a and c coinciding is kept
  EXPECT_EQ(tri(0, 0, 10000, 0, 10000, 3), 0u);  // b and c
}

TEST(MeshDecode, FreeFormVerticesStartOnByteBoundaries) {
  PageState page;
  // 2-bit flags and 8-bit coordinates: the coordinates follow the flag directly, and each
  // vertex starts on a fresh byte.
  Bits b;
  for (auto [x, y] : {std::pair{0, 0}, {200, 0}, {0, 100}})
    b.put(0, 2).put(x, 8).put(y, 8).put(77, 8).pad();
  EXPECT_EQ(b.bytes().size(), 12u);
  auto tris = mesh_read_free_form(page, b.span(), 8, 8, 2, false, kDecode8);
  ASSERT_TRUE(tris);
  ASSERT_EQ(tris->size(), 1u);
  EXPECT_EQ((*tris)[0].v[1].p, (Vec2{200, 0}));
  EXPECT_EQ((*tris)[0].v[2].p, (Vec2{0, 100}));
  EXPECT_NEAR((*tris)[0].v[2].color[0], 77 / 255.0, 1e-6);
}

TEST(MeshDecode, LatticeRowsMakeTrianglePairs) {
  PageState page;
  auto lattice = [&](uint32_t per_row, int vertices, uint8_t bpc = 8) {
    Bits b;
    for (int i = 0; i < vertices; ++i)
      b.put(i % per_row * 10, bpc).put(i / per_row * 10, bpc).put(0, 8).pad();
    return mesh_read_lattice(page, b.span(), bpc, 8, per_row, false, kDecode8);
  };
  EXPECT_FALSE(lattice(1, 4));
  EXPECT_FALSE(lattice(524289, 4));
  auto one_row = lattice(3, 3);
  ASSERT_TRUE(one_row);
  EXPECT_TRUE(one_row->empty());
  auto partial = lattice(3, 5);  // the second row is incomplete and dropped
  ASSERT_TRUE(partial);
  EXPECT_TRUE(partial->empty());
  auto two = lattice(3, 6);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 4u);
  // (V00, V10, V01), (V11, V10, V01), then the next column; V[i][j] at (10 j, 10 i).
  const std::array<std::array<Vec2, 3>, 4> want = {{
      {Vec2{0, 0}, {0, 10}, {10, 0}},
      {Vec2{10, 10}, {0, 10}, {10, 0}},
      {Vec2{10, 0}, {10, 10}, {20, 0}},
      {Vec2{20, 10}, {10, 10}, {20, 0}},
  }};
  for (size_t i = 0; i < 4; ++i)
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ((*two)[i].v[k].p, want[i][k]) << i << " " << k;
  auto wide = lattice(2, 4, 40);  // no coordinate of 40 bits can be read
  ASSERT_TRUE(wide);
  EXPECT_TRUE(wide->empty());
}

TEST(MeshDecode, LatticeStopsAtTheVertexLimitAndMarksThePage) {
  PageState page;
  // One row of 524,288 vertices reaches the limit: the second row is never read, and the page
  // learns that part of the mesh was left out. A single row makes no triangle.
  const uint32_t per_row = 524288;
  std::vector<uint8_t> data(static_cast<size_t>(per_row) * 2 * 3, 0);
  page.incomplete = false;
  auto tris = mesh_read_lattice(page, data, 8, 8, per_row, false, kDecode8);
  ASSERT_TRUE(tris);
  EXPECT_TRUE(tris->empty());
  EXPECT_TRUE(page.incomplete);
  // Exactly one row of data: nothing was left out.
  page.incomplete = false;
  data.resize(static_cast<size_t>(per_row) * 3);
  ASSERT_TRUE(mesh_read_lattice(page, data, 8, 8, per_row, false, kDecode8));
  EXPECT_FALSE(page.incomplete);
}

// A Coons patch of 8-bit coordinates: flag, the points (x, y) given, four 8-bit grey colours.
Bits& coons(Bits& b, int flag, int points, int first_color, int colors) {
  b.put(flag, 8);
  for (int i = 0; i < points; ++i) b.put(i * 3, 8).put(i * 5 % 256, 8);
  for (int i = 0; i < colors; ++i) b.put(first_color + i, 8);
  return b;
}

TEST(MeshDecode, CoonsPatchesContinueTheirNeighbours) {
  PageState page;
  Bits b;
  coons(b, 0, 12, 100, 4);
  coons(b, 2, 8, 200, 2);
  auto patches = mesh_read_coons_patches(page, b.span(), 8, 8, 8, false, kDecode8);
  ASSERT_TRUE(patches);
  ASSERT_EQ(patches->size(), 2u);
  const CoonsPatch& p = (*patches)[0];
  const CoonsPatch& q = (*patches)[1];
  // Flag 2 takes P6 P7 P8 P9 and the colours C2 C3.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q.points[i], p.points[6 + i]) << i;
  EXPECT_EQ(q.colors[0][0], p.colors[2][0]);
  EXPECT_EQ(q.colors[1][0], p.colors[3][0]);
  EXPECT_NEAR(q.colors[2][0], 200 / 255.0, 1e-6);
  EXPECT_EQ(q.points[4], (Vec2{0, 0}));  // the first point read for the second patch
  EXPECT_EQ(q.points[5], (Vec2{3, 5}));
}

TEST(MeshDecode, PatchMeshEndsAndFailures) {
  PageState page;
  struct Case {
    const char* what;
    std::function<void(Bits&)> write;
    uint8_t bits_per_flag;
    std::optional<size_t> patches;
  } cases[] = {
      {"flag 4 after a patch ends it", [](Bits& b) { coons(coons(b, 0, 12, 0, 4), 4, 12, 0, 4); },
       8, 1},
      {"first flag 2", [](Bits& b) { coons(b, 2, 8, 0, 2); }, 8, std::nullopt},
      {"data ends inside a patch", [](Bits& b) { coons(b, 0, 11, 0, 0); }, 8, std::nullopt},
      {"bits per flag 0", [](Bits& b) { coons(b, 0, 12, 0, 4); }, 0, 0},
      {"bits per flag 33", [](Bits& b) { coons(b, 0, 12, 0, 4); }, 33, 0},
      {"empty data", [](Bits&) {}, 8, 0},
  };
  for (const Case& k : cases) {
    Bits b;
    k.write(b);
    auto p = mesh_read_coons_patches(page, b.span(), 8, 8, k.bits_per_flag, false, kDecode8);
    ASSERT_EQ(p.has_value(), k.patches.has_value()) << k.what;
    if (p) {
      EXPECT_EQ(p->size(), *k.patches) << k.what;
    }
  }
}

TEST(MeshDecode, PatchesArePackedWithoutPadding) {
  PageState page;
  // 4-bit flags and coordinates, 4-bit components: 4 + 16 * 8 + 4 * 4 bits = 148 bits for a
  // tensor patch, so the second patch starts in the middle of a byte.
  Bits b;
  for (int patch = 0; patch < 2; ++patch) {
    b.put(0, 4);
    for (int i = 0; i < 16; ++i) b.put((i + patch) % 16, 4).put(15 - i, 4);
    for (int i = 0; i < 4; ++i) b.put(patch * 4 + i, 4);
  }
  const RealList decode = reals({0, 15, 0, 15, 0, 15});
  auto p = mesh_read_tensor_patches(page, b.span(), 4, 4, 4, false, decode);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 2u);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ((*p)[1].points[i], (Vec2{double((i + 1) % 16), double(15 - i)})) << i;
  EXPECT_EQ((*p)[1].colors[3][0], 7.0f);
}

TEST(MeshDecode, StreamCapCoversTheLargestUsableMesh) {
  // A full lattice of 8-bit coordinates and three components: 5 bytes a vertex.
  EXPECT_GE(mesh_stream_cap(5, 8, 8, 0, false, 10, 4), 5u * (524288 + 4));
  // Widths above 32 bits count as 32: the cap stays finite.
  EXPECT_LT(mesh_stream_cap(6, 255, 255, 255, false, 12, 0), uint64_t{1} << 40);
}

}  // namespace
}  // namespace folaria::interpret
