#pragma once
// Terms, course and module commands, and the document and material commands of the library.
#include <optional>
#include <string>
#include <vector>

#include "app/core/command_args.h"
#include "app/core/expected.h"

namespace orvanta {

void bind_course_commands(CommandBinder& binder);

// The text by which term ids are compared: a string's own text, a number's JSON text.
std::optional<std::string> json_id_text(const Json& id);
// Writes the term list whole under "terms.list".
Status store_terms_list(const std::vector<Json>& terms);
// Puts one term the service returned into the cached list (replacing the first with its id, or
// appended); failures are ignored.
void upsert_cached_term(const Json& answer);

}  // namespace orvanta
