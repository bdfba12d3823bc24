#include "app/commands/updater.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/api/http_client.h"
#include "app/context/app_context.h"
#include "app/core/base64.h"
#include "app/core/desktop.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/core/runtime.h"

namespace orvanta {
namespace fs = std::filesystem;
namespace {

// Key and signature files may wrap or end their base64 lines.
std::optional<std::vector<std::uint8_t>> b64decode(std::string_view in) {
  std::string compact;
  for (char c : in)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact += c;
  auto decoded = base64_decode(compact);
  if (!decoded) return std::nullopt;
  return std::vector<std::uint8_t>(decoded->begin(), decoded->end());
}

std::vector<std::string> lines_of(const std::vector<std::uint8_t>& b) {
  std::vector<std::string> out;
  std::string cur;
  for (std::uint8_t c : b) {
    if (c == '\n') {
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      out.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool ed25519_verify(const std::uint8_t* pk, const std::uint8_t* sig, const std::uint8_t* msg,
                    size_t len) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk, 32);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig, 64, msg, len) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

std::string platform_key(PackageKind k) {
  std::string arch;
#if defined(__x86_64__)
  arch = "x86_64";
#elif defined(__aarch64__)
  arch = "aarch64";
#else
  arch = "unknown";
#endif
  switch (k) {
    case PackageKind::Deb:
      return "linux-" + arch + "-deb";
    case PackageKind::Rpm:
      return "linux-" + arch + "-rpm";
    case PackageKind::AppImage:
      return "linux-" + arch + "-appimage";
  }
  return {};
}

bool in_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin:/usr/sbin:/sbin";
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    std::string dir = p.substr(i, j - i);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    i = j + 1;
  }
  return false;
}

// Runs a program and waits; its output goes to our standard error.
Status run_program(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid < 0) return Err(std::string("cannot start ") + argv[0] + ": " + std::strerror(errno));
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::dup2(2, 1);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  if (WIFEXITED(st) && WEXITSTATUS(st) == 127)
    return Err(argv[0] + std::string(" is not available"));
  return Err(argv[0] + std::string(" exited with status ") +
             std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st)));
}

Status write_package(const fs::path& path, const std::vector<std::uint8_t>& bytes, mode_t mode) {
  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto s = write_file_atomic(path, data); !s) return s;
  if (::chmod(path.c_str(), mode) != 0)
    return Err(std::string("chmod failed: ") + std::strerror(errno));
  return {};
}

}  // namespace

PoisonMutex<std::optional<StagedUpdate>>& pending_update() {
  static PoisonMutex<std::optional<StagedUpdate>> p("pending-update lock poisoned");
  return p;
}

int compare_versions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v, std::string& pre) {
    if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
    v = v.substr(0, v.find('+'));
    size_t dash = v.find('-');
    pre = dash == std::string_view::npos ? "" : std::string(v.substr(dash + 1));
    v = v.substr(0, dash);
    std::vector<unsigned long long> n;
    size_t i = 0;
    while (i <= v.size()) {
      size_t j = v.find('.', i);
      if (j == std::string_view::npos) j = v.size();
      n.push_back(std::strtoull(std::string(v.substr(i, j - i)).c_str(), nullptr, 10));
      i = j + 1;
    }
    while (n.size() < 3) n.push_back(0);
    return n;
  };
  std::string pa, pb;
  auto na = split(a, pa), nb = split(b, pb);
  for (size_t i = 0; i < std::max(na.size(), nb.size()); ++i) {
    unsigned long long x = i < na.size() ? na[i] : 0, y = i < nb.size() ? nb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (pa == pb) return 0;
  if (pa.empty()) return 1;
  if (pb.empty()) return -1;
  return pa < pb ? -1 : 1;
}

