#pragma once
#include <optional>
#include <string>

#include "app/core/json.h"

namespace orvanta {

// Adds "replaces" (trimmed) to a generation request body when the text is given and not blank.
void add_replaces_to_body(Json& body, const std::optional<std::string>& replaces);

}  // namespace orvanta
