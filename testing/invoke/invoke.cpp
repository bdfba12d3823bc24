#include "testing/invoke/invoke.h"

#include <fstream>
#include <map>
#include <sstream>

namespace orvanta::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

InvokeHome::~InvokeHome() {
  // The keyring daemon belongs to the session; it goes with the bus.
}

std::map<std::string, std::string> InvokeHome::env() const {
  return {
      {"HOME", home_.string()},
      {"XDG_DATA_HOME", "\x01unset"},
      {"XDG_CONFIG_HOME", (home_ / ".config").string()},
      {"XDG_CACHE_HOME", "\x01unset"},
      {"XDG_RUNTIME_DIR", tmp_.path() + "/run"},
      {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
      {"DISPLAY", "\x01unset"},
      {"WAYLAND_DISPLAY", "\x01unset"},
      {"OV_UPDATE_CHECK", "0"},
  };
}

int InvokeHome::sh(const std::string& script, const std::string& name, std::string* out) {
  Child c;
  if (!c.start({"sh", "-c", script}, env(), tmp_.path(), name + std::to_string(++runs_))) return -1;
  auto st = c.wait(30s);
  if (!st) {
    c.kill_now();
    return -1;
  }
  if (out) *out = c.stdout_text();
  return *st;
}

bool InvokeHome::start(std::string& why) {
  for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"}) {
    if (!program_exists(tool)) {
      why = std::string(tool) + " is not installed";
      return false;
    }
  }
  home_ = fs::path(tmp_.path()) / "home";
  fs::create_directories(home_ / ".config");
  fs::create_directories(fs::path(tmp_.path()) / "run");
  fs::permissions(fs::path(tmp_.path()) / "run", fs::perms::owner_all);
  if (!bus_.start(why)) return false;
  if (sh(kUnlockedKeyringScript, "keyring") != 0) {
    why = "gnome-keyring-daemon did not start";
    return false;
  }
  return true;
}

bool InvokeHome::set_tokens(const std::string& access, const std::string& refresh) {
  auto put = [&](const char* user, const std::string& secret) {
    std::string attrs =
        std::string(" xdg:schema com.orvanta.desktop.Token service com.orvanta.desktop username ") +
        user;
    if (secret.empty()) {
      sh("secret-tool clear" + attrs, "clear");
      return true;
    }
    return sh("printf %s " + quoted(secret) + " | secret-tool store --label=t" + attrs, "store") ==
           0;
  };
  // A store can still be lost on a loaded machine: store again until both come back.
  return wait_until(
      [&] {
        if (!put("access-token", access) || !put("refresh-token", refresh)) return false;
        return token("access-token").value_or("") == access &&
               token("refresh-token").value_or("") == refresh;
      },
      30s, 200ms);
}

std::optional<std::string> InvokeHome::token(const std::string& which) {
  std::string out;
  if (sh("secret-tool lookup xdg:schema com.orvanta.desktop.Token service com.orvanta.desktop "
         "username " +
             which,
         "lookup", &out) != 0)
    return std::nullopt;
  return out;
}

void InvokeHome::set_api_base(const std::string& base) {
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "api-base") << base;
}

void InvokeHome::set_downloads(const std::optional<fs::path>& dir) {
  fs::path dirs = home_ / ".config/user-dirs.dirs";
  if (!dir) {
    std::error_code ec;
    fs::remove(dirs, ec);
    return;
  }
  fs::create_directories(*dir);
  std::ofstream(dirs) << "# written by the test\nXDG_DOWNLOAD_DIR=\"" << dir->string() << "\"\n";
}

InvokeRun InvokeHome::run_without_database(const std::string& name, const nlohmann::json& args) {
  fs::create_directories(data_dir() / "users");
  std::ofstream(data_dir() / "users" / "blocked") << "not a folder";
  std::ofstream(data_dir() / "current-scope") << "blocked";
  InvokeRun r = run(name, args);
  std::error_code ec;
  fs::remove(data_dir() / "current-scope", ec);
  fs::remove(data_dir() / "users" / "blocked", ec);
  return r;
}

std::string InvokeHome::running_stderr() const {
  std::lock_guard l(running_m_);
  return running_ ? running_->stderr_text() : std::string();
}

std::string InvokeHome::running_stdout() const {
  std::lock_guard l(running_m_);
  return running_ ? running_->stdout_text() : std::string();
}

fs::path InvokeHome::database() const { return data_dir() / "users/_guest/orvanta.db"; }

InvokeRun InvokeHome::run(const std::string& name, const nlohmann::json& args,
                          const std::vector<std::string>& extra, std::chrono::seconds limit) {
  std::vector<std::string> argv = {OV_INVOKE_TOOL, "--trace-requests"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(name);
  argv.push_back(args.dump());
  InvokeRun r;
  Child c;
  if (!c.start(argv, env(), tmp_.path(), "invoke" + std::to_string(++runs_))) return r;
  {
    std::lock_guard l(running_m_);
    running_ = &c;
  }
  auto st = c.wait(limit);
  {
    std::lock_guard l(running_m_);
    running_ = nullptr;
  }
  if (!st) {
    c.kill_now();
    r.stderr_text = "ov-invoke did not finish";
    return r;
  }
  r.status = *st;
  r.output = c.stdout_text();
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  r.stderr_text = c.stderr_text();
  std::istringstream lines(r.stderr_text);
  std::string line;
  std::string rest;
  while (std::getline(lines, line)) {
    if (line.rfind("request ", 0) == 0) {
      auto j = nlohmann::json::parse(line.substr(8), nullptr, false);
      if (j.is_object()) {
        TracedRequest t;
        t.method = j.value("method", "");
        t.url = j.value("url", "");
        if (j["limit"].is_number_integer()) t.limit_seconds = j["limit"].get<int>();
        r.requests.push_back(std::move(t));
        continue;
      }
    }
    if (line.rfind("save-dialog ", 0) == 0) {
      r.dialogs.push_back(line.substr(12));
      continue;
    }
    if (line.rfind("event ", 0) == 0) {
      size_t sp = line.find(' ', 6);
      if (sp != std::string::npos) {
        r.events.emplace_back(line.substr(6, sp - 6),
                              nlohmann::json::parse(line.substr(sp + 1), nullptr, false));
      }
      continue;
    }
    rest = line;  // the tool writes a failure's text last
  }
  if (r.status != 0) r.error = rest;
  return r;
}

}  // namespace orvanta::testing
