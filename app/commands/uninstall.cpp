#include "app/commands/uninstall.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/log.h"
#include "app/core/paths.h"

namespace orvanta {
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> removal_list() {
  std::vector<fs::path> out;
  const char* home = std::getenv("HOME");
  if (!home) return out;
  // Deleting under a home that is not absolute would act on paths relative to wherever the
  // uninstaller happens to run.
  if (!fs::path(home).is_absolute()) return out;
  if (auto d = app_data_dir()) out.push_back(*d);
  out.push_back(fs::path(home) / ".cache" / kAppIdentifier);
  out.push_back(fs::path(home) / ".config" / kAppIdentifier);
  out.push_back(fs::path(home) / ".local/share/webkitgtk" / kAppIdentifier);
  return out;
}

void remove_entry(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return;
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    // remove_all never follows a link inside the tree: links go, their targets stay.
    fs::remove_all(p, ec);
  } else {
    fs::remove(p, ec);
  }
  if (ec) std::fprintf(stderr, "[cleanup] could not remove %s: %s\n", p.c_str(), ec.message().c_str());
}

}  // namespace

void uninstall_cleanup() {
  for (const auto& p : removal_list()) remove_entry(p);
}

}  // namespace orvanta
