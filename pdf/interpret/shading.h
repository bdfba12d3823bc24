#pragma once
// Shading dictionaries and streams: the seven shading types read into one immutable record,
// the packed meshes of types 4 to 7 decoded once, shared by reference between its holders.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "pdf/interpret/colour_space.h"
#include "pdf/interpret/context_cache.h"
#include "pdf/interpret/function.h"
#include "pdf/interpret/gstate.h"
#include "pdf/interpret/mesh.h"
#include "pdf/syntax/object.h"

namespace folaria::interpret {

struct ShadingFunctionBased {
  ShadingFunction function;
  std::array<float, 4> domain{0, 1, 0, 1};  // x0 x1 y0 y1
  Affine matrix;
};
struct ShadingRadialAxial {
  ShadingFunction function;
  std::array<float, 6> coords{};  // axial: x0 y0 x1 y1 0 0; radial: x0 y0 r0 x1 y1 r1
  std::array<float, 2> domain{0, 1};
  std::array<bool, 2> extend{false, false};
  bool axial = true;
};
// With a function each vertex or corner colour is the one parametric value t.
struct ShadingTriangleMesh {
  std::vector<MeshTriangle> triangles;
  std::optional<ShadingFunction> function;
};
struct ShadingCoonsMesh {
  std::vector<CoonsPatch> patches;
  std::optional<ShadingFunction> function;
};
struct ShadingTensorMesh {
  std::vector<TensorPatch> patches;
  std::optional<ShadingFunction> function;
};
// An axial or radial shading whose geometry is degenerate.
struct ShadingDummy {};

using ShadingKind = std::variant<ShadingFunctionBased, ShadingRadialAxial, ShadingTriangleMesh,
                                 ShadingCoonsMesh, ShadingTensorMesh, ShadingDummy>;
using ShadingKindRef = std::shared_ptr<const ShadingKind>;

struct Shading {
  ShadingKindRef kind;
  ColorSpaceRef color_space;
  std::optional<Components> background;  // "Background" as it stands
  std::optional<PathElements> bbox;      // "BBox" as a closed path in shading space
};

// A shading dictionary (types 1 to 3) or a shading stream's dictionary with its stream (types 4
// to 7); none on every failure. Device colour spaces take the default spaces of the record.
// The mesh data is decoded from the page's decode budget and its cuts are the page's reasons.
std::optional<Shading> shading_from_dict(PageState& page, const syntax::PdfDict& dict,
                                         const syntax::PdfStream* stream,
                                         const InterpretCache& cache, DefaultColorSpaces& defaults);

}  // namespace folaria::interpret
