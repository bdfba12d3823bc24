#include "app/commands/opened_files.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "app/core/paths.h"
#include "app/core/poison_lock.h"
#include "app/core/utf8.h"

namespace orvanta {
namespace fs = std::filesystem;
namespace {

// Keyed by the path's components; the value is the path as it was given, in its own bytes.
using OpenedSet = std::unordered_map<std::string, std::string>;
PoisonMutex<std::optional<OpenedSet>>& opened_set() {
  static PoisonMutex<std::optional<OpenedSet>> s("opened file set lock poisoned");
  return s;
}
PoisonMutex<std::vector<std::string>>& pending() {
  static PoisonMutex<std::vector<std::string>> p("pending opened files lock poisoned");
  return p;
}

bool has_pdf_extension(const std::string& path) {
  // the last component must be a normal name with an extension
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || path.back() == '/') return false;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "pdf";
}

}  // namespace

std::vector<std::string> opened_file_args(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (size_t i = 1; i < argv.size(); ++i)
    if (argv[i].empty() || argv[i][0] != '-') out.push_back(argv[i]);
  return out;
}

void handle_opened_files(const std::shared_ptr<AppHandle>& app, std::vector<std::string> candidates,
                         const std::string& cwd) {
  std::vector<std::string> passed;
  for (auto& c : candidates) {
    if (c.empty() || !has_pdf_extension(c)) continue;
    std::string path = c;
    // A later launch's relative path names a file in that launch's own directory.
    if (path[0] != '/' && !cwd.empty()) path = (fs::path(cwd) / path).string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    passed.push_back(std::move(path));
  }
  if (passed.empty()) return;
  if (auto g = opened_set().lock()) {
    if (!**g) **g = OpenedSet();
    for (const auto& p : passed) (**g)->try_emplace(path_components_key(p), p);
  }
  if (auto g = pending().lock()) {
    for (const auto& p : passed) {
      std::string id = path_components_key(p);
      bool present = false;
      for (const auto& q : **g) present |= path_components_key(q) == id;
      if (!present) (*g)->push_back(p);
    }
  }
  if (app) app->emit("file-opened", Json(nullptr));
}

bool opened_file_set_contains(const fs::path& path) {
  auto g = opened_set().lock();
  if (!g || !**g) return false;
  return (**g)->count(path_components_key(path.string())) > 0;
}

std::optional<std::string> resolve_opened_file(const std::string& path) {
  // The UI names a file by the text it was given (path_ui_text), which gives its bytes back.
  std::string bytes = path_from_ui_text(path);
  auto g = opened_set().lock();
  if (!g || !**g || (**g)->count(path_components_key(bytes)) == 0) return std::nullopt;
  return bytes;
}

std::vector<std::string> take_pending_opened_files() {
  auto g = pending().lock();
  if (!g) return {};
  return std::exchange(**g, {});
}

}  // namespace orvanta
