// Colour spaces: building every family from names and arrays, component counts and initial
// colours, cache keys, and the resolution of CS/cs operands and default spaces.
#include "pdf/interpret/colour_space.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "pdf/interpret/icc.h"
#include "pdf/syntax/page.h"
#include "pdf/syntax/xref.h"

namespace folaria::interpret {
using namespace folaria::syntax;

namespace {

// Profiles are rarely above a few megabytes; a stream that decodes to more is no profile that
// anyone can use, and is not decoded further.
constexpr uint64_t kIccProfileMaxBytes = 32u << 20;

// Moves the value into a shared const object, so nested spaces, cache entries and callers can hold
// the same instance without copying its table.
ColorSpaceRef make(ColorSpace cs) { return std::make_shared<const ColorSpace>(std::move(cs)); }
ColorSpace device_gray() { return ColorSpace{DeviceGraySpace{}}; }
ColorSpace device_rgb() { return ColorSpace{DeviceRgbSpace{}}; }
ColorSpace device_cmyk() { return ColorSpace{DeviceCmykSpace{}}; }

// The short forms G, RGB and CMYK are the abbreviations used in inline images. CalCMYK is treated
// as DeviceCMYK here, but family_of_name does not list it, so a DefaultCMYK space does not replace
// it. A bare Pattern gets DeviceRGB as its underlying space.
std::optional<ColorSpace> space_from_name_text(std::string_view n) {
  if (n == "G" || n == "DeviceGray") return device_gray();
  if (n == "RGB" || n == "DeviceRGB") return device_rgb();
  if (n == "CMYK" || n == "DeviceCMYK" || n == "CalCMYK") return device_cmyk();
  if (n == "Pattern") return ColorSpace{PatternSpace{make(device_rgb())}};
  return std::nullopt;
}

// Decides which names a default space may replace. Names outside the three device families give
// none, and callers then keep the space they already have.
std::optional<DeviceFamily> family_of_name(std::string_view n) {
  if (n == "G" || n == "DeviceGray") return DeviceFamily::Gray;
  if (n == "RGB" || n == "DeviceRGB") return DeviceFamily::RGB;
  if (n == "CMYK" || n == "DeviceCMYK") return DeviceFamily::CMYK;
  return std::nullopt;
}

const PdfName* as_name(const PdfObject& o) { return std::get_if<PdfName>(&o); }

// Consumes the first entry even when it is not a name. Callers rely on this: on success the
// iterator stands at the second entry, where the family's parameters begin.
std::optional<PdfName> first_name(const PdfArray& a, PdfArrayIter& it) {
  (void)a;
  auto first = it.next_object();
  if (!first) return std::nullopt;
  if (const PdfName* n = as_name(*first)) return *n;
  return std::nullopt;
}

// An array entry of exactly k numbers, else none.
template <size_t K>
std::optional<std::array<float, K>> read_exact(const PdfDict& d, std::string_view key) {
  // The length must match exactly. With K = 3, [1 1] ends with n = 2 and is refused, and [1 1 1 1]
  // is refused when the fourth number arrives with n already 3. A refused entry leaves the
  // caller's default in place.
  auto arr = pdf_dict_get_array(d, key);
  if (!arr) return std::nullopt;
  std::array<float, K> out{};
  PdfArrayIter it(*arr);
  size_t n = 0;
  while (auto o = it.next_object()) {
    auto v = std::get_if<PdfNumber>(&*o);
    if (!v || n == K) return std::nullopt;
    out[n++] = static_cast<float>(v->as_f64());
  }
  // The extra next() catches entries still unread when the loop stopped before the end of the
  // array.
  if (n != K || it.next()) return std::nullopt;
  return out;
}

// Needs a dictionary as the second entry. Absent or malformed entries are not errors: the defaults
// in the struct stand, for example a white point of 1 1 1 and a gamma of 1. CalGray takes one
// gamma number and CalRGB three; a family that is neither is built as Lab.
std::optional<ColorSpace> build_calibrated(std::string_view family, PdfArrayIter& it) {
  auto second = it.next_object();
  if (!second || second->index() != kDict) return std::nullopt;
  const PdfDict& d = *std::get<DictRef>(*second);
  if (family == "CalGray") {
    CalGraySpace s;
    if (auto w = read_exact<3>(d, "WhitePoint")) s.white = *w;
    if (auto b = read_exact<3>(d, "BlackPoint")) s.black = *b;
    if (auto g = dict_get<ReadF32>(d, "Gamma")) s.gamma = *g;
    return ColorSpace{s};
  }
  if (family == "CalRGB") {
    CalRgbSpace s;
    if (auto w = read_exact<3>(d, "WhitePoint")) s.white = *w;
    if (auto b = read_exact<3>(d, "BlackPoint")) s.black = *b;
    if (auto m = read_exact<9>(d, "Matrix")) s.matrix = *m;
    if (auto g = read_exact<3>(d, "Gamma")) s.gamma = *g;
    return ColorSpace{s};
  }
  LabSpace s;
  if (auto w = read_exact<3>(d, "WhitePoint")) s.white = *w;
  if (auto r = read_exact<4>(d, "Range")) s.range = *r;
  return ColorSpace{s};
}

void hash_key(SipHasher& h, CacheKey k) {
  h.update_u64(k.lo);
  h.update_u64(k.hi);
}

// Sorts decoded profile bytes into three outcomes. Refused means no transform could be made and
// sends build_icc to its fallbacks; a profile marked as sRGB becomes plain DeviceRGB and its
// transform is dropped; otherwise the transform is kept and shared.
IccProfileResult icc_result_from_bytes(ByteView bytes, uint8_t n) {
  IccTransformRef t = icc_transform_new(bytes, n);
  if (!t) return IccProfileResult{IccProfileResult::Refused, nullptr};
  if (t->marked_srgb()) return IccProfileResult{IccProfileResult::DeviceRGB, nullptr};
  return IccProfileResult{IccProfileResult::ICCBased, std::move(t)};
}

// The profile result through the cache; none means the profile stream could not be decoded.
std::optional<IccProfileResult> icc_profile_result(const PdfStream& s, const PdfArray& arr,
                                                   uint64_t n, ColorSpaceCache* cache,
                                                   PageState* page) {
  // Larger counts become 0 instead of wrapping: a plain narrowing would turn 259 into 3 and make a
  // nonsensical count look valid.
  const uint8_t n8 = n > 255 ? 0 : static_cast<uint8_t>(n);
  // An entry without a profile result records an earlier failed decode, so a hit can still yield
  // none, and the stream is not decoded again.
  auto from_entry = [](const CacheValue& v) -> std::optional<IccProfileResult> {
    if (const auto* r = std::get_if<IccProfileResult>(&v)) return *r;
    return std::nullopt;
  };
  // Finds a profile by what it contains: the key covers the dictionary text, the raw length and
  // the still encoded bytes, so a hit costs hashing but no decoding. The leading 1 separates these
  // keys from the object-number keys below, which start with 0.
  auto by_content = [&]() -> std::optional<IccProfileResult> {
    RawData raw = pdf_stream_raw_data(s);
    std::optional<CacheKey> key;
    if (cache) {
      SipHasher h = siphash13_128();
      h.update_u64(1);
      hash_key(h, object_cache_key(PdfObject(s.dict)));
      h.update_u64(raw.view.size());
      h.update(raw.view.data(), raw.view.size());
      key = h.finish();
      if (auto hit = cache->find(*key)) return from_entry(*hit);
    }
    std::optional<IccProfileResult> result;
    auto data = interp_decode_stream(page, s, kIccProfileMaxBytes);
    // A failed decode leaves the result empty, which is distinct from Refused: the first ends
    // build_icc at once, the second lets it try the alternate space.
    if (data.ok()) result = icc_result_from_bytes(data.bytes(), n8);
    if (cache) {
      cache->insert(*key, result ? CacheValue(*result) : CacheValue(std::monostate{}));
    }
    return result;
  };
  const PdfParseContext* pc = s.dict->ctx.get();
  // Tests whether the stream's dictionary text lies within the array's own bytes. Such a
  // dictionary has no object number of its own, so the number in the parse context cannot serve as
  // its key and the content key is used alone.
  const bool inside_array =
      s.dict->bytes >= arr.bytes && s.dict->bytes < arr.bytes + arr.len && arr.len > 0;
  // The quick path is keyed by object and generation number and avoids hashing the whole stream.
  // On a miss by_content runs, so equal profiles under different object numbers share one
  // transform, and the outcome, including failure, is stored under both keys.
  if (cache && pc && pc->current && !inside_array) {
    SipHasher h = siphash13_128();
    h.update_u64(0);
    uint8_t id[8];
    for (int i = 0; i < 4; ++i) {
      // Writes both numbers low byte first, so the key does not depend on the machine's byte
      // order. Object number 258 gives the bytes 2, 1, 0, 0.
      id[i] = static_cast<uint8_t>(pc->current->num >> (8 * i));
      id[4 + i] = static_cast<uint8_t>(pc->current->gen >> (8 * i));
    }
    h.update(id, 8);
    const CacheKey key = h.finish();
    if (auto hit = cache->find(key)) return from_entry(*hit);
    auto result = by_content();
    cache->insert(key, result ? CacheValue(*result) : CacheValue(std::monostate{}));
    return result;
  }
  return by_content();
}

// Tries the profile first, then Alternate, then the device space that N implies. An entry that is
// not a stream, a stream without a usable N, or a profile that cannot be decoded gives none
// without reaching the fallbacks.
std::optional<ColorSpace> build_icc(PdfArrayIter& it, const PdfArray& arr, ColorSpaceCache* cache,
                                    PageState* page, uint32_t depth) {
  auto second = it.next_object();
  if (!second || second->index() != kStream) return std::nullopt;
  const PdfStream& s = std::get<PdfStream>(*second);
  const PdfDict& d = *s.dict;
  auto n = pdf_dict_get_u64(d, "N");
  if (!n) return std::nullopt;
  auto result = icc_profile_result(s, arr, *n, cache, page);
  if (!result) return std::nullopt;
  if (result->kind == IccProfileResult::DeviceRGB) return device_rgb();
  if (result->kind == IccProfileResult::ICCBased && result->icc)
    return ColorSpace{IccBasedSpace{result->icc, result->icc->component_count()}};
  // color_space_build does not check the depth itself, so the limit of color_space_build_nested is
  // repeated here. From depth 30 the alternate is built at 31; from depth 31 it is skipped, which
  // ends chains of alternates that refer back to themselves.
  if (d.contains("Alternate") && depth + 1 <= 31) {
    if (auto alt = pdf_dict_get_object(d, "Alternate")) {
      if (auto cs = color_space_build(*alt, cache, page, depth + 1)) return cs;
    }
  }
  // Last resort when the profile was refused and no alternate could be built. A count such as 2
  // has no device space to stand for it and gives none.
  switch (pdf_dict_get_u8(d, "N").value_or(0)) {
    case 1:
      return device_gray();
    case 3:
      return device_rgb();
    case 4:
      return device_cmyk();
    default:
      return std::nullopt;
  }
}

// Reads base, highest index and lookup data in that order, and expands the lookup into floats once
// so that later use needs no decoding. With tolerate_missing_lookup set, unusable lookup data
// gives a zero-filled table and sets lookup_missing; otherwise the whole space fails.
std::optional<ColorSpace> build_indexed(PdfArrayIter& it, ColorSpaceCache* cache, PageState* page,
                                        uint32_t depth, bool tolerate_missing_lookup) {
  auto base_obj = it.next_object();
  if (!base_obj) return std::nullopt;
  ColorSpaceRef base = color_space_build_nested(*base_obj, cache, page, depth + 1);
  if (!base) return std::nullopt;
  auto hv = it.next_object();
  if (!hv) return std::nullopt;
  const PdfNumber* num = std::get_if<PdfNumber>(&*hv);
  if (!num) return std::nullopt;
  const double v = num->as_f64();
  // The fraction is cut off before the range test, so -0.5 becomes zero and is accepted while -1
  // is refused. Values above 255 are clamped below, which keeps hival within its byte and the
  // table within 256 entries. color_space_indexed_hival_invalid repeats this test, so the two must
  // change together.
  const double t = num->is_integer ? static_cast<double>(num->i) : std::trunc(num->r);
  if (!std::isfinite(t) || t <= -1.0) return std::nullopt;
  IndexedSpace s;
  s.hival = static_cast<uint8_t>(std::clamp(t, 0.0, 255.0));
  s.base = base;
  // Each entry holds one value per component of the base space, so the base must be built before
  // the lookup data can be sized.
  const size_t n = color_space_component_count(*base);
  const size_t entries = static_cast<size_t>(s.hival) + 1;
  std::optional<Bytes> lookup;
  if (auto lk = it.next_object()) {
    if (const PdfString* str = std::get_if<PdfString>(&*lk)) {
      lookup = Bytes(str->bytes.view().begin(), str->bytes.view().end());
    } else if (const PdfStream* st = std::get_if<PdfStream>(&*lk)) {
      // No more than the table can hold is decoded.
      auto data = interp_decode_stream(page, *st, static_cast<uint64_t>(entries) * n);
      // Raw data that decodes to nothing counts as a failed lookup. A stream whose raw data is
      // itself empty counts as present but fills no entries.
      if (data.ok() && !(data.bytes().empty() && !pdf_stream_raw_data(*st).view.empty()))
        lookup = data.take();
    }
  }
  if (!lookup) {
    if (!tolerate_missing_lookup) return std::nullopt;
    lookup.emplace();
    s.lookup_missing = true;
  }
  // Counts whole entries only. With hival 3, an RGB base and 10 lookup bytes, entries is 4 and
  // filled is 10 / 3 = 3; the table has 12 values and the last three stay 0. The test for n == 0
  // prevents a division by zero.
  s.filled = n == 0 ? 0 : std::min(entries, lookup->size() / n);
  s.table.assign(entries * n, 0.0f);
  for (size_t i = 0; i < s.filled * n; ++i) s.table[i] = static_cast<float>((*lookup)[i]) / 255.0f;
  // Marks a space that was built but repaired: too few entries for hival, or a highest index that
  // was not a whole number from 0 to 255. Both 2.5, used as 2, and 300, used as 255, set it.
  s.defective = s.filled <= s.hival || std::min(t, 255.0) != v;
  return ColorSpace{std::move(s)};
}

// The colorant name and the alternate space are required. The tint function is not: without a
// usable one the space is still built with a null tint, which users of the space must check for.
std::optional<ColorSpace> build_separation(PdfArrayIter& it, ColorSpaceCache* cache,
                                           PageState* page, uint32_t depth) {
  auto colorant = it.next_object();
  if (!colorant) return std::nullopt;
  const PdfName* name = as_name(*colorant);
  if (!name) return std::nullopt;
  auto alt_obj = it.next_object();
  if (!alt_obj) return std::nullopt;
  SeparationSpace s;
  s.alternate = color_space_build_nested(*alt_obj, cache, page, depth + 1);
  if (!s.alternate) return std::nullopt;
  if (auto tint = it.next_object()) s.tint = function_from_object(*tint, page);
  s.colorant_none = name->text() == "None";
  s.colorant_all = name->text() == "All";
  return ColorSpace{std::move(s)};
}

// The number of colorant names becomes the component count. At least one is required, and more
// than 255 are refused because the count is stored in a byte. As with Separation, a missing tint
// function does not stop the build.
std::optional<ColorSpace> build_devicen(PdfArrayIter& it, ColorSpaceCache* cache, PageState* page,
                                        uint32_t depth) {
  auto names_obj = it.next_object();
  if (!names_obj || names_obj->index() != kArray) return std::nullopt;
  size_t count = 0;
  bool all_none = true;
  PdfArrayIter ni(std::get<PdfArray>(*names_obj));
  while (auto o = ni.next_object()) {
    const PdfName* n = as_name(*o);
    // The first entry that is not a name ends the count, so the names before it decide n and
    // all_none.
    if (!n) break;
    if (++count > 255) return std::nullopt;
    if (n->text() != "None") all_none = false;
  }
  auto alt_obj = it.next_object();
  if (!alt_obj) return std::nullopt;
  DeviceNSpace s;
  s.alternate = color_space_build_nested(*alt_obj, cache, page, depth + 1);
  if (!s.alternate) return std::nullopt;
  if (auto tint = it.next_object()) s.tint = function_from_object(*tint, page);
  if (count == 0) return std::nullopt;
  s.n = static_cast<uint8_t>(count);
  s.all_none = all_none;
  return ColorSpace{std::move(s)};
}

// Does not fail: an absent or unusable underlying space is replaced by DeviceRGB, so the result
// has a non-null underlying space.
std::optional<ColorSpace> build_pattern(PdfArrayIter& it, ColorSpaceCache* cache, PageState* page,
                                        uint32_t depth) {
  ColorSpaceRef under;
  if (auto o = it.next_object()) under = color_space_build_nested(*o, cache, page, depth + 1);
  if (!under) under = make(device_rgb());
  return ColorSpace{PatternSpace{std::move(under)}};
}

// Picks a builder from the family name. The iterator is handed on past that name, so each builder
// starts reading at the second entry.
std::optional<ColorSpace> build_array(const PdfArray& arr, ColorSpaceCache* cache, PageState* page,
                                      uint32_t depth, bool tolerate_missing_lookup) {
  PdfArrayIter it(arr);
  auto family = first_name(arr, it);
  if (!family) return std::nullopt;
  const std::string_view f = family->text();
  // Device names ignore further entries. Pattern is held back because its array form may carry an
  // underlying space, which the name alone would replace with DeviceRGB.
  if (auto dev = space_from_name_text(f); dev && f != "Pattern") return dev;
  if (f == "CalGray" || f == "CalRGB" || f == "Lab") return build_calibrated(f, it);
  if (f == "ICCBased") return build_icc(it, arr, cache, page, depth);
  if (f == "I" || f == "Indexed")
    return build_indexed(it, cache, page, depth, tolerate_missing_lookup);
  if (f == "Separation") return build_separation(it, cache, page, depth);
  if (f == "DeviceN") return build_devicen(it, cache, page, depth);
  if (f == "Pattern") return build_pattern(it, cache, page, depth);
  return std::nullopt;
}

// Looks a key up and builds on a miss, remembering failures; the lock is never held while
// building.
template <class Build>
ColorSpaceRef cached_space(ColorSpaceCache* cache, CacheKey key, Build&& build) {
  // A hit without a space is a remembered failure and returns null without building. Lookup and
  // insertion are separate steps because build may use the same cache itself for ICC profiles.
  // Without a cache each call builds anew.
  if (!cache) return build();
  if (auto hit = cache->find(key)) {
    if (const auto* cs = std::get_if<ColorSpaceRef>(&*hit)) return *cs;
    return nullptr;
  }
  ColorSpaceRef built = build();
  cache->insert(key, built ? CacheValue(built) : CacheValue(std::monostate{}));
  return built;
}

// Decides whether a default space can stand in for a device family; its component count has to
// match the operands that content supplies for that family. DefaultCMYK therefore needs an
// ICCBased or DeviceN space with four components.
bool suits_family(const ColorSpace& cs, DeviceFamily family) {
  const size_t want = family == DeviceFamily::Gray ? 1 : family == DeviceFamily::RGB ? 3 : 4;
  switch (cs.kind()) {
    case ColorSpaceKind::ICCBased:
      return cs.as<IccBasedSpace>()->n == want;
    case ColorSpaceKind::CalGray:
      return family == DeviceFamily::Gray;
    case ColorSpaceKind::CalRGB:
      return family == DeviceFamily::RGB;
    case ColorSpaceKind::Separation:
      return family == DeviceFamily::Gray;
    case ColorSpaceKind::DeviceN:
      return cs.as<DeviceNSpace>()->n == want;
    // Device spaces also end here. A DefaultRGB whose profile is marked as sRGB is built as
    // DeviceRGB, is turned down, and leaves the requested device space in use.
    default:
      return false;
  }
}

// Strips the delimiters so that a dictionary hashes by its contents: "<< /N 3 >>" gives " /N 3 ",
// and an inline image dictionary loses its closing ID instead. The size is tested again for the
// end because the first step may have left fewer than two bytes.
ByteView dict_source_text(const PdfDict& d) {
  ByteView v = d.view();
  if (v.size() >= 2 && v[0] == '<' && v[1] == '<') v = v.subspan(2);
  if (v.size() >= 2 && ((v[v.size() - 2] == '>' && v[v.size() - 1] == '>') ||
                        (d.inline_image && v[v.size() - 2] == 'I' && v[v.size() - 1] == 'D')))
    v = v.first(v.size() - 2);
  return v;
}

}  // namespace

ColorSpaceRef color_space_device_gray() { return make(device_gray()); }
ColorSpaceRef color_space_device_rgb() { return make(device_rgb()); }

ColorSpaceRef color_space_from_name(const PdfName& name) {
  auto cs = space_from_name_text(name.text());
  return cs ? make(std::move(*cs)) : nullptr;
}

// Accepts both a bare name and an array that starts with one, so [/DeviceRGB] selects DefaultRGB
// just as /DeviceRGB does.
std::optional<DeviceFamily> color_space_device_family(const PdfObject& object) {
  if (const PdfName* n = as_name(object)) return family_of_name(n->text());
  if (const PdfArray* a = std::get_if<PdfArray>(&object)) {
    PdfArrayIter it(*a);
    if (auto n = first_name(*a, it)) return family_of_name(n->text());
  }
  return std::nullopt;
}

// An Indexed space without lookup data is refused here; color_space_from_array is the entry that
// tolerates it. The depth is passed on but not tested, so recursive callers must go through
// color_space_build_nested or test it themselves.
std::optional<ColorSpace> color_space_build(const PdfObject& object, ColorSpaceCache* cache,
                                            PageState* page, uint32_t depth) {
  if (const PdfName* n = as_name(object)) return space_from_name_text(n->text());
  if (const PdfArray* a = std::get_if<PdfArray>(&object))
    return build_array(*a, cache, page, depth, false);
  return std::nullopt;
}

// Stops nesting at kColorSpaceMaxDepth, so an array that reaches itself through a reference gives
// null instead of recursing without end.
ColorSpaceRef color_space_build_nested(const PdfObject& object, ColorSpaceCache* cache,
                                       PageState* page, uint32_t depth) {
  if (depth >= kColorSpaceMaxDepth) return nullptr;
  auto cs = color_space_build(object, cache, page, depth);
  return cs ? make(std::move(*cs)) : nullptr;
}

// Tolerates missing lookup data only for an Indexed space at the top level. An Indexed space
// nested inside another one goes through color_space_build and still needs its lookup.
ColorSpaceRef color_space_from_array(const PdfObject& object, ColorSpaceCache* cache,
                                     PageState* page) {
  if (const PdfArray* a = std::get_if<PdfArray>(&object)) {
    PdfArrayIter it(*a);
    if (auto n = first_name(*a, it); n && (n->text() == "I" || n->text() == "Indexed")) {
      auto cs = build_indexed(it, cache, page, 0, true);
      return cs ? make(std::move(*cs)) : nullptr;
    }
  }
  auto cs = color_space_build(object, cache, page, 0);
  return cs ? make(std::move(*cs)) : nullptr;
}

// Tells a bad highest index apart from other reasons for a failed Indexed space, without building
// anything. Objects that are not Indexed arrays give false; an Indexed array that ends before the
// highest index gives true.
bool color_space_indexed_hival_invalid(const PdfObject& object) {
  const PdfArray* a = std::get_if<PdfArray>(&object);
  if (!a) return false;
  PdfArrayIter it(*a);
  auto n = first_name(*a, it);
  if (!n || (n->text() != "I" && n->text() != "Indexed")) return false;
  // Steps over the base space without building it, so an unusable base does not affect the answer.
  if (!it.next()) return true;
  auto hv = it.next_object();
  if (!hv) return true;
  const PdfNumber* num = std::get_if<PdfNumber>(&*hv);
  if (!num) return true;
  const double t = num->is_integer ? static_cast<double>(num->i) : std::trunc(num->r);
  return !std::isfinite(t) || t <= -1.0;
}

// The result refers into the given space or one that it owns, so it is valid only while the
// argument stays alive.
const ColorSpace& color_space_follow_pattern(const ColorSpace& space) {
  const ColorSpace* s = &space;
  while (const PatternSpace* p = s->as<PatternSpace>()) {
    if (!p->underlying) break;
    s = p->underlying.get();
  }
  return *s;
}

// Gives the number of operands a colour in this space takes. Indexed counts 1, the index itself,
// whatever its base has; a Pattern space counts the components of its underlying space.
size_t color_space_component_count(const ColorSpace& space) {
  const ColorSpace& s = color_space_follow_pattern(space);
  switch (s.kind()) {
    case ColorSpaceKind::DeviceCMYK:
      return 4;
    case ColorSpaceKind::DeviceGray:
      return 1;
    case ColorSpaceKind::DeviceRGB:
      return 3;
    case ColorSpaceKind::Pattern:
      return 3;  // only a Pattern space without underlying space
    case ColorSpaceKind::Indexed:
      return 1;
    case ColorSpaceKind::ICCBased:
      return s.as<IccBasedSpace>()->n;
    case ColorSpaceKind::CalGray:
      return 1;
    case ColorSpaceKind::CalRGB:
      return 3;
    case ColorSpaceKind::Lab:
      return 3;
    case ColorSpaceKind::Separation:
      return 1;
    case ColorSpaceKind::DeviceN:
      return s.as<DeviceNSpace>()->n;
  }
  return 1;
}

// The list has as many values as color_space_component_count reports for the kinds with fixed
// counts. Four-component spaces start with the last component at 1, which is black in CMYK, while
// Separation and DeviceN start at full tint in each component.
RealList color_space_initial_color(const ColorSpace& space) {
  const ColorSpace& s = color_space_follow_pattern(space);
  switch (s.kind()) {
    case ColorSpaceKind::DeviceCMYK:
      return {0, 0, 0, 1};
    case ColorSpaceKind::DeviceGray:
    case ColorSpaceKind::Indexed:
    case ColorSpaceKind::CalGray:
      return {0};
    case ColorSpaceKind::DeviceRGB:
    case ColorSpaceKind::CalRGB:
    case ColorSpaceKind::Lab:
    case ColorSpaceKind::Pattern:
      return {0, 0, 0};
    case ColorSpaceKind::ICCBased: {
      const uint8_t n = s.as<IccBasedSpace>()->n;
      if (n == 1) return {0};
      if (n == 4) return {0, 0, 0, 1};
      return {0, 0, 0};
    }
    case ColorSpaceKind::Separation:
      return {1};
    case ColorSpaceKind::DeviceN:
      return RealList(s.as<DeviceNSpace>()->n, 1.0f);
  }
  return {0};
}

// Hashes source text rather than meaning, so the same array written with different spacing gets
// another key. A stream adds just its dictionary text, which is why icc_profile_result hashes the
// raw data as well.
CacheKey object_cache_key(const PdfObject& object) {
  SipHasher h = siphash13_128();
  auto bytes = [&](ByteView v) {
    // The length goes in ahead of the bytes, so the end of the text is part of the key.
    h.update_u64(v.size());
    h.update(v.data(), v.size());
  };
  switch (object.index()) {
    case kNull:
      break;
    case kBool: {
      const uint8_t b = std::get<bool>(object) ? 1 : 0;
      h.update(&b, 1);
      break;
    }
    case kNumber: {
      // Integers and reals are both hashed as doubles, so 1 and 1.0 share a key.
      const double d = std::get<PdfNumber>(object).as_f64();
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      h.update_u64(bits);
      break;
    }
    case kString:
      bytes(std::get<PdfString>(object).bytes.view());
      break;
    case kName:
      bytes(std::get<PdfName>(object).view());
      break;
    case kDict:
      bytes(dict_source_text(*std::get<DictRef>(object)));
      break;
    case kArray:
      bytes(std::get<PdfArray>(object).view());
      break;
    case kStream:
      bytes(dict_source_text(*std::get<PdfStream>(object).dict));
      break;
  }
  return h.finish();
}

// Each family is looked up at most once per DefaultColorSpaces record. The returned reference
// points into that record, so it must outlive the use.
const DefaultColorSpaces::Slot& color_space_default_resolve(DefaultColorSpaces& defaults,
                                                            DeviceFamily family) {
  DefaultColorSpaces::Slot& slot = defaults.slots[static_cast<size_t>(family)];
  if (slot.filled) return slot;
  // Marked as filled before the search, so the early returns below also count as an answer and an
  // absent default is not searched for again.
  slot = DefaultColorSpaces::Slot{true, nullptr, CacheKey{}};
  if (!defaults.resources) return slot;
  // The order must follow the values of DeviceFamily, which index both this array and the slots.
  static const PdfName kNames[3] = {PdfName::owned("DefaultGray"), PdfName::owned("DefaultRGB"),
                                    PdfName::owned("DefaultCMYK")};
  auto obj = resources_find_color_space(*defaults.resources, kNames[static_cast<size_t>(family)]);
  if (!obj) return slot;
  const CacheKey key = object_cache_key(*obj);
  ColorSpaceCache* cache = defaults.cache.get();
  ColorSpaceRef cs = cached_space(cache, key, [&]() -> ColorSpaceRef {
    auto built = color_space_build(*obj, cache, defaults.page, 0);
    return built ? make(std::move(*built)) : nullptr;
  });
  // A space that does not suit the family stays in the cache under its key, but the slot stays
  // null with a zero key, and callers keep the device space.
  if (cs && suits_family(*cs, family)) {
    slot.space = std::move(cs);
    slot.key = key;
  }
  return slot;
}

// Built-in names are settled before the resources, so a resource entry called DeviceRGB is not
// consulted. Device families give way to a usable default space; Pattern and CalCMYK have no
// family and are returned directly. Null means that the name is unknown or its space cannot be
// built.
ColorSpaceRef color_space_resolve_cached(const PdfName& name, const PdfResources& resources,
                                         DefaultColorSpaces& defaults, ColorSpaceCache* cache) {
  if (ColorSpaceRef direct = color_space_from_name(name)) {
    if (auto family = family_of_name(name.text())) {
      const auto& slot = color_space_default_resolve(defaults, *family);
      if (slot.space) return slot.space;
    }
    return direct;
  }
  auto obj = resources_find_color_space(resources, name);
  if (!obj) return nullptr;
  // A resource name may merely stand for a device space, as when CS0 is [/DeviceRGB]; the default
  // space applies then too. Without a usable default the object is built like the others below.
  if (auto family = color_space_device_family(*obj)) {
    const auto& slot = color_space_default_resolve(defaults, *family);
    if (slot.space) return slot.space;
  }
  return cached_space(cache, object_cache_key(*obj),
                      [&]() { return color_space_from_array(*obj, cache, defaults.page); });
}

}  // namespace folaria::interpret
