/*
 * Streams one HTTP answer to disk: bytes gather in a buffer, go to a partial file and get the
 * target's name by a rename at the end. on_head must run before on_data, and finish() must follow
 * the last chunk, because destruction without it discards the partial file. The lock taken in
 * on_head is held until the rename or the clean-up is over, so writers in this process that share
 * a partial path take turns.
 */
#include "app/library/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "app/core/app_handle.h"
#include "app/core/paths.h"
#include "app/library/file_names.h"

namespace orvanta::library {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kWriteBuffer = 1u << 20;
constexpr auto kEventGap = std::chrono::milliseconds(100);

}  // namespace

// Each call sweeps out expired entries, so the map does not grow with every key ever used.
std::shared_ptr<std::mutex> download_lock(const std::string& key) {
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard l(registry_mutex);
  for (auto it = registry.begin(); it != registry.end();) {
    if (it->second.expired())
      it = registry.erase(it);
    else
      ++it;
  }
  if (auto it = registry.find(key); it != registry.end()) {
    // A holder can drop the last reference without taking registry_mutex, so an entry that
    // survived the sweep may be dead by now; lock() decides, and a dead one is replaced below.
    if (auto alive = it->second.lock()) return alive;
  }
  auto lock = std::make_shared<std::mutex>();
  registry[key] = lock;
  return lock;
}

void emit_download_progress(const std::optional<std::string>& key, std::uint64_t total,
                            std::uint64_t done) {
  if (!key) return;
  Json payload = {{"key", *key}, {"done", done}, {"total", total}};
  emit_event("file-download-progress", payload);
}

fs::path part_path_for(const fs::path& target) {
  fs::path p = target;
  p.replace_extension("part");
  return p;
}

FileDownload::FileDownload(fs::path target, std::optional<std::string> progress_key)
    : target_(std::move(target)), part_(part_path_for(target_)), key_(std::move(progress_key)) {}

FileDownload::~FileDownload() {
  if (!finished_) abandon();
}

void FileDownload::abandon() {
  // The unlink must come before the unlock, or it could delete the partial file a waiting writer
  // has just created.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(part_.c_str());
  }
  if (held_.owns_lock()) held_.unlock();
}

Result<HeadAction> FileDownload::on_head(const HttpHead& head) {
  // One writer per partial file: a second download of the same target waits here.
  part_lock_ = download_lock("part:" + part_.string());
  held_ = std::unique_lock<std::mutex>(*part_lock_);
  total_ = head.content_length.value_or(0);
  fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    int e = errno;
    held_.unlock();
    return Err(os_error_text(e));
  }
  buffer_.reserve(kWriteBuffer);
  last_event_ = std::chrono::steady_clock::now();
  emit_download_progress(key_, total_, 0);
  return HeadAction::Read;
}

Status FileDownload::flush() {
  if (int e = write_all_fd(fd_, buffer_); e != 0) return Err(os_error_text(e));
  buffer_.clear();
  return {};
}

Status FileDownload::on_data(const char* data, std::size_t size) {
  if (fd_ < 0) return Err("download ended before it began");
  done_ += size;
  while (size > 0) {
    // With 1,048,000 bytes buffered, a chunk of 1,000 is split: 576 fill the buffer and are
    // flushed, 424 start the next one.
    std::size_t take = std::min(size, kWriteBuffer - buffer_.size());
    buffer_.append(data, take);
    data += take;
    size -= take;
    if (buffer_.size() == kWriteBuffer) OV_TRY(flush());
  }
  if (key_) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_event_ >= kEventGap) {
      emit_download_progress(key_, total_, done_);
      last_event_ = now;
    }
  }
  return {};
}

Status FileDownload::finish() {
  if (fd_ < 0) return Err("download ended before it began");
  OV_TRY(flush());
  emit_download_progress(key_, total_, done_);
  // close() can report a late write error, so it is checked before the rename. fd_ is cleared
  // either way, which keeps the destructor from closing it again.
  if (::close(fd_) != 0) {
    int e = errno;
    fd_ = -1;
    ::unlink(part_.c_str());
    return Err(os_error_text(e));
  }
  fd_ = -1;
  if (::rename(part_.c_str(), target_.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    int e = errno;
    ::unlink(part_.c_str());
    return Err(os_error_text(e));
  }
  finished_ = true;
  if (held_.owns_lock()) held_.unlock();
  return {};
}

Status download_url_to_file(const std::string& url, long timeout_s, const fs::path& target,
                            const std::optional<std::string>& progress_key,
                            std::string (*status_error)(long status)) {
  struct Judged final : BodySink {
    FileDownload file;
    std::string (*status_error)(long);
    Judged(const fs::path& t, const std::optional<std::string>& k, std::string (*e)(long))
        : file(t, k), status_error(e) {}
    Result<HeadAction> on_head(const HttpHead& h) override {
      // Judged before the file sink sees the head, so a refused status opens no partial file and
      // takes no lock.
      if (h.status < 200 || h.status > 299) return Err(status_error(h.status));
      return file.on_head(h);
    }
    Status on_data(const char* d, std::size_t n) override { return file.on_data(d, n); }
  } sink(target, progress_key, status_error);
  GetOptions opt;
  opt.url = url;
  opt.timeout_s = timeout_s;
  auto head = http_get(opt, sink);
  if (!head) return Err(head.take_error());
  return sink.file.finish();
}

}  // namespace orvanta::library
