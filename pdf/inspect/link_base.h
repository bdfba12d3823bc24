#pragma once
// Links of the document completed against its base URI, through the tree's one URL parser.
#include <optional>
#include <string>
#include <string_view>

namespace folaria::inspect {

// A link target completed against the document's base URI; nothing when it is refused (no base,
// a link with its own scheme, a base that is not an http or https URL with a host, forbidden
// characters, or anything the parser refuses).
std::optional<std::string> resolve_link_against_base(const std::optional<std::string>& base,
                                                     std::string_view link);

}  // namespace folaria::inspect
