#pragma once
// Documents, previews, study-set answers and reference paths that the library keeps for offline
// use, and the offline download of the whole library.
#include <string>

#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta::library {

// The local path of a document's file, downloaded once (concurrent callers share one transfer).
Result<std::string> download_document(const std::string& doc_id);

// Keeps a service answer in the artifact cache; a failed write is dropped.
void artifact_cache_store(const std::string& kind, const std::string& set_id,
                          const std::string& module_id, const Json& value);
// {kind, mime, path} of the document's preview file, or {kind: "none"}.
Result<Json> fetch_document_preview(const std::string& doc_id);
// "/modules/{module}/{kind}" for one of the five reference kinds.
Result<std::string> module_reference_path(const std::string& module_id, const std::string& kind);

// Stores the whole library for offline use on at most five workers.
Status download_offline();

}  // namespace orvanta::library