Status verify_minisign(std::string_view pubkey_b64, std::string_view signature_b64,
                       const std::vector<std::uint8_t>& data) {
  auto pk_file = b64decode(pubkey_b64);
  if (!pk_file) return Err("the public key is not base64");
  auto pk_lines = lines_of(*pk_file);
  if (pk_lines.size() < 2) return Err("the public key is malformed");
  auto pk = b64decode(pk_lines[1]);
  if (!pk || pk->size() != 42 || (*pk)[0] != 'E' || (*pk)[1] != 'd')
    return Err("the public key is malformed");
  auto sig_file = b64decode(signature_b64);
  if (!sig_file) return Err("the signature is not base64");
  auto sl = lines_of(*sig_file);
  if (sl.size() < 4 || sl[2].rfind("trusted comment: ", 0) != 0)
    return Err("the signature is malformed");
  auto sig = b64decode(sl[1]);
  auto global = b64decode(sl[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return Err("the signature is malformed");
  if (std::memcmp(sig->data() + 2, pk->data() + 2, 8) != 0)
    return Err("the signature was made with another key");
  const std::uint8_t* key = pk->data() + 10;
  bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  bool plain = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !plain) return Err("the signature algorithm is not supported");
  std::vector<std::uint8_t> msg;
  if (prehashed) {
    msg.resize(64);
    unsigned len = 0;
    if (EVP_Digest(data.data(), data.size(), msg.data(), &len, EVP_blake2b512(), nullptr) != 1)
      return Err("hashing failed");
  } else {
    msg = data;
  }
  if (!ed25519_verify(key, sig->data() + 10, msg.data(), msg.size()))
    return Err("the signature does not match the package");
  std::vector<std::uint8_t> trusted(sig->begin() + 10, sig->end());
  std::string comment = sl[2].substr(17);
  trusted.insert(trusted.end(), comment.begin(), comment.end());
  if (!ed25519_verify(key, global->data(), trusted.data(), trusted.size()))
    return Err("the signature's trusted comment does not match");
  return {};
}

Result<UpdaterConfig> updater_config(const shell::App& app) {
  const Json* cfg = app.context().config.plugin_config("updater");
  if (!cfg || !cfg->is_object()) return Err("no updater configuration");
  const Json& ep = (*cfg)["endpoints"];
  if (!ep.is_array() || ep.empty() || !ep[0].is_string()) return Err("no update endpoint");
  if (!(*cfg)["pubkey"].is_string()) return Err("no public key");
  UpdaterConfig c;
  c.endpoint = ep[0].get<std::string>();
  c.pubkey = (*cfg)["pubkey"].get<std::string>();
  c.current_version = app.context().config.version;
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage && *appimage) {
    c.kind = PackageKind::AppImage;
    c.appimage_path = appimage;
  } else if (in_path("dpkg")) {
    c.kind = PackageKind::Deb;
  } else if (in_path("rpm")) {
    c.kind = PackageKind::Rpm;
  } else {
    return Err("no package tool for this system");
  }
  c.target = platform_key(c.kind);
  fs::path cache = home_dir();
  if (cache.empty()) return Err("no home directory");
  c.staging_dir = (cache / ".cache" / context::kIdentifier / "updates").string();
  return c;
}

Result<std::optional<Release>> check_for_update(const UpdaterConfig& config) {
  HttpRequest req;
  req.url = config.endpoint;
  req.headers = {{"Accept", "application/json"}};
  auto r = default_http_client().send(req);
  if (!r) return Err(r.error().description);
  if (r->status < 200 || r->status > 299)
    return Err("the release manifest answered with status " + std::to_string(r->status));
  Json m = Json::parse(r->body, nullptr, false);
  if (m.is_discarded() || !m.is_object() || !m.contains("version") || !m["version"].is_string())
    return Err("the release manifest is not valid");
  Release rel;
  rel.version = m["version"].get<std::string>();
  if (compare_versions(rel.version, config.current_version) <= 0) return std::optional<Release>{};
  const Json* p = nullptr;
  if (m.contains("platforms") && m["platforms"].is_object() &&
      m["platforms"].contains(config.target))
    p = &m["platforms"][config.target];
  if (!p || !p->is_object() || !(*p).contains("url") || !(*p)["url"].is_string() ||
      !(*p).contains("signature") || !(*p)["signature"].is_string())
    return Err("the release manifest has no package for " + config.target);
  rel.url = (*p)["url"].get<std::string>();
  rel.signature = (*p)["signature"].get<std::string>();
  if (m.contains("notes") && m["notes"].is_string()) rel.notes = m["notes"].get<std::string>();
  return std::optional<Release>(std::move(rel));
}

Result<std::vector<std::uint8_t>> download_release(const UpdaterConfig& config, const Release& r) {
  HttpRequest req;
  req.url = r.url;
  req.headers = {{"Accept", "application/octet-stream"}};
  auto a = long_http_client().send(req);
  if (!a) return Err(a.error().description);
  if (a->status < 200 || a->status > 299)
    return Err("Download request failed with status: " + std::to_string(a->status));
  std::vector<std::uint8_t> bytes(a->body.begin(), a->body.end());
  if (auto s = verify_minisign(config.pubkey, r.signature, bytes); !s) return Err(s.error());
  return bytes;
}

Status install_release(const UpdaterConfig& config, const Release& r,
                       const std::vector<std::uint8_t>& package) {
  // Checked again here: the bytes are what the package tool will run as root.
  if (auto s = verify_minisign(config.pubkey, r.signature, package); !s) return s;
  if (config.kind == PackageKind::AppImage) {
    if (config.appimage_path.empty()) return Err("no AppImage to replace");
    return write_package(config.appimage_path, package, 0755);
  }
  if (auto s = create_private_dirs(config.staging_dir); !s) return s;
  const char* ext = config.kind == PackageKind::Deb ? ".deb" : ".rpm";
  fs::path file = fs::path(config.staging_dir) / ("orvanta-" + r.version + ext);
  if (auto s = write_package(file, package, 0600); !s) return s;
  std::vector<std::string> cmd;
  if (::geteuid() != 0) cmd.push_back("pkexec");
  if (config.kind == PackageKind::Deb) {
    cmd.insert(cmd.end(), {"dpkg", "-i", file.string()});
  } else {
    cmd.insert(cmd.end(), {"rpm", "-U", "--replacepkgs", file.string()});
  }
  Status s = run_program(cmd);
  std::error_code ec;
  fs::remove(file, ec);
  return s;
}

