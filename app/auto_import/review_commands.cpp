/*
 * Carries out the auto-import commands, from scanning folders to matching, holding and uploading
 * files. A scan replaces the shared last scan, in which the parse, match, upload and hold commands
 * look up file ids; without a scan they answer kScanAgainText. Held files are copied from the scan
 * into the key-value store with their path and hash, so they can be uploaded later without it. The
 * scan slot is reached through three functions that lock g_scan_lock, and each command works on
 * its own shared copy of the pointer. Requested folders pass auto_import_scan_allowed before they
 * are read.
 */
#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "app/api/request_helpers.h"
#include "app/auto_import/extract.h"
#include "app/auto_import/folder_store.h"
#include "app/auto_import/folders.h"
#include "app/auto_import/found_store.h"
#include "app/auto_import/matcher.h"
#include "app/auto_import/records.h"
#include "app/auto_import/review.h"
#include "app/auto_import/scan.h"
#include "app/auto_import/settings.h"
#include "app/auto_import/text_rules.h"
#include "app/auto_import/upload.h"
#include "app/auto_import/watch.h"
#include "app/core/base64.h"
#include "app/core/paths.h"
#include "app/core/runtime.h"
#include "app/db/kv.h"
#include "app/db/local_db.h"

namespace orvanta::auto_import {
namespace {

namespace fs = std::filesystem;

// Guards the pointer in scan_slot, not the files behind it. Those are const and shared, so a
// command that has copied the pointer can read them without the lock.
std::mutex g_scan_lock;
LastScan& scan_slot() {
  static LastScan s;
  return s;
}

// ---- records the UI sends ----

struct UploadIn {
  std::string id, moduleId;
};
// Says which module id now stands for a course key and module title. upload_held joins these to
// the held entries through held_module_key.
struct ModuleRef {
  std::string courseKey, moduleTitle, moduleId;
};

bool read_text(RecordReader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return false;
  out = std::move(*s);
  return true;
}

// The reader callback receives a field's position in this table, so the order here and the index
// tests in the callback must change together. The same holds for the other field tables below.
constexpr FieldSpec kUploadFields[] = {{"id", true}, {"moduleId", true}};
constexpr RecordShape kUploadShape{"struct UploadIn", "struct UploadIn with 2 elements",
                                   kUploadFields, true};
bool read_upload_in(RecordReader& r, UploadIn& o) {
  return read_record(r, kUploadShape,
                     [&](size_t i) { return read_text(r, i == 0 ? o.id : o.moduleId); })
      .has_value();
}

constexpr FieldSpec kHoldFields[] = {
    {"id", true}, {"courseKey", true}, {"moduleTitle", true}, {"kind", false}};
constexpr RecordShape kHoldShape{"struct HoldIn", "struct HoldIn with 4 elements", kHoldFields,
                                 true};
bool read_hold_in(RecordReader& r, HoldIn& o) {
  return read_record(r, kHoldShape,
                     [&](size_t i) {
                       if (i == 3) return read_opt_string(r, o.kind);
                       return read_text(r, i == 0 ? o.id : i == 1 ? o.courseKey : o.moduleTitle);
                     })
      .has_value();
}

constexpr FieldSpec kRefFields[] = {{"courseKey", true}, {"moduleTitle", true}, {"moduleId", true}};
constexpr RecordShape kRefShape{"struct ModuleRef", "struct ModuleRef with 3 elements", kRefFields,
                                true};
bool read_module_ref(RecordReader& r, ModuleRef& o) {
  return read_record(
             r, kRefShape,
             [&](size_t i) {
               return read_text(r, i == 0 ? o.courseKey : i == 1 ? o.moduleTitle : o.moduleId);
             })
      .has_value();
}

constexpr FieldSpec kModuleFields[] = {{"title", true}, {"week", false}, {"text", false}};
constexpr RecordShape kModuleShape{"struct ModuleIn", "struct ModuleIn with 3 elements",
                                   kModuleFields, true};
bool read_module_in(RecordReader& r, ModuleIn& o) {
  return read_record(r, kModuleShape,
                     [&](size_t i) {
                       if (i == 0) return read_text(r, o.title);
                       if (i == 1) return read_opt_i64(r, o.week);
                       return read_opt_string(r, o.text);
                     })
      .has_value();
}

bool read_opt_texts(RecordReader& r, std::vector<std::string>& out) {
  return read_list(r, true, [&] {
    std::string s;
    if (!read_text(r, s)) return false;
    out.push_back(std::move(s));
    return true;
  });
}

constexpr FieldSpec kCourseFields[] = {
    {"key", true},         {"code", false},       {"title", false},  {"instructors", false},
    {"syllabusId", false}, {"objectives", false}, {"modules", false}};
constexpr RecordShape kCourseShape{"struct CourseIn", "struct CourseIn with 7 elements",
                                   kCourseFields, true};
bool read_course_in(RecordReader& r, CourseIn& o) {
  return read_record(r, kCourseShape,
                     [&](size_t i) {
                       switch (i) {
                         case 0:
                           return read_text(r, o.key);
                         case 1:
                           return read_opt_string(r, o.code);
                         case 2:
                           return read_opt_string(r, o.title);
                         case 3:
                           return read_opt_texts(r, o.instructors);
                         case 4:
                           return read_opt_string(r, o.syllabusId);
                         case 5:
                           return read_opt_texts(r, o.objectives);
                         // Position 6, the modules. A field added to kCourseFields needs a case of
                         // its own, or it would be read as a list of modules.
                         default:
                           return read_list(r, true, [&] {
                             ModuleIn m;
                             if (!read_module_in(r, m)) return false;
                             o.modules.push_back(std::move(m));
                             return true;
                           });
                       }
                     })
      .has_value();
}

// Fetches the argument as JSON, writes it out as compact text and reads that text again with a
// RecordReader, so that the shape checks of the record readers apply. A refused element fails the
// whole argument instead of being left out, and the reader's own message goes into the error when
// it has one.
template <class T>
Result<std::vector<T>> list_arg(const CommandArgs& args, std::string_view key,
                                bool (*read_one)(RecordReader&, T&)) {
  auto j = args.required<Json>(key);
  if (!j) return Err(j.take_error());
  std::vector<T> out;
  // A named local, because the reader works on a view of this text and the text must outlive it.
  std::string text = json_compact_text(*j);
  RecordReader r(text);
  bool ok = read_list(r, false, [&] {
    T v{};
    if (!read_one(r, v)) return false;
    out.push_back(std::move(v));
    return true;
  });
  if (!ok || !r.finish())
    return Err("invalid args `" + std::string(key) + "` for command `" + args.command() +
               "`: " + (r.error() ? r.error()->message : std::string("invalid value")));
  return out;
}

// The result points into the given scan and is valid only while the caller keeps that scan alive.
// Null means that the id is not in it, as can happen when a newer scan has replaced the one the id
// came from.
const ScannedFile* find_scanned(const std::vector<ScannedFile>& scan, const std::string& id) {
  for (const auto& f : scan)
    if (f.id == id) return &f;
  return nullptr;
}

// ---- scan ----

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  // Links and ".." are resolved for the part of the path that exists, and a missing tail is
  // accepted. An error gives an empty path, which auto_import_scan_allowed does not accept as a
  // folder or as a root.
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? fs::path() : r;
}

// Picks the files scored as syllabi, keeps one per course code and puts them in display order. The
// count of those kept goes out through syllabi_count for the event report, while fileCount in the
// answer covers all scanned files.
OrderedJson scan_answer(const std::vector<ScannedFile>& files,
                        const std::vector<std::string>& denied, std::int64_t since,
                        size_t* syllabi_count) {
  std::vector<const ScannedFile*> sel;
  for (const auto& f : files)
    if (f.score >= kSyllabusScore) sel.push_back(&f);
  // Newest first, because the loop below keeps the first file it meets for a code. Without this
  // order an outdated syllabus could displace the current one.
  std::stable_sort(sel.begin(), sel.end(), [](const ScannedFile* a, const ScannedFile* b) {
    return a->modifiedMs > b->modifiedMs;
  });
  std::set<std::string> codes;
  std::vector<const ScannedFile*> kept;
  for (const auto* f : sel) {
    // Codes are compared in upper case, so "bio 101" and "BIO 101" count as one course. Files
    // without a code cannot be compared and are all kept.
    if (f->code && !codes.insert(unicode_upper(*f->code)).second) continue;
    kept.push_back(f);
  }
  // The limit lies 30 days before since (2592000000 ms), so a file slightly older than the
  // requested period is not yet marked older.
  const std::int64_t older_before = since - 2592000000LL;
  // Recent files come before older ones; within each group, files without a code come first and
  // the rest follow by code. Two files without a code compare as equal, and the stable sort then
  // leaves them newest first from the earlier sort.
  std::stable_sort(kept.begin(), kept.end(), [&](const ScannedFile* a, const ScannedFile* b) {
    bool oa = a->modifiedMs < older_before, ob = b->modifiedMs < older_before;
    if (oa != ob) return !oa;
    if (a->code.has_value() != b->code.has_value()) return !a->code.has_value();
    if (a->code && b->code) return *a->code < *b->code;
    return false;
  });
  *syllabi_count = kept.size();
  OrderedJson list = OrderedJson::array();
  for (const auto* f : kept) {
    OrderedJson e;
    e["id"] = f->id;
    e["name"] = f->name;
    e["folder"] = f->folder;
    e["modifiedMs"] = f->modifiedMs;
    e["pages"] = f->pages;
    e["code"] = f->code ? OrderedJson(*f->code) : OrderedJson(nullptr);
    e["title"] = f->title ? OrderedJson(*f->title) : OrderedJson(nullptr);
    e["older"] = f->modifiedMs < older_before;
    list.push_back(std::move(e));
  }
  OrderedJson out;
  out["syllabi"] = std::move(list);
  out["fileCount"] = files.size();
  out["denied"] = denied;
  return out;
}

// Checks the folders, scans the permitted ones, stores the result as the last scan and answers
// with the syllabi found. It can also add the Downloads folder to the watch settings, and it
// reports what happened as events at the end.
CommandResult scan_command(const CommandArgs& args) {
  auto folders_j = args.required<std::vector<std::string>>("folders");
  if (!folders_j) return CommandResult::error(folders_j.take_error());
  OV_ARG(since_arg, args.optional<std::int64_t>("sinceMs"));
  OV_ARG(context, args.optional<std::string>("context"));
  const std::vector<std::string> folders = std::move(*folders_j);
  return guarded(args.task(), [&] {
    const std::int64_t now = now_ms();
    // A missing sinceMs, or one that is zero, negative or not in the past, is replaced by 365 days
    // ago (31536000000 ms).
    const std::int64_t since =
        since_arg && *since_arg > 0 && *since_arg < now ? *since_arg : now - 31536000000LL;
    // The scan reaches 90 days (7776000000 ms) further back than since. With the default that is
    // 455 days, and syllabi last changed more than 395 days ago are marked older in the answer.
    const std::int64_t min_modified = since - 7776000000LL;
    // Only folders the user chose (or the platform names) are read.
    std::vector<std::string> allowed;
    // Positions rather than texts, so that the refused folders can be merged below with those the
    // scan itself could not read, in the order of the request.
    std::unordered_set<size_t> refused;
    for (size_t i = 0; i < folders.size(); ++i) {
      if (auto_import_scan_allowed(folders[i]))
        allowed.push_back(folders[i]);
      else
        refused.insert(i);
    }
    ScanResult r = auto_import_scan_folders(args.app(), allowed, min_modified);
    std::vector<std::string> denied;
    {
      std::unordered_set<std::string> walked_denied(r.denied.begin(), r.denied.end());
      for (size_t i = 0; i < folders.size(); ++i)
        if (refused.count(i) || walked_denied.count(folders[i])) denied.push_back(folders[i]);
    }
    // Must come before the answer goes out, because the ids in the answer are looked up in this
    // stored scan by the commands that follow.
    auto_import_set_last_scan(r.files);
    auto_import_found_follow_disk(*r.files, args.app());  // found files renamed or deleted
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    size_t syllabi = 0;
    OrderedJson answer = scan_answer(*r.files, denied, since, &syllabi);
    std::vector<Json> events{
        auto_import_event_body("scan", context, folders.size(), r.files->size(), syllabi)};
    // Downloads watching.
    if (auto dl = auto_import_special_folder(FolderKind::Downloads)) {
      // Put in the UI's form, since the requested and denied folders are compared with it as exact
      // text.
      const std::string text = folder_ui_text(*dl);
      bool requested = std::find(folders.begin(), folders.end(), text) != folders.end();
      bool was_denied = std::find(denied.begin(), denied.end(), text) != denied.end();
      // Watching is set up only when this scan asked for Downloads and was not denied it.
      if (requested && !was_denied) {
        std::optional<Settings> next;
        auto stored = kv_get(kWatchKey);
        std::optional<Settings> cur;
        if (stored && *stored)
          if (auto d = auto_import_decode_settings(**stored)) cur = std::move(*d);
        // Without usable settings, watching starts with Downloads as its one folder. Enabled
        // settings gain the folder if it is not listed yet. Disabled settings are left alone, so a
        // watch that was turned off is not turned on again by a scan.
        if (!cur) {
          next = Settings{true, {text}, false, 0};
        } else if (cur->enabled && std::find(cur->folders.begin(), cur->folders.end(), text) ==
                                       cur->folders.end()) {
          next = *cur;
          next->folders.push_back(text);
        }
        // The settings are saved before the watcher is told to apply them, and a failed save
        // produces neither a change of the watcher nor a watch_on event. The scan's answer is
        // returned either way.
        if (next && auto_import_save_settings(*next)) {
          auto_import_watch_apply(args.app());
          events.push_back(auto_import_event_body("watch_on", context, 1, 0, 0));
        }
      }
    }
    auto_import_send_events(std::move(events));
    return CommandResult::ordered(std::move(answer));
  });
}

// ---- syllabus parsing ----

const char* mime_of(const std::string& ext) {
  if (ext == "pdf") return "application/pdf";
  if (ext == "docx")
    return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  if (ext == "pptx")
    return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  return "application/octet-stream";
}

// Sends one scanned file to the parse service, as extracted text when there is enough of it and as
// the original file otherwise.
CommandResult parse_syllabus(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  OV_ARG(language, args.optional<std::string>("language"));
  auto scan = auto_import_last_scan();
  if (!scan) return CommandResult::error(kScanAgainText);
  const ScannedFile* f = find_scanned(*scan, id);
  if (!f) return CommandResult::error("file not found \xE2\x80\x94 scan again");
  const fs::path path = f->path;
  const std::string name = f->name, ext = f->ext;
  // Path, name and extension have been copied, so the scan can be released before the slow work
  // instead of being kept in memory by it. The pointer f must not be used from here on.
  scan.reset();
  return guarded(args.task(), [&] {
    auto ex = auto_import_extract_text(path, ext, 60, 150000);
    std::string text = ex ? std::move(ex->text) : std::string();
    Json file;
    // At least 600 bytes must remain after trimming. A document that yields 599 or fewer, such as
    // one made of page images, is sent as the file itself, and so is one whose extraction failed.
    if (trim_unicode_space(text).size() > 599) {
      file = {{"data", base64_encode(text)},
              {"mime", "text/plain"},
              {"filename", name_stem(name) + ".txt"}};
    } else {
      auto bytes = read_file(path);
      if (!bytes) return CommandResult::error(bytes.take_error());
      file = {{"data", base64_encode(*bytes)}, {"mime", mime_of(ext)}, {"filename", name}};
    }
    Json body{{"files", Json::array({std::move(file)})}};
    if (language && !language->empty()) body["language"] = *language;
    auto r = api_call_json(HttpMethod::Post, "/courses/parse", body, true);
    if (!r) return CommandResult::error(r.take_error());
    return CommandResult::value(std::move(*r));
  });
}

// ---- matching ----

CommandResult match_command(const CommandArgs& args) {
  auto courses_r = list_arg<CourseIn>(args, "courses", &read_course_in);
  if (!courses_r) return CommandResult::error(courses_r.take_error());
  OV_ARG(exclude, args.required<std::vector<std::string>>("exclude"));
  auto scan = auto_import_last_scan();
  if (!scan) return CommandResult::error(kScanAgainText);
  const std::vector<CourseIn> courses = std::move(*courses_r);
  return guarded(args.task(), [&] {
    // This refers into the scan, so the shared pointer is kept for the whole run. A new scan or a
    // forget in the meantime does not change what is matched here.
    const std::vector<ScannedFile>& files = *scan;
    std::unordered_set<std::string> excluded(exclude.begin(), exclude.end());
    std::unordered_set<std::string> uploaded;
    for (auto& h : auto_import_load_uploaded()) uploaded.insert(std::move(h));
    // Runs parallel to courses. A course without a syllabus id, with an id that is not in the scan
    // or with an unreadable file still gets an empty entry, so that the positions stay aligned.
    std::vector<std::optional<std::string>> syllabus;
    for (const auto& c : courses) {
      std::optional<std::string> text;
      if (c.syllabusId)
        if (const ScannedFile* s = find_scanned(files, *c.syllabusId))
          if (auto ex = auto_import_extract_text(s->path, s->ext, 60, 150000))
            text = std::move(ex->text);
      syllabus.push_back(std::move(text));
    }
    std::vector<std::string> names;
    DocCounts counts;
    // Every file is counted, including those skipped later, so the weights reflect the whole scan.
    // The names of a file's copies are added to its own name, and the joined text is kept by
    // position for the scoring below.
    for (const auto& f : files) {
      std::string n = f.name;
      for (const auto& c : f.copies) n += " " + c;
      auto_import_count_terms(counts, file_tokens(n, f.text));
      names.push_back(std::move(n));
    }
    // Weights a term by the natural logarithm of file count over files containing it. Among 100
    // files, a term in 10 of them weighs ln 10, about 2.30, and one in all 100 weighs 0. A term
    // found nowhere gets ln 101, about 4.62, slightly more than the 4.61 of a term in a single
    // file.
    IdfWeights w;
    {
      float N = files.empty() ? 1.0f : static_cast<float>(files.size());
      for (const auto& [t, df] : counts.term_counts)
        w.weights[t] = std::log(N / static_cast<float>(df));
      w.unseen_weight = std::log(N + 1.0f);
    }
    CourseMatcher m = auto_import_build_matcher(courses, syllabus, std::move(w));
    OrderedJson out = OrderedJson::array();
    for (size_t i = 0; i < files.size(); ++i) {
      const ScannedFile& f = files[i];
      // Syllabi are left out because they are offered by the scan answer. Uploaded files are
      // recognised by content hash, so a renamed copy is skipped too.
      if (excluded.count(f.id) || f.score >= kSyllabusScore || uploaded.count(f.sha256)) continue;
      auto a = auto_import_score_course(m, names[i], f.text);
      if (!a) continue;
      // A PDF of 150 pages or more still gets its course, but no module, and its confidence is
      // "unsure" whatever the score says.
      bool textbook = f.ext == "pdf" && f.pages >= 150;
      OrderedJson e;
      e["id"] = f.id;
      e["name"] = f.name;
      e["folder"] = f.folder;
      e["ext"] = f.ext;
      e["size"] = f.size;
      e["pages"] = f.pages;
      e["modifiedMs"] = f.modifiedMs;
      e["courseKey"] = courses[a->course].key;
      e["moduleIndex"] = !textbook && a->module ? OrderedJson(*a->module) : OrderedJson(nullptr);
      e["confidence"] = textbook ? "unsure" : confidence_text(a->confidence);
      e["textbook"] = textbook;
      out.push_back(std::move(e));
    }
    return CommandResult::ordered(std::move(out));
  });
}

// ---- hold and upload ----

CommandResult upload_command(const CommandArgs& args) {
  auto items = list_arg<UploadIn>(args, "items", &read_upload_in);
  if (!items) return CommandResult::error(items.take_error());
  OV_ARG(language, args.optional<std::string>("language"));
  auto scan = auto_import_last_scan();
  if (!scan) return CommandResult::error(kScanAgainText);
  std::vector<UploadJob> jobs;
  // Ids that are not in the last scan are passed over without an error, so the import may start
  // with fewer jobs than there were items.
  for (const auto& it : *items)
    if (const ScannedFile* f = find_scanned(*scan, it.id))
      // The path's own bytes, so that names that are not UTF-8 still upload.
      jobs.push_back({f->path.native(), f->name, f->ext, f->sha256, it.moduleId, std::nullopt});
  auto r = auto_import_start_import(args.app(), std::move(jobs), language);
  if (!r) return CommandResult::error(r.take_error());
  return CommandResult::value(*r);
}

// Replaces the stored held list with the given items instead of adding to it. If none of them is
// in the scan, the key is deleted and the answer is 0.
CommandResult hold_command(const CommandArgs& args) {
  auto items = list_arg<HoldIn>(args, "items", &read_hold_in);
  if (!items) return CommandResult::error(items.take_error());
  auto scan = auto_import_last_scan();
  if (!scan) return CommandResult::error(kScanAgainText);
  auto held = auto_import_held_from_scan(*items, *scan);
  if (held.empty()) {
    if (auto d = db_kv_delete(kHeldKey); !d) return CommandResult::error(d.take_error());
    return CommandResult::value(0);
  }
  if (auto p = kv_put(kHeldKey, encode_held_list(held)); !p)
    return CommandResult::error(p.take_error());
  return CommandResult::value(held.size());
}

CommandResult held_count(const CommandArgs&) {
  return CommandResult::value(auto_import_load_held().size());
}

// Uploads the held files whose course and module title now have a module id, then removes them
// from the stored list. It needs no scan, since the held entries carry everything an upload job
// takes.
CommandResult upload_held(const CommandArgs& args) {
  auto modules = list_arg<ModuleRef>(args, "modules", &read_module_ref);
  if (!modules) return CommandResult::error(modules.take_error());
  OV_ARG(title, args.required<std::string>("syllabusTitle"));
  OV_ARG(language, args.optional<std::string>("language"));
  std::unordered_map<std::string, std::string> by_key;
  // When two modules give the same key, the later one wins.
  for (const auto& m : *modules) by_key[held_module_key(m.courseKey, m.moduleTitle)] = m.moduleId;
  // The paired entries are taken out of the list as it is once the import has started, so that
  // a hold made meanwhile, and files whose module does not exist yet, stay held.
  auto cur = kv_get(kHeldKey);
  std::vector<Held> list;
  if (cur && *cur) list = decode_held_list(**cur);
  std::vector<UploadJob> jobs;
  std::vector<Held> paired;
  for (const auto& h : list) {
    auto it = by_key.find(held_module_key(h.courseKey, h.moduleTitle));
    if (it == by_key.end()) continue;
    paired.push_back(h);
    // The syllabus title goes only with entries of kind "syllabus"; the other jobs carry none.
    jobs.push_back(
        {path_to_open(h.path, h.pathBytes), h.name, h.ext, h.sha256, it->second,
         h.kind && *h.kind == "syllabus" ? std::optional<std::string>(title) : std::nullopt});
  }
  // Comes before the list is changed, so that when the import does not start, the entries are
  // still held and can be tried again.
  auto started = auto_import_start_import(args.app(), std::move(jobs), language);
  if (!started) return CommandResult::error(started.take_error());
  if (!cur) return CommandResult::error(cur.take_error());
  // The list is decoded again inside kv_change, because it may have changed since it was read
  // above. Entries are compared on all their fields, so a file held again under another module
  // does not count as paired.
  Status w = kv_change({kHeldKey}, [&](KvValues& values) {
    std::vector<Held> unpaired;
    if (values[0])
      for (auto& h : decode_held_list(*values[0]))
        if (std::find(paired.begin(), paired.end(), h) == paired.end())
          unpaired.push_back(std::move(h));
    values[0] =
        unpaired.empty() ? std::nullopt : std::optional<std::string>(encode_held_list(unpaired));
    return true;
  });
  if (!w) return CommandResult::error(w.take_error());
  return CommandResult::value(*started);
}

// ---- folders and state ----

CommandResult folders_command(const CommandArgs&) {
  OrderedJson out = OrderedJson::array();
  for (const auto& s : auto_import_folder_statuses()) out.push_back(folder_status_json(s));
  return CommandResult::ordered(std::move(out));
}

// Takes a folder out of the store, after which it no longer serves as a permitted root for scans.
// The path must equal the stored text exactly; one that matches nothing leaves the list as it was
// and still succeeds.
CommandResult remove_folder(const CommandArgs& args) {
  OV_ARG(path, args.required<std::string>("path"));
  static std::mutex store_lock;  // one rewrite of the store at a time
  std::lock_guard<std::mutex> l(store_lock);
  auto store = auto_import_load_folders();
  std::erase_if(store.folders, [&](const Saved& s) { return s.path == path; });
  if (auto s = auto_import_save_folders(store.folders); !s)
    return CommandResult::error(s.take_error());
  return CommandResult::value(nullptr);
}

CommandResult uploading_command(const CommandArgs&) {
  return CommandResult::value(auto_import_uploading());
}

CommandResult forget_command(const CommandArgs&) {
  auto_import_forget_scan();
  return CommandResult::value(nullptr);
}

CommandResult sandboxed_command(const CommandArgs&) { return CommandResult::value(false); }

}  // namespace

