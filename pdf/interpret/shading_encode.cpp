#include "pdf/interpret/shading_encode.h"

#include <cmath>

namespace folaria::interpret {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::optional<Affine> affine_invert(const Affine& m) {
  const double det = m.a * m.d - m.b * m.c;
  if (det == 0 || !std::isfinite(det)) return std::nullopt;
  const double k = 1.0 / det;
  Affine r{m.d * k,
           -m.b * k,
           -m.c * k,
           m.a * k,
           (m.c * m.f - m.d * m.e) * k,
           (m.b * m.e - m.a * m.f) * k};
  for (double v : {r.a, r.b, r.c, r.d, r.e, r.f})
    if (!std::isfinite(v)) return std::nullopt;
  return r;
}

EncodedShading shading_encode(const ShadingPattern& pattern, const std::optional<Rect>& rect) {
  EncodedShading out;
  out.transfer = pattern.transfer;
  out.opacity = pattern.opacity;
  out.kind = EncodedDummy{};
  if (!pattern.shading || !pattern.shading->kind) return out;
  const Shading& sh = *pattern.shading;
  out.color_space = sh.color_space;
  const Affine& m = pattern.matrix;
  // A transform without inverse squeezes the shading onto a line: nothing to paint, and no
  // infinite or NaN coordinates handed on.
  auto with_inverse = [&](const Affine& to_device, EncodedShadingKind kind) {
    if (auto inv = affine_invert(to_device)) {
      out.inverse_transform = *inv;
      out.kind = std::move(kind);
    }
  };
  bool mesh = false;
  std::visit(Overload{
                 [&](const ShadingFunctionBased& f) {
                   EncodedFunctionBased e{f.function,
                                          Rect{f.domain[0], f.domain[2], f.domain[1], f.domain[3]}};
                   with_inverse(affine_then(f.matrix, m), std::move(e));
                 },
                 [&](const ShadingRadialAxial& g) {
                   const double x0 = g.coords[0], y0 = g.coords[1];
                   EncodedGradient e;
                   e.function = g.function;
                   e.t0 = g.domain[0];
                   e.t1 = g.domain[1];
                   e.extend_start = g.extend[0];
                   e.extend_end = g.extend[1];
                   if (g.axial) {
                     const double x1 = g.coords[2], y1 = g.coords[3];
                     const double dx = x1 - x0, dy = y1 - y0, l2 = dx * dx + dy * dy;
                     // N maps shading space to the unit axis; its inverse takes (1, 0) to the end
                     // point.
                     const Affine n_inv{dx, dy, -dy, dx, x0, y0};
                     if (!(l2 > 0)) return;
                     with_inverse(affine_then(n_inv, m), std::move(e));
                   } else {
                     const double r0 = g.coords[2], x1 = g.coords[3], y1 = g.coords[4];
                     const double r1 = g.coords[5];
                     e.radial = true;
                     e.dx = x1 - x0;
                     e.dy = y1 - y0;
                     e.r0 = r0;
                     e.r1 = r1;
                     with_inverse(affine_then(Affine{1, 0, 0, 1, x0, y0}, m), std::move(e));
                   }
                 },
                 [&](const ShadingTriangleMesh& t) {
                   mesh = true;
                   auto map = std::make_shared<ShadingPixelMap>(rect);
                   mesh_fill_triangle_span(*map, t.triangles, m);
                   out.kind = EncodedMesh{t.function, std::move(map)};
                 },
                 [&](const ShadingCoonsMesh& p) {
                   mesh = true;
                   auto map = std::make_shared<ShadingPixelMap>(rect);
                   mesh_fill_coons_patches(*map, p.patches, m);
                   out.kind = EncodedMesh{p.function, std::move(map)};
                 },
                 [&](const ShadingTensorMesh& p) {
                   mesh = true;
                   auto map = std::make_shared<ShadingPixelMap>(rect);
                   mesh_fill_tensor_patches(*map, p.patches, m);
                   out.kind = EncodedMesh{p.function, std::move(map)};
                 },
                 [&](const ShadingDummy&) {},
             },
             *sh.kind);
  if (sh.background && sh.color_space)
    out.background = color_to_rgba8(*sh.color_space, *sh.background, 1.0f);
  if (mesh && !sh.background) {
    const auto& map = *std::get<EncodedMesh>(out.kind).pixels;
    if (map.dirty) {
      const auto& d = *map.dirty;
      out.bounds = Rect{d[0] + 0.0, d[1] + 0.0, d[2] + 1.0, d[3] + 1.0};
    } else {
      out.bounds = Rect{0, 0, 0, 0};
    }
  }
  return out;
}

}  // namespace folaria::interpret
