/*
 * Builds the JSON body of a media generation request, leaving out optional fields that were not
 * given.
 */
#include "app/generation/media_body.h"

#include <nlohmann/json.hpp>

#include "app/core/paths.h"

namespace orvanta::generation {

void add_trimmed_field_to_body(Json& body, const char* key,
                               const std::optional<std::string>& text) {
  if (!text) return;
  std::string trimmed = trim_unicode_whitespace(*text);
  // " d1 " is sent as "d1"; text of whitespace alone adds no key.
  if (!trimmed.empty()) body[key] = std::move(trimmed);
}

void add_replaces_to_body(Json& body, const std::optional<std::string>& replaces) {
  add_trimmed_field_to_body(body, "replaces", replaces);
}

Json build_media_generation_body(std::string name, std::vector<std::string> resource_document_ids,
                                 std::string length, const std::optional<std::string>& focus,
                                 const std::optional<std::string>& language,
                                 const std::optional<std::string>& source,
                                 const std::optional<std::string>& replaces) {
  Json body = Json::object();
  body["name"] = std::move(name);
  body["resourceDocumentIds"] = std::move(resource_document_ids);
  body["length"] = std::move(length);
  // Only "guide", spaces around it ignored, is kept; no source or any other text, "Guide"
  // included, becomes "summaries".
  body["source"] = source && trim_unicode_whitespace(*source) == "guide" ? "guide" : "summaries";
  // Unlike replaces, focus and language go out untrimmed, even when empty.
  if (focus) body["focus"] = *focus;
  if (language) body["language"] = *language;
  add_replaces_to_body(body, replaces);
  return body;
}

}  // namespace orvanta::generation
