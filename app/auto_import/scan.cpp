/*
 * Finds study files in the given folders and scores each on its content, or on its name when
 * reading takes too long. A scan walks the folders one after another under a shared entry budget,
 * drops paths found twice and keeps the newest candidates up to a limit. Four reader threads then
 * empty that queue, each through a BoundedDetector of its own, and files with equal content are
 * merged into one that lists its copies. A single path can also be classified directly, with the
 * same name, size and type checks but larger reading limits. Progress goes out as events
 * throughout a scan.
 */
#include "app/auto_import/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "app/auto_import/auto_import_control.h"
#include "app/auto_import/extract.h"
#include "app/auto_import/records.h"
#include "app/auto_import/text_rules.h"
#include "app/core/paths.h"
#include "app/core/utf8.h"

namespace orvanta::auto_import {
namespace {

namespace fs = std::filesystem;

// Matched against the lower-cased directory name, so entries must be written in lower case.
const std::vector<std::string_view> kExcludedNames = {"env",
                                                      "tmp",
                                                      "venv",
                                                      "dist",
                                                      "pods",
                                                      "temp",
                                                      "build",
                                                      "cache",
                                                      "target",
                                                      "caches",
                                                      "library",
                                                      "appdata",
                                                      "windows",
                                                      "__pycache__",
                                                      "deriveddata",
                                                      "node_modules",
                                                      "$recycle.bin",
                                                      "applications",
                                                      "site-packages",
                                                      "program files",
                                                      "program files (x86)",
                                                      "system volume information",
                                                      "photos library.photoslibrary"};
// Compared with the end of the lower-cased name, so "Notes.APP" is excluded too.
const std::vector<std::string_view> kExcludedSuffixes = {
    ".app", ".photoslibrary", ".bundle", ".framework", ".pkg", ".xcodeproj", ".lproj"};
// Names as they stand on disk, not lower-cased: "Cargo.toml" needs its capital.
const std::vector<std::string_view> kProjectMarkers = {
    ".git", "package.json", "go.mod", "Cargo.toml", "pyproject.toml", "pom.xml", "build.gradle"};
// Words that say nothing about a file's subject; auto_import_name_score does not count them.
const std::vector<std::string_view> kWeakNameWords = {
    "book",    "scan",    "file",     "files",    "tables",   "images",   "handout",
    "scanned", "figures", "textbook", "document", "printout", "printouts"};

bool study_ext(std::string_view e) { return e == "pdf" || e == "docx" || e == "pptx"; }

// What one folder's walk carries through the recursion. `entries` and `stopped` point at values of
// the whole scan, so all folders draw on one budget, while the candidates and the folder label
// belong to this folder.
struct WalkState {
  std::vector<CandidateFile> candidates;
  std::string folder;
  size_t* entries = nullptr;
  bool* stopped = nullptr;
  std::int64_t since = 0;
};

// The extension of a study file, lower-cased; none for any other name. Only ASCII letters can
// lower-case into "pdf", "docx" or "pptx", so other names need no full case mapping.
std::optional<std::string> study_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  // A dot in first place marks a hidden file, not an extension, so ".pdf" alone is no study file.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  // Counted in bytes: "pdf" has three, "docx" and "pptx" four.
  if (ext.size() < 3 || ext.size() > 4) return std::nullopt;
  std::string lower;
  for (unsigned char c : ext) {
    if (c >= 0x80) {
      auto full = name_extension(name);
      if (!full) return std::nullopt;
      // Replaces the letters gathered so far, since the full mapping covers the whole extension.
      lower = unicode_lower(*full);
      break;
    }
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  if (!study_ext(lower)) return std::nullopt;
  return lower;
}

struct Listed {
  // The raw bytes from the directory, which may not be valid UTF-8; file system calls need them
  // unchanged.
  std::string name;
  unsigned char type;  // DT_* as the directory gives it (DT_UNKNOWN when it does not)
};

// A whole directory listing, read once: the project test and the walk both use it.
struct Listing {
  int fd = -1;
  std::vector<Listed> entries;
  ~Listing() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens and lists dir (relative to `at`); the errno of opening it, or 0. Entries past `keep`
// are never walked (the entry budget ends first), so only project markers among them are kept.
int list_dir(int at, const char* dir, size_t keep, Listing& out) {
  int fd = ::openat(at, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno ? errno : ENOENT;
  // closedir closes the descriptor it was given, so it gets a duplicate and the original stays
  // open for the walk.
  int copy = ::dup(fd);
  DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!d) {
    // Saved before the closes below, which may change errno.
    int e = errno ? errno : EIO;
    if (copy >= 0) ::close(copy);
    ::close(fd);
    return e;
  }
  out.fd = fd;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // With `keep` 2 and entries read in the order a, b, c, .git, the list holds a, b and .git.
    if (out.entries.size() >= keep && !in_list(kProjectMarkers, n)) continue;
    out.entries.push_back({std::string(n), e->d_type});
  }
  ::closedir(d);
  return 0;
}

// The project test over a listing already read: a marker of any type counts, a symbolic link
// only when it leads somewhere.
bool listing_is_project_root(const Listing& l) {
  for (const auto& e : l.entries) {
    if (!in_list(kProjectMarkers, e.name)) continue;
    if (e.type != DT_LNK && e.type != DT_UNKNOWN) return true;
    struct stat sb;
    // Flags of 0 follow the link, so a dangling ".git" link fails here and does not count.
    if (::fstatat(l.fd, e.name.c_str(), &sb, 0) == 0) return true;
  }
  return false;
}

// Walks one listed directory. The entry's type comes from the listing; only a file whose name
// makes it a candidate (or an entry of unknown type) costs a stat.
void walk_listing(WalkState& st, const fs::path& dir, const Listing& listing, unsigned depth) {
  std::string lossy;
  for (const auto& e : listing.entries) {
    if (*st.stopped) return;
    // Tested before counting, so exactly kScanEntryBudget entries are looked at. Skipped names
    // count too, since the budget bounds the work and not the finds. The flag then ends every
    // outer level and the folders still to come.
    if (*st.entries >= kScanEntryBudget) {
      *st.stopped = true;
      return;
    }
    ++*st.entries;
    std::string_view name = e.name;
    // The name rules see the readable form, while `e.name` keeps the bytes for opening the file.
    // `lossy` lives outside the loop body so that the view into it stays valid.
    if (!is_valid_utf8(name)) {
      lossy = utf8_lossy(name);
      name = lossy;
    }
    if (auto_import_is_temp_name(name)) continue;
    unsigned char type = e.type;
    struct stat sb;
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(listing.fd, e.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_stat = true;
      // Anything else, such as a symbolic link, stays DT_UNKNOWN and matches neither branch below,
      // so links are not followed.
      type = S_ISREG(sb.st_mode) ? DT_REG : S_ISDIR(sb.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type == DT_REG) {
      auto ext = study_extension(name);
      if (!ext) continue;
      // The type is checked again because the entry may have been replaced since the directory was
      // read.
      if (!have_stat && (::fstatat(listing.fd, e.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 ||
                         !S_ISREG(sb.st_mode)))
        continue;
      auto size = static_cast<std::uint64_t>(sb.st_size);
      if (size < kMinFileBytes || size > kMaxFileBytes) continue;
      std::int64_t ms = modified_ms_of(sb.st_mtim);
      if (ms < st.since) continue;
      if (auto_import_is_personal_name(name)) continue;
      st.candidates.push_back(
          {dir / e.name, std::string(name), std::move(*ext), st.folder, size, ms});
    } else if (type == DT_DIR) {
      // `depth` is that of the directory being walked, with the scanned folder at 0. A file in
      // root/a/b/c/d is still found, as d is entered from c at depth 3, but a folder inside d is
      // not entered.
      if (depth > 3 || auto_import_is_excluded_dir(name)) continue;
      Listing sub;
      // The remaining budget cannot wrap below zero, because counting stops at the budget. A
      // subfolder that cannot be listed is skipped without a report.
      if (list_dir(listing.fd, e.name.c_str(), kScanEntryBudget - *st.entries, sub) != 0) continue;
      if (listing_is_project_root(sub)) continue;
      walk_listing(st, dir / e.name, sub, depth + 1);
    }
  }
}

// Lists one scanned folder and walks it; the error of listing it, or 0.
int walk(WalkState& st, const fs::path& dir) {
  Listing listing;
  if (int err = list_dir(AT_FDCWD, dir.c_str(), kScanEntryBudget - *st.entries, listing))
    return err;
  // The scanned folder itself is not tested for an excluded name or project markers; those rules
  // start with its subfolders.
  walk_listing(st, dir, listing, 0);
  return 0;
}

// Component order of two path keys: the separator sorts before every other byte.
bool key_before(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Keeps a folder's content together: "a/b" sorts before "a-b" because the separator counts as
    // 0. The unsigned cast puts bytes from 0x80 up after ASCII.
    unsigned char x = a[i] == '/' ? 0 : static_cast<unsigned char>(a[i]);
    unsigned char y = b[i] == '/' ? 0 : static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// One file's detection at a time within the scan's bound: kDetectTimeLimit, with the engine's
// decode budget and the extractors' limits as its memory bound. The detection runs on a worker
// thread of this detector's own, kept from file to file by its owner (a scan's reader). For
// a file that takes longer, its reading is told to stop, its worker is left to end by itself,
// and the next file gets a new worker; the file itself is scored on its name when its content
// was hashed in time (its text is what could not be read), and left out with a note otherwise.
class BoundedDetector {
 public:
  ~BoundedDetector() {
    if (!w_) return;
    std::lock_guard<std::mutex> l(w_->m);
    // Wakes the waiting worker with no job, which ends its loop. The thread is detached and holds
    // its own share of the state, so nothing has to wait for it.
    w_->quit = true;
    w_->cv.notify_all();
  }

  std::optional<ScannedFile> detect(CandidateFile c, std::uint32_t max_pages,
                                    std::uint32_t max_bytes) {
    if (!w_) {
      w_ = std::make_shared<Worker>();
      std::thread(&BoundedDetector::run, w_).detach();
    }
    const std::string shown = path_text(c.path);
    // The job takes `c` by move, so a copy is kept for scoring on the name after a timeout.
    CandidateFile kept = c;
    std::unique_lock<std::mutex> l(w_->m);
    w_->job = Job{std::move(c), max_pages, max_bytes};
    w_->done = false;
    // Cleared so that the previous file's hash can never be taken for this one's.
    w_->hashed.reset();
    w_->cv.notify_all();
    if (w_->cv.wait_for(l, detect_time_limit(), [&] { return w_->done; }))
      return std::move(w_->out);
    w_->stop->store(true);  // its reading ends at the next check, and the worker with it
    // Taken while the lock is still held, because the worker may be writing it at this moment.
    std::optional<std::string> hashed = std::move(w_->hashed);
    l.unlock();
    // Gives up only this side's share; the worker's share keeps the state alive until its thread
    // ends. The next call to detect sees no worker and starts a new one.
    w_.reset();
    if (hashed) {
      std::fprintf(stderr,
                   "[auto-import] %s: its text could not be read in time; scored on its name\n",
                   shown.c_str());
      return auto_import_scored_file(std::move(kept), std::move(*hashed));
    }
    std::fprintf(stderr, "[auto-import] %s: could not be read in time\n", shown.c_str());
    return std::nullopt;
  }

 private:
  struct Job {
    CandidateFile file;
    std::uint32_t max_pages = 0, max_bytes = 0;
  };
  // Shared by the detector and its thread. Everything except `stop` is read and written under `m`.
  struct Worker {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Job> job;
    bool done = false, quit = false;
    std::optional<ScannedFile> out;
    std::optional<std::string> hashed;  // the running job's content hash, once known
    // Set without ending the thread by force: the detection gets this pointer and checks it while
    // reading.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  };

  static void run(std::shared_ptr<Worker> w) {
    std::unique_lock<std::mutex> l(w->m);
    for (;;) {
      w->cv.wait(l, [&] { return w->job || w->quit; });
      if (!w->job) return;
      Job job = std::move(*w->job);
      // Cleared so that the next wait does not take the same job again.
      w->job.reset();
      // Released during the detection, so that detect can time out meanwhile and the hash callback
      // can take the same mutex.
      l.unlock();
      auto r = auto_import_detect(
          std::move(job.file), job.max_pages, job.max_bytes,
          [&w](const std::string& sha256) {
            std::lock_guard<std::mutex> hold(w->m);
            w->hashed = sha256;
          },
          w->stop);
      l.lock();
      // detect sets `stop` under the lock, so from here on either it has given up, or the result
      // below still reaches it.
      if (w->stop->load()) return;  // given up on: nobody waits for this one any more
      w->out = std::move(r);
      w->done = true;
      w->cv.notify_all();
    }
  }

  std::shared_ptr<Worker> w_;
};

Json progress_json(const ScanProgress& p) {
  return Json{{"phase", p.phase}, {"done", p.done}, {"total", p.total}, {"found", p.found}};
}

}  // namespace

namespace {
std::mutex g_limit_mutex;
// Empty means the built-in limit applies.
std::optional<std::chrono::milliseconds> g_limit;
}  // namespace

// Read anew for each file, so a changed limit takes effect from the next detection.
std::chrono::milliseconds detect_time_limit() {
  std::lock_guard<std::mutex> l(g_limit_mutex);
  return g_limit.value_or(kDetectTimeLimit);
}
void control::set_detect_time_limit(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard<std::mutex> l(g_limit_mutex);
  g_limit = limit;
}

std::int64_t modified_ms_of(const struct ::timespec& t) {
  // Times before 1970 count as 0. Otherwise 12 s and 345678901 ns give 12345 ms.
  if (t.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// "/home/u/Notes//" gives "Notes"; "/", "." and ".." have no ordinary name and give an empty
// string.
std::string ordinary_last_name(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  std::string last = slash == std::string::npos ? s : s.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || last == "/") return {};
  return utf8_lossy(last);
}

bool path_inside(std::string_view path, std::string_view folder) {
  std::string p = path_components_key(path), f = path_components_key(folder);
  if (f.empty()) return false;
  if (f == "/") return p.size() > 1 && p[0] == '/';
  // The byte after the folder must be a separator, so "/a/bc" is not inside "/a/b", and a folder
  // is not inside itself. The root is handled above because its key already ends in the separator.
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/';
}

void auto_import_emit_progress(const std::shared_ptr<AppHandle>& app, const ScanProgress& p) {
  if (app) app->emit("auto-import-progress", progress_json(p));
}

bool auto_import_is_excluded_dir(std::string_view name) {
  std::string lower = unicode_lower(name);
  std::string_view l = lower;
  if (l.starts_with(".")) return true;
  if (in_list(kExcludedNames, l)) return true;
  for (auto s : kExcludedSuffixes)
    if (l.ends_with(s)) return true;
  return false;
}

// The walk's folder rules for one folder on its own. The walk tests the parent's depth (up to 3),
// and 4 here matches that when `depth` counts the folder itself. The marker test comes last
// because it alone touches the disk.
bool auto_import_enters_folder(const fs::path& dir, std::string_view name, unsigned depth) {
  return depth <= 4 && !auto_import_is_temp_name(name) && !auto_import_is_excluded_dir(name) &&
         !auto_import_is_project_root(dir);
}

bool auto_import_is_project_root(const fs::path& dir) {
  for (auto m : kProjectMarkers) {
    struct stat sb;
    if (::stat((dir / std::string(m)).c_str(), &sb) == 0) return true;
  }
  return false;
}

// Counts the words of the name, without its extension, that say something; a name made only of
// weak words scores 0.
unsigned auto_import_name_score(std::string_view name) {
  std::string stem = name_stem(name);
  unsigned n = 0;
  for (const auto& w : auto_import_tokenize(stem))
    if (!in_list(kWeakNameWords, w)) ++n;
  return n;
}

// Decides which of several files with equal content represents them: more telling words first,
// then fewer digits, then the newer file.
bool auto_import_rank_before(const ScannedFile& a, const ScannedFile& b) {
  unsigned sa = auto_import_name_score(a.name), sb = auto_import_name_score(b.name);
  if (sa != sb) return sa > sb;
  auto digits = [](const std::string& s) {
    return std::count_if(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto da = digits(a.name), db = digits(b.name);
  if (da != db) return da < db;
  return a.modifiedMs > b.modifiedMs;
}

ScanResult auto_import_scan_folders(const std::shared_ptr<AppHandle>& progress,
                                    const std::vector<std::string>& folders, std::int64_t sinceMs) {
  ScanResult result;
  std::vector<CandidateFile> all;
  size_t entries = 0;
  bool stopped = false;
  for (const auto& folder : folders) {
    WalkState st;
    st.folder = ordinary_last_name(folder);
    st.entries = &entries;
    st.stopped = &stopped;
    st.since = sinceMs;
    // Once the budget is spent, the remaining folders are not opened, so they are not reported as
    // denied either.
    int err = stopped ? 0 : walk(st, folder_from_ui_text(folder));
    // Only missing permission counts as denied; a folder that does not exist just yields no files.
    if (err == EACCES || err == EPERM) result.denied.push_back(folder);
    for (auto& c : st.candidates) all.push_back(std::move(c));
    auto_import_emit_progress(progress, {"walk", all.size(), 0, 0});
  }

  // Overlapping folders, such as /a and /a/b, find the same file twice. Equal paths become
  // neighbours here, and the stable sort leaves the one from the earlier folder first, which is
  // the one kept.
  if (all.size() >= 2) {
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(all.size());
    for (size_t i = 0; i < all.size(); ++i)
      keys.emplace_back(path_components_key(all[i].path.native()), i);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return key_before(a.first, b.first); });
    std::vector<CandidateFile> sorted;
    sorted.reserve(all.size());
    for (size_t k = 0; k < keys.size(); ++k) {
      if (k > 0 && keys[k].first == keys[k - 1].first) continue;
      sorted.push_back(std::move(all[keys[k].second]));
    }
    all = std::move(sorted);
  }
  // Must come before the cut below, so that the oldest candidates are the ones dropped.
  std::stable_sort(all.begin(), all.end(), [](const CandidateFile& a, const CandidateFile& b) {
    return a.modifiedMs > b.modifiedMs;
  });
  if (all.size() > kScanReadLimit) all.resize(kScanReadLimit);
  // Taken now because the readers empty `all`, and the progress needs the full count.
  const std::uint64_t total = all.size();
  auto_import_emit_progress(progress, {"read", 0, total, 0});

  std::mutex queue_lock, results_lock;
  std::vector<ScannedFile> results;
  results.reserve(all.size());
  std::atomic<std::uint64_t> found{0}, done{0};
  auto reader = [&](std::shared_ptr<AppHandle> app) {
    // One per thread, because a detector handles one file at a time and replaces its worker
    // without a lock.
    BoundedDetector detector;
    for (;;) {
      CandidateFile c;
      {
        std::lock_guard<std::mutex> l(queue_lock);
        if (all.empty()) return;
        c = std::move(all.back());
        all.pop_back();
      }
      if (auto f = detector.detect(std::move(c), 3, 6000)) {
        if (f->score >= kSyllabusScore) ++found;
        std::lock_guard<std::mutex> l(results_lock);
        results.push_back(std::move(*f));
      }
      // Files that were left out count as well, so the progress reaches the total. With ten files,
      // events go out at 8 and 10.
      std::uint64_t d = ++done;
      if (d % 8 == 0 || d == total)
        auto_import_emit_progress(app, {"read", d, total, found.load()});
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(reader, progress);
  // The readers use this function's locals by reference, so all must end before the results are
  // read.
  for (auto& t : threads) t.join();

  // Ranked before merging, so the first file seen with a hash is the best named one; later ones
  // only add their names to its copies.
  if (results.size() >= 2)
    std::stable_sort(results.begin(), results.end(), auto_import_rank_before);
  std::vector<ScannedFile> out;
  std::unordered_map<std::string, size_t> by_hash;
  for (auto& r : results) {
    auto it = by_hash.find(r.sha256);
    if (it == by_hash.end()) {
      by_hash.emplace(r.sha256, out.size());
      out.push_back(std::move(r));
    } else {
      out[it->second].copies.push_back(r.name);
    }
  }
  // Back to newest first for the caller. A merged file counts with the time of the one kept, not
  // of its newest copy.
  std::stable_sort(out.begin(), out.end(), [](const ScannedFile& a, const ScannedFile& b) {
    return a.modifiedMs > b.modifiedMs;
  });
  result.files = std::make_shared<const std::vector<ScannedFile>>(std::move(out));
  return result;
}

std::optional<ScannedFile> auto_import_classify_path(const fs::path& path,
                                                     const std::string& folder) {
  std::string name = ordinary_last_name(path);
  if (name.empty()) return std::nullopt;
  if (auto_import_is_temp_name(name) || auto_import_is_personal_name(name)) return std::nullopt;
  struct stat sb;
  // lstat does not follow links, so a symbolic link to a study file is refused, as in the walk.
  if (::lstat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return std::nullopt;
  auto size = static_cast<std::uint64_t>(sb.st_size);
  if (size < kMinFileBytes || size > kMaxFileBytes) return std::nullopt;
  auto ext = name_extension(name);
  if (!ext) return std::nullopt;
  std::string lower = unicode_lower(*ext);
  if (!study_ext(lower)) return std::nullopt;
  CandidateFile c{path, name, lower, folder, size, modified_ms_of(sb.st_mtim)};
  BoundedDetector detector;
  // Reads further than a scan, with 10 pages and 20000 bytes instead of 3 and 6000, under the same
  // time limit. The caller waits for the result.
  return detector.detect(std::move(c), 10, 20000);
}

}  // namespace orvanta::auto_import
