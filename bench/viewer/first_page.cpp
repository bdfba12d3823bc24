// viewer_first_page FILE DPI: opens FILE as a raster session and fetches page 1's raster at DPI
// through the page-raster scheme, as the viewer does when a document is shown. The file must lie
// in the application data directory (run.sh arranges it). Prints "W H BYTES" of the raster.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/viewer/raster_session.h"
#include "app/viewer/raster_uri.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: viewer_first_page FILE DPI\n");
    return 2;
  }
  auto opened = orvanta::pdf_raster_open_blocking(argv[1], std::nullopt);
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
  std::printf("%s %s %zu\n", w.c_str(), h.c_str(), r.body.size());
  std::fflush(stdout);
  std::_Exit(0);  // the session's threads need no orderly end here
}
