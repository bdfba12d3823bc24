/*
 * Answers questions about a loaded document by following references through its object table. For
 * fonts, the page's own direct resources are read first, then the /Parent walk collects the
 * inherited ones, and each dictionary is merged into one map where the first definition of a name
 * stays. The order of those calls therefore decides which font wins. The results hold plain
 * pointers to dictionaries, so the document must outlive them unchanged.
 */
#include "pdf/loader/queries.h"

namespace folaria::loader {

// A /Type that is not a name counts as absent: `<< /Type 5 /Linearized 1 >>` gives "Linearized".
// With neither key, the error is the one for the missing /Linearized.
LoaderResult<std::string> loader_dict_type_name(const LoaderDictionary& d) {
  if (const LoaderObject* t = d.find("Type"); t && t->as_name()) return t->as_name()->bytes;
  auto l = loader_dict_get(d, "Linearized");
  if (!l) return l.error();
  return std::string("Linearized");
}

LoaderStatus loader_page_resources(const LoaderDictionary& start,
                                   std::vector<LoaderResourceRef>& list,
                                   const LoaderDocument& document,
                                   std::set<LoaderObjectId>& visited) {
  const LoaderDictionary* node = &start;
  for (;;) {
    if (const LoaderObject* r = node->find("Resources")) {
      if (const LoaderObjectId* id = r->as_ref()) {
        list.push_back(*id);
      } else if (const LoaderDictionary* d = r->as_dict(); d && node != &start) {
        // The page's own direct dictionary is read by the caller first.
        list.push_back(d);
      }
    }
    const LoaderObject* parent = node->find("Parent");
    const LoaderObjectId* pid = parent ? parent->as_ref() : nullptr;
    if (!pid) return LoaderOk{};
    // `start` has no id here and is not in `visited`, so a chain leading back to it is noticed one
    // lap later, at its first parent.
    if (visited.count(*pid)) return LoaderError::with_id(LoaderErrorKind::ReferenceCycle, *pid);
    // A hundred ancestors are accepted; a /Parent on the hundredth is an error.
    if (visited.size() >= 100) return LoaderError::of(LoaderErrorKind::NestingDepthLimit);
    visited.insert(*pid);
    auto d = loader_get_dictionary(document.objects, *pid);
    if (!d) return d.error();
    node = *d;
  }
}

void loader_page_fonts(const LoaderDictionary& resources, LoaderFontMap& fonts,
                       const LoaderDocument& document) {
  const LoaderObject* f = resources.find("Font");
  if (!f) return;
  const LoaderDictionary* fd = f->as_dict();
  if (const LoaderObjectId* id = f->as_ref()) {
    auto d = loader_get_dictionary(document.objects, *id);
    if (!d) return;
    fd = *d;
  }
  if (!fd) return;
  for (const LoaderDictEntry& e : fd->entries()) {
    const LoaderDictionary* font = e.value.as_dict();
    if (const LoaderObjectId* id = e.value.as_ref()) {
      auto d = loader_get_dictionary(document.objects, *id);
      font = d ? *d : nullptr;
    }
    // An entry that gave no dictionary does not reserve its name, so an ancestor can still supply
    // that font.
    if (fonts.count(e.key)) continue;
    if (font) fonts.emplace(e.key, font);
  }
}

LoaderResult<LoaderFontMap> loader_page_font_map(const LoaderDocument& document,
                                                 LoaderObjectId page) {
  LoaderFontMap fonts;
  auto pd = loader_get_dictionary(document.objects, page);
  // A missing page gives an empty map, whereas a missing /Parent further up is an error.
  if (!pd) return fonts;
  if (const LoaderObject* r = (*pd)->find("Resources"); r && r->as_dict())
    loader_page_fonts(*r->as_dict(), fonts, document);
  std::vector<LoaderResourceRef> list;
  std::set<LoaderObjectId> visited;
  if (auto s = loader_page_resources(**pd, list, document, visited); !s) return s.error();
  for (const LoaderResourceRef& ref : list) {
    if (const auto* d = std::get_if<const LoaderDictionary*>(&ref)) {
      loader_page_fonts(**d, fonts, document);
      continue;
    }
    auto d = loader_get_dictionary(document.objects, std::get<LoaderObjectId>(ref));
    if (d) loader_page_fonts(**d, fonts, document);
  }
  return fonts;
}

}  // namespace folaria::loader
