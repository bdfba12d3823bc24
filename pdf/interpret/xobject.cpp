/*
 * Builds the records drawn for XObjects and inline images. The two image entry points meet in
 * image_record, which picks each value by its abbreviated or full key, settles the colour space
 * through image_space, and then checks the size. The caller gathers the sink, cache, transfer and
 * page first with image_record_inputs, and the record takes most of them over. Problems that
 * image_space finds come back as flags, so that image_record decides whether a warning is sent and
 * when.
 */
#include "pdf/interpret/xobject.h"

#include "pdf/syntax/xref.h"

namespace folaria::interpret {

using namespace syntax;

namespace {

// An explicit null counts as absent, so "/CS null" still lets "ColorSpace" be used.
std::optional<PdfObject> usable_object(const PdfDict& d, std::string_view key) {
  auto o = pdf_dict_get_object(d, key);
  if (!o || o->index() == kNull) return std::nullopt;
  return o;
}

// The abbreviated key wins when both are there and usable.
template <class Get>
auto either(const PdfDict& d, std::string_view abbrev, std::string_view full, Get get) {
  // Presence decides, not value: a false read from "I" beats a true "Interpolate".
  auto v = get(d, abbrev);
  return v ? v : get(d, full);
}

std::optional<PdfObject> color_space_object(const PdfDict& d) {
  return either(d, "CS", "ColorSpace", usable_object);
}

struct SpaceResult {
  ColorSpaceRef space;
  std::optional<CacheKey> default_key;
  bool warn = false;
  bool refuse = false;
};

// Tries the default space first, then the object itself, then the resources of an inline image. It
// sends no warning; warn and refuse tell the caller what to do.
SpaceResult image_space(const PdfObject& cs, DefaultColorSpaces* defaults,
                        const PdfResources* inline_resources, PageState* page) {
  SpaceResult r;
  ColorSpaceCache* cache = defaults ? defaults->cache.get() : nullptr;
  // A device space with a default is replaced before anything is built, and the slot's key leaves
  // with it. Without defaults, or with an empty slot, the device space itself is built below.
  if (auto family = color_space_device_family(cs); family && defaults) {
    const auto& slot = color_space_default_resolve(*defaults, *family);
    if (slot.space) {
      r.space = slot.space;
      r.default_key = slot.key;
      return r;
    }
  }
  // Tested on the object, because such an Indexed space may give no space to inspect afterwards.
  if (color_space_indexed_hival_invalid(cs)) r.warn = true;
  r.space = color_space_from_array(cs, cache, page);
  // Reached only for a name that gave no space, so a device name is never looked up in the
  // resources here.
  if (!r.space && inline_resources && cs.index() == kName && defaults) {
    r.space =
        color_space_resolve_cached(std::get<PdfName>(cs), *inline_resources, *defaults, cache);
  }
  if (r.space) {
    if (const auto* ix = r.space->as<IndexedSpace>()) {
      if (ix->lookup_missing) {
        r.refuse = true;
      } else if (ix->defective) {
        r.warn = true;
      }
    }
  }
  return r;
}

std::optional<ImageXObject> image_record(const PdfStream& s, ImageRecordInputs in,
                                         bool inline_image, const PdfResources* resources) {
  if (!s.dict) return std::nullopt;
  const PdfDict& d = *s.dict;
  auto get_bool = [](const PdfDict& dd, std::string_view k) { return pdf_dict_get_bool(dd, k); };
  auto get_u32 = [](const PdfDict& dd, std::string_view k) { return pdf_dict_get_u32(dd, k); };

  ImageXObject img;
  img.image_mask = either(d, "IM", "ImageMask", get_bool).value_or(false);
  bool noted = false;
  // For a mask the colour-space entry is not read, so a bad one can neither warn nor refuse.
  if (img.image_mask) {
    img.color_space = color_space_device_gray();
  } else if (auto cs = color_space_object(d)) {
    // An inline image's resource name is checked for an unusable highest index at once.
    if (inline_image && resources && cs->index() == kName &&
        !color_space_from_name(std::get<PdfName>(*cs))) {
      if (auto res = resources_find_color_space(*resources, std::get<PdfName>(*cs));
          res && color_space_indexed_hival_invalid(*res)) {
        warn(in.warning_sink, 4);
      }
    }
    SpaceResult r = image_space(*cs, in.defaults, inline_image ? resources : nullptr, in.page);
    // Warns before the size is checked, unlike the milder defects kept in noted.
    if (r.refuse) {
      warn(in.warning_sink, 4);
      return std::nullopt;
    }
    img.color_space = std::move(r.space);
    img.default_space = r.default_key;
    noted = r.warn;
  }
  img.interpolate = either(d, "I", "Interpolate", get_bool).value_or(false);
  auto w = either(d, "W", "Width", get_u32);
  auto h = either(d, "H", "Height", get_u32);
  if (!w || !h || *w == 0 || *h == 0) return std::nullopt;
  // Has to precede the move of the sink into the record below. Sent this late, a zero width with a
  // highest index of -1 gives no warning.
  if (noted) warn(in.warning_sink, 4);
  img.width = *w;
  img.height = *h;
  img.mask_plane = img.image_mask;
  img.from_mask_entry = false;
  img.cache = std::move(in.cache);
  img.cache_flag = in.settings_switch != 0;
  // An inline image is 2 whatever the switch says, while cache_flag still follows the switch;
  // other images get 0 or 1.
  img.source = inline_image ? 2 : in.settings_switch;
  img.warning_sink = std::move(in.warning_sink);
  img.transfer = std::move(in.transfer);
  img.stream = s;
  img.page = in.page;
  return img;
}

}  // namespace

ImageRecordInputs image_record_inputs(const InterpretContext& ctx, DefaultColorSpaces* defaults) {
  ImageRecordInputs in;
  if (ctx.settings) {
    in.warning_sink = ctx.settings->warning_sink;
    in.settings_switch = ctx.settings->skip_tiny_images ? 1 : 0;
  }
  in.cache = ctx.cache.images;
  // top() needs a state, so an empty stack leaves the transfer unset.
  if (!ctx.states.empty()) in.transfer = ctx.top().paint.transfer;
  in.defaults = defaults;
  in.page = ctx.page;
  return in;
}

std::optional<XObject> xobject_from_stream(const PdfStream& s, ImageRecordInputs in) {
  if (!s.dict) return std::nullopt;
  auto subtype = pdf_dict_get_name(*s.dict, "Subtype");
  if (!subtype) return std::nullopt;
  if (*subtype == "Image") {
    auto img = xobject_image_from_stream(s, std::move(in));
    if (!img) return std::nullopt;
    return XObject(std::in_place_index<1>, std::move(*img));
  }
  if (*subtype == "Form") {
    // The page is dereferenced here, so a form needs a non-null in.page; the image path only
    // passes the pointer on.
    auto form = xobject_form_from_stream(*in.page, s);
    if (!form) return std::nullopt;
    return XObject(std::in_place_index<0>, std::move(*form));
  }
  return std::nullopt;
}

std::optional<ImageXObject> xobject_image_from_stream(const PdfStream& s, ImageRecordInputs in) {
  return image_record(s, std::move(in), false, nullptr);
}

std::optional<ImageXObject> xobject_inline_image(const PdfStream& s, ImageRecordInputs in,
                                                 const PdfResources* resources) {
  return image_record(s, std::move(in), true, resources);
}

bool xobject_group_is_cmyk(const PdfDict& form_dict) {
  auto g = pdf_dict_get_dict(form_dict, "Group");
  // Two ways to have no group: no entry was read, or the dictionary pointer is null.
  if (!g || !*g) return false;
  auto cs = pdf_dict_get_name(**g, "CS");
  return cs && (*cs == "DeviceCMYK" || *cs == "CMYK");
}

bool xobject_has_group(const PdfDict& form_dict) {
  auto g = pdf_dict_get_dict(form_dict, "Group");
  return g && *g && (*g)->contains("CS");
}

bool oc_visible_for_dict(const PdfDict& dict, InterpretContext& ctx) {
  return oc_visible_for_dict(ctx.oc, dict);
}

}  // namespace folaria::interpret
