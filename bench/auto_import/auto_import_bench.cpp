// Peak memory of an auto-import upload batch of two 50 MiB files: the two workers each hold one
// whole file while it goes to storage, so the batch should stay near 2 x 50 MiB above the
// process's resting size. The storage stand-in drains the bodies without keeping them.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/api/api_base.h"
#include "app/api/token_store.h"
#include "app/auto_import/upload.h"
#include "app/core/paths.h"
#include "app/db/local_db.h"
#include "testing/fake_service/fake_service.h"
#include "testing/process/process.h"

namespace {

using orvanta::testing::Reply;

// Answers each read with the same token and accepts writes without storing them, so the run has
// credentials and leaves the real keyring alone.
class MemoryKeyring final : public orvanta::KeyringBackend {
 public:
  std::optional<std::string> read(std::string_view) override { return "tok"; }
  orvanta::Status write(std::string_view, std::string_view) override { return {}; }
  orvanta::Status remove(std::string_view) override { return {}; }
};

// Turns the batch's last upload event into something the benchmark thread can block on. The flag
// is set and read under `m`, since the event may come from a worker thread.
class BatchEnd final : public orvanta::AppHandle {
 public:
  void emit(std::string_view event, const orvanta::Json& payload) override {
    if (event != "auto-import-upload" || payload["finished"] != true) return;
    std::lock_guard<std::mutex> l(m);
    finished = true;
    cv.notify_all();
  }
  void emit_to(std::string_view, std::string_view e, const orvanta::Json& p) override {
    emit(e, p);
  }
  void wait() {
    std::unique_lock<std::mutex> l(m);
    // The predicate covers a finish that arrives before the wait begins, as well as spurious
    // wakeups. Clearing the flag under the same lock makes the next iteration wait for its own
    // batch.
    cv.wait(l, [this] { return finished; });
    finished = false;
  }
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
};

// `field` must include the colon. For "VmRSS:    5120 kB" the rest of the line goes to `stol`,
// which skips the blanks and stops at " kB", giving 5120. No matching line gives 0.
long status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

void BM_upload_batch_two_50MiB_files(benchmark::State& state) {
  static orvanta::testing::FakeService svc;
  // Static because the detached listener thread goes on using the server after this function
  // returns.
  static httplib::Server storage;
  static int storage_port = [] {
    storage.Put(".*", [](const httplib::Request&, httplib::Response& res,
                         const httplib::ContentReader& reader) {
      // Storage runs in this same process, so any body it kept would count towards the measured
      // peak. Returning true asks for the next chunk.
      reader([](const char*, size_t) { return true; });
      res.status = 200;
    });
    int port = storage.bind_to_any_port("127.0.0.1");
    std::thread([] { storage.listen_after_bind(); }).detach();
    return port;
  }();
  auto root = orvanta::testing::make_temp_dir("ov-bench");
  orvanta::set_data_root(root);
  (void)orvanta::db_open("_guest");
  orvanta::set_keyring_backend(std::make_shared<MemoryKeyring>());
  orvanta::set_api_base(svc.base_url());
  svc.on(
      "POST", "/documents",
      Reply::json(
          200, {{"id", "d"},
                {"upload", {{"url", "http://127.0.0.1:" + std::to_string(storage_port) + "/o"}}}}));
  svc.on("POST", "/documents/d/complete", Reply::json(200, nlohmann::json::object()));
  svc.on("POST", "/documents/auto-import/announce", Reply::json(200, {{"announced", true}}));
  std::vector<orvanta::auto_import::UploadJob> jobs;
  for (int i = 0; i < 2; ++i) {
    auto p = root / ("f" + std::to_string(i) + ".pdf");
    // One file is all 'a' and the other all 'b', so their contents differ. The 50 MiB string is
    // freed at the end of the statement, before the resting size is read.
    std::ofstream(p, std::ios::binary) << std::string(50u << 20, static_cast<char>('a' + i));
    jobs.push_back({p.string(), p.filename().string(), "pdf", "", "m", std::nullopt});
  }
  auto end = std::make_shared<BatchEnd>();
  long peak_above_rest = 0;
  for (auto _ : state) {
    long rest = status_kib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
    auto r = orvanta::auto_import::auto_import_start_import(end, jobs, std::nullopt);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    end->wait();
    // The finish event alone doesn't end the iteration: the next start must not overlap a batch
    // that still reports itself as uploading.
    while (orvanta::auto_import::auto_import_uploading())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Keeps the worst iteration, in KiB: a rise of 102400 is reported as 100 MiB.
    peak_above_rest = std::max(peak_above_rest, status_kib("VmHWM:") - rest);
  }
  state.counters["peak_above_rest_MiB"] = static_cast<double>(peak_above_rest) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (100LL << 20));
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_upload_batch_two_50MiB_files)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
