#pragma once
// The request bodies of media generation, and the "replaces" rule that the reference-document
// generation shares with them.
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"

namespace orvanta::generation {

// `key` with the trimmed text, only when the text is given and something is left after trimming.
void add_trimmed_field_to_body(Json& body, const char* key, const std::optional<std::string>& text);
void add_replaces_to_body(Json& body, const std::optional<std::string>& replaces);

// name, resourceDocumentIds, length and source always ("guide" only for a trimmed "guide");
// focus and language unchanged when given; replaces by its rule. Voices are the caller's.
Json build_media_generation_body(std::string name, std::vector<std::string> resource_document_ids,
                                 std::string length, const std::optional<std::string>& focus,
                                 const std::optional<std::string>& language,
                                 const std::optional<std::string>& source,
                                 const std::optional<std::string>& replaces);

}  // namespace orvanta::generation
