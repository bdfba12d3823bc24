/*
 * Uploads a batch of files in the background. auto_import_start_import claims a process-wide flag
 * and starts a detached thread, where up to two workers take jobs from a shared queue. Each job is
 * read, hashed, registered with the service, sent to storage and then completed, in that order.
 * Once the workers are joined, the batch marks the hashes as uploaded, announces the new
 * documents, clears the flag and emits the closing progress event. A file the service already has
 * counts as a success without a document id.
 */
#include "app/auto_import/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/request_helpers.h"
#include "app/auto_import/found_store.h"
#include "app/auto_import/records.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/materials/upload.h"

namespace orvanta::auto_import {
namespace {

// True from the moment a batch is accepted until it is nearly over. run_batch clears it through
// UploadingReset; auto_import_start_import clears it only when the thread could not be started.
std::atomic<bool> g_uploading{false};

// Clears the flag on every way out of a batch.
struct UploadingReset {
  // Makes the flag be cleared once only. After an early release() a new batch may already have set
  // it again, and the destructor must not clear that one.
  bool armed = true;
  void release() {
    if (armed) g_uploading.exchange(false);
    armed = false;
  }
  ~UploadingReset() { release(); }
};

// documentId is empty for a duplicate. syllabus keeps the document out of the announcement.
struct Outcome {
  std::string sha256;
  std::optional<std::string> documentId;
  bool syllabus = false;
};

// The comparison is exact, so ext is expected in lower case and without the full stop; anything
// else gets the general binary type.
std::string mime_for(const std::string& ext) {
  if (ext == "pdf") return "application/pdf";
  if (ext == "docx")
    return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  if (ext == "pptx")
    return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  return "application/octet-stream";
}

std::string file_stem(const std::string& name) {
  std::string last;
  // Keeps the last real path component, so "a/b.pdf" gives "b". A trailing slash yields an empty
  // component, which is skipped.
  for (const auto& c : std::filesystem::path(name))
    if (!c.empty() && c != "/") last = c.native();
  if (last.empty()) return "";
  if (last == "..") return last;
  auto dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0) return last;
  return last.substr(0, dot);
}

// The service's "duplicate_document" answer, read from the code of the typed error.
bool is_duplicate(const std::string& error) {
  static const std::string prefix = "api_error:";
  if (error.rfind(prefix, 0) != 0) return false;
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // counts as no duplicate.
  auto j = Json::parse(error.substr(prefix.size()), nullptr, false);
  if (!j.is_object()) return false;
  auto code = j.find("code");
  return code != j.end() && code->is_string() && *code == "duplicate_document";
}

void emit_progress(const std::shared_ptr<AppHandle>& app, std::uint64_t done, std::uint64_t total,
                   std::uint64_t failed, bool finished, bool announced) {
  if (!app) return;
  OrderedJson p;
  p["done"] = done;
  p["total"] = total;
  p["failed"] = failed;
  p["finished"] = finished;
  p["announced"] = announced;
  // Nothing may escape from here: emit_progress is called on worker threads, where an uncaught
  // exception would end the process.
  try {
    app->emit("auto-import-upload", Json::parse(p.dump()));
  } catch (...) {
  }
}

// The whole file in one buffer of its own size: at most the cap plus one byte is ever read, so
// a worker holds no more than one file's bytes.
Result<std::string> read_capped(const std::string& path, std::uint64_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(std::string(std::strerror(errno)));
  struct stat st {};
  std::string out;
  // The size is only a hint for the reservation. The file can grow while it is read, so the limit
  // is enforced in the loop.
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    out.reserve(static_cast<size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), cap + 1)));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may change it.
      int e = errno;
      ::close(fd);
      return Err(std::string(std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // A file of exactly cap bytes passes; one byte more is refused.
    if (out.size() > cap) {
      ::close(fd);
      return Err("too large");
    }
  }
  ::close(fd);
  return out;
}

// Owned by the batch thread, which outlives the call that started it, so it holds values and a
// shared pointer instead of references.
struct Batch {
  std::shared_ptr<AppHandle> app;
  std::vector<UploadJob> jobs;
  std::optional<std::string> language;
  std::uint64_t total = 0;
};

