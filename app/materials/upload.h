#pragma once
// Document uploads: registration and the staged-file commands, the direct transfer to storage
// with progress and a stall watch, and the chunked fallback through the API.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_handle.h"
#include "app/core/command_args.h"
#include "app/core/expected.h"

namespace orvanta {

void bind_upload_commands(CommandBinder& binder);

// Adds "replaces" when given and not empty, else "allowDuplicate": true when the flag is set.
void add_replaces_or_allow_duplicate(Json& body, const std::optional<std::string>& replaces,
                                     const std::optional<bool>& allow_duplicate);

using SharedBytes = std::shared_ptr<const std::string>;

// Stall-watch state of one direct transfer, shared by the watcher and the body reader.
struct UploadWatch {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> last_progress_ms{0};
  std::atomic<bool> abandoned{false};
};

// A request body over [first, end) of a shared document, reporting "upload-progress".
class ProgressReader {
 public:
  ProgressReader(std::shared_ptr<AppHandle> app, SharedBytes bytes, std::uint64_t first,
                 std::uint64_t end, std::shared_ptr<UploadWatch> watch);
  // Bytes copied (0 at the end), or "upload abandoned".
  Result<size_t> read(char* dest, size_t size);
  std::uint64_t length() const { return end_ - first_; }

 private:
  std::shared_ptr<AppHandle> app_;
  SharedBytes bytes_;
  std::uint64_t first_, position_, end_, last_reported_;
  std::shared_ptr<UploadWatch> watch_;
};

// The waits of the direct and chunked uploads (control::set_upload_timings in
// materials_control.h changes them).
struct UploadTimings {
  std::chrono::milliseconds watch_interval{5000};
  std::chrono::milliseconds stall_after{45000};
  std::chrono::milliseconds first_retry_pause{2000};
  std::chrono::milliseconds second_retry_pause{6000};
};

Status upload_to_storage(const std::shared_ptr<AppHandle>& app, const std::string& url,
                         const std::string& method,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& data, const std::optional<std::string>& doc_id);
Status upload_in_chunks(const std::string& doc_id, const SharedBytes& bytes,
                        const std::shared_ptr<AppHandle>& app);

// A transfer of bytes already in memory to a storage URL that the service named: http(s) only,
// the method and header names and values checked, no access token, no progress events. A
// failure's text never shows the URL's query.
bool storage_method_is_valid(std::string_view method);
Status send_to_storage(const std::string& url, const std::string& method,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const SharedBytes& bytes, long limit_seconds);

// The multipart/form-data body of an office conversion.
struct OfficeForm {
  std::string bytes, filename, mime, module_id;
  std::optional<std::string> fingerprint, replaces, title;
  std::optional<bool> allow_duplicate;
};
std::string build_office_form(const OfficeForm& form, const std::string& boundary);

// A URL as it may appear in texts and logs: no user info, no query, no fragment.
std::string redact_url(const std::string& url);

}  // namespace orvanta