// Returns a copy of the shared pointer, which keeps that scan alive for the caller even if the
// slot is replaced or cleared. Callers must test it for null.
LastScan auto_import_last_scan() {
  std::lock_guard<std::mutex> l(g_scan_lock);
  return scan_slot();
}
void auto_import_set_last_scan(LastScan scan) {
  std::lock_guard<std::mutex> l(g_scan_lock);
  scan_slot() = std::move(scan);
}
// Clears just the slot; the files are freed once the last command still holding a copy has
// finished.
void auto_import_forget_scan() {
  std::lock_guard<std::mutex> l(g_scan_lock);
  scan_slot().reset();
}

std::string encode_held_list(const std::vector<Held>& list) {
  OrderedJson a = OrderedJson::array();
  for (const auto& h : list) {
    OrderedJson o;
    o["path"] = h.path;
    o["name"] = h.name;
    o["ext"] = h.ext;
    o["sha256"] = h.sha256;
    o["courseKey"] = h.courseKey;
    o["moduleTitle"] = h.moduleTitle;
    o["kind"] = h.kind ? OrderedJson(*h.kind) : OrderedJson(nullptr);
    // Dumping JSON fails on strings that are not valid UTF-8, so raw path bytes go in as base64
    // and path itself has to be display text.
    if (h.pathBytes) o[kPathBytesKey] = encode_path_bytes(*h.pathBytes);
    a.push_back(std::move(o));
  }
  return a.dump();
}

