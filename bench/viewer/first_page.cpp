// viewer_first_page FILE DPI [--idle]: opens FILE as a raster session and fetches page 1's raster
// at DPI through the page-raster scheme, as the viewer does when a document is shown. The file
// must lie in the application data directory (run.sh arranges it). Prints "W H BYTES" of the
// raster and the time the open and the first page took. With --idle it then leaves the session
// idle for 2 s, prints the share of one core the collector thread used over the 2 s after that,
// closes the session and tells whether the thread is gone 1 s later.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/viewer/raster_registry.h"
#include "app/viewer/raster_session.h"
#include "app/viewer/raster_uri.h"
#include "bench/viewer/proc_ticks.h"

namespace {

// User and system clock ticks of the "pdf-raster-collect" thread; none when there is none.
std::optional<unsigned long long> collector_ticks() {
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(t.path() / "comm"), comm);
    if (comm != "pdf-raster-coll") continue;
    return stat_ticks(t.path() / "stat");
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const bool idle = argc == 4 && std::string(argv[3]) == "--idle";
  if (argc != 3 && !idle) {
    std::fprintf(stderr, "usage: viewer_first_page FILE DPI [--idle]\n");
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto opened = orvanta::pdf_raster_open_blocking(argv[1], std::nullopt);
  const auto t1 = std::chrono::steady_clock::now();
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  const double dpi = std::atof(argv[2]);
  const auto word = static_cast<unsigned long long>(std::llround(dpi / 72.0 * 65536.0));
  auto r = orvanta::raster_serve(
      "ovraster://localhost/" + std::to_string(opened->id) + "/1/" + std::to_string(word), true);
  if (r.status != 200) {
    std::fprintf(stderr, "%u %.*s\n", r.status, static_cast<int>(r.body.size()),
                 reinterpret_cast<const char*>(r.body.data()));
    return 1;
  }
  std::string w, h;
  for (const auto& [k, v] : r.headers) {
    if (k == "x-w") w = v;
    if (k == "x-h") h = v;
  }
  const auto t2 = std::chrono::steady_clock::now();
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("%s %s %zu (open %.1f ms, first page %.1f ms)\n", w.c_str(), h.c_str(), r.body.size(),
              ms(t1 - t0), ms(t2 - t1));
  if (idle) {
    using namespace std::chrono_literals;
    std::this_thread::sleep_for(2s);
    const auto a = collector_ticks();
    std::this_thread::sleep_for(2s);
    const auto b = collector_ticks();
    if (a && b)
      std::printf("collector idle: %.2f %% of a core\n",
                  100.0 * double(*b - *a) / double(::sysconf(_SC_CLK_TCK)) / 2.0);
    orvanta::raster_session_close(opened->id);
    std::this_thread::sleep_for(1s);
    std::printf("collector 1 s after close: %s\n", collector_ticks() ? "still there" : "gone");
  }
  std::fflush(stdout);
  std::_Exit(0);  // the session's threads need no orderly end here
}
