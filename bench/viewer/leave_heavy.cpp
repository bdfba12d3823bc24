// viewer_leave_heavy FILE SCALE HOW: opens FILE as a raster session, asks for pages 1-3 at SCALE
// pixels per point (all on screen) and leaves them after 1.5 s, as the user does: HOW is "close"
// (the document is closed), "unwanted" (an empty wish list) or "timeout" (the pages' requests
// give up; their limit set to 1.5 s). Then prints the process's use of the processor (cores, over
// the last 100 ms) and its resident memory (MiB) every 100 ms for 3 s from the moment the page was
// left, one "ms cores MiB" line a sample. The file must lie in the application data directory.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/viewer/raster_registry.h"
#include "app/viewer/raster_session.h"
#include "app/viewer/raster_uri.h"
#include "app/viewer/viewer_control.h"
#include "bench/viewer/proc_ticks.h"

namespace {

double resident_mib() {
  unsigned long long size = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> size >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const std::string how = argc == 4 ? argv[3] : "";
  if (how != "close" && how != "unwanted" && how != "timeout") {
    std::fprintf(stderr, "usage: viewer_leave_heavy FILE SCALE close|unwanted|timeout\n");
    return 2;
  }
  if (how == "timeout") {
    orvanta::RasterJobHooks hooks;
    hooks.request_limit = 1500ms;
    orvanta::control::set_raster_job_hooks(hooks);
  }
  auto opened = orvanta::pdf_raster_open_blocking(argv[1], std::nullopt);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  const auto tag = static_cast<std::uint64_t>(std::llround(std::atof(argv[2]) * 65536.0));
  const std::string base = "ovraster://localhost/" + std::to_string(opened->id) + "/";
  if (how == "timeout") {
    std::future<orvanta::RasterResponse> requests[3];
    for (int p = 0; p < 3; ++p)
      requests[p] = std::async(std::launch::async, [&, p] {
        return orvanta::raster_serve(base + std::to_string(p + 1) + "/" + std::to_string(tag),
                                     true);
      });
    for (auto& request : requests) {
      const auto r = request.get();
      std::printf("request: %u %.*s\n", r.status, static_cast<int>(r.body.size()),
                  reinterpret_cast<const char*>(r.body.data()));
    }
  } else {
    std::vector<orvanta::Want> wants(3);
    for (int p = 0; p < 3; ++p) {
      wants[p].page = std::uint64_t(p + 1);
      wants[p].tag = tag;
      wants[p].visible = true;
    }
    orvanta::raster_session_want(*orvanta::raster_session_lookup(opened->id), wants);
    std::this_thread::sleep_for(1500ms);
    if (how == "unwanted")
      orvanta::raster_session_want(*orvanta::raster_session_lookup(opened->id), {});
    else
      orvanta::raster_session_close(opened->id);
  }
  const double hz = double(::sysconf(_SC_CLK_TCK));
  const auto left = std::chrono::steady_clock::now();
  auto last = stat_ticks("/proc/self/stat");
  for (int i = 1; i <= 30; ++i) {
    std::this_thread::sleep_until(left + i * 100ms);
    const auto now = stat_ticks("/proc/self/stat");
    std::printf("%d %.2f %.0f\n", i * 100, double(now - last) / hz / 0.1, resident_mib());
    last = now;
  }
  std::fflush(stdout);
  std::_Exit(0);  // the session's threads need no orderly end here
}