std::optional<std::string> updater_cycle(AppHandle* ui,
                                         const std::function<Result<UpdaterConfig>()>& obtain) {
  {
    auto g = pending_update().lock();
    if (!g) return "pending-update lock poisoned";
    if (**g) return std::nullopt;  // the feed waits while an update is staged
  }
  auto config = obtain();
  if (!config) return "updater unavailable: " + config.error();
  auto found = check_for_update(*config);
  if (!found) return "check failed: " + found.error();
  if (!*found) return std::nullopt;
  Release rel = std::move(**found);
  logf("updater", "{} available \u2014 downloading in the background", rel.version);
  auto bytes = download_release(*config, rel);
  if (!bytes) return "download failed: " + bytes.error();
  std::string version = rel.version;
  {
    auto g = pending_update().lock();
    if (!g) return "pending-update lock poisoned";
    **g = StagedUpdate{std::move(rel), std::move(*bytes)};
  }
  logf("updater", "{} staged \u2014 waiting for the user to restart", version);
  if (ui) ui->emit("update-ready", Json(version));
  return std::nullopt;
}

CommandResult updater_check(const std::function<Result<UpdaterConfig>()>& obtain) {
  {
    auto g = pending_update().lock();
    if (!g) return CommandResult::error("pending-update lock poisoned");
    // While an update waits, the feed is not asked: the staged release is the answer.
    if (**g) return CommandResult(Json{{"version", (**g)->release.version}, {"staged", true}});
  }
  auto config = obtain();
  if (!config) return CommandResult::error("updater unavailable: " + config.error());
  auto found = check_for_update(*config);
  if (!found) return CommandResult::error("check failed: " + found.error());
  if (!*found) return CommandResult(Json(nullptr));
  return CommandResult(Json{{"version", (*found)->version}, {"staged", false}});
}

namespace {
std::atomic<std::int64_t>& update_interval_s() {
  static std::atomic<std::int64_t> s{120};
  return s;
}
}  // namespace

void set_update_interval(std::chrono::seconds interval) {
  update_interval_s().store(interval.count());
}

void updater_task(std::shared_ptr<shell::ShellHandle> app) {
  for (;;) {
    auto msg = updater_cycle(app.get(), [&] { return updater_config(app->app()); });
    if (msg) log_line("updater", *msg);
    std::this_thread::sleep_for(std::chrono::seconds(update_interval_s().load()));
  }
}

CommandResult install_staged_update(const std::function<Result<UpdaterConfig>()>& obtain,
                                    const std::function<void()>& restart) {
  std::optional<StagedUpdate> staged;
  {
    auto g = pending_update().lock();
    if (!g) return CommandResult::error("pending-update lock poisoned");
    staged = std::exchange(**g, std::nullopt);
  }
  if (!staged) return CommandResult::error("no update is staged");
  logf("updater", "installing {} and restarting", staged->release.version);
  auto config = obtain();
  Status s = config ? install_release(*config, staged->release, staged->package)
                    : Status(Err(config.error()));
  staged.reset();
  if (!s) return CommandResult::error("install failed: " + s.error());
  if (restart) restart();
  return CommandResult();
}

namespace {

std::mutex& config_source_mutex() {
  static std::mutex m;
  return m;
}
std::function<Result<UpdaterConfig>()>& config_source() {
  static std::function<Result<UpdaterConfig>()> f;
  return f;
}

CommandResult install_update_and_restart(const CommandArgs&) {
  std::function<Result<UpdaterConfig>()> source;
  {
    std::lock_guard<std::mutex> l(config_source_mutex());
    source = config_source();
  }
  std::function<Result<UpdaterConfig>()> obtain = [source]() -> Result<UpdaterConfig> {
    if (!source) return Err("the updater needs the window shell");
    return source();
  };
  std::function<void()> restart;
  if (source) restart = [] { (void)desktop()->restart(); };
  return install_staged_update(obtain, restart);
}

}  // namespace

void set_updater_config_source(std::function<Result<UpdaterConfig>()> source) {
  std::lock_guard<std::mutex> l(config_source_mutex());
  config_source() = std::move(source);
}

void bind_updater_commands(CommandBinder& b) {
  b.bind("install_update_and_restart", &install_update_and_restart);
}

shell::Plugin updater_plugin() {
  shell::Plugin p;
  p.name = "updater";
  p.operations["check"] = [](const shell::OpCall& c, shell::OpReply reply) {
    // The feed is asked off the main thread, as the background task asks it.
    shell::App* app = &c.app;
    TaskRuntime::global().spawn_blocking_detached(
        kOutsideTasks, [app, reply = std::move(reply)](const TaskContext&) {
          reply(updater_check([app] { return updater_config(*app); }));
        });
  };
  auto refused = [](const shell::OpCall&, shell::OpReply reply) {
    reply(CommandResult::error("updates are installed with install_update_and_restart"));
  };
  p.operations["download"] = refused;
  p.operations["install"] = refused;
  p.operations["download_and_install"] = refused;
  return p;
}

}  // namespace orvanta
