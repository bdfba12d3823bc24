#pragma once
// The auto-import upload pipeline: a batch of files uploaded on a background thread by two
// workers (document record, storage transfer, completion), the uploaded set, the announce of
// the new documents and the progress events.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/app_handle.h"
#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta::auto_import {

inline constexpr std::uint64_t kMaxUploadBytes = 52428800;
inline constexpr const char* kImportRunningText = "an import is already running";

struct UploadJob {
  std::string path, name, ext, sha256, moduleId;
  std::optional<std::string> materialTitle;  // present for a syllabus only
};

// The outcome of one file: the document id, none for a duplicate, and the content hash of the
// bytes that were read and sent.
struct UploadedFile {
  std::optional<std::string> documentId;
  std::string sha256;
};

Result<std::uint64_t> auto_import_start_import(const std::shared_ptr<AppHandle>& app,
                                               std::vector<UploadJob> jobs,
                                               const std::optional<std::string>& language);
Result<UploadedFile> auto_import_upload_file(const UploadJob& job,
                                             const std::optional<std::string>& language);
void auto_import_mark_uploaded(const std::vector<std::string>& hashes);
void auto_import_report_event(const Json& body);
bool auto_import_uploading();

// The body of POST "/documents" for a job (language only when not empty).
Json upload_record_body(const UploadJob& job, const std::string& sha256,
                        const std::optional<std::string>& language);

}  // namespace orvanta::auto_import