std::vector<Held> decode_held_list(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return {};
  std::vector<Held> out;
  for (const auto& e : j) {
    if (!e.is_object()) return {};
    Held h;
    // The two arrays run in parallel and the loop bound is their length. Another required field
    // would make every list stored without it decode as empty, so an added field should be
    // optional, as pathBytes is.
    std::string* fields[] = {&h.path, &h.name, &h.ext, &h.sha256, &h.courseKey, &h.moduleTitle};
    const char* keys[] = {"path", "name", "ext", "sha256", "courseKey", "moduleTitle"};
    for (int i = 0; i < 6; ++i) {
      auto it = e.find(keys[i]);
      if (it == e.end() || !it->is_string()) return {};
      *fields[i] = it->get<std::string>();
    }
    // The kind may be absent or null, but a value of another type rejects the whole list.
    if (auto k = e.find("kind"); k != e.end() && !k->is_null()) {
      if (!k->is_string()) return {};
      h.kind = k->get<std::string>();
    }
    // Bytes that do not decode leave the entry as older versions wrote it: display text only.
    if (auto b = e.find(kPathBytesKey); b != e.end() && b->is_string())
      h.pathBytes = decode_path_bytes(b->get_ref<const std::string&>());
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<Held> auto_import_load_held() {
  auto v = kv_get(kHeldKey);
  // A failed read and an absent value both give an empty list, so callers cannot tell them apart.
  if (!v || !*v) return {};
  return decode_held_list(**v);
}

// Copies what an upload needs out of the scan, so the entries outlast it. The order of the items
// is kept, and ids that are not in the scan are left out.
std::vector<Held> auto_import_held_from_scan(const std::vector<HoldIn>& items,
                                             const std::vector<ScannedFile>& scan) {
  std::vector<Held> out;
  for (const auto& it : items)
    if (const ScannedFile* f = find_scanned(scan, it.id))
      out.push_back({path_text(f->path), f->name, f->ext, f->sha256, it.courseKey, it.moduleTitle,
                     it.kind, path_bytes_beside_text(f->path.native())});
  return out;
}

// " Week 1 " and "week 1" give the same key, while the course key must match exactly. The
// separator keeps the parts distinct: without it, "a" with "bc" and "ab" with "c" would both give
// "abc".
std::string held_module_key(const std::string& courseKey, const std::string& moduleTitle) {
  return courseKey + "\x1F" + unicode_lower(trim_unicode_space(moduleTitle));
}

Json auto_import_event_body(const std::string& kind, const std::optional<std::string>& context,
                            std::uint64_t folders, std::uint64_t files, std::uint64_t syllabi) {
  return Json{{"kind", kind},       {"platform", "desktop"}, {"context", context.value_or("")},
              {"folders", folders}, {"files", files},        {"syllabi", syllabi}};
}

void auto_import_send_events(std::vector<Json> bodies) {
  try {
    // One thread reports all the bodies in turn, since a thread for each could deliver them out of
    // order. It owns the bodies, so it can outlive the caller.
    std::thread([bodies = std::move(bodies)] {
      for (const auto& b : bodies) auto_import_report_event(b);
    }).detach();
  } catch (...) {
    // No thread for the report: it is dropped.
  }
}

void auto_import_send_event(const std::string& kind, const std::optional<std::string>& context,
                            std::uint64_t folders, std::uint64_t files, std::uint64_t syllabi) {
  auto_import_send_events({auto_import_event_body(kind, context, folders, files, syllabi)});
}

bool auto_import_scan_allowed(const std::string& folder) {
  // Both the folder and the roots are resolved before they are compared, so a link is judged by
  // where it leads. A link in Downloads to /srv/data is permitted only if /srv/data lies in one of
  // the roots.
  fs::path want = resolved(folder_from_ui_text(folder));
  if (want.empty()) return false;
  std::vector<fs::path> roots;
  for (auto k : {FolderKind::Downloads, FolderKind::Documents, FolderKind::Desktop})
    if (auto p = auto_import_special_folder(k)) roots.push_back(resolved(*p));
  for (const auto& s : auto_import_load_folders().folders)
    roots.push_back(resolved(folder_from_ui_text(s.path)));
  for (const auto& r : roots) {
    // A special or stored folder that could not be resolved permits nothing.
    if (r.empty()) continue;
    if (path_components_key(want.native()) == path_components_key(r.native()) ||
        path_inside(want.native(), r.native()))
      return true;
  }
  return false;
}

void bind_review_commands(CommandBinder& b) {
  b.bind("auto_import_scan", &scan_command);
  b.bind("auto_import_parse_syllabus", &parse_syllabus);
  b.bind("auto_import_match", &match_command);
  b.bind("auto_import_upload", &upload_command);
  b.bind("auto_import_hold", &hold_command);
  b.bind("auto_import_held_count", &held_count);
  b.bind("auto_import_upload_held", &upload_held);
  b.bind("auto_import_folders", &folders_command);
  b.bind("auto_import_remove_folder", &remove_folder);
  b.bind("auto_import_uploading", &uploading_command);
  b.bind("auto_import_forget", &forget_command);
  b.bind("auto_import_sandboxed", &sandboxed_command);
  // Both names answer the same question with one body.
  b.bind("web_view_supported", &sandboxed_command);
}

}  // namespace orvanta::auto_import
