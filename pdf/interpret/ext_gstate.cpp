/*
 * Applies an ExtGState dictionary to the top graphics state of the context, key by key in the
 * dictionary's own order. Plain values go straight into PaintState, while dash, blend mode,
 * transfer, font and soft mask go to helpers that read their entry again from the dictionary. A
 * soft mask is the heavy case: its form is parsed and stored with the current transform, clip box,
 * settings and caches, and nothing is drawn here. The mask also gets an id hashed from its
 * dictionary bytes and that surrounding state.
 */
#include "pdf/interpret/ext_gstate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

#include "pdf/interpret/font.h"
#include "pdf/interpret/settings.h"
#include "pdf/syntax/xref.h"

namespace folaria::interpret {

using namespace syntax;

namespace {

std::optional<PdfNumber> number_of(const std::optional<PdfObject>& o) {
  if (!o || o->index() != kNumber) return std::nullopt;
  return std::get<PdfNumber>(*o);
}

// Hashes the bit pattern, so 0.0 and -0.0 count as different values.
void hash_f64(SipHasher& h, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  h.update_u64(bits);
}

void hash_key(SipHasher& h, const CacheKey& k) {
  h.update_u64(k.lo);
  h.update_u64(k.hi);
}

// Expects [[lengths] phase]. If either part is missing or of the wrong type, the old dash and
// phase both stay.
void apply_dash(const PdfDict& d, PaintState& p) {
  auto a = pdf_dict_get_array(d, "D");
  if (!a) return;
  PdfArrayIter it(*a);
  auto lengths = it.next_object();
  if (!lengths || lengths->index() != kArray) return;
  auto phase = number_of(it.next_object());
  if (!phase) return;
  p.dash_phase = static_cast<float>(phase->as_f64());
  SmallVec<float, 4> dash;
  // Because all_zero starts true, an empty length array also ends as an empty dash.
  bool invalid = false, all_zero = true;
  PdfArrayIter li(std::get<PdfArray>(*lengths));
  while (auto v = li.next_f32()) {
    if (*v < 0 || !std::isfinite(*v)) invalid = true;
    if (*v != 0) all_zero = false;
    dash.push_back(*v);
  }
  // The old pattern goes first, so negative, non-finite or all-zero lengths leave an empty dash:
  // [3 -1] clears it, while [3 0] becomes 3 and 0.01. The phase has been stored by then in each
  // case.
  p.dash = SmallVec<float, 4>();
  if (invalid || all_zero) return;
  // A zero-length dash would make the stroker loop on the spot; a tiny one draws the same.
  for (float& v : dash) {
    if (v == 0) v = 0.01f;
  }
  p.dash = std::move(dash);
}

// A single unknown name gives 0, which is Normal. In an array the first known name wins, and an
// entry that is not a name ends the search.
void apply_blend(const PdfDict& d, PaintState& p) {
  if (auto n = pdf_dict_get_name(d, "BM")) {
    p.blend_mode = blend_mode_from_name(n->view()).value_or(0);
    return;
  }
  p.blend_mode = 0;
  auto a = pdf_dict_get_array(d, "BM");
  if (!a) return;
  PdfArrayIter it(*a);
  while (auto o = it.next_object()) {
    if (o->index() != kName) break;
    if (auto m = blend_mode_from_name(std::get<PdfName>(*o).view())) {
      p.blend_mode = *m;
      return;
    }
  }
}

void apply_transfer(const PdfDict& d, PaintState& p, PageState* page) {
  // TR2 has priority when both keys are present. The caller comes here for either key, so the key
  // order does not change the outcome.
  auto o = pdf_dict_get_object(d, d.contains("TR2") ? "TR2" : "TR");
  if (!o) return;
  // The particular name does not matter: each one removes the current transfer function.
  if (o->index() == kName) {
    p.transfer.reset();
    return;
  }
  if (o->index() == kArray) {
    PdfArrayIter it(std::get<PdfArray>(*o));
    TransferFunctions t;
    t.kind = TransferFunctions::Four;
    // The set is built in a local, so a missing or unreadable function among the four returns with
    // the previous transfer intact.
    for (auto& f : t.four) {
      auto e = it.next_object();
      if (!e) return;
      f = function_from_object(*e, page);
      if (!f) return;
    }
    p.transfer = std::move(t);
    return;
  }
  if (auto f = function_from_object(*o, page)) {
    TransferFunctions t;
    t.single = std::move(f);
    p.transfer = std::move(t);
  }
}

void apply_font(const PdfDict& d, InterpretContext& ctx) {
  auto a = pdf_dict_get_array(d, "Font");
  if (!a) return;
  PdfArrayIter it(*a);
  auto fd = it.next_object();
  if (!fd || fd->index() != kDict) return;
  auto size = number_of(it.next_object());
  if (!size) return;
  GraphicsState& s = ctx.top();
  s.font_size = static_cast<float>(size->as_f64());
  // The new size is already set and the old font is dropped before loading, so a failed load
  // leaves no font instead of the old font at a new size.
  s.font.reset();
  if (!ctx.cache.fonts || !ctx.settings) return;
  if (auto r = font_load(*ctx.cache.fonts, ctx.settings->font_settings(), std::get<DictRef>(*fd))) {
    s.font = std::make_shared<const PdfFont>(std::move(r->font));
  }
}

// Returns null when /G is not a reference to a usable form or /S is neither Luminosity nor Alpha.
// Needs a non-null ctx.page, which is dereferenced to parse the form.
std::shared_ptr<const SoftMask> soft_mask_build(const PdfDict& d, const InterpretContext& ctx,
                                                const PdfResources& resources) {
  auto mask = std::make_shared<SoftMask>();
  mask->resources = pdf_resources_clone(resources);
  auto g = dict_get_or_ref<ReadStream>(d, "G");
  if (!g || !is_ref(*g)) return nullptr;
  auto stream = resolve_chain<ReadStream>(std::get<PdfObjRef>(*g), d.ctx);
  if (!stream) return nullptr;
  auto form = xobject_form_from_stream(*ctx.page, *stream);
  if (!form) return nullptr;
  mask->form = std::move(*form);

  // Records how the group's /CS was given, separately from the built space, since a CMYK group
  // gets its own backdrop and gray treatment below.
  bool named_cmyk = false;
  ColorSpaceRef space;
  if (mask->form.dict) {
    if (auto group = pdf_dict_get_dict(*mask->form.dict, "Group")) {
      if (auto cs = pdf_dict_get_object(**group, "CS")) {
        named_cmyk = color_space_device_family(*cs) == DeviceFamily::CMYK;
        if (auto built = color_space_build(*cs, ctx.cache.color_spaces.get(), ctx.page, 0)) {
          space = std::make_shared<const ColorSpace>(std::move(*built));
        }
      }
    }
  }
  // Covers a form without a group, a group without /CS and a space that could not be built.
  if (!space) space = color_space_device_rgb();

  if (auto tr = pdf_dict_get_object(d, "TR")) {
    // A name or array here leaves the mask's transfer as it was constructed.
    if (tr->index() != kName && tr->index() != kArray)
      mask->transfer = function_from_object(*tr, ctx.page);
  }

  auto s = pdf_dict_get_name(d, "S");
  if (!s) return nullptr;
  if (*s == "Luminosity") {
    mask->kind = SoftMaskKind::Luminosity;
  } else if (*s == "Alpha") {
    mask->kind = SoftMaskKind::Alpha;
  } else {
    return nullptr;
  }

  // Black at full opacity is the starting backdrop; /BC can replace it for luminosity masks, while
  // alpha masks ignore /BC.
  mask->backdrop = PdfColor{color_space_device_gray(), RealList{0.0f}, 1.0f};
  if (mask->kind == SoftMaskKind::Luminosity) {
    if (auto bc = pdf_dict_get_array(d, "BC")) {
      RealList values;
      PdfArrayIter it(*bc);
      while (auto v = it.next_f32()) values.push_back(*v);
      mask->backdrop = soft_mask_backdrop_color(named_cmyk, space, values);
    }
  }
  mask->cmyk_as_gray = mask->kind == SoftMaskKind::Luminosity && named_cmyk;

  const Affine& m = ctx.top().ctm;
  // The matrix is copied when the mask is set, so later changes to the CTM do not move the mask.
  mask->transform = m;
  if (!ctx.clip_bounds.empty()) mask->clip_box = ctx.clip_bounds.back();
  mask->depth = ctx.form_depth + 1;
  mask->settings = ctx.settings;
  mask->cache = ctx.cache;
  mask->document = ctx.document;

  // The id covers the dictionary's bytes, not the content of objects it refers to. The same
  // dictionary under another matrix therefore hashes differently.
  SipHasher dh = siphash13_128();
  dh.update(d.bytes, d.len);
  SipHasher th = siphash13_128();
  for (double v : {m.a, m.b, m.c, m.d, m.e, m.f}) hash_f64(th, v);
  mask->id = soft_mask_id(dh.finish(), th.finish(), mask->clip_box,
                          resources_chain_hash(*mask->resources), mask->depth);
  return mask;
}

// The name None removes the mask and other names leave it alone. A value that is neither name nor
// dictionary, or a mask that cannot be built, clears it.
void apply_soft_mask(const PdfDict& d, InterpretContext& ctx, const PdfResources& resources) {
  PaintState& p = ctx.top().paint;
  if (auto n = pdf_dict_get_name(d, "SMask")) {
    if (*n == "None") p.soft_mask.reset();
    return;
  }
  auto md = pdf_dict_get_dict(d, "SMask");
  p.soft_mask = md ? soft_mask_build(**md, ctx, resources) : nullptr;
}

}  // namespace

// The position in the list is the stored mode number, so reordering it would change what existing
// values mean; Multiply is 1.
std::optional<uint8_t> blend_mode_from_name(ByteView name) {
  static constexpr std::array<std::string_view, 16> kNames = {
      "Normal",     "Multiply",   "Screen",    "Overlay",   "Darken",     "Lighten",
      "ColorDodge", "ColorBurn",  "HardLight", "SoftLight", "Difference", "Exclusion",
      "Hue",        "Saturation", "Color",     "Luminosity"};
  std::string_view s(reinterpret_cast<const char*>(name.data()), name.size());
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == s) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

// Four values in a CMYK group collapse to one gray: 0.5 0 0 0.2 gives 1 - (0.15 + 0.2) = 0.65.
// Other cases pass the values through unclamped in the group's space.
PdfColor soft_mask_backdrop_color(bool group_named_cmyk, const ColorSpaceRef& group_space,
                                  const RealList& values) {
  if (group_named_cmyk && values.size() == 4) {
    auto c = [&](size_t i) {
      float v = values.data()[i];
      return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
    };
    // The sum can exceed 1 when black is added to the other inks, so it is capped to keep gray
    // from going negative.
    float gray = 1.0f - std::min(1.0f, 0.3f * c(0) + 0.59f * c(1) + 0.11f * c(2) + c(3));
    return PdfColor{color_space_device_gray(), RealList{gray}, 1.0f};
  }
  return PdfColor{group_space, values, 1.0f};
}

CacheKey soft_mask_id(const CacheKey& dict_hash, const CacheKey& transform_hash,
                      const Rect& clip_box, const CacheKey& resources_hash, uint32_t depth) {
  SipHasher h = siphash13_128();
  hash_key(h, dict_hash);
  hash_key(h, transform_hash);
  for (double v : {clip_box.x0, clip_box.y0, clip_box.x1, clip_box.y1}) hash_f64(h, v);
  hash_key(h, resources_hash);
  h.update_u64(depth);
  return h.finish();
}

// Identifies each dictionary by the object and generation number in its parse context, not by
// content, then folds in the parents recursively. The field order is part of the hash.
CacheKey resources_chain_hash(const PdfResources& r) {
  SipHasher h = siphash13_128();
  for (const DictRef* d : {&r.ext_gstate, &r.font, &r.properties, &r.color_space, &r.xobject,
                           &r.pattern, &r.shading}) {
    const PdfParseContext* pc = *d ? (*d)->ctx.get() : nullptr;
    if (pc && pc->current) {
      h.update_u64(1);
      // The leading 1 or 0 separates a numbered dictionary from one without an object, so entries
      // cannot be mistaken for each other's position.
      h.update_u64(pc->current->num);
      h.update_u64(pc->current->gen);
    } else {
      h.update_u64(0);
    }
  }
  h.update_u64(r.parent ? 1 : 0);
  if (r.parent) hash_key(h, resources_chain_hash(*r.parent));
  return h.finish();
}

void interp_apply_ext_gstate(const PdfDict& dict, InterpretContext& ctx,
                             const PdfResources& resources) {
  for (const PdfName& key : dict.keys()) {
    std::string_view k = key.text();
    // Fetched afresh for each key, because the font and soft mask helpers work on the context
    // itself.
    PaintState& p = ctx.top().paint;
    if (k == "LW") {
      if (auto v = dict_get<ReadF32>(dict, k)) p.line_width = gstate_line_width_from_pdf(*v);
    } else if (k == "LC") {
      // Cap and join need a numeric object and are converted as integers; another type leaves the
      // current value.
      if (auto n = number_of(pdf_dict_get_object(dict, k))) {
        p.line_cap = gstate_line_cap_from_pdf(n->as_i64());
      }
    } else if (k == "LJ") {
      if (auto n = number_of(pdf_dict_get_object(dict, k))) {
        p.line_join = gstate_line_join_from_pdf(n->as_i64());
      }
    } else if (k == "ML") {
      if (auto v = dict_get<ReadF32>(dict, k)) p.miter_limit = *v;
    } else if (k == "D") {
      apply_dash(dict, p);
    } else if (k == "CA") {
      if (auto v = dict_get<ReadF32>(dict, k)) p.stroke_alpha = *v;
    } else if (k == "ca") {
      if (auto v = dict_get<ReadF32>(dict, k)) p.fill_alpha = *v;
    } else if (k == "BM") {
      apply_blend(dict, p);
    } else if (k == "TR" || k == "TR2") {
      apply_transfer(dict, p, ctx.page);
    } else if (k == "Font") {
      apply_font(dict, ctx);
    } else if (k == "SMask") {
      apply_soft_mask(dict, ctx, resources);
    }
  }
}

}  // namespace folaria::interpret
