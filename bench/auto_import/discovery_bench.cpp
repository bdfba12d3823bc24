// Auto-import discovery costs: a scan of a 100,000-entry tree with 10,000 study files (time,
// files classified, peak memory), the course matcher with 20 courses of 15 modules over 1,000
// files, and 10,000 change notifications on one watched file (it must be classified once).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/api/api_base.h"
#include "app/api/token_store.h"
#include "app/auto_import/matcher.h"
#include "app/auto_import/scan.h"
#include "app/auto_import/settings.h"
#include "app/auto_import/watch.h"
#include "app/core/paths.h"
#include "app/db/local_db.h"
#include "testing/fake_service/fake_service.h"
#include "testing/process/process.h"

namespace {

namespace fs = std::filesystem;
using namespace orvanta::auto_import;
using orvanta::testing::Reply;

// Returns the number after the first line that starts with `field`, in KiB, or 0 when there is
// none. VmRSS is the current resident size and VmHWM its peak.
long status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

// Gathers the scan's and the watcher's events. The fields are atomic because events may arrive on
// other threads while the benchmark reads them.
class Counter final : public orvanta::AppHandle {
 public:
  void emit(std::string_view event, const orvanta::Json& p) override {
    // The total is stored, not added up, so after several scans it holds the last one's figure,
    // while `found` grows with each event until it is reset.
    if (event == "auto-import-progress" && p["phase"] == "read") total = p["total"].get<long>();
    if (event == "auto-import-found") ++found;
  }
  void emit_to(std::string_view, std::string_view e, const orvanta::Json& p) override {
    emit(e, p);
  }
  std::atomic<long> total{0}, found{0};
};

// 100 folders of 1,000 entries: 100 study files and 900 other files each.
const fs::path& big_tree() {
  // Built on the first call and kept, so a repeated call of the benchmark doesn't write 100,000
  // files again.
  static fs::path root = [] {
    fs::path r = orvanta::testing::make_temp_dir("ov-scan-bench");
    std::string pad(1100, 'x');
    for (int d = 0; d < 100; ++d) {
      fs::path dir = r / ("course" + std::to_string(d));
      fs::create_directories(dir);
      for (int i = 0; i < 1000; ++i) {
        std::string name = i < 100 ? "lecture " + std::to_string(i) + ".docx"
                                   : "data" + std::to_string(i) + ".csv";
        // The name and folder number before the padding make each file's content its own: file 3
        // of folder 7 begins "lecture 3.docx7". The padding takes each file past 1 KiB.
        std::ofstream(dir / name, std::ios::binary) << name << d << pad;
      }
    }
    return r;
  }();
  return root;
}

void BM_scan_100k_entries(benchmark::State& state) {
  // Fetched before the loop so that building the tree stays out of the timing.
  const fs::path& root = big_tree();
  auto counter = std::make_shared<Counter>();
  long peak = 0;
  size_t files = 0;
  for (auto _ : state) {
    long rest = status_kib("VmRSS:");
    // Writing 5 sets the peak back to the current resident size. The temporary stream closes at
    // the end of the statement, so the reset lands before the scan starts.
    std::ofstream("/proc/self/clear_refs") << "5";
    auto r = auto_import_scan_folders(counter, {root.string()}, 0);
    files = r.files->size();
    peak = std::max(peak, status_kib("VmHWM:") - rest);
  }
  state.counters["files_classified"] = static_cast<double>(counter->total.load());
  state.counters["files_returned"] = static_cast<double>(files);
  state.counters["peak_above_rest_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_scan_100k_entries)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_matcher_20x15_over_1000_files(benchmark::State& state) {
  std::vector<CourseIn> courses;
  const char* words[] = {"cell",   "gene",  "enzyme", "market", "price",
                         "empire", "atom",  "orbit",  "matrix", "vector",
                         "poem",   "novel", "neuron", "river",  "climate"};
  for (int c = 0; c < 20; ++c) {
    CourseIn in;
    in.key = "c" + std::to_string(c);
    in.code = "SUBJ " + std::to_string(100 + c);
    // There are 15 words for 20 courses, so courses 0 and 15 share "cell" and differ by number and
    // code. Module bodies are shifted by the course: course 3's module 14 has "climate" in its
    // title and "enzyme" in its body.
    in.title = std::string("Course ") + words[c % 15] + " studies " + std::to_string(c);
    for (int m = 0; m < 15; ++m)
      in.modules.push_back(
          {"Week " + std::to_string(m + 1) + ": " + words[m] + " topic " + std::to_string(c),
           std::nullopt, std::string(words[(m + c) % 15]) + " text body"});
    courses.push_back(std::move(in));
  }
  std::vector<std::pair<std::string, std::string>> files;
  // File 37 becomes "subj117 lecture 8.pdf" with the text "orbit and price notes": its name points
  // to a course code and a week, its text to module words.
  for (int i = 0; i < 1000; ++i)
    files.push_back(
        {"subj" + std::to_string(100 + i % 20) + " lecture " + std::to_string(i % 15 + 1) + ".pdf",
         std::string(words[i % 15]) + " and " + words[(i * 7) % 15] + " notes"});
  long matched = 0;
  for (auto _ : state) {
    // Built inside the loop, so each iteration's time covers the matcher's construction as well as
    // the 1,000 scores.
    auto m = auto_import_build_matcher(courses, {}, auto_import_idf_weights({}));
    for (const auto& [name, text] : files)
      if (auto r = auto_import_score_course(m, name, text)) matched += r->module.has_value();
  }
  // As a rate, the counter is divided by the measured time and reads as files per second.
  state.counters["files"] = benchmark::Counter(1000.0 * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(matched);
}
BENCHMARK(BM_matcher_20x15_over_1000_files)->Unit(benchmark::kMillisecond);

class MemoryKeyring final : public orvanta::KeyringBackend {
 public:
  std::optional<std::string> read(std::string_view) override { return "tok"; }
  orvanta::Status write(std::string_view, std::string_view) override { return {}; }
  orvanta::Status remove(std::string_view) override { return {}; }
};

void BM_watch_10000_modifies_one_classification(benchmark::State& state) {
  static orvanta::testing::FakeService svc;
  auto root = orvanta::testing::make_temp_dir("ov-watch-bench");
  orvanta::set_data_root(root);
  (void)orvanta::db_open("_guest");
  orvanta::set_keyring_backend(std::make_shared<MemoryKeyring>());
  orvanta::set_api_base(svc.base_url());
  // The guard lives only as long as this `if`, so the database lock is released before the watcher
  // starts. The module title is the one the watched files are named after.
  if (auto g = orvanta::db_lock())
    (void)g->conn().exec(
        "INSERT INTO courses (id, code, title, position) VALUES ('c1', 'BIO 110', 'Biology', 0);"
        "INSERT INTO modules (id, course_id, title, position) VALUES ('b1', 'c1', 'Mitosis and "
        "Meiosis', 0);");
  svc.on("GET", "/courses/c1/concepts", Reply::json(200, nlohmann::json::object()));
  svc.on("POST", "/documents/auto-import/found/known",
         Reply::json(200, {{"known", nlohmann::json::array()}}));
  svc.on("POST", "/documents/auto-import/found", Reply::json(500, nlohmann::json::object()));
  fs::path watched = root / "w";
  fs::create_directories(watched);
  (void)auto_import_save_settings({true, {watched.string()}, false, 0});
  auto counter = std::make_shared<Counter>();
  auto_import_watch_apply(counter);
  // Waits for a time to appear in the settings, which keeps the watcher's start-up out of the
  // timed loop.
  while (auto_import_load_settings().lastMs == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int n = 0;
  for (auto _ : state) {
    // Reset before the file exists, so an event from an earlier iteration can't end this one's
    // wait.
    counter->found = 0;
    fs::path f = watched / ("Mitosis and Meiosis " + std::to_string(n++) + ".pdf");
    {
      std::ofstream out(f, std::ios::binary);
      for (int i = 0; i < 10000; ++i) {
        out << std::string(16, static_cast<char>('a' + i % 26));
        // Without the flush the stream would merge the 16-byte pieces into a few large writes, and
        // the watcher would see far fewer changes. The file ends at 160,000 bytes.
        out.flush();
      }
    }
    while (counter->found == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.counters["found_events"] = static_cast<double>(counter->found.load());
  }
  // Stopping is followed by a wait until no watcher thread is left, so none is still running when
  // the process tears down its statics.
  auto_import_watch_stop();
  while (auto_import_watcher_threads() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
BENCHMARK(BM_watch_10000_modifies_one_classification)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
