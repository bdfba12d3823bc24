// slow_service_bench [ROUNDS]: the answer time of local commands (`device_id`, `db_courses`)
// through the real command table, alone and with 1,000 service calls in flight that a service on
// 127.0.0.1 holds for 60 s, taking turns, ROUNDS (default 21) of each; prints the medians, the
// ratio of the two, how many of the held calls the service had received when the local commands
// had run, and when it had all of them. Runs in a temporary data folder with the guest database.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/api/api_base.h"
#include "app/commands/dispatch.h"
#include "app/core/paths.h"
#include "app/db/local_db.h"
#include "testing/app/holding_server.h"
#include "testing/process/process.h"

namespace {
using namespace orvanta;
using Clock = std::chrono::steady_clock;

void start(const std::string& name, std::function<void(CommandResult)> reply) {
  Invoke inv;
  inv.name = name;
  inv.webview_label = "main";
  inv.json = std::make_shared<const Json>(Json::object());
  inv.reply = std::move(reply);
  invoke_handler(std::move(inv));
}

double call_ms(const std::string& name) {
  std::promise<CommandResult> done;
  auto answer = done.get_future();
  const auto t0 = Clock::now();
  start(name, [&done](CommandResult r) { done.set_value(std::move(r)); });
  CommandResult r = answer.get();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (r.is_error()) std::fprintf(stderr, "%s: %s\n", name.c_str(), r.error_text().c_str());
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  const auto root = orvanta::testing::make_temp_dir("ov-slow-bench");
  set_data_root(root);
  if (auto s = db_open("_guest"); !s) {
    std::fprintf(stderr, "no database: %s\n", s.error().c_str());
    return 1;
  }
  testutil::HoldingServer held(std::chrono::seconds(60));
  set_api_base(held.base_url());
  for (const char* name : {"device_id", "db_courses"}) {
    std::vector<double> alone, loaded;
    std::size_t received = 0;
    for (int i = 0; i < rounds; ++i) alone.push_back(call_ms(name));
    // A thousand slow calls, sent as the UI would send them, then the local command.
    auto pending = std::make_shared<std::atomic<int>>(1000);
    const auto fired = Clock::now();
    for (int i = 0; i < 1000; ++i) start("exams_list", [pending](CommandResult) { --*pending; });
    for (int i = 0; i < rounds; ++i) {
      loaded.push_back(call_ms(name));
      received = held.received();
    }
    const bool all = held.wait_received(1000, std::chrono::seconds(20));
    const double all_ms = std::chrono::duration<double, std::milli>(Clock::now() - fired).count();
    held.release();
    while (*pending > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held.hold_again();
    std::printf(
        "%-10s alone %.2f ms, with 1,000 held calls in flight %.2f ms (median of %d; the first "
        "%.2f ms); ratio %.2f; "
        "held calls received by then: %zu of 1000, all 1000 %s %.0f ms after they were asked\n",
        name, median(alone), median(loaded), rounds, loaded.front(), median(loaded) / median(alone),
        received, all ? "received" : "NOT received within", all ? all_ms : 20000.0);
  }
  std::fflush(stdout);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::_Exit(0);
}
