// Distinct fonts of the pages' resources, with the standard face that stands in for a font whose
// program is not in the file and the reason for that choice.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "pdf/inspect/steps.h"

namespace folaria::inspect {
namespace {

constexpr const char* kFaces[14] = {
    "Helvetica",   "Helvetica-Bold", "Helvetica-Oblique", "Helvetica-BoldOblique",
    "Times-Roman", "Times-Bold",     "Times-Italic",      "Times-BoldItalic",
    "Courier",     "Courier-Bold",   "Courier-Oblique",   "Courier-BoldOblique",
    "Symbol",      "ZapfDingbats"};

constexpr const char* kExact =
    "names one of the standard 14 fonts, or a well-known alias of one, whose metrics are exact";
constexpr const char* kHint =
    "not embedded and not a known family, but its name hints at one (Serif, Roman or Mono),"
    "                  so the nearest standard-14 face was chosen from that hint";
constexpr const char* kCjk =
    "no licensed face is available for the script this font declares, so nothing is drawn for "
    "it rather than the wrong glyphs";
constexpr const char* kFlags =
    "not embedded and not a known family, so the nearest standard-14 face was chosen by its "
    "descriptor flags";

std::string family_key(const std::string& name) {
  size_t plus = name.rfind('+');
  std::string_view tail =
      plus == std::string::npos ? std::string_view(name) : std::string_view(name).substr(plus + 1);
  std::string key;
  for (char c : tail) {
    if (c >= 'A' && c <= 'Z')
      key += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      key += c;
  }
  return key;
}

struct TripleHash {
  size_t operator()(const std::tuple<std::string, std::string, bool>& t) const {
    return std::hash<std::string>()(std::get<0>(t)) * 31 +
           std::hash<std::string>()(std::get<1>(t)) + std::get<2>(t);
  }
};

InspectFont font_entry(const InspectContext& ctx, const LoaderDictionary& font) {
  const InspectSource& src = *ctx.source;
  InspectFont f;
  f.name = "(unnamed)";
  // Figures made as PDFs often hold the name in an object of its own.
  if (const LoaderObject* bf = font.find("BaseFont"))
    if (const loader::LoaderName* n = resolve_or_keep(src, *bf).as_name())
      f.name = loader::loader_lossy_utf8(n->bytes);
  f.subtype = object_name_text(src, font, "Subtype");
  if (const LoaderObject* e = font.find("Encoding")) {
    const LoaderObject& v = resolve_or_keep(src, *e);
    if (v.as_stream())
      f.encoding = "Embedded CMap";
    else if (v.as_dict())
      f.encoding = "Custom";
    else if (const loader::LoaderName* n = v.as_name())
      f.encoding = loader::loader_lossy_utf8(n->bytes);
  }
  const LoaderDictionary* descendant = nullptr;
  if (const LoaderObject* df = font.find("DescendantFonts"))
    if (const loader::LoaderArray* a = resolve_or_keep(src, *df).as_array(); a && !a->empty())
      descendant = dict_view(resolve_or_keep(src, (*a)[0]));
  auto descriptor_of = [&](const LoaderDictionary& d) -> const LoaderDictionary* {
    const LoaderObject* fd = d.find("FontDescriptor");
    return fd ? dict_view(resolve_or_keep(src, *fd)) : nullptr;
  };
  const LoaderDictionary* descriptor = descriptor_of(font);
  if (!descriptor && descendant) descriptor = descriptor_of(*descendant);
  f.embedded =
      f.subtype == std::optional<std::string>("Type3") ||
      (descriptor && (descriptor->contains("FontFile") || descriptor->contains("FontFile2") ||
                      descriptor->contains("FontFile3")));
  uint32_t flags = 0;
  if (descriptor)
    if (const LoaderObject* fl = descriptor->find("Flags"))
      if (const int64_t* n = resolve_or_keep(src, *fl).as_int(); n && *n >= 0 && *n <= 0xFFFFFFFFll)
        flags = static_cast<uint32_t>(*n);
  std::optional<std::string> ordering;
  if (descendant)
    if (const LoaderObject* csi = descendant->find("CIDSystemInfo"))
      if (const LoaderDictionary* cd = dict_view(resolve_or_keep(src, *csi)))
        ordering = dict_text(ctx, *cd, "Ordering");

  if (f.name.size() >= 8 && f.name[6] == '+' &&
      std::all_of(f.name.begin(), f.name.begin() + 6,
                  [](char c) { return c >= 'A' && c <= 'Z'; })) {
    f.subset = true;
    f.name = f.name.substr(7);
  }
  if (f.embedded) return f;

  std::string key = family_key(f.name);
  auto has = [&](const char* w) { return key.find(w) != std::string::npos; };
  int bold = has("bold") ? 1 : 0;
  int slanted = (has("italic") || has("oblique")) ? 2 : 0;
  auto pick = [&](int face, const char* reason) {
    f.substitute = kFaces[face];
    f.substitution_reason = reason;
  };
  if (has("symbol"))
    pick(12, kExact);
  else if (has("zapf") || has("dingbat"))
    pick(13, kExact);
  else if (has("courier"))
    pick(8 + slanted + bold, kExact);
  else if (has("mono"))
    pick(8 + slanted + bold, kHint);
  else if (has("times"))
    pick(4 + slanted + bold, kExact);
  else if ((has("serif") && !has("sans")) || has("roman"))
    pick(4 + slanted + bold, kHint);
  else if (has("helvetica") || has("arial"))
    pick(0 + slanted + bold, kExact);
  else if (ordering && (*ordering == "GB1" || *ordering == "CNS1" || *ordering == "Japan1" ||
                        *ordering == "Korea1" || *ordering == "KR"))
    f.substitution_reason = kCjk;
  else {
    int base = (flags & 1) ? 8 : (flags & 2) ? 4 : 0;
    pick(base + ((flags & 0x40) ? 2 : 0) + ((flags & 0x40000) ? 1 : 0), kFlags);
  }
  return f;
}

// Fonts that only form XObjects or annotation appearances name, and the image XObjects met on the
// way: every XObject is visited once per document, forms no deeper than the content interpreter
// nests them, and no more XObjects than this.
constexpr int kMaxFormDepth = 49;
constexpr size_t kMaxForms = 20000;

struct FontCollector {
  InspectContext& ctx;
  InspectReport& report;
  std::unordered_set<std::tuple<std::string, std::string, bool>, TripleHash> seen;
  ObjectIdSet forms;         // XObjects already visited
  ObjectIdSet font_objects;  // font dictionaries already listed or found repeated
  // Dictionaries already described, and resources whose forms were walked: the pages of a long
  // document mostly share them.
  std::unordered_set<const LoaderDictionary*> described, walked;

