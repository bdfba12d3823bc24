/*
 * Adds the trimmed "replaces" text to a request body, leaving the body untouched when nothing
 * remains.
 */
#include "app/generation/replaces.h"

#include <nlohmann/json.hpp>

#include "app/core/paths.h"

namespace orvanta {

void add_replaces_to_body(Json& body, const std::optional<std::string>& replaces) {
  if (!replaces) return;
  std::string trimmed = trim_unicode_whitespace(*replaces);
  if (!trimmed.empty()) body["replaces"] = std::move(trimmed);
}

}  // namespace orvanta
