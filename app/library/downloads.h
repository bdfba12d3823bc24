#pragma once
// Downloads into the open data scope's files directory: the named download locks, the streamed
// writer with its ".part" file and throttled progress events, and the document download.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/expected.h"
#include "app/library/transfer.h"

namespace orvanta::library {

// The lock registered under `key`, alive while someone holds the returned reference.
std::shared_ptr<std::mutex> download_lock(const std::string& key);

// One "file-download-progress" event {key, done, total}; nothing without a key.
void emit_download_progress(const std::optional<std::string>& key, std::uint64_t total,
                            std::uint64_t done);

// The partial file of a target: its extension replaced by "part" (appended when it has none).
std::filesystem::path part_path_for(const std::filesystem::path& target);

// Streams one answer body into `target` through its ".part" file, renamed into place when the
// body is complete. One writer per ".part" at a time: concurrent writers of one target wait.
// A failed transfer removes its ".part" and leaves the target untouched.
class FileDownload final : public BodySink {
 public:
  FileDownload(std::filesystem::path target, std::optional<std::string> progress_key);
  ~FileDownload() override;
  FileDownload(const FileDownload&) = delete;
  FileDownload& operator=(const FileDownload&) = delete;

  Result<HeadAction> on_head(const HttpHead& head) override;
  Status on_data(const char* data, std::size_t size) override;
  // Flushes, sends the last event and renames. Call once the transfer ended well.
  Status finish();

 private:
  Status flush();
  void abandon();
  std::filesystem::path target_;
  std::filesystem::path part_;
  std::optional<std::string> key_;
  std::shared_ptr<std::mutex> part_lock_;
  std::unique_lock<std::mutex> held_;
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
  std::chrono::steady_clock::time_point last_event_;
  bool finished_ = false;
};

// GET `url` (no token, `timeout_s`), judge the status with `status_error` (2xx passes; others
// give the text it builds from the status), and stream the body into `target`.
Status download_url_to_file(const std::string& url, long timeout_s,
                            const std::filesystem::path& target,
                            const std::optional<std::string>& progress_key,
                            std::string (*status_error)(long status));

// The local path of a document's file, downloading it once (concurrent callers share it).
Result<std::string> download_document(const std::string& doc_id);

}  // namespace orvanta::library
