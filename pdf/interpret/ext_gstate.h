#pragma once
// The gs operator: a graphics-state parameter dictionary applied to the innermost state, and
// the soft-mask records it can install for the page renderer.
#include <memory>
#include <optional>

#include "pdf/interpret/context.h"
#include "pdf/interpret/context_form.h"
#include "pdf/interpret/function.h"

namespace folaria::interpret {

enum class SoftMaskKind : uint8_t { Luminosity, Alpha };

// Built once by gs, never changed. Holding the group's form keeps its content charged to the
// content budget until the last state or renderer reference goes.
struct SoftMask {
  FormXObject form;
  SoftMaskKind kind = SoftMaskKind::Luminosity;
  PdfColor backdrop;
  FunctionRef transfer;
  bool cmyk_as_gray = false;
  Affine transform;
  Rect clip_box{0, 0, 1, 1};
  syntax::ResourcesRef resources;
  uint32_t depth = 0;
  SettingsRef settings;
  InterpretCache cache;
  syntax::PdfXrefHandle document;
  // Equal for the same dictionary under the same transform, clip, resources and depth, so the
  // renderer draws such a mask once.
  CacheKey id;
};

// 0 Normal ... 15 Luminosity; "Compatible" and every other name give none.
std::optional<uint8_t> blend_mode_from_name(syntax::ByteView name);

PdfColor soft_mask_backdrop_color(bool group_named_cmyk, const ColorSpaceRef& group_space,
                                  const RealList& values);

CacheKey soft_mask_id(const CacheKey& dict_hash, const CacheKey& transform_hash,
                      const Rect& clip_box, const CacheKey& resources_hash, uint32_t depth);
// Over the holder of each of the seven dictionaries in turn, then the parent chain.
CacheKey resources_chain_hash(const syntax::PdfResources& r);

// Applies every recognised key to ctx.top(); wrongly typed values are skipped silently. The
// resources are used only for a soft mask.
void interp_apply_ext_gstate(const syntax::PdfDict& dict, InterpretContext& ctx,
                             const syntax::PdfResources& resources);

}  // namespace folaria::interpret
