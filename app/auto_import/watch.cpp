/*
 * Watches the chosen folders on a detached thread and turns new course files into entries of the
 * found list, uploads, notifications and events. Applying the settings fills a single slot with
 * the folders and a stop flag and starts the thread. File changes reach that thread through a
 * queue, wait there until the file is quiet, and are then classified and matched against the
 * courses. The slot, the notification texts and the list of live file watchers each have their own
 * lock, and a thread is ended by its flag, not joined.
 */
#include "app/auto_import/watch.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "app/api/request_helpers.h"
#include "app/auto_import/auto_import_control.h"
#include "app/auto_import/inotify_watch.h"
#include "app/auto_import/matcher.h"
#include "app/auto_import/records.h"
#include "app/auto_import/remote.h"
#include "app/auto_import/scan.h"
#include "app/core/desktop.h"
#include "app/core/paths.h"
#include "app/core/utf8.h"

namespace orvanta::auto_import {
namespace {

namespace fs = std::filesystem;

// Guards the texts in copy_slot(), which can be set and read from different threads. The slot is
// empty until set_notification_copy is called, and notify_desktop then falls back to kBuiltInCopy.
std::mutex g_copy_lock;
std::optional<Copy>& copy_slot() {
  static std::optional<Copy> c;
  return c;
}

const Copy kBuiltInCopy{"Found a file for {{course}}",
                        "\xE2\x80\x9C{{name}}\xE2\x80\x9D looks like {{module}}. Open OrvantaHQ to "
                        "add it.",
                        "Found {{count}} new course files",
                        "Open OrvantaHQ to review and add them."};

// Asks the service which of the hashes it already knows. A failed call or an answer of another
// shape gives an empty set, so the files go on to matching instead of being lost. No request is
// made for an empty list.
std::unordered_set<std::string> known_hashes(const std::vector<std::string>& hashes) {
  std::unordered_set<std::string> out;
  if (hashes.empty()) return out;
  auto r = api_call_json(HttpMethod::Post, "/documents/auto-import/found/known",
                         Json{{"sha256", hashes}}, true);
  if (!r || !r->is_object()) return out;
  auto it = r->find("known");
  if (it == r->end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.insert(e.get<std::string>());
  return out;
}

// Needs at least one entry, since entries[0] fills the templates in both branches. One entry uses
// the single texts; three entries use the others, for example "Found 3 new course files". Without
// an app the desktop notification is still shown, but no event is sent.
void notify_desktop(const std::shared_ptr<AppHandle>& app, const std::vector<Found>& entries) {
  Copy copy = notification_copy().value_or(kBuiltInCopy);
  std::string title, body;
  if (entries.size() == 1) {
    title = auto_import_fill_template(copy.title, 1, entries[0]);
    body = auto_import_fill_template(copy.body, 1, entries[0]);
  } else {
    title = auto_import_fill_template(copy.titleMany, entries.size(), entries[0]);
    body = auto_import_fill_template(copy.bodyMany, entries.size(), entries[0]);
  }
  (void)desktop()->show_notification("Orvanta", title, body);
  if (app)
    app->emit("notification:new",
              Json{{"id", 0}, {"route", "/auto-import/found"}, {"kind", "files_found"}});
}

// ---- the watcher ----

struct SlotEntry {
  // The folders are kept to tell whether new settings change what is watched. The flag serves both
  // to stop the thread and to identify it, since each thread gets its own.
  std::vector<std::string> folders;
  std::shared_ptr<std::atomic<bool>> stop;
};
std::mutex g_slot_lock;
std::optional<SlotEntry>& watcher_slot() {
  static std::optional<SlotEntry> s;
  return s;
}
// Counts threads that were told to stop but have not ended yet, so it can be above zero with an
// empty slot and above one after a change of folders.
std::atomic<int> g_live_threads{0};

// The running watchers' file-change watchers, for the test hook only.
std::mutex g_watchers_lock;
// The pointers are not owned. Each is removed under g_watchers_lock before its watcher is
// destroyed, so a holder of the lock can use what it finds here.
std::vector<FileWatcher*>& live_watchers() {
  static std::vector<FileWatcher*> v;
  return v;
}

// Paths from the file-change watcher's thread to the watcher thread, each marked when it was
// removed (or moved away) rather than created or changed.
class Channel {
 public:
  void push(std::string p, bool removed = false) {
    std::lock_guard<std::mutex> l(m_);
    q_.push_back({std::move(p), removed});
    cv_.notify_one();
  }
  void close() {
    std::lock_guard<std::mutex> l(m_);
    closed_ = true;
    cv_.notify_one();
  }
  enum class Got { Path, Timeout, Closed };
  // Returns the next path, or reports the timeout or the end. out and removed are written for
  // Got::Path alone.
  Got wait(std::chrono::steady_clock::time_point until, std::string& out, bool& removed) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_until(l, until, [&] { return !q_.empty() || closed_; });
    // The queue is looked at before closed_, so paths pushed before the close are still delivered,
    // and Closed comes once the queue is empty.
    if (!q_.empty()) {
      out = std::move(q_.front().first);
      removed = q_.front().second;
      q_.pop_front();
      return Got::Path;
    }
    return closed_ ? Got::Closed : Got::Timeout;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, bool>> q_;
  bool closed_ = false;
};

// Decides from the path alone whether a changed file is one to pick up: a pdf, docx or pptx in a
// watched folder, at most four folders deep, with no excluded folder or project root on the way.
// For folder /home/u/Docs and path /home/u/Docs/a/b/x.pdf the folders checked are a and b.
bool admitted(const std::string& path, const std::vector<std::string>& folders) {
  std::string name = ordinary_last_name(path);
  auto ext = name_extension(name);
  if (!ext) return false;
  std::string e = unicode_lower(*ext);
  if (e != "pdf" && e != "docx" && e != "pptx") return false;
  // With nested watched folders the longest one that holds the path is taken, so the depth is
  // counted from the nearest of them.
  const std::string* best = nullptr;
  for (const auto& f : folders)
    if (path_inside(path, f) && (!best || f.size() >= best->size())) best = &f;
  if (!best) return false;
  std::string p = path_components_key(path), f = path_components_key(*best);
  // The root folder already ends in its slash, so one character is cut; for other folders the
  // slash after the name is cut too.
  std::string rest = f == "/" ? p.substr(1) : p.substr(f.size() + 1);
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    size_t sl = rest.find('/', pos);
    parts.push_back(rest.substr(pos, sl == std::string::npos ? std::string::npos : sl - pos));
    if (sl == std::string::npos) break;
    pos = sl + 1;
  }
  // The last part is the file name. What remains are the folders in between, and a fifth one
  // refuses the file.
  parts.pop_back();
  if (parts.size() > 4) return false;
  fs::path dir = *best;
  // Checks each folder from the top down. The watched folder itself is not checked, because the
  // user chose it.
  for (const auto& c : parts) {
    if (auto_import_is_excluded_dir(utf8_lossy(c))) return false;
    dir /= c;
    if (auto_import_is_project_root(dir)) return false;
  }
  return true;
}

// The scan's label for a file of the watched folder `dirs[i]`: the last name of `folders[i]`, the
// folder's text as the UI gave it.
std::string folder_label(const std::string& path, const std::vector<std::string>& dirs,
                         const std::vector<std::string>& folders) {
  // dirs and folders must have the same length and order, as watch_start builds one from the
  // other. The first folder that holds the path gives the label.
  for (size_t i = 0; i < dirs.size(); ++i)
    if (path_inside(path, dirs[i])) return ordinary_last_name(folders[i]);
  return {};
}

void count_file(DocCounts& counts, const ScannedFile& f) {
  auto_import_count_terms(counts, file_tokens(f.name, f.text));
}

// stat follows a symbolic link, so the size is that of the target. On failure ok is false and the
// 0 means nothing.
std::int64_t file_size_following(const std::string& path, bool* ok) {
  struct stat sb;
  *ok = ::stat(path.c_str(), &sb) == 0;
  return *ok ? static_cast<std::int64_t>(sb.st_size) : 0;
}

// Clears the slot only if it still belongs to the calling thread. When a change of folders has
// already put a new thread's flag there, the old thread must leave it alone, or watching would
// show as stopped while the new thread runs.
void leave_slot(const std::shared_ptr<std::atomic<bool>>& stop) {
  std::lock_guard<std::mutex> l(g_slot_lock);
  auto& slot = watcher_slot();
  if (slot && slot->stop == stop) slot.reset();
}

// The body of the watcher thread. It sets up the watches before the first scan, so that a file
// arriving during the scan waits in the channel instead of being missed. Then it handles the
// backlog since the last run and loops until the flag is set or the channel closes.
void watch_start(std::shared_ptr<AppHandle> app, Settings s,
                 std::shared_ptr<std::atomic<bool>> stop) {
  // Declared first and therefore destroyed last: the file watcher is already gone when the live
  // count drops. Being a destructor, it covers each early return as well.
  struct Leave {
    std::shared_ptr<std::atomic<bool>> stop;
    ~Leave() {
      // Whatever ends this thread, watching must not show as running without it.
      leave_slot(stop);
      --g_live_threads;
    }
  } leave{stop};

  // Both callbacks hold a share of the channel, so it lives as long as the watcher can call them.
  auto channel = std::make_shared<Channel>();
  auto created = FileWatcher::create(
      [channel](const Result<ChangeEvent>& r) {
        if (!r) return;
        // Removed paths are pushed with their mark; the next test then returns, since a removal is
        // neither a creation nor a change.
        if (r->kind == ChangeKind::Removed)
          for (const auto& p : r->paths) channel->push(p, true);
        if (r->kind != ChangeKind::Created && r->kind != ChangeKind::Modified) return;
        for (const auto& p : r->paths) channel->push(p);
      },
      [channel] { channel->close(); });
  if (!created) {
    std::fprintf(stderr, "[auto-import] watcher failed to start: %s\n", created.error().c_str());
    return;
  }
  std::unique_ptr<FileWatcher> watcher = std::move(*created);
  {
    std::lock_guard<std::mutex> l(g_watchers_lock);
    live_watchers().push_back(watcher.get());
  }
  // Declared after the watcher, so it runs before the watcher is destroyed and no dangling pointer
  // stays in the list.
  struct Unregister {
    FileWatcher* w;
    ~Unregister() {
      std::lock_guard<std::mutex> l(g_watchers_lock);
      std::erase(live_watchers(), w);
    }
  } unregister{watcher.get()};

  // Only folders whose files the scan could admit are watched: a code tree's or a package
  // cache's folders would use up the watches that the user's other programs share.
  const FolderFilter enter = [](const std::string& dir, const std::string& name, unsigned depth) {
    return auto_import_enters_folder(dir, name, depth);
  };
  // The folders' own bytes: the settings hold them as the UI names them.
  std::vector<std::string> dirs;
  for (const auto& f : s.folders) dirs.push_back(folder_from_ui_text(f).native());
  // A folder that cannot be watched is reported and skipped; the others are still watched.
  for (const auto& f : dirs)
    if (auto st = watcher->add_recursive(f, enter); !st)
      std::fprintf(stderr, "[auto-import] cannot watch a folder: %s\n", st.error().c_str());
  bool limit_said = false;
  auto say_limit = [&] {
    if (limit_said) return;
    if (size_t n = watcher->folders_over_limit()) {
      std::fprintf(stderr,
                   "[auto-import] the system's limit of watched folders is reached; new files in "
                   "%zu folders will be found on the next scan\n",
                   n);
      limit_said = true;
    }
  };
  say_limit();

  const std::int64_t now = now_ms();
  // The third argument is the moment 365 days ago (365 * 86400000 ms = 31536000000). All files of
  // this scan feed the term counts, so the word weights rest on the user's wider collection and
  // not just on the few new files.
  ScanResult first = auto_import_scan_folders(nullptr, s.folders, now - 31536000000LL);
  DocCounts counts;
  for (const auto& f : *first.files) count_file(counts, f);
  // The scan can take long, and a thread replaced meanwhile must not touch the found list any
  // more.
  if (stop->load()) return;
  // Found files renamed or deleted while nobody watched.
  auto_import_found_follow_disk(*first.files, app);

  // Without an earlier run the threshold is now, so files that were already there are not
  // reported. Otherwise it is the last run, but at most 30 days back (2592000000 ms): a last run 2
  // days ago is used as it is, one 45 days ago becomes 30 days.
  const std::int64_t threshold =
      s.lastMs <= 0 ? now : std::max<std::int64_t>(s.lastMs, now - 2592000000LL);
  std::vector<ScannedFile> backlog;
  for (const auto& f : *first.files)
    if (f.modifiedMs > threshold) backlog.push_back(f);
  // Lets go of the scanned files and their texts, which the long-running loop below does not need.
  first.files.reset();
  if (!backlog.empty())
    auto_import_watch_event(app, std::move(backlog), counts, s.enabled, s.autoAdd);
  // Notes the time from before the scan, so a file modified during the scan still counts as newer
  // at the next start.
  auto_import_note_last_run(now);

  using Clock = std::chrono::steady_clock;
  // A changed file that waits to become quiet: when it last changed, its size then, and the path
  // to open, while the map's key is the path's normalized form.
  struct Pending {
    Clock::time_point at;
    std::int64_t size;
    std::string path;
  };
  std::unordered_map<std::string, Pending> pending;
  Clock::time_point last_sweep = Clock::now();
  // The last removal not yet followed: a rename's new name is classified in the same quiet
  // period, so the found list learns where its file went before it drops what is gone.
  bool removal = false;
  Clock::time_point removal_at{};
  while (!stop->load()) {
    say_limit();  // folders made later can reach the limit too
    std::string path;
    bool removed = false;
    // The wait of at most one second also sets how soon an idle thread notices its stop flag.
    auto got = channel->wait(Clock::now() + std::chrono::seconds(1), path, removed);
    if (got == Channel::Got::Closed) break;
    if (got == Channel::Got::Path) {
      if (removed) {
        removal = true;
        removal_at = Clock::now();
      } else if (admitted(path, dirs)) {
        bool ok = false;
        std::int64_t size = file_size_following(path, &ok);
        // A further event for the same path overwrites the entry and so restarts its quiet period.
        pending[path_components_key(path)] = {Clock::now(), size, path};
      }
      // While events keep coming, the sweep below runs about once a second instead of after each
      // event. A timeout goes straight to it.
      auto since = Clock::now() - last_sweep;
      if (since < std::chrono::seconds(1)) continue;
    }
    last_sweep = Clock::now();
    // The cast drops fractions: 2.9 seconds count as 2 and are not enough, 3.0 are.
    auto quiet = [&](Clock::time_point at) {
      return std::chrono::duration_cast<std::chrono::seconds>(last_sweep - at).count() >= 3;
    };
    // The keys are collected first because the loop below erases and inserts in pending, which
    // must not happen while iterating over it.
    std::vector<std::string> ready;
    for (const auto& [key, p] : pending)
      if (quiet(p.at)) ready.push_back(key);
    const bool follow = removal && quiet(removal_at);
    if (ready.empty() && !follow) continue;
    std::vector<ScannedFile> batch;
    for (const auto& key : ready) {
      Pending p = pending[key];
      pending.erase(key);
      bool ok = false;
      std::int64_t size = file_size_following(p.path, &ok);
      if (!ok) continue;
      // The file grew or shrank without an event being seen, so it may still be being written. It
      // waits for another quiet period with the new size.
      if (size != p.size) {
        pending[key] = {Clock::now(), size, p.path};
        continue;
      }
      if (auto f = auto_import_classify_path(p.path, folder_label(p.path, dirs, s.folders))) {
        // Counted before the move, and before matching, so the weights include the file that is
        // about to be judged.
        count_file(counts, *f);
        batch.push_back(std::move(*f));
      }
    }
    if (follow) removal = false;
    // Has to come before watch_event, which takes the batch away by move, and which must see the
    // followed found list when it looks for known hashes.
    if (follow || !batch.empty()) auto_import_found_follow_disk(batch, app);
    if (!batch.empty()) {
      // Read again for each batch, because auto_import_watch_apply keeps this thread when the
      // folders are unchanged. A switch of autoAdd takes effect here without a restart.
      Settings cur = auto_import_load_settings();
      auto_import_watch_event(app, std::move(batch), counts, cur.enabled, cur.autoAdd);
    }
    auto_import_note_last_run(now_ms());
  }
}

}  // namespace

void set_notification_copy(const Copy& c) {
  std::lock_guard<std::mutex> l(g_copy_lock);
  copy_slot() = c;
}

std::optional<Copy> notification_copy() {
  std::lock_guard<std::mutex> l(g_copy_lock);
  return copy_slot();
}

// Goes through the template once and does not look at inserted text again, so a file named
// "{{count}}.pdf" shows up as it is. An unknown placeholder is copied character by character.
std::string auto_import_fill_template(std::string_view tpl, std::uint64_t count, const Found& f) {
  const std::pair<std::string_view, std::string> values[] = {{"{{name}}", f.name},
                                                             {"{{course}}", f.courseLabel},
                                                             {"{{module}}", f.moduleTitle},
                                                             {"{{count}}", std::to_string(count)}};
  std::string out;
  size_t i = 0;
  while (i < tpl.size()) {
    bool hit = false;
    if (tpl.compare(i, 2, "{{") == 0) {
      for (const auto& [ph, v] : values)
        if (tpl.compare(i, ph.size(), ph) == 0) {
          out += v;
          i += ph.size();
          hit = true;
          break;
        }
    }
    if (!hit) out += tpl[i++];
  }
  return out;
}

// Returns false and leaves the entry as it was when the service gave no id for its hash;
// auto_import_watch_event drops such an entry.
bool auto_import_apply_server_id(const std::map<std::string, std::string>& ids, Found& f) {
  auto it = ids.find(f.sha256);
  if (it == ids.end()) return false;
  f.serverId = it->second;
  return true;
}

// Adds one document and one for each of its tokens; auto_import_idf_weights derives the word
// weights from these numbers.
void auto_import_count_terms(DocCounts& counts, const TokenSet& tokens) {
  ++counts.document_count;
  for (const auto& t : tokens) ++counts.term_counts[t];
}

// Takes classified files to their end: drops those already dealt with, places the rest in a course
// module, adds the sure ones if autoAdd is set, and reports, stores and announces what is left.
// With no courses there is nothing to match and it returns early.
void auto_import_watch_event(const std::shared_ptr<AppHandle>& app, std::vector<ScannedFile> batch,
                             const DocCounts& counts, bool enabled, bool autoAdd) {
  if (!enabled) return;
  const std::vector<CourseProfile> profiles = auto_import_build_profiles();
  if (profiles.empty()) return;
  std::vector<CourseIn> courses;
  // Same order as profiles, so a course index from the matcher is also valid for profiles.
  for (const auto& p : profiles) courses.push_back(p.course);
  const CourseMatcher matcher =
      auto_import_build_matcher(courses, {}, auto_import_idf_weights(counts));

  // Files are compared by content hash, so a renamed copy of an uploaded, dismissed or already
  // found file is skipped too.
  std::unordered_set<std::string> seen;
  for (auto& h : auto_import_load_uploaded()) seen.insert(std::move(h));
  for (auto& h : auto_import_load_dismissed()) seen.insert(std::move(h));
  for (auto& f : auto_import_load_found()) seen.insert(f.sha256);

  std::vector<std::string> unseen;
  for (const auto& f : batch)
    if (!seen.count(f.sha256)) unseen.push_back(f.sha256);
  const auto known = known_hashes(unseen);

  std::unordered_set<std::string> handled;
  std::vector<Found> entries;
  for (const auto& f : batch) {
    if (seen.count(f.sha256) || known.count(f.sha256)) continue;
    // Two copies of the same content in one batch give one entry, for the first of them.
    if (!handled.insert(f.sha256).second) continue;
    if (f.score >= kSyllabusScore) continue;
    // A pdf of 149 pages goes on, one of 150 does not. The other types have no page limit.
    if (f.ext == "pdf" && f.pages >= 150) continue;

    // Holds the index of the course and the index of the module in it.
    std::optional<std::pair<size_t, size_t>> placed;
    bool sure = false;
    auto strict = auto_import_score_course(matcher, f.name, f.text);
    if (strict && strict->module && strict->confidence == Confidence::Sure) {
      placed = {strict->course, *strict->module};
      sure = true;
    } else {
      // A strict match that is sure and names a module needs no request. For the others a loose
      // match, or a best course score of at least 0.12, is needed before the service is asked; a
      // file whose best score is 0.10 is dropped here.
      auto loose = auto_import_loose_match(matcher, f.name, f.text);
      if (!loose) {
        TokenSet tokens = file_tokens(f.name, f.text);
        float q = matcher.norm(tokens);
        std::string n = auto_import_normalize(f.name), t = auto_import_normalize(f.text);
        float best = 0.0f;
        for (size_t p = 0; p < courses.size(); ++p)
          best = std::max(best, auto_import_rate_course(matcher, p, n, t, q, tokens).score);
        if (best < 0.12f) continue;
      }
      auto remote = auto_import_classify_remote(f, profiles);
      // There are three outcomes. An outer value with nothing inside means no placement, and the
      // file is dropped; a full one decides the place; no outer value falls back to the loose
      // match, if that names a module.
      if (remote) {
        if (!*remote) continue;
        placed = **remote;
      } else if (loose && loose->module) {
        placed = {loose->course, *loose->module};
      } else {
        continue;
      }
    }
    const CourseProfile& p = profiles[placed->first];
    Found e;
    e.id = f.sha256.substr(0, 16);
    e.path = path_text(f.path);
    e.pathBytes = path_bytes_beside_text(f.path.native());
    e.name = f.name;
    e.size = f.size;
    e.ext = f.ext;
    e.sha256 = f.sha256;
    e.courseId = p.course.key;
    e.courseLabel = p.label;
    e.moduleId = p.module_ids[placed->second].first;
    e.moduleTitle = p.module_ids[placed->second].second;
    e.foundMs = now_ms();
    e.sure = sure;
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return;

  if (autoAdd) {
    std::vector<Found> sure_ones, others;
    for (auto& e : entries) (e.sure ? sure_ones : others).push_back(e);
    if (!sure_ones.empty()) {
      // When the add fails, the sure entries go back to the front of the list, so they are offered
      // like the others instead of being lost.
      if (auto_import_add_found(app, sure_ones, std::nullopt)) {
        entries = std::move(others);
      } else {
        entries = std::move(sure_ones);
        for (auto& o : others) entries.push_back(std::move(o));
      }
    }
    if (entries.empty()) return;
  }

  auto reported = auto_import_report_found(entries, true);
  // With an answer from the service, entries without an id are dropped. Without one, all are kept
  // with no server id and the notification is shown locally.
  if (reported) {
    std::vector<Found> kept;
    for (auto& e : entries)
      if (auto_import_apply_server_id(*reported, e)) kept.push_back(std::move(e));
    entries = std::move(kept);
    if (entries.empty()) return;
  } else {
    notify_desktop(app, entries);
  }

  std::uint64_t count = 0;
  // count is the size of the whole list, not of this batch. If the update fails it is worked out
  // instead: 2 stored and 1 new entry give 3.
  if (!auto_import_update_found([&](std::vector<Found>& list) {
        for (const auto& e : entries) list.push_back(e);
        count = list.size();
      }))
    count = auto_import_load_found().size() + entries.size();
  if (!app) return;
  Json fresh = Json::array();
  for (const auto& e : entries)
    fresh.push_back(
        {{"name", e.name}, {"courseLabel", e.courseLabel}, {"moduleTitle", e.moduleTitle}});
  app->emit("auto-import-found", Json{{"count", count}, {"new", std::move(fresh)}});
}

// Does not wait for the thread, which may still finish its current step. The slot is empty at
// once, so auto_import_watch_running turns false right away.
void auto_import_watch_stop() {
  std::lock_guard<std::mutex> l(g_slot_lock);
  auto& slot = watcher_slot();
  if (slot) {
    slot->stop->store(true);
    slot.reset();
  }
}

void auto_import_watch_apply(const std::shared_ptr<AppHandle>& app) {
  Settings s = auto_import_load_settings();
  if (!s.enabled || s.folders.empty()) {
    auto_import_watch_stop();
    return;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> l(g_slot_lock);
    auto& slot = watcher_slot();
    // The same folders in the same order keep the running thread and spare a new scan. Otherwise
    // the old thread is flagged and replaced under one lock, so no caller sees an empty slot in
    // between.
    if (slot && slot->folders == s.folders) return;
    if (slot) slot->stop->store(true);
    slot = SlotEntry{s.folders, stop};
  }
  ++g_live_threads;  // counted before it starts, so that no check sees it missing
  std::thread(watch_start, app, std::move(s), std::move(stop)).detach();
}

bool auto_import_watch_running() {
  std::lock_guard<std::mutex> l(g_slot_lock);
  return watcher_slot().has_value();
}

int auto_import_watcher_threads() { return g_live_threads.load(); }

// Holding the lock keeps each watcher alive during the call, as its thread must take the same lock
// before destroying it.
void control::break_watch() {
  std::lock_guard<std::mutex> l(g_watchers_lock);
  for (auto* w : live_watchers()) w->close_descriptor();
}

}  // namespace orvanta::auto_import