void run_batch(Batch batch) {
  // Comes first so that the flag is cleared even if something below throws.
  UploadingReset reset;
  std::mutex queue_mutex, outcome_mutex;
  std::vector<UploadJob> queue = std::move(batch.jobs);
  std::vector<Outcome> outcomes;
  std::atomic<std::uint64_t> done{0}, failed{0};
  // Captures the locals by reference, which works because every worker is joined before they go
  // out of scope.
  auto worker = [&] {
    for (;;) {
      UploadJob job;
      {
        // The lock covers only taking the job, so two uploads can run at once. Jobs are taken from
        // the back, the last one first.
        std::lock_guard<std::mutex> l(queue_mutex);
        if (queue.empty()) return;
        job = std::move(queue.back());
        queue.pop_back();
      }
      // Holds an error from the start, so a throw from the upload is counted and logged as a
      // failure like any other.
      Result<UploadedFile> r = Err("upload failed unexpectedly");
      try {
        r = auto_import_upload_file(job, batch.language);
      } catch (...) {
      }
      if (!r) {
        failed.fetch_add(1);
        logf("auto-import", "upload failed: {}", r.error());
      } else {
        std::lock_guard<std::mutex> l(outcome_mutex);
        outcomes.push_back({r->sha256, r->documentId, job.materialTitle.has_value()});
      }
      // failed is raised before done, so a reported count already includes this job's own failure.
      // done counts failures too and reaches total at the end. With two workers, events may arrive
      // out of order.
      auto d = done.fetch_add(1) + 1;
      emit_progress(batch.app, d, batch.total, failed.load(), false, false);
    }
  };
  {
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) {
      // A thread that cannot start is only logged, as one worker is enough to empty the queue.
      try {
        workers.emplace_back(worker);
      } catch (const std::system_error& e) {
        logf("auto-import", "could not start an upload worker: {}", e.what());
      }
    }
    if (workers.empty()) worker();  // no thread to spare: this one does the work
    for (auto& t : workers) t.join();
  }
  std::vector<std::string> hashes;
  std::vector<std::string> ids;
  for (const auto& o : outcomes) {
    hashes.push_back(o.sha256);
    // Duplicates and syllabus files are marked as uploaded but not announced. Failed jobs are in
    // neither list.
    if (!o.syllabus && o.documentId) ids.push_back(*o.documentId);
  }
  auto_import_mark_uploaded(hashes);
  bool announced = false;
  if (!ids.empty()) {
    // A failed announcement does not fail the batch; it only leaves announced false in the closing
    // event.
    auto r = api_call_json(HttpMethod::Post, "/documents/auto-import/announce",
                           Json{{"documentIds", ids}}, true);
    if (r && r->is_object()) {
      auto it = r->find("announced");
      announced = it != r->end() && it->is_boolean() && it->get<bool>();
    }
  }
  // Must come before the closing event, so that a listener that starts the next import on
  // "finished" is not turned away.
  reset.release();
  emit_progress(batch.app, batch.total, batch.total, failed.load(), true, announced);
}

}  // namespace

// A job with a materialTitle is sent as a syllabus under that title. Without one, the title is the
// file's stem, "Lecture 3" for "Lecture 3.pdf", and the record is marked with its origin instead.
Json upload_record_body(const UploadJob& job, const std::string& sha256,
                        const std::optional<std::string>& language) {
  Json body{{"filename", job.name},
            {"mime", mime_for(job.ext)},
            {"moduleId", job.moduleId},
            {"materialTitle", job.materialTitle ? *job.materialTitle : file_stem(job.name)},
            {"fingerprint", "sha256:" + sha256}};
  if (job.materialTitle)
    body["materialKind"] = "syllabus";
  else
    body["origin"] = "auto_import";
  if (language && !language->empty()) body["language"] = *language;
  return body;
}

