#pragma once
#include <optional>
#include <string>

#include "app/core/command_args.h"

namespace orvanta {

// Annotations, document text, previews and download links, notes, summaries, recent materials
// and reference documents.
void bind_material_read_commands(CommandBinder& binder);

// Whether a stored notes document is in the requested language ("english" and none are one).
bool notes_language_matches(const Json& stored, const std::optional<std::string>& language);

// Shared send-and-discard tasks: PUT or DELETE with a JSON body; a 2xx answer's body is dropped.
Status api_put_json_discard_blocking(const std::string& path, const Json& body);
Status api_delete_json_discard_blocking(const std::string& path, const Json& body);

}  // namespace orvanta
