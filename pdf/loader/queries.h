#pragma once
// Structural questions over a loaded document: a dictionary's type, a page's inherited resource
// dictionaries and the fonts they define.
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "pdf/loader/object.h"

namespace folaria::loader {

LoaderResult<std::string> loader_dict_type_name(const LoaderDictionary& d);

// A resource dictionary met on the walk up the page tree: referenced, or written in the node.
using LoaderResourceRef = std::variant<LoaderObjectId, const LoaderDictionary*>;
using LoaderFontMap = std::map<std::string, const LoaderDictionary*>;

// From a page node up its /Parent chain, nearest first, appending each node's /Resources: a
// reference as its id, a dictionary written in an ancestor node as that dictionary.
LoaderStatus loader_page_resources(const LoaderDictionary& node,
                                   std::vector<LoaderResourceRef>& list,
                                   const LoaderDocument& document,
                                   std::set<LoaderObjectId>& visited);
void loader_page_fonts(const LoaderDictionary& resources, LoaderFontMap& fonts,
                       const LoaderDocument& document);
// The fonts a page can use: its own resources first, then what it inherits, nearest first.
LoaderResult<LoaderFontMap> loader_page_font_map(const LoaderDocument& document,
                                                 LoaderObjectId page);

}  // namespace folaria::loader
