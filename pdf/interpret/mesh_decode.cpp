/*
 * Decodes the packed bits of mesh shadings into triangles and patches. The mesh readers first
 * derive scaling parameters from the "Decode" numbers, then pull flags, coordinates and colour
 * codes through one MeshBitReader, whose position is the state the helpers share and advance.
 * Fields must be read in stream order: flag if there is one, then x, y and colour. Free-form and
 * lattice vertices are padded to a byte, while patches follow one another with no padding. Running
 * out of data either ends the mesh or rejects it, depending on where it happens. mesh_stream_cap
 * repeats the same record layout as arithmetic to bound the input size.
 */
#include "pdf/interpret/mesh_decode.h"

#include <algorithm>
#include <cmath>

#include "pdf/interpret/context.h"

namespace folaria::interpret {

namespace {

// Computed in double and then rounded, so 8 bits give 255 while 32 bits give 4294967296 as a
// float. A width of 0 gives 0, but the reader refuses that width before anything is divided by it.
float largest_code(uint8_t bits) { return static_cast<float>(std::ldexp(1.0, bits) - 1.0); }

// Both points as 32-bit reals no farther apart than 1/256 on either axis.
bool coincide(const Vec2& p, const Vec2& q) {
  constexpr float kTol = 1.0f / 256.0f;
  // The difference is taken after narrowing to float, so the tolerance applies to 32-bit values:
  // 0.003 apart coincides, 0.004 does not.
  const float dx = static_cast<float>(p.x) - static_cast<float>(q.x);
  const float dy = static_cast<float>(p.y) - static_cast<float>(q.y);
  return std::fabs(dx) <= kTol && std::fabs(dy) <= kTol;
}

// Copies the vertices, because callers use them again for neighbouring triangles. The prepare step
// derives its dot products from the positions, so it has to come after all three are set.
MeshTriangle make_triangle(const MeshVertex& a, const MeshVertex& b, const MeshVertex& c) {
  MeshTriangle t;
  t.v[0] = ShadingVertex{a.point, a.color};
  t.v[1] = ShadingVertex{b.point, b.color};
  t.v[2] = ShadingVertex{c.point, c.color};
  shading_triangle_prepare(t);
  return t;
}

// A vertex of a lattice: a point and a colour, then the byte boundary.
std::optional<MeshVertex> read_lattice_vertex(const MeshDecodeParams& p, MeshBitReader& r) {
  auto pt = mesh_read_point(p, r);
  if (!pt) return std::nullopt;
  auto c = mesh_read_color(p.bits_per_component, r, p.has_function, p.color_ranges, p.max_comp);
  if (!c) return std::nullopt;
  r.align_to_byte();
  return MeshVertex{*pt, std::move(*c), 0};
}

// N is the number of control points in a full patch. Data that runs out inside a patch rejects the
// whole mesh, including patches already read; running out at a flag just ends it.
template <class Patch, size_t N>
std::optional<std::vector<Patch>> read_patches(PageState& page, std::span<const uint8_t> data,
                                               uint8_t bpc, uint8_t bpcomp, uint8_t bpf,
                                               bool has_function, const RealList& decode) {
  auto params = mesh_decode_params(bpc, bpcomp, has_function, decode);
  if (!params) return std::nullopt;
  std::vector<Patch> out;
  // An unusable flag width or empty data is an empty mesh, not a failure. Too few "Decode" numbers
  // have already failed above.
  if (bpf < 1 || bpf > 32 || data.empty()) return out;
  MeshBitReader r{data, 0};
  while (!r.at_end()) {
    auto flag = r.read(bpf);
    if (!flag) break;
    // Tested only once another flag has been read, so data that ends on a byte boundary right
    // after the last allowed patch does not mark the page.
    if (out.size() >= kMeshMaxPatches) {
      interp_set_incomplete(page,
                            "a mesh shading of more than 65,536 patches: the rest were left out");
      break;
    }
    Patch patch;
    size_t first_point = 0, first_color = 0;
    if (*flag == 0) {
      // everything is read below
    } else if (*flag > 3) {
      // The flag is compared whole, not reduced to its low two bits: a 4 ends the mesh and keeps
      // the patches before it.
      break;
    } else {
      // Flags 1 to 3 borrow an edge from the previous patch, so they cannot come first.
      if (out.empty()) return std::nullopt;
      const Patch& prev = out.back();
      // Flag f selects row f - 1: flag 2 copies points 6 to 9 and colours 2 and 3 into points 0 to
      // 3 and colours 0 and 1 of the new patch. Flag 3 wraps round to point 0 and colour 0. The
      // table serves both patch types because the first twelve points are the boundary in each.
      static constexpr size_t kPoints[3][4] = {{3, 4, 5, 6}, {6, 7, 8, 9}, {9, 10, 11, 0}};
      static constexpr size_t kColors[3][2] = {{1, 2}, {2, 3}, {3, 0}};
      const size_t f = *flag - 1;
      for (size_t i = 0; i < 4; ++i) patch.points[i] = prev.points[kPoints[f][i]];
      for (size_t i = 0; i < 2; ++i) patch.colors[i] = prev.colors[kColors[f][i]];
      first_point = 4;
      first_color = 2;
    }
    // A continued patch starts at point 4 and colour 2, so it reads 8 points (Coons) or 12
    // (tensor) and two colours.
    for (size_t i = first_point; i < N; ++i) {
      auto pt = mesh_read_point(*params, r);
      if (!pt) return std::nullopt;
      patch.points[i] = *pt;
    }
    for (size_t i = first_color; i < 4; ++i) {
      auto c = mesh_read_color(bpcomp, r, has_function, params->color_ranges, params->max_comp);
      if (!c) return std::nullopt;
      patch.colors[i] = std::move(*c);
    }
    out.push_back(std::move(patch));
  }
  return out;
}

uint64_t sat_mul(uint64_t a, uint64_t b) {
  // Dividing the maximum by a detects overflow without causing it; the zero test guards that
  // division.
  if (a != 0 && b > ~uint64_t{0} / a) return ~uint64_t{0};
  return a * b;
}
uint64_t sat_add(uint64_t a, uint64_t b) { return a > ~uint64_t{0} - b ? ~uint64_t{0} : a + b; }

}  // namespace

std::optional<uint32_t> MeshBitReader::read(uint32_t n) {
  // This is also the width check for coordinates and components: a 40-bit coordinate fails here on
  // its first read.
  if (n < 1 || n > 32) return std::nullopt;
  const uint64_t total = static_cast<uint64_t>(data.size()) * 8;
  // The first test keeps the unsigned subtraction from wrapping when pos lies beyond the data.
  if (pos > total || total - pos < n) return std::nullopt;
  uint64_t v = 0;
  uint64_t p = pos;
  uint32_t left = n;
  // Takes what each byte can still give, high bits first. Reading 8 bits at position 4 of AB CD
  // takes B from the first byte, then C from the second, giving BC.
  while (left > 0) {
    const uint32_t in_byte = 8 - static_cast<uint32_t>(p % 8);
    const uint32_t take = std::min(in_byte, left);
    const uint32_t byte = data[p / 8];
    const uint32_t bits = (byte >> (in_byte - take)) & ((1u << take) - 1);
    v = (v << take) | bits;
    p += take;
    left -= take;
  }
  pos = p;
  return static_cast<uint32_t>(v);
}

std::optional<MeshDecodeParams> mesh_decode_params(uint8_t bits_per_coordinate,
                                                   uint8_t bits_per_component, bool has_function,
                                                   const RealList& decode) {
  if (decode.size() < 4) return std::nullopt;
  MeshDecodeParams p;
  p.max_coord = largest_code(bits_per_coordinate);
  p.max_comp = largest_code(bits_per_component);
  p.x_range = ValuePair{decode[0], decode[1]};
  p.y_range = ValuePair{decode[2], decode[3]};
  p.bits_per_coordinate = bits_per_coordinate;
  p.bits_per_component = bits_per_component;
  // An odd last number is kept here but forms no pair, so mesh_read_color ignores it.
  for (size_t i = 4; i < decode.size(); ++i) p.color_ranges.push_back(decode[i]);
  p.has_function = has_function;
  return p;
}

std::optional<Vec2> mesh_read_point(const MeshDecodeParams& p, MeshBitReader& r) {
  auto x = r.read(p.bits_per_coordinate);
  if (!x) return std::nullopt;
  auto y = r.read(p.bits_per_coordinate);
  if (!y) return std::nullopt;
  // Maps code 0 to the range's min and the largest code to its max: 65535 of 16 bits over [10, 20]
  // gives 10 * 65535 / 65535 + 10 = 20. A reversed range works the same way.
  const float fx =
      (p.x_range.max - p.x_range.min) * static_cast<float>(*x) / p.max_coord + p.x_range.min;
  const float fy =
      (p.y_range.max - p.y_range.min) * static_cast<float>(*y) / p.max_coord + p.y_range.min;
  return Vec2{fx, fy};
}

std::optional<Components> mesh_read_color(uint8_t bits_per_component, MeshBitReader& r,
                                          bool has_function, const RealList& ranges,
                                          float max_comp) {
  Components out;
  // With a function the colour is one parameter scaled by the first range; further ranges are not
  // read from the stream.
  if (has_function) {
    auto t = r.read(bits_per_component);
    if (!t || ranges.size() < 2) return std::nullopt;
    out.push_back((ranges[1] - ranges[0]) * static_cast<float>(*t) / max_comp + ranges[0]);
    return out;
  }
  // No ranges means an empty colour that uses no bits, which still counts as success.
  const size_t n = ranges.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    auto c = r.read(bits_per_component);
    if (!c) return std::nullopt;
    const float lo = ranges[2 * i], hi = ranges[2 * i + 1];
    out.push_back((hi - lo) * static_cast<float>(*c) / max_comp + lo);
  }
  return out;
}

