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
  if (ec) std::fprintf(stderr, "[cleanup] could not remove %s: %s\n", p.c_str(), ec.message().c_str());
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
    std::fprintf(stderr, "[cleanup] skipped the sign-out on the service: its address is not https\n");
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
}

}  // namespace orvanta
