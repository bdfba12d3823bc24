/*
 * Turns a shading dictionary, with its stream for mesh types, into a Shading value. The colour
 * space is settled first because every reader needs it to load the shading's function; the type
 * number then picks one of three readers, for function-based, axial or radial, and mesh shadings.
 * A reader returns none when a required entry is missing or malformed, and that ends the whole
 * shading, while bad optional entries just leave their defaults. Mesh data is decoded through the
 * page, so it draws on the page's budget and can mark the page incomplete.
 */
#include "pdf/interpret/shading.h"

#include <cmath>

#include "pdf/interpret/context.h"
#include "pdf/interpret/mesh_decode.h"
#include "pdf/syntax/xref.h"

namespace folaria::interpret {

using syntax::PdfArray;
using syntax::PdfArrayIter;
using syntax::PdfDict;
using syntax::PdfObject;
using syntax::PdfStream;

namespace {

// The array's numbers when it holds exactly n elements, each a number.
template <size_t N>
std::optional<std::array<float, N>> exact_numbers(const PdfDict& d, std::string_view key) {
  auto arr = syntax::pdf_dict_get_array(d, key);
  if (!arr) return std::nullopt;
  std::array<float, N> out{};
  PdfArrayIter it(*arr);
  size_t n = 0;
  while (auto o = it.next_object()) {
    // Testing before the write keeps the index inside the array and rejects a longer list: with N
    // = 4, a fifth element gives none, not the first four.
    if (n == N) return std::nullopt;
    auto v = syntax::pdf_object_to_f32(*o);
    if (!v) return std::nullopt;
    out[n++] = *v;
  }
  if (n != N) return std::nullopt;
  return out;
}

// As strict as exact_numbers: exactly two elements, both real booleans, so [1 0] is refused.
std::optional<std::array<bool, 2>> exact_bools(const PdfDict& d, std::string_view key) {
  auto arr = syntax::pdf_dict_get_array(d, key);
  if (!arr) return std::nullopt;
  std::array<bool, 2> out{};
  PdfArrayIter it(*arr);
  size_t n = 0;
  while (auto o = it.next_object()) {
    if (n == 2) return std::nullopt;
    const bool* b = std::get_if<bool>(&*o);
    if (!b) return std::nullopt;
    out[n++] = *b;
  }
  if (n != 2) return std::nullopt;
  return out;
}

// The array's leading numbers; the first element of another kind ends the list.
std::optional<RealList> leading_numbers(const PdfDict& d, std::string_view key) {
  auto arr = syntax::pdf_dict_get_array(d, key);
  // A missing array gives none, but an empty one, or one starting with another kind, gives an
  // empty list; callers that test only for presence accept the latter.
  if (!arr) return std::nullopt;
  RealList out;
  PdfArrayIter it(*arr);
  while (auto o = it.next_object()) {
    if (o->index() != syntax::kNumber) break;
    auto v = syntax::pdf_object_to_f32(*o);
    if (!v) break;
    out.push_back(*v);
  }
  return out;
}

ColorSpaceRef shading_color_space(PageState& page, const PdfObject& value,
                                  const InterpretCache& cache, DefaultColorSpaces& defaults) {
  // A plain device space gives way to the default space set for its family, if there is one.
  // Otherwise the value is built as written.
  if (auto family = color_space_device_family(value)) {
    const auto& slot = color_space_default_resolve(defaults, *family);
    if (slot.space) return slot.space;
  }
  auto cs = color_space_build(value, cache.color_spaces.get(), &page, 0);
  if (!cs) return nullptr;
  return std::make_shared<const ColorSpace>(std::move(*cs));
}

std::optional<ShadingKind> read_function_based(PageState& page, const PdfDict& d,
                                               const ColorSpace& cs) {
  ShadingFunctionBased k;
  if (auto dom = exact_numbers<4>(d, "Domain")) k.domain = *dom;
  // Like Domain, Matrix counts only when complete; with five numbers, for instance, the default
  // matrix stays.
  if (auto m = exact_numbers<6>(d, "Matrix"))
    k.matrix = Affine{(*m)[0], (*m)[1], (*m)[2], (*m)[3], (*m)[4], (*m)[5]};
  auto fn = shading_function_from_dict(d, cs, &page);
  if (!fn) return std::nullopt;
  k.function = std::move(*fn);
  return k;
}

std::optional<ShadingKind> read_radial_axial(PageState& page, const PdfDict& d,
                                             const ColorSpace& cs, bool axial) {
  ShadingRadialAxial k;
  k.axial = axial;
  if (auto dom = exact_numbers<2>(d, "Domain")) k.domain = *dom;
  auto fn = shading_function_from_dict(d, cs, &page);
  if (!fn) return std::nullopt;
  if (auto ext = exact_bools(d, "Extend")) k.extend = *ext;
  // Start and end closer than this in every coordinate count as the same. An axial [10 10 10.003
  // 10] is degenerate, since 0.003 is below 1/256, about 0.0039.
  constexpr float kTol = 1.0f / 256.0f;
  bool degenerate = false;
  if (axial) {
    auto c = exact_numbers<4>(d, "Coords");
    if (!c) return std::nullopt;
    // Axial coordinates fill the first four slots as x0 y0 x1 y1, whereas radial ones are x0 y0 r0
    // x1 y1 r1. The end point therefore starts at slot 2 or slot 3, and users of coords must look
    // at the axial flag first.
    k.coords = {(*c)[0], (*c)[1], (*c)[2], (*c)[3], 0, 0};
    degenerate = std::fabs((*c)[0] - (*c)[2]) <= kTol && std::fabs((*c)[1] - (*c)[3]) <= kTol;
  } else {
    auto c = exact_numbers<6>(d, "Coords");
    if (!c) return std::nullopt;
    k.coords = *c;
    // The radii must match too: concentric circles of radius 0 and 5 are an ordinary radial
    // shading.
    degenerate = std::fabs((*c)[0] - (*c)[3]) <= kTol && std::fabs((*c)[1] - (*c)[4]) <= kTol &&
                 std::fabs((*c)[2] - (*c)[5]) <= kTol;
  }
  // Tested only after the function and Coords have been read, so a malformed shading still gives
  // none and not a dummy.
  if (degenerate) return ShadingDummy{};
  k.function = std::move(*fn);
  return k;
}

std::optional<ShadingKind> read_mesh(PageState& page, const PdfDict& d, const PdfStream* stream,
                                     uint8_t type, const ColorSpace& cs) {
  // The vertices live in the stream's data, so a bare dictionary cannot describe a mesh.
  if (!stream) return std::nullopt;
  auto bpc = syntax::pdf_dict_get_u8(d, "BitsPerCoordinate");
  auto bpcomp = syntax::pdf_dict_get_u8(d, "BitsPerComponent");
  std::optional<uint8_t> bpf;
  // A lattice (type 5) has no edge flags; its vertices come in rows, so it needs VerticesPerRow
  // instead.
  if (type != 5) bpf = syntax::pdf_dict_get_u8(d, "BitsPerFlag");
  if (!bpc || !bpcomp || (type != 5 && !bpf)) return std::nullopt;
  // Unlike in the other readers, no function is not a failure here: the vertices then carry colour
  // components instead of one parameter. That changes the record size, which is why has_fn goes to
  // both the cap and the mesh readers.
  auto fn = shading_function_from_dict(d, cs, &page);
  auto decode = leading_numbers(d, "Decode");
  if (!decode) return std::nullopt;
  std::optional<uint32_t> vpr;
  if (type == 5) {
    vpr = syntax::pdf_dict_get_u32(d, "VerticesPerRow");
    if (!vpr) return std::nullopt;
  }
  const bool has_fn = fn.has_value();
  // The data cannot hold more than the record limits use: decode no further, and draw what is
  // decoded from the page's decode budget.
  const uint64_t cap = mesh_stream_cap(type, *bpc, *bpcomp, bpf.value_or(0), has_fn, decode->size(),
                                       vpr.value_or(0));
  auto data = interp_decode_stream(page, *stream, cap);
  // Only a failed decode drops the mesh. Data cut at a limit is still read, and the page is marked
  // incomplete.
  if (!data.ok()) return std::nullopt;
  if (data.cut)
    interp_set_incomplete(page,
                          interp_stream_label("shading", *stream) +
                              ": its data was cut at a decoding limit and drawn as far as it goes");
  // The span only views the buffer held by data, so data has to stay alive until the mesh readers
  // return.
  const syntax::ByteView bytes = data.bytes();
  std::span<const uint8_t> span(bytes.data(), bytes.size());
  switch (type) {
    case 4:
    case 5: {
      auto tris = type == 4 ? mesh_read_free_form(page, span, *bpc, *bpcomp, *bpf, has_fn, *decode)
                            : mesh_read_lattice(page, span, *bpc, *bpcomp, *vpr, has_fn, *decode);
      if (!tris) return std::nullopt;
      return ShadingTriangleMesh{std::move(*tris), std::move(fn)};
    }
    case 6: {
      auto p = mesh_read_coons_patches(page, span, *bpc, *bpcomp, *bpf, has_fn, *decode);
      if (!p) return std::nullopt;
      return ShadingCoonsMesh{std::move(*p), std::move(fn)};
    }
    // Type 7, the only other value the caller passes.
    default: {
      auto p = mesh_read_tensor_patches(page, span, *bpc, *bpcomp, *bpf, has_fn, *decode);
      if (!p) return std::nullopt;
      return ShadingTensorMesh{std::move(*p), std::move(fn)};
    }
  }
}

}  // namespace

std::optional<Shading> shading_from_dict(PageState& page, const PdfDict& dict,
                                         const PdfStream* stream, const InterpretCache& cache,
                                         DefaultColorSpaces& defaults) {
  auto type = syntax::pdf_dict_get_u8(dict, "ShadingType");
  if (!type) return std::nullopt;
  auto cs_obj = syntax::pdf_dict_get_object(dict, "ColorSpace");
  if (!cs_obj) return std::nullopt;
  ColorSpaceRef cs = shading_color_space(page, *cs_obj, cache, defaults);
  if (!cs) return std::nullopt;
  std::optional<ShadingKind> kind;
  switch (*type) {
    case 1:
      kind = read_function_based(page, dict, *cs);
      break;
    case 2:
    case 3:
      kind = read_radial_axial(page, dict, *cs, *type == 2);
      break;
    case 4:
    case 5:
    case 6:
    case 7:
      kind = read_mesh(page, dict, stream, *type, *cs);
      break;
    default:
      return std::nullopt;
  }
  if (!kind) return std::nullopt;
  Shading s;
  // The kind is shared and constant, so copies of a Shading share one mesh instead of duplicating
  // its vertices.
  s.kind = std::make_shared<const ShadingKind>(std::move(*kind));
  s.color_space = std::move(cs);
  if (auto r = syntax::pdf_dict_get_rect(dict, "BBox"))
    s.bbox = rect_to_path_elements(Rect{r->x0, r->y0, r->x1, r->y1});
  // BBox and Background are optional and read last; if either is missing, the shading is still
  // returned.
  if (auto bg = leading_numbers(dict, "Background")) s.background = std::move(*bg);
  return s;
}

}  // namespace folaria::interpret
