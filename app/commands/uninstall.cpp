#include "app/commands/uninstall.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/api/api_base.h"
#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/token_store.h"
#include "app/commands/shell_commands.h"
#include "app/core/paths.h"
#include "app/core/utf8.h"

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
  if (ec)
    std::fprintf(stderr, "[cleanup] could not remove %s: %s\n", p.c_str(), ec.message().c_str());
}

// The link handler the app registered for itself: its desktop file, and its name wherever
// xdg-mime put it in a mimeapps.list. Entries of other programs stay as they are.
constexpr std::string_view kHandlerDesktop = kLinkHandlerDesktop;

std::string without_handler(const std::string& text, bool& changed) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    size_t eq = line.find('=');
    if (!line.empty() && line[0] != '[' && line[0] != '#' && eq != std::string::npos) {
      std::string kept;
      bool dropped = false;
      size_t start = eq + 1;
      while (start <= line.size()) {
        size_t semi = line.find(';', start);
        std::string item =
            line.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        start = semi == std::string::npos ? line.size() + 1 : semi + 1;
        if (item == kHandlerDesktop) {
          dropped = true;
        } else if (!item.empty()) {
          kept += item + ";";
        }
      }
      if (dropped) {
        changed = true;
        if (kept.empty()) continue;
        // The line keeps its form: a trailing separator only where it had one.
        if (line.back() != ';') kept.pop_back();
        line = line.substr(0, eq + 1) + kept;
      }
    }
    out += line;
    if (end != std::string::npos) out += '\n';
  }
  return out;
}

void remove_link_handler(const fs::path& home) {
  // Where the app wrote it: under $XDG_DATA_HOME when that is set, and where versions that took
  // no notice of it wrote it.
  const fs::path entry = link_handler_desktop_path();
  const fs::path old_entry = home / ".local/share/applications" / kHandlerDesktop;
  if (!entry.empty()) remove_entry(entry);
  if (old_entry != entry) remove_entry(old_entry);
  std::vector<fs::path> lists = {home / ".config/mimeapps.list",
                                 home / ".local/share/applications/mimeapps.list"};
  if (!entry.empty() && old_entry != entry) lists.push_back(entry.parent_path() / "mimeapps.list");
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && fs::path(x).is_absolute())
    lists.insert(lists.begin(), fs::path(x) / "mimeapps.list");
  for (const auto& list : lists) {
    struct stat st {};
    if (::lstat(list.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto text = read_file(list);
    if (!text) continue;
    bool changed = false;
    std::string kept = without_handler(*text, changed);
    if (!changed) continue;
    if (auto s = write_file_atomic(list, kept); !s)
      std::fprintf(stderr, "[cleanup] could not rewrite %s: %s\n", list.c_str(), s.error().c_str());
  }
}

// The tray icon's image and its folder, which holds nothing else of ours.
void remove_tray_icon() {
  const fs::path dir = tray_icon_dir();
  remove_entry(dir / "tray-icon.png");
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(dir)) && fs::is_empty(dir, ec)) fs::remove(dir, ec);
}

void sign_out_on_the_server() {
  auto dir = app_data_dir();
  if (!dir) return;
  auto text = read_file(*dir / "api-base");
  if (!text || !is_valid_utf8(*text)) return;
  std::string base = trim_unicode_whitespace(*text);
  if (base.empty()) return;
  // The token goes only where init_api would have let it: a base saved by an older version (or
  // edited by hand) on plain http to another computer gets no sign-out, the rest still runs.
  if (!api_base_url_allowed(base)) {
    std::fprintf(stderr,
                 "[cleanup] skipped the sign-out on the service: its address is not https\n");
    return;
  }
  set_api_base(base);
  // The outcome changes nothing: the local clean-up runs either way.
  auto answer = api_request(HttpMethod::Post, "/auth/sign-out", std::nullopt, true);
  if (answer) (void)check_api_response(answer->status, answer->body);
}

}  // namespace

void uninstall_cleanup() {
  sign_out_on_the_server();
  (void)clear_tokens();
  for (const auto& p : removal_list()) remove_entry(p);
  const char* home = std::getenv("HOME");
  if (home && fs::path(home).is_absolute()) {
    remove_link_handler(home);
    remove_tray_icon();
  }
}

}  // namespace orvanta
