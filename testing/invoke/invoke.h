#pragma once
// ov-invoke runs under a user's conditions: its own home (data, config and Downloads folders),
// a private session bus with a real Secret Service (gnome-keyring, unlocked) that holds the
// session tokens, and the saved API base of the fake service. Each run reports the command's
// answer and every request the tool sent with its time limit, as the tool traced it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/xvfb/xvfb.h"

namespace orvanta::testing {

struct TracedRequest {
  std::string method;
  std::string url;
  std::optional<int> limit_seconds;
};

struct InvokeRun {
  int status = -1;     // 0: answered; 1: failed (error text on stderr)
  std::string output;  // the answer's JSON text (stdout, without the line end)
  std::string error;   // the error text when status is 1
  std::vector<TracedRequest> requests;
  std::vector<std::string> dialogs;  // "save-dialog" lines: what the dialog was shown with
  std::vector<std::pair<std::string, nlohmann::json>> events;  // "event NAME JSON", in order
  std::string stderr_text;
};

class InvokeHome {
 public:
  InvokeHome();
  ~InvokeHome();
  InvokeHome(const InvokeHome&) = delete;
  InvokeHome& operator=(const InvokeHome&) = delete;

  // Starts the session bus and the keyring; false with the reason when a tool is missing.
  bool start(std::string& why);
  // The keyring's two tokens (empty text: the entry is removed).
  bool set_tokens(const std::string& access, const std::string& refresh);
  std::optional<std::string> token(const std::string& which);
  void set_api_base(const std::string& base);
  // A user-dirs.dirs naming `dir` as the Downloads folder (created); nullopt removes it.
  void set_downloads(const std::optional<std::filesystem::path>& dir);

  // Runs `ov-invoke --trace-requests [extra...] name json`.
  InvokeRun run(const std::string& name, const nlohmann::json& args,
                const std::vector<std::string>& extra = {},
                std::chrono::seconds limit = std::chrono::seconds(60));

  // Starts `ov-invoke name json` as a child of its own, to be killed or run beside others, with
  // `extra_env` over the usual environment.
  bool start(Child& child, const std::string& name, const nlohmann::json& args,
             const std::map<std::string, std::string>& extra_env = {});

  // The same run with no database: the remembered scope's folder is a plain file, so the tool
  // cannot open it (and leaves the guest database alone).
  InvokeRun run_without_database(const std::string& name, const nlohmann::json& args);

  // What the run in progress has written to stderr so far ("" when none runs): lets a fake's
  // gate wait for an event the tool printed.
  std::string running_stderr() const;
  std::string running_stdout() const;

  const std::filesystem::path& home() const { return home_; }
  // The private session bus the tool runs on (for peers of its own there, such as the desktop's
  // notification service).
  const std::string& bus_address() const { return bus_.address(); }
  std::filesystem::path data_dir() const { return home_ / ".local/share/com.orvanta.desktop"; }
  // The guest scope's database file.
  std::filesystem::path database() const;

 private:
  int sh(const std::string& script, const std::string& name, std::string* out = nullptr);
  std::map<std::string, std::string> env() const;
  // The tool's --serve process for this home, started with its environment on first use; every
  // run is a child it forks, so a table of runs pays for one start of the program.
  struct Server;
  Server& server();

  mutable std::mutex running_m_;
  std::string running_out_, running_err_;  // the outputs of the run in progress
  std::unique_ptr<Server> server_;
  TempDir tmp_;
  SessionBus bus_;
  std::filesystem::path home_;
  std::atomic<int> runs_{0};
};

}  // namespace orvanta::testing