std::optional<MeshVertex> mesh_read_vertex(const MeshDecodeParams& p, MeshBitReader& r,
                                           uint8_t bits_per_flag) {
  auto flag = r.read(bits_per_flag);
  if (!flag) return std::nullopt;
  auto pt = mesh_read_point(p, r);
  if (!pt) return std::nullopt;
  auto c = mesh_read_color(p.bits_per_component, r, p.has_function, p.color_ranges, p.max_comp);
  if (!c) return std::nullopt;
  // A 2-bit flag with three 8-bit values takes 26 bits, so the next vertex starts at bit 32.
  r.align_to_byte();
  return MeshVertex{*pt, std::move(*c), *flag};
}

std::optional<std::vector<MeshTriangle>> mesh_read_free_form(PageState& page,
                                                             std::span<const uint8_t> data,
                                                             uint8_t bpc, uint8_t bpcomp,
                                                             uint8_t bpf, bool has_function,
                                                             const RealList& decode) {
  auto params = mesh_decode_params(bpc, bpcomp, has_function, decode);
  if (!params) return std::nullopt;
  std::vector<MeshTriangle> out;
  MeshBitReader r{data, 0};
  MeshVertex a, b, c;
  bool formed = false;
  while (true) {
    auto v = mesh_read_vertex(*params, r, bpf);
    // Data that ends before or inside the first vertex of a record ends the mesh normally. Inside
    // a flag 0 group, a missing second or third vertex rejects everything.
    if (!v) break;
    if (v->flag == 0) {
      auto v2 = mesh_read_vertex(*params, r, bpf);
      if (!v2) return std::nullopt;
      auto v3 = mesh_read_vertex(*params, r, bpf);
      if (!v3) return std::nullopt;
      // The flags of the second and third vertices are read but not used.
      a = std::move(*v);
      b = std::move(*v2);
      c = std::move(*v3);
    } else {
      if (!formed) return std::nullopt;
      if (v->flag == 1) {
        // Each slot must be moved out before it is overwritten. After a b c, flag 1 with d gives b
        // c d; flag 2 would give a c d.
        a = std::move(b);
        b = std::move(c);
        c = std::move(*v);
      } else if (v->flag == 2) {
        b = std::move(c);
        c = std::move(*v);
      }
      // Any other flag keeps the previous triangle, which is formed again.
    }
    // Set before the degenerate test, so a dropped triangle can still be continued by the next
    // vertex. Equal first and third points are not tested, and such a triangle is kept.
    formed = true;
    if (coincide(a.point, b.point) || coincide(b.point, c.point)) continue;
    if (out.size() >= kMeshMaxTriangles) {
      interp_set_incomplete(
          page, "a mesh shading of more than 1,048,576 triangles: the rest were left out");
      break;
    }
    out.push_back(make_triangle(a, b, c));
  }
  return out;
}

