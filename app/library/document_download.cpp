/*
 * Downloads library content from the study service and keeps it for offline use, with files under
 * files_dir() and JSON answers in the artifact cache. Single documents and previews are looked up
 * locally first, then fetched under a lock named after the item, so overlapping callers do not
 * transfer it twice. The offline run flattens the library answer into jobs, which a few threads
 * claim through a shared index and pass to the same fetch functions. Cache rows that name a file
 * are written after its transfer, so a failed one leaves no path behind.
 */
#include "app/library/document_download.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "app/api/request_helpers.h"
#include "app/core/record_reader.h"
#include "app/db/db_queries.h"
#include "app/db/kv.h"
#include "app/db/local_db.h"
#include "app/library/downloads.h"
#include "app/library/file_names.h"

namespace orvanta::library {
namespace fs = std::filesystem;
namespace {

constexpr long kFileTimeout = 600;

// Handed to the transfer as a callback that words a refused HTTP status, for example "download
// failed (403)".
std::string download_failed(long status) { return fmt::format("download failed ({})", status); }

// The error_code overload does not throw on a filesystem error; such a path simply counts as
// missing.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Has three outcomes: an error when the lookup fails, an empty optional when there is no usable
// file, or the path. A row whose file has been deleted counts as a miss, which makes
// download_document fetch it again.
Result<std::optional<std::string>> cached_document(const std::string& id) {
  auto got = doc_cache_get(id);
  if (!got) return Err(got.take_error());
  if (*got && exists(**got)) return *got;
  return std::optional<std::string>{};
}

// An id that passes holds no dot or slash, so it can name a preview file without a further path
// check.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Result<std::string> download_document(const std::string& doc_id) {
  // The id names the local file: only plain ids may become a path component.
  if (!is_safe_path_id(doc_id)) return Err("invalid document id");
  {
    // This first lookup takes no lock, so a file that is already there is returned without waiting
    // for a transfer.
    auto hit = cached_document(doc_id);
    if (!hit) return Err(hit.take_error());
    if (*hit) return **hit;
  }
  auto lock = download_lock("doc:" + doc_id);
  std::lock_guard held(*lock);
  {
    // Looks again under the lock: a caller that waited here finds the row written by the one
    // before it and makes no request.
    auto hit = cached_document(doc_id);
    if (!hit) return Err(hit.take_error());
    if (*hit) return **hit;
  }
  std::optional<std::string> mime, filename;
  {
    // The row is optional. Without it both values stay empty and file_ext_for_mime picks its
    // fallback, which names document 42 "42.bin".
    OV_DB_ASSIGN(kind, db_document_file_kind(doc_id));
    if (kind) {
      mime = std::move(kind->mime);
      filename = std::move(kind->filename);
    }
  }
  auto answer = api_call_json(HttpMethod::Get,
                              "/documents/" + percent_encode_component(doc_id) + "/download-url",
                              std::nullopt, true);
  if (!answer) return Err(answer.take_error());
  // The order matters: indexing by key is valid only on an object, and get<std::string>() below
  // would throw on any other type.
  if (!answer->is_object() || !answer->contains("url") || !(*answer)["url"].is_string())
    return Err("no url in download-url response");
  const std::string url = (*answer)["url"].get<std::string>();
  std::string ext = file_ext_for_mime(mime.value_or(""), filename.value_or(""));
  auto dir = files_dir();
  if (!dir) return Err(dir.take_error());
  fs::path target = *dir / (doc_id + "." + ext);
  if (!target_inside(target, *dir)) return Err("invalid document id");
  OV_TRY(download_url_to_file(url, kFileTimeout, target, doc_id, &download_failed));
  // Recorded only after the transfer succeeded, so a failed download leaves no row and the next
  // call starts over.
  OV_TRY(doc_cache_put(doc_id, target.string()));
  return target.string();
}

// Stores an answer with no media path. run_media writes its row directly because it may have a
// file to record.
void artifact_cache_store(const std::string& kind, const std::string& set_id,
                          const std::string& module_id, const Json& value) {
  (void)artifact_cache_put(kind, set_id, module_id, json_compact_text(value), std::nullopt);
}

// The match is exact and case-sensitive, so "MindMap" is refused. The kind can go into the path
// unescaped because it equals one of these fixed words by then.
Result<std::string> module_reference_path(const std::string& module_id, const std::string& kind) {
  for (const char* k : {"mindmap", "glossary", "practice", "cheatsheet", "lessonplan"}) {
    if (kind == k) return "/modules/" + percent_encode_component(module_id) + "/" + kind;
  }
  return Err("invalid reference kind: " + kind);
}

// Uses the folder itself as the cache: a file named after the id is a hit, and no database row is
// involved. Otherwise the service is asked for a kind and a URL, and the file is stored under a
// name the next call will look for.
Result<Json> fetch_document_preview(const std::string& doc_id) {
  if (!all_digits(doc_id)) return Err("invalid document id");
  auto dir = files_dir();
  if (!dir) return Err(dir.take_error());
  fs::path folder = *dir / "previews";
  struct Candidate {
    const char* ext;
    const char* kind;
    const char* mime;
  };
  // The order decides which file wins when several exist: with both 5.pdf and 5.png present, the
  // pdf is reported.
  static const Candidate kCandidates[] = {{"pdf", "pdf", "application/pdf"},
                                          {"png", "image", "image/png"},
                                          {"jpg", "image", "image/jpeg"},
                                          {"webp", "image", "image/webp"},
                                          {"gif", "image", "image/gif"}};
  auto found = [&]() -> std::optional<Json> {
    for (const auto& c : kCandidates) {
      fs::path p = folder / (doc_id + "." + c.ext);
      std::error_code ec;
      if (fs::exists(p, ec)) return Json{{"kind", c.kind}, {"mime", c.mime}, {"path", p.string()}};
    }
    return std::nullopt;
  };
  if (auto hit = found()) return *hit;
  auto answer = api_call_json_timeout(HttpMethod::Get,
                                      "/documents/" + percent_encode_component(doc_id) + "/preview",
                                      std::nullopt, 120);
  if (!answer) return Err(answer.take_error());
  // A missing key, a value that is not a string and an answer that is not an object all read as
  // absent, so the defaults below apply.
  auto str = [&](const char* key) -> std::optional<std::string> {
    if (!answer->is_object()) return std::nullopt;
    auto it = answer->find(key);
    if (it == answer->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::string kind = str("kind").value_or("none");
  std::string url = str("url").value_or("");
  // Nothing is stored for this result, so a later call asks the service again.
  if (kind == "none" || url.empty()) return Json{{"kind", "none"}};
  std::string mime = str("mime").value_or(kind == "pdf" ? "application/pdf" : "image/png");
  std::string ext = "png";
  if (kind == "pdf") {
    ext = "pdf";
  } else if (kind == "image") {
    // The extension has to be one of those in kCandidates, or the saved file would never be found
    // again. Image types not named here are stored as png.
    ext = mime == "image/jpeg"   ? "jpg"
          : mime == "image/webp" ? "webp"
          : mime == "image/gif"  ? "gif"
                                 : "png";
  }
  OV_TRY(make_dirs(folder));
  fs::path target = folder / (doc_id + "." + ext);
  // One transfer per preview: a second caller waits, then finds the finished file.
  auto lock = download_lock("file:" + target.string());
  std::lock_guard held(*lock);
  std::error_code ec;
  if (!fs::exists(target, ec)) {
    // The "preview:" prefix keeps progress events apart from the document's own download, which
    // reports under the bare id.
    OV_TRY(download_url_to_file(url, kFileTimeout, target, "preview:" + doc_id, &download_failed));
  }
  return Json{{"kind", kind}, {"mime", mime}, {"path", target.string()}};
}

namespace {

// Describes how one list of the library answer is fetched and stored. For set s of module m in
// "animVideos", the detail comes from /modules/m/animvideos/s, the audio URL is read at
// /timeline/audioUrl in it, and the file becomes art_s.mp3.
struct MediaRow {
  const char* list;
  const char* cache_kind;
  const char* segment;
  const char* pointer;  // nullptr: no media file
  const char* ext;
};
// Jobs keep pointers to these entries, so the table must outlive them; static storage ensures
// that.
constexpr MediaRow kMedia[] = {
    {"quizzes", "quiz", "quizzes", nullptr, nullptr},
    {"flashcards", "flashcards", "flashcards", nullptr, nullptr},
    {"podcasts", "podcast", "podcasts", "/audioUrl", "mp3"},
    {"videos", "video", "videos", "/videoUrl", "mp4"},
    {"animVideos", "animvideo", "animvideos", "/timeline/audioUrl", "mp3"},
};

// One unit of work for a worker. The strings change meaning with the kind: besides the uses noted
// below, a document job holds its id in a, and an assignments job its module id in a.
struct OfflineJob {
  enum class Kind { Media, Reference, Notes, Document, Assignments } kind;
  std::string a, b, c;  // media: set, module; reference: set, module, kind; notes: material, mode
  const MediaRow* media = nullptr;
};

Result<Json> get(const std::string& path) {
  return api_call_json(HttpMethod::Get, path, std::nullopt, true);
}

// Accepts string values only: an entry with the numeric id 5 reads as having no id and is skipped
// by the callers.
std::optional<std::string> member(const Json& item, const char* key) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void run_media(const OfflineJob& j) {
  const std::string& set_id = j.a;
  const std::string& module_id = j.b;
  auto row = artifact_cache_get(j.media->cache_kind, set_id);
  // A row is complete only if it also has its media file when the kind calls for one. A podcast
  // whose audio failed earlier is therefore tried again on the next run.
  if (row && *row && (!j.media->pointer || (*row)->media_path)) return;
  auto detail = get("/modules/" + percent_encode_component(module_id) + "/" + j.media->segment +
                    "/" + percent_encode_component(set_id));
  if (!detail) return;
  std::optional<std::string> media_path;
  if (j.media->pointer) {
    const Json* at = nullptr;
    try {
      // Throws when a step of the pointer is missing, such as an answer without "timeline"; that
      // only means there is no file to fetch.
      at = &detail->at(Json::json_pointer(j.media->pointer));
    } catch (const std::exception&) {
      at = nullptr;
    }
    auto dir = files_dir();
    // The set id names the media file: only plain ids may become a path component.
    fs::path target;
    if (dir) target = *dir / ("art_" + set_id + "." + j.media->ext);
    // The checks on dir come before *dir is used. A set id that fails them still gets its detail
    // stored below, just without a media file.
    if (at && at->is_string() && dir && is_safe_path_id(set_id) && target_inside(target, *dir)) {
      auto lock = download_lock("file:" + target.string());
      std::lock_guard held(*lock);
      std::error_code ec;
      // A file already on disk is adopted without a transfer. If the transfer fails, media_path
      // stays empty and the text is still cached.
      if (fs::exists(target, ec) || download_url_to_file(at->get<std::string>(), kFileTimeout,
                                                         target, std::nullopt, &download_failed))
        media_path = target.string();
    }
  }
  (void)artifact_cache_put(j.media->cache_kind, set_id, module_id, json_compact_text(*detail),
                           media_path);
}

void run_reference(const OfflineJob& j) {
  auto row = artifact_cache_get("reference", j.a);
  if (row && *row) return;
  auto path = module_reference_path(j.b, j.c);
  if (!path) return;
  auto detail = get(*path + "/" + percent_encode_component(j.a));
  if (!detail) return;
  (void)artifact_cache_put("reference", j.a, j.b, json_compact_text(*detail), std::nullopt);
}

void run_notes(const OfflineJob& j) {
  // Each mode of a material needs its own row, so the key joins both: "mat" and "short" give
  // "mat:short". The material id goes into the module column.
  std::string key = j.a + ":" + j.b;
  auto row = artifact_cache_get("notes", key);
  if (row && *row) return;
  auto notes = get("/materials/" + percent_encode_component(j.a) +
                   "/notes?mode=" + percent_encode_component(j.b));
  if (!notes) return;
  (void)artifact_cache_put("notes", key, j.a, json_compact_text(*notes), std::nullopt);
}

// Fetches the assignment list anew on each run, unlike the other jobs, so new assignments are
// noticed. Details already cached are reused, and the previews of the attached documents are then
// fetched.
void run_assignments(const OfflineJob& j) {
  const std::string& module_id = j.a;
  auto list = get("/modules/" + percent_encode_component(module_id) + "/assignments");
  if (!list) return;
  artifact_cache_store("assignment_list", module_id, module_id, *list);
  if (!list->is_object() || !list->contains("assignments") || !(*list)["assignments"].is_array())
    return;
  for (const auto& a : (*list)["assignments"]) {
    auto id = member(a, "id");
    if (!id) continue;
    std::optional<Json> detail;
    if (auto row = artifact_cache_get("assignment", *id); row && *row) {
      // Parsing without exceptions turns a damaged cached text into a discarded value, which
      // leaves detail empty and leads to a fresh fetch.
      Json parsed = Json::parse((*row)->content, nullptr, false);
      if (!parsed.is_discarded()) detail = std::move(parsed);
    }
    if (!detail) {
      auto fetched = get("/assignments/" + percent_encode_component(*id));
      if (!fetched) continue;
      artifact_cache_store("assignment", *id, module_id, *fetched);
      detail = std::move(*fetched);
    }
    if (!detail->is_object() || !detail->contains("assignment")) continue;
    const Json& body = (*detail)["assignment"];
    if (!body.is_object()) continue;
    for (const char* list_key : {"assignmentDocs", "rubricDocs"}) {
      auto it = body.find(list_key);
      if (it == body.end() || !it->is_array()) continue;
      for (const auto& doc : *it) {
        // The result is ignored so that one document without a preview does not hold up the rest.
        if (auto doc_id = member(doc, "id")) (void)fetch_document_preview(*doc_id);
      }
    }
  }
}

void download_module_materials(const OfflineJob& j) {
  switch (j.kind) {
    case OfflineJob::Kind::Media:
      run_media(j);
      break;
    case OfflineJob::Kind::Reference:
      run_reference(j);
      break;
    case OfflineJob::Kind::Notes:
      run_notes(j);
      break;
    case OfflineJob::Kind::Document:
      (void)download_document(j.a);
      break;
    case OfflineJob::Kind::Assignments:
      run_assignments(j);
      break;
  }
}

// Flattens the library answer into one list, media first and documents last. Entries lacking a
// required field are dropped here; a reference with an unknown kind still gets a job, and
// run_reference drops it.
std::vector<OfflineJob> jobs_of(const Json& library) {
  std::vector<OfflineJob> jobs;
  if (!library.is_object()) return jobs;
  auto items = [&](const char* key) -> const Json* {
    auto it = library.find(key);
    return it != library.end() && it->is_array() ? &*it : nullptr;
  };
  for (const auto& m : kMedia) {
    if (const Json* arr = items(m.list)) {
      for (const auto& item : *arr) {
        auto id = member(item, "id"), mod = member(item, "moduleId");
        // m refers to an entry of kMedia itself, not to a copy, so its address stays valid in the
        // job.
        if (id && mod) jobs.push_back({OfflineJob::Kind::Media, *id, *mod, "", &m});
      }
    }
  }
  if (const Json* arr = items("references")) {
    for (const auto& item : *arr) {
      auto id = member(item, "id"), mod = member(item, "moduleId"), kind = member(item, "kind");
      if (id && mod && kind) jobs.push_back({OfflineJob::Kind::Reference, *id, *mod, *kind});
    }
  }
  if (const Json* arr = items("materialNotes")) {
    for (const auto& item : *arr) {
      auto mat = member(item, "materialId"), mode = member(item, "mode");
      if (mat && mode) jobs.push_back({OfflineJob::Kind::Notes, *mat, *mode, ""});
    }
  }
  if (const Json* arr = items("assignments")) {
    for (const auto& item : *arr) {
      if (auto mod = member(item, "moduleId"))
        jobs.push_back({OfflineJob::Kind::Assignments, *mod, "", ""});
    }
  }
  if (const Json* arr = items("documents")) {
    for (const auto& item : *arr) {
      if (auto id = member(item, "id")) jobs.push_back({OfflineJob::Kind::Document, *id, "", ""});
    }
  }
  return jobs;
}

}  // namespace

// Fails only if the library list cannot be fetched. Failures of single items are not reported;
// calling again retries what is still missing.
Status download_offline() {
  auto library = get("/library");
  if (!library) return Err(library.take_error());
  std::vector<OfflineJob> jobs = jobs_of(*library);
  // Mutexes cannot be moved, so the vector gets its final size here and never grows.
  std::vector<std::mutex> slot_locks(jobs.size());
  std::vector<std::optional<OfflineJob>> slots(jobs.begin(), jobs.end());
  std::atomic<std::size_t> next{0};
  // No jobs still gives one worker, which leaves at once; 3 jobs give 3 workers and 8 give 5.
  const std::size_t workers = std::clamp<std::size_t>(jobs.size(), 1, 5);
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      while (true) {
        // The atomic increment hands an index to a single worker, and an index past the end tells
        // that worker to stop.
        std::size_t i = next.fetch_add(1);
        if (i >= slots.size()) return;
        std::optional<OfflineJob> job;
        {
          std::lock_guard l(slot_locks[i]);
          // Swapping with an empty optional takes the job out of its slot, so the lock is not held
          // during the download.
          job.swap(slots[i]);
        }
        if (!job) continue;
        // An exception that left the thread function would end the whole process.
        try {
          download_module_materials(*job);
        } catch (...) {
          // One failing item stops only its own job.
        }
      }
    });
  }
  // The threads use the local variables by reference, so they must finish before this function
  // returns.
  for (auto& t : threads) t.join();
  return {};
}

}  // namespace orvanta::library