Result<UploadedFile> auto_import_upload_file(const UploadJob& job,
                                             const std::optional<std::string>& language) {
  auto bytes = read_capped(job.path, kMaxUploadBytes);
  if (!bytes) return Err(bytes.take_error());
  // The record names the bytes actually sent, whatever the caller's list said earlier.
  UploadedFile out;
  // Hashed before the record is made, since the fingerprint goes into it, and before the bytes are
  // moved out below.
  out.sha256 = sha256_hex(*bytes);
  auto record = api_call_typed(HttpMethod::Post, "/documents",
                               upload_record_body(job, out.sha256, language), true);
  if (!record) {
    // The service has the file already, so nothing is sent. The hash without a document id tells
    // run_batch to mark it but not announce it.
    if (is_duplicate(record.error())) return out;
    return Err(record.take_error());
  }
  std::optional<std::string> id;
  if (record->is_object()) {
    auto it = record->find("id");
    if (it != record->end() && it->is_string()) id = it->get<std::string>();
  }
  if (!id) return Err("no id");
  const Json* upload = nullptr;
  if (record->is_object()) {
    auto it = record->find("upload");
    if (it != record->end() && it->is_object()) upload = &*it;
  }
  std::string method = "PUT";
  if (upload) {
    auto m = upload->find("method");
    if (m != upload->end() && m->is_string()) method = m->get<std::string>();
  }
  if (!storage_method_is_valid(method)) return Err("invalid HTTP method");
  std::string url;
  // A missing url resets the pointer, so the one test below covers both an absent upload object
  // and an unusable one.
  if (upload) {
    auto u = upload->find("url");
    if (u != upload->end() && u->is_string())
      url = u->get<std::string>();
    else
      upload = nullptr;
  }
  if (!upload) return Err("no upload url");
  std::vector<std::pair<std::string, std::string>> headers;
  // Headers whose value is not a string are left out.
  if (auto h = upload->find("headers"); h != upload->end() && h->is_object())
    for (auto it = h->begin(); it != h->end(); ++it)
      if (it->is_string()) headers.emplace_back(it.key(), it->get<std::string>());
  auto shared = std::make_shared<const std::string>(std::move(*bytes));
  OV_TRY(send_to_storage(url, method, headers, shared, 600));
  // Sent only after the bytes have reached storage. The id is encoded because it becomes one
  // segment of the path.
  auto done =
      api_call_typed(HttpMethod::Post, "/documents/" + percent_encode_component(*id) + "/complete",
                     std::nullopt, true);
  if (!done) {
    if (is_duplicate(done.error())) return out;
    return Err(done.take_error());
  }
  // Set last, so a duplicate reported by the complete step also returns without an id.
  out.documentId = id;
  return out;
}

// Returns the number of jobs at once, without waiting for any upload; results arrive as progress
// events. An empty list returns 0 and does not claim the flag.
Result<std::uint64_t> auto_import_start_import(const std::shared_ptr<AppHandle>& app,
                                               std::vector<UploadJob> jobs,
                                               const std::optional<std::string>& language) {
  if (jobs.empty()) return std::uint64_t{0};
  // Test and set in one atomic step, so of two callers at the same time only one goes on.
  if (g_uploading.exchange(true)) return Err(kImportRunningText);
  Batch batch{app, std::move(jobs), language, 0};
  batch.total = batch.jobs.size();
  // Copied because batch is moved into the thread before the return.
  const std::uint64_t total = batch.total;
  try {
    std::thread(run_batch, std::move(batch)).detach();
  } catch (const std::system_error& e) {
    // run_batch never started, so its own reset cannot clear the flag.
    g_uploading.exchange(false);
    return Err(std::string("could not start the upload: ") + e.what());
  }
  return total;
}

// run_batch calls this once per batch, with an empty list when every job failed.
void auto_import_mark_uploaded(const std::vector<std::string>& hashes) {
  (void)append_capped(kUploadedKey, hashes, kHashListCap);
}

// The outcome is dropped on purpose: the caller learns nothing of a failed request, though an
// answer still goes through check_api_response.
void auto_import_report_event(const Json& body) {
  auto r = api_request(HttpMethod::Post, "/documents/auto-import/events", body, true);
  if (r) (void)check_api_response(r->status, std::move(r->body));
}

// Only a snapshot that may be out of date at once; the exchange in auto_import_start_import is
// what decides whether a batch may start.
bool auto_import_uploading() { return g_uploading.load(); }

}  // namespace orvanta::auto_import