std::optional<std::vector<MeshTriangle>> mesh_read_lattice(
    PageState& page, std::span<const uint8_t> data, uint8_t bpc, uint8_t bpcomp,
    uint32_t vertices_per_row, bool has_function, const RealList& decode) {
  auto params = mesh_decode_params(bpc, bpcomp, has_function, decode);
  if (!params) return std::nullopt;
  if (vertices_per_row < 2 || vertices_per_row > kMeshMaxLatticeVertices) return std::nullopt;
  std::vector<std::vector<MeshVertex>> rows;
  MeshBitReader r{data, 0};
  bool more = true;
  while (more) {
    std::vector<MeshVertex> row;
    row.reserve(vertices_per_row);
    for (uint32_t j = 0; j < vertices_per_row; ++j) {
      auto v = read_lattice_vertex(*params, r);
      if (!v) {
        more = false;
        break;
      }
      row.push_back(std::move(*v));
    }
    if (!more) break;
    rows.push_back(std::move(row));
    // Checked after whole rows, so the total can pass the limit by less than one row: 3 per row
    // stops at 174,763 rows, or 524,289 vertices.
    if (static_cast<uint64_t>(rows.size()) * vertices_per_row >= kMeshMaxLatticeVertices) {
      if (!r.at_end())
        interp_set_incomplete(
            page, "a lattice shading of more than 524,288 vertices: the rest were left out");
      break;
    }
  }
  std::vector<MeshTriangle> out;
  // Also keeps rows.size() - 1 below from wrapping when no row was completed.
  if (rows.size() < 2) return out;
  out.reserve((rows.size() - 1) * (vertices_per_row - 1) * 2);
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    for (size_t j = 0; j + 1 < vertices_per_row; ++j) {
      // Both triangles of a cell share the diagonal from the lower row's column j to the upper
      // row's column j + 1.
      out.push_back(make_triangle(rows[i][j], rows[i + 1][j], rows[i][j + 1]));
      out.push_back(make_triangle(rows[i + 1][j + 1], rows[i + 1][j], rows[i][j + 1]));
    }
  }
  return out;
}