  void add(const LoaderDictionary& dict, const std::string& where) {
    if (!described.insert(&dict).second) return;
    InspectFont f = font_entry(ctx, dict);
    if (!seen.emplace(f.name, f.subtype.value_or(std::string()), f.embedded).second) return;
    f.used_in = where;
    report.fonts.push_back(std::move(f));
  }

  // The fonts of a /Resources value and, through its /XObject forms, of the forms it names.
  void resources(const LoaderObject& value, const std::string& where, int depth) {
    const LoaderDictionary* res = dict_view(resolve_or_keep(*ctx.source, value));
    if (!res) return;
    if (const LoaderObject* f = res->find("Font"))
      if (const LoaderDictionary* fonts = dict_view(resolve_or_keep(*ctx.source, *f)))
        for (const loader::LoaderDictEntry& e : fonts->entries()) {
          if (const LoaderObjectId* id = e.value.as_ref())
            if (object_id_set_insert(font_objects, *id)) continue;
          if (const LoaderDictionary* d = dict_view(resolve_or_keep(*ctx.source, e.value)))
            add(*d, where);
        }
    if (const LoaderObject* x = res->find("XObject"))
      if (const LoaderDictionary* xs = dict_view(resolve_or_keep(*ctx.source, *x)))
        for (const loader::LoaderDictEntry& e : xs->entries()) form(e.value, where, depth + 1);
  }

  // An XObject reached by reference: a form's resources are walked, an image is counted.
  void form(const LoaderObject& value, const std::string& where, int depth) {
    const LoaderObjectId* id = value.as_ref();
    if (!id || depth > kMaxFormDepth || forms.size() >= kMaxForms) return;
    if (object_id_set_insert(forms, *id)) return;
    const LoaderObject& v = resolve_or_keep(*ctx.source, value);
    const loader::LoaderStream* s = v.as_stream();
    if (!s) return;
    const LoaderObject* sub = s->dictionary.find("Subtype");
    if (!sub) return;
    const LoaderObject& kind = resolve_or_keep(*ctx.source, *sub);
    if (kind.is_name("Image")) ++report.images;
    if (!kind.is_name("Form")) return;
    if (const LoaderObject* r = s->dictionary.find("Resources")) resources(*r, where, depth);
  }

