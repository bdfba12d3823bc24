/*
 * Serves the UI's commands for folder watching and for files that were opened with the
 * application. The watching commands save the settings and start or stop the watcher, then answer
 * with a status built afresh from what is stored and what is running. The opened-file commands
 * that name a path first put it through the resolve hook and work on the path it gives back, so a
 * path the hook does not know is refused before any file is touched. The hooks are shared state
 * behind a mutex, and until set_opened_file_hooks has run the take command answers an empty list
 * and the others an error.
 */
#include <sys/stat.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/auto_import/extract.h"
#include "app/auto_import/found_store.h"
#include "app/auto_import/matcher.h"
#include "app/auto_import/records.h"
#include "app/auto_import/remote.h"
#include "app/auto_import/review.h"
#include "app/auto_import/scan.h"
#include "app/auto_import/settings.h"
#include "app/auto_import/upload.h"
#include "app/auto_import/watch.h"
#include "app/core/paths.h"
#include "app/core/runtime.h"
#include "app/core/utf8.h"

namespace orvanta::auto_import {
namespace {

namespace fs = std::filesystem;

// Held just long enough to copy a function out of hooks() or to replace them. The copied hook runs
// after the lock is released, so a slow hook does not hold up other commands.
std::mutex g_hooks_lock;
OpenedFileHooks& hooks() {
  static OpenedFileHooks h;
  return h;
}

// ---- watching ----

OrderedJson watch_status() {
  // The settings say what was asked for and "running" says what is so: "enabled" can be true with
  // "running" false once a watcher has ended by itself.
  Settings s = auto_import_load_settings();
  OrderedJson o;
  o["enabled"] = s.enabled;
  o["folders"] = s.folders;
  o["autoAdd"] = s.autoAdd;
  o["running"] = auto_import_watch_running();
  o["found"] = auto_import_load_found().size();
  return o;
}

CommandResult watch_get(const CommandArgs&) { return CommandResult::ordered(watch_status()); }

CommandResult watch_set(const CommandArgs& args) {
  OV_ARG(enabled, args.required<bool>("enabled"));
  OV_ARG(folders, args.required<std::vector<std::string>>("folders"));
  OV_ARG(auto_add, args.required<bool>("autoAdd"));
  // Read before the save below, because the event and the kept lastMs both depend on what the
  // switch was before.
  Settings old = auto_import_load_settings();
  // Sent on a change of the switch alone; saving other folders while watching stays on reports
  // nothing.
  if (enabled != old.enabled)
    auto_import_send_event(enabled ? "watch_on" : "watch_off", std::nullopt, folders.size(), 0, 0);
  // The time of the last run survives only if watching was on and stays on. Going from off to on
  // gives 0, so a newly switched-on watcher does not carry on from an old run.
  Settings next{enabled, folders, auto_add, old.enabled && enabled ? old.lastMs : 0};
  if (auto s = auto_import_save_settings(next); !s) return CommandResult::error(s.take_error());
  // The save has to come first: auto_import_watch_apply is handed the application and no folders.
  if (enabled)
    auto_import_watch_apply(args.app());
  else
    auto_import_watch_stop();
  return CommandResult::ordered(watch_status());
}

bool read_text(RecordReader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return false;
  out = std::move(*s);
  return true;
}

// The order must match the pointers in read_copy, which picks the target by field index: index 2
// is titleMany in both.
constexpr FieldSpec kCopyFields[] = {
    {"title", true}, {"body", true}, {"titleMany", true}, {"bodyMany", true}};
constexpr RecordShape kCopyShape{"struct Copy", "struct Copy with 4 elements", kCopyFields, true};
bool read_copy(RecordReader& r, Copy& c) {
  std::string* f[] = {&c.title, &c.body, &c.titleMany, &c.bodyMany};
  return read_record(r, kCopyShape, [&](size_t i) { return read_text(r, *f[i]); }).has_value();
}

CommandResult watch_resume(const CommandArgs& args) {
  OV_ARG(copy_json, args.optional<Json>("copy"));
  // Without a copy the texts set earlier stay. A copy that does not decode returns an error before
  // the texts or the watcher are touched.
  if (copy_json) {
    auto c = decode_value<Copy>(*copy_json, &read_copy);
    if (!c)
      return CommandResult::error("invalid args `copy` for command `" + args.command() +
                                  "`: " + c.error());
    set_notification_copy(*c);
  }
  auto_import_watch_apply(args.app());
  return CommandResult::ordered(watch_status());
}

// ---- files opened with the application ----

std::optional<std::string> opened(const std::string& p) {
  std::function<std::optional<std::string>(const std::string&)> resolve;
  {
    std::lock_guard<std::mutex> l(g_hooks_lock);
    resolve = hooks().resolve;
  }
  // With no hook installed no path counts as opened, and callers answer kNotOpened.
  if (!resolve) return std::nullopt;
  return resolve(p);
}

constexpr const char* kNotOpened = "not an opened file";

CommandResult open_take(const CommandArgs&) {
  std::function<std::vector<std::string>()> take;
  {
    std::lock_guard<std::mutex> l(g_hooks_lock);
    take = hooks().take;
  }
  OrderedJson out = OrderedJson::array();
  if (!take) return CommandResult::ordered(std::move(out));
  for (const auto& p : take()) {
    OrderedJson o;
    // Text that gives the file's bytes back: two names that are not UTF-8 stay two files.
    o["path"] = path_ui_text(p);
    o["name"] = ordinary_last_name(fs::path(path_ui_text(p)));
    // The raw path is used here, not the UI text, since the file system knows the file by its own
    // bytes. A file that cannot be examined is still listed, with size 0.
    struct stat sb;
    o["size"] = ::stat(p.c_str(), &sb) == 0 ? static_cast<std::uint64_t>(sb.st_size) : 0;
    out.push_back(std::move(o));
  }
  return CommandResult::ordered(std::move(out));
}

CommandResult open_read(const CommandArgs& args) {
  OV_ARG(named, args.required<std::string>("path"));
  const auto path = opened(named);
  if (!path) return CommandResult::error(kNotOpened);
  return guarded(args.task(), [&] {
    auto bytes = read_file(*path);
    if (!bytes) return CommandResult::error(bytes.take_error());
    return CommandResult::bytes(Bytes(bytes->begin(), bytes->end()));
  });
}

// Tries a sure local match, then the service, then a loose local match. An error means the file
// could not be read; an empty optional means there is nothing to suggest.
Result<std::optional<OrderedJson>> suggest_module(const fs::path& path) {
  auto f = auto_import_classify_path(path, "");
  if (!f) return Err(std::string("unreadable"));
  const std::vector<CourseProfile> profiles = auto_import_build_profiles();
  if (profiles.empty()) return std::optional<OrderedJson>{};
  // Kept in the order of the profiles, so the course index a match returns also indexes profiles
  // in answer.
  std::vector<CourseIn> courses;
  for (const auto& p : profiles) courses.push_back(p.course);
  const CourseMatcher m = auto_import_build_matcher(courses, {}, auto_import_idf_weights({}));
  auto answer = [&](size_t c, size_t mod, bool sure) {
    OrderedJson o;
    o["courseId"] = profiles[c].course.key;
    o["moduleId"] = profiles[c].module_ids[mod].first;
    o["sure"] = sure;
    return std::optional<OrderedJson>(std::move(o));
  };
  // A match that is not sure, or has no module, is not used here; the service gets its say first.
  auto strict = auto_import_score_course(m, f->name, f->text);
  if (strict && strict->module && strict->confidence == Confidence::Sure)
    return answer(strict->course, *strict->module, true);
  auto remote = auto_import_classify_remote(*f, profiles);
  if (remote) {
    // The service replied and found no match. That settles it: the loose match below is for when
    // no reply was had.
    if (!*remote) return std::optional<OrderedJson>{};
    return answer((*remote)->first, (*remote)->second, false);
  }
  auto loose = auto_import_loose_match(m, f->name, f->text);
  if (loose && loose->module) return answer(loose->course, *loose->module, false);
  return std::optional<OrderedJson>{};
}

CommandResult open_suggest(const CommandArgs& args) {
  OV_ARG(named, args.required<std::string>("path"));
  const auto path = opened(named);
  if (!path) return CommandResult::error(kNotOpened);
  return guarded(args.task(), [&] {
    auto r = suggest_module(*path);
    if (!r) return CommandResult::error(r.take_error());
    return CommandResult::ordered(*r ? **r : OrderedJson(nullptr));
  });
}

CommandResult open_upload(const CommandArgs& args) {
  OV_ARG(named, args.required<std::string>("path"));
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(language, args.optional<std::string>("language"));
  const auto path = opened(named);
  if (!path) return CommandResult::error(kNotOpened);
  return guarded(args.task(), [&] {
    std::string name = ordinary_last_name(*path);
    std::string ext;
    if (auto e = name_extension(name)) ext = unicode_lower(*e);
    // Hashed before the upload because the job carries the hash, and the same value marks the file
    // afterwards.
    auto sha = auto_import_file_sha256(*path);
    if (!sha) return CommandResult::error("unreadable");
    UploadJob job{*path, name, ext, *sha, module_id, std::nullopt};
    auto r = auto_import_upload_file(job, language);
    if (!r) return CommandResult::error(r.take_error());
    // Reached only after a successful upload, so a failed one leaves the file unmarked.
    auto_import_mark_uploaded({*sha});
    return CommandResult::value(r->documentId ? Json(*r->documentId) : Json(nullptr));
  });
}

}  // namespace

void set_opened_file_hooks(OpenedFileHooks h) {
  std::lock_guard<std::mutex> l(g_hooks_lock);
  hooks() = std::move(h);
}

void bind_watch_commands(CommandBinder& b) {
  b.bind("auto_import_watch_get", &watch_get);
  b.bind("auto_import_watch_set", &watch_set);
  b.bind("auto_import_watch_resume", &watch_resume);
  b.bind("open_with_take", &open_take);
  b.bind("open_with_read", &open_read);
  b.bind("open_with_suggest", &open_suggest);
  b.bind("open_with_upload", &open_upload);
}

}  // namespace orvanta::auto_import