std::optional<std::vector<CoonsPatch>> mesh_read_coons_patches(PageState& page,
                                                               std::span<const uint8_t> data,
                                                               uint8_t bpc, uint8_t bpcomp,
                                                               uint8_t bpf, bool has_function,
                                                               const RealList& decode) {
  return read_patches<CoonsPatch, 12>(page, data, bpc, bpcomp, bpf, has_function, decode);
}

std::optional<std::vector<TensorPatch>> mesh_read_tensor_patches(PageState& page,
                                                                 std::span<const uint8_t> data,
                                                                 uint8_t bpc, uint8_t bpcomp,
                                                                 uint8_t bpf, bool has_function,
                                                                 const RealList& decode) {
  return read_patches<TensorPatch, 16>(page, data, bpc, bpcomp, bpf, has_function, decode);
}

uint64_t mesh_stream_cap(uint8_t shading_type, uint8_t bpc, uint8_t bpcomp, uint8_t bpf,
                         bool has_function, size_t decode_count, uint32_t vertices_per_row) {
  // Widths above 32 fail their first read, so no more than 32 bits of each are ever used.
  const uint64_t c = std::min<uint64_t>(bpc, 32), k = std::min<uint64_t>(bpcomp, 32);
  const uint64_t f = std::min<uint64_t>(bpf, 32);
  // Mirrors the component count of mesh_read_color; the test against 4 prevents an unsigned wrap.
  const uint64_t comps = has_function ? 1 : (decode_count > 4 ? (decode_count - 4) / 2 : 0);
  const uint64_t color_bits = sat_mul(comps, k);
  uint64_t bits = 0;
  switch (shading_type) {
    case 4: {
      // Whole-byte vertices; degenerate triangles are not kept, so room for four vertices per
      // kept triangle rather than three.
      const uint64_t vertex = sat_add(f + 2 * c, color_bits) / 8 + 1;
      return sat_mul(vertex, 4 * uint64_t{kMeshMaxTriangles} + 3);
    }
    case 5: {
      const uint64_t vertex = sat_add(2 * c, color_bits) / 8 + 1;
      // The extra row covers the overshoot of the lattice reader, which stops only after a full
      // row.
      return sat_mul(vertex, kMeshMaxLatticeVertices + vertices_per_row);
    }
    case 6:
    case 7: {
      const uint64_t points = shading_type == 6 ? 12 : 16;
      // Every patch is counted as a full one, the largest case, since continued patches read fewer
      // points and colours. One patch beyond the limit is allowed for, so the reader can still see
      // that more data follows.
      bits = sat_add(f + points * 2 * c, sat_mul(4, color_bits));
      return sat_add(sat_mul(bits, kMeshMaxPatches + 1) / 8, 8);
    }
    default:
      return 0;
  }
}

}  // namespace folaria::interpret
