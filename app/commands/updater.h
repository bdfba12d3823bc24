#pragma once
// The self-updater: a release manifest from the configured feed, packages verified with the
// configured minisign key (Ed25519), staged in memory until the user asks to install.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/app_handle.h"
#include "app/core/command_args.h"
#include "app/core/poison_lock.h"
#include "app/shell/shell.h"

namespace orvanta {

enum class PackageKind { Deb, Rpm, AppImage };

struct UpdaterConfig {
  std::string endpoint;  // the release manifest
  std::string pubkey;    // base64 of a minisign public key file
  std::string current_version;
  PackageKind kind = PackageKind::Deb;
  std::string target;         // manifest platform key, e.g. "linux-x86_64-deb"
  std::string appimage_path;  // the file to replace, for AppImage
  std::string staging_dir;    // where a package is written for the package tool
};

struct Release {
  std::string version;
  std::string url;
  std::string signature;  // base64 of a minisign signature file
  std::string notes;
};

struct StagedUpdate {
  Release release;
  std::vector<std::uint8_t> package;
};

// PendingUpdate: at most one verified package, waiting for the user.
PoisonMutex<std::optional<StagedUpdate>>& pending_update();

// "updater unavailable: ..." when the configuration cannot make an updater.
Result<UpdaterConfig> updater_config(const shell::App& app);
// Newer release for this platform, or nothing.
Result<std::optional<Release>> check_for_update(const UpdaterConfig& config);
// The package bytes, verified against the configured key.
Result<std::vector<std::uint8_t>> download_release(const UpdaterConfig& config, const Release& r);
Status install_release(const UpdaterConfig& config, const Release& r,
                       const std::vector<std::uint8_t>& package);

// Verifies a minisign signature file (base64) over the data with a public key file (base64).
Status verify_minisign(std::string_view pubkey_b64, std::string_view signature_b64,
                       const std::vector<std::uint8_t>& data);
// -1, 0, 1 for semantic versions (a pre-release sorts before its release).
int compare_versions(std::string_view a, std::string_view b);

// One cycle of the update task; returns the cycle's message (logged by the task), if any.
std::optional<std::string> updater_cycle(AppHandle* ui,
                                         const std::function<Result<UpdaterConfig>()>& obtain);
// updater|check: the staged release ({"version", "staged": true}) without asking the feed;
// otherwise the feed's newer release ({"version", "staged": false}) or null, through the same
// manifest check as a cycle, failing with "updater unavailable: ..." or "check failed: ...".
// Nothing is downloaded: staging is the task's.
CommandResult updater_check(const std::function<Result<UpdaterConfig>()>& obtain);
// The task: a cycle at once, then one 120 s after each cycle ends; never returns.
void updater_task(std::shared_ptr<shell::ShellHandle> app);
// The pause between cycles; only test builds change it from 120 s.
void set_update_interval(std::chrono::seconds interval);

shell::Plugin updater_plugin();
// Where install_update_and_restart finds the updater's configuration: the window process sets it
// from its application context; without it the command fails.
void set_updater_config_source(std::function<Result<UpdaterConfig>()> source);
void bind_updater_commands(CommandBinder& binder);
// The installation behind install_update_and_restart; restart is called after a success.
CommandResult install_staged_update(const std::function<Result<UpdaterConfig>()>& obtain,
                                    const std::function<void()>& restart);

}  // namespace orvanta