  // An appearance entry: a form, or a dictionary of forms by appearance state.
  void appearance(const LoaderObject& e, const std::string& where) {
    if (e.as_ref() && resolve_or_keep(*ctx.source, e).as_stream()) {
      form(e, where, 1);
    } else if (const LoaderDictionary* states = dict_view(resolve_or_keep(*ctx.source, e))) {
      for (const loader::LoaderDictEntry& st : states->entries()) form(st.value, where, 1);
    }
  }

  // The appearance streams of a page's annotations: every entry of /AP (/N, /R, /D) in every
  // state, and the icons of a widget's /MK (a push button may draw its label only there).
  void annotations(const LoaderDictionary& page, const std::string& where) {
    const LoaderObject* annots = page.find("Annots");
    if (!annots) return;
    const loader::LoaderArray* list = resolve_or_keep(*ctx.source, *annots).as_array();
    if (!list) return;
    for (const LoaderObject& a : *list) {
      const LoaderDictionary* annot = dict_view(resolve_or_keep(*ctx.source, a));
      if (!annot) continue;
      if (const LoaderObject* ap = annot->find("AP"))
        if (const LoaderDictionary* apd = dict_view(resolve_or_keep(*ctx.source, *ap)))
          for (const loader::LoaderDictEntry& e : apd->entries()) appearance(e.value, where);
      if (const LoaderObject* mk = annot->find("MK"))
        if (const LoaderDictionary* mkd = dict_view(resolve_or_keep(*ctx.source, *mk)))
          for (const char* key : {"I", "RI", "IX"})
            if (const LoaderObject* icon = mkd->find(key)) form(*icon, where, 1);
    }
  }
};

}  // namespace

void inspect_fonts(InspectContext& ctx, InspectReport& report) {
  FontCollector c{ctx, report, {}, {}, {}, {}, {}};
  // Pages whose resources are given the same way (none of their own, or the same reference) under
  // the same parent have the same fonts and forms: a long document's pages are walked once per
  // kind, not once each.
  std::set<std::pair<std::optional<LoaderObjectId>, std::optional<LoaderObjectId>>> kinds;
  for (size_t i = 0; i < ctx.pages.size(); ++i) {
    const LoaderObjectId& id = ctx.pages[i];
    auto pd = ctx.source->object_dict(id.number, id.generation);
    if (pd) {
      const LoaderObject* r = (*pd)->find("Resources");
      const LoaderObject* parent = (*pd)->find("Parent");
      if ((!r || r->as_ref()) && parent && parent->as_ref() &&
          !kinds.emplace(r ? std::optional(*r->as_ref()) : std::nullopt, *parent->as_ref())
               .second) {
        if ((*pd)->contains("Annots"))
          c.annotations(**pd, "annotation on page " + std::to_string(i + 1));
        continue;
      }
    }
    const std::string page = "page " + std::to_string(i + 1);
    if (auto fonts = ctx.source->page_fonts(id.number, id.generation))
      for (const auto& [resource, dict] : *fonts) c.add(*dict, page);
    if (!pd) continue;
    // The page's own resources, or the nearest ancestor's, for the forms its content draws.
    const LoaderDictionary* node = *pd;
    ObjectIdSet climbed;
    for (int up = 0; node && up < 100; ++up) {
      if (const LoaderObject* r = node->find("Resources")) {
        if (const LoaderDictionary* res = dict_view(resolve_or_keep(*ctx.source, *r));
            res && c.walked.insert(res).second)
          if (const LoaderObject* x = res->find("XObject"))
            if (const LoaderDictionary* xs = dict_view(resolve_or_keep(*ctx.source, *x)))
              for (const loader::LoaderDictEntry& e : xs->entries())
                c.form(e.value, "form on " + page, 1);
        break;
      }
      const LoaderObject* parent = node->find("Parent");
      const LoaderObjectId* pid = parent ? parent->as_ref() : nullptr;
      if (!pid || object_id_set_insert(climbed, *pid)) break;
      auto pn = ctx.source->object_dict(pid->number, pid->generation);
      node = pn ? *pn : nullptr;
    }
    c.annotations(**pd, "annotation on " + page);
  }
  std::stable_sort(report.fonts.begin(), report.fonts.end(),
                   [](const InspectFont& a, const InspectFont& b) { return a.name < b.name; });
}

}  // namespace folaria::inspect
