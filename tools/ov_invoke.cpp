// ov-invoke [OPTIONS] NAME [JSON | @FILE | -]: runs one command through the real command table,
// without a window. The arguments are JSON text given inline, in a file (@FILE) or on standard
// input (-): large ones, such as uploads, do not fit a process's argument list.
//   --trace-requests      prints every outgoing HTTP request to stderr before it is sent:
//                         `request {"method":..,"url":..,"limit":SECONDS or null}`
//   --save-dialog=PATH    the save-file dialog answers PATH (as if the user chose it);
//   --save-dialog=cancel  it answers as if the user cancelled. Without the option no dialog
//                         can be shown, and a command that needs one fails.
//   --then NAME JSON      runs a further command in the same process after the previous one has
//                         answered (repeatable): state held in memory, such as a call, carries
//                         over. Every answer but the last is printed to stderr as
//                         `answer NAME JSON` or `failed NAME TEXT`; the last is printed as usual.
//   --wait-event=A[,B..]  after the last answer, waits (up to 60 s) until one of these events has
//                         been emitted, for commands that report through events afterwards.
//   --voice-base=URL      the realtime voice service's base address for this run.
//   --stuck-read=TEXT     reading a study file whose name holds TEXT hangs, as on a stuck mount,
//                         until auto-import gives the file up.
//   --slow-text=TEXT      the same once the file's bytes are read and hashed: its text is what
//                         cannot be read in time, as for a heavy file.
// ov-invoke [OPTIONS] NAME JSON -- NAME JSON [-- ...]: runs the calls one after another in one
// process and prints one result line each on stdout: the JSON text, `bytes:BASE64`, or
// `error:TEXT`; the exit status is that of the last call. The name `ovraster` takes a page-raster
// path instead of JSON ("1/1/65536" or "1/1/65536/0/0/256/256?quick") and serves it as the main
// webview would fetch it (`ovraster-other`: another webview), printing
// `STATUS x-w x-h x-ms LENGTH SHA256` (for a status other than 200 the body text in place of the
// hash).
// A streamed command answers at once; the tool still waits for its stream to end, so that every
// event of the stream is printed before it exits.
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/api/api_base.h"
#include "app/api/http_client.h"
#include "app/api/sse_stream.h"
#include "app/auto_import/auto_import_control.h"
#include "app/auto_import/extract.h"
#include "app/commands/dispatch.h"
#include "app/commands/process_state.h"
#include "app/context/settings.h"
#include "app/core/app_handle.h"
#include "app/core/base64.h"
#include "app/core/desktop.h"
#include "app/core/paths.h"
#include "app/core/utf8.h"
#include "app/shell/ipc_message.h"
#include "app/viewer/raster_uri.h"

namespace {

std::string fmt_hex(unsigned char c) {
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02x", c);
  return hex;
}

class PrintingHandle final : public orvanta::AppHandle {
 public:
  void emit(std::string_view event, const orvanta::Json& payload) override {
    print(event, payload);
  }
  void emit_to(std::string_view, std::string_view event, const orvanta::Json& payload) override {
    print(event, payload);
  }
  // True once one of `names` has been emitted (false when the time ran out).
  bool wait_for_any(const std::vector<std::string>& names, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [&] {
      for (const auto& n : names)
        for (const auto& e : seen_)
          if (e == n) return true;
      return false;
    });
  }

 private:
  void print(std::string_view event, const orvanta::Json& payload) {
    std::lock_guard<std::mutex> l(m_);
    std::fprintf(stderr, "event %.*s %s\n", static_cast<int>(event.size()), event.data(),
                 payload.dump(-1, ' ', false, orvanta::Json::error_handler_t::replace).c_str());
    std::fflush(stderr);
    seen_.emplace_back(event);
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// The tool's desktop: it stands in for the user at the save-file dialog, and loads the real
// desktop (notifications, the opener) as a module the first time a command asks for it, so that
// no other command pays for the toolkit's libraries.
class ToolDesktop final : public orvanta::Desktop {
 public:
  explicit ToolDesktop(std::optional<std::string> answer) : answer_(std::move(answer)) {}

  orvanta::Status show_notification(const std::string& app_name, const std::string& title,
                                    const std::string& body) override {
    auto d = loaded();
    if (!d) return orvanta::Err(d.error());
    return (*d)->show_notification(app_name, title, body);
  }
  orvanta::NotificationPermission notification_permission_state() override {
    auto d = loaded();
    return d ? (*d)->notification_permission_state() : Desktop::notification_permission_state();
  }
  orvanta::NotificationPermission request_notification_permission() override {
    auto d = loaded();
    return d ? (*d)->request_notification_permission() : Desktop::request_notification_permission();
  }
  orvanta::Status open_url(const std::string& url) override {
    auto d = loaded();
    if (!d) return orvanta::Err(d.error());
    return (*d)->open_url(url);
  }
  orvanta::Result<std::optional<std::filesystem::path>> ask_save_file_path(
      const orvanta::SaveFileRequest& req) override {
    if (!answer_) return orvanta::Err("no save dialog in ov-invoke (give --save-dialog)");
    orvanta::Json filters = orvanta::Json::array();
    for (const auto& f : req.filters)
      filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
    orvanta::Json shown = {{"filters", filters},
                           {"name", req.proposed_name},
                           {"folder", req.start_dir ? orvanta::Json(req.start_dir->string())
                                                    : orvanta::Json(nullptr)}};
    std::fprintf(stderr, "save-dialog %s\n", shown.dump().c_str());
    if (*answer_ == "cancel") return std::optional<std::filesystem::path>{};
    return std::optional<std::filesystem::path>(*answer_);
  }

 private:
  orvanta::Result<std::shared_ptr<orvanta::Desktop>> loaded() {
    std::lock_guard<std::mutex> l(m_);
    if (!module_ && module_error_.empty()) {
      const std::string path = module_path();
      void* lib = path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      auto* create =
          lib ? reinterpret_cast<void* (*)()>(::dlsym(lib, "ov_desktop_module_create")) : nullptr;
      if (!create) {
        const char* why = path.empty() ? "the folder of this program is unknown" : ::dlerror();
        module_error_ = "the desktop module could not be loaded: " +
                        (why ? std::string(why) : "no entry point in " + path);
        // A command that falls back without the module (a permission that reads "denied")
        // would otherwise give no sign that the tool is incomplete.
        std::fprintf(stderr, "ov-invoke: %s\n", module_error_.c_str());
      } else {
        auto* held = static_cast<std::shared_ptr<orvanta::Desktop>*>(create());
        module_ = *held;
        delete held;
      }
    }
    if (!module_) return orvanta::Err(module_error_);
    return module_;
  }

  // The module lies beside the program, in the build tree and where it is installed alike.
  static std::string module_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return (exe.parent_path() / OV_DESKTOP_MODULE_NAME).string();
  }

  std::optional<std::string> answer_;  // none: no dialog; "cancel" or a path
  std::mutex m_;
  std::shared_ptr<orvanta::Desktop> module_;
  std::string module_error_;
};

// The arguments' JSON text as given: "@FILE" names a file, "-" standard input.
std::optional<std::string> argument_text(const std::string& given) {
  if (given == "-") {
    std::ostringstream all;
    all << std::cin.rdbuf();
    return all.str();
  }
  if (!given.empty() && given[0] == '@') {
    const std::string file = given.substr(1);
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec))
      ec = std::make_error_code(std::errc::is_a_directory);
    std::ifstream in;
    if (!ec) in.open(file, std::ios::binary);
    if (ec || !in) {
      const std::string why = ec ? ec.message() : std::strerror(errno);
      std::fprintf(stderr, "ov-invoke: cannot read %s: %s\n", file.c_str(), why.c_str());
      return std::nullopt;
    }
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad()) {
      std::fprintf(stderr, "ov-invoke: cannot read %s\n", file.c_str());
      return std::nullopt;
    }
    return all.str();
  }
  return given;
}

bool misplaced_option(std::string_view w) { return w.starts_with("--") || w == "-h"; }

// Where text given as a command's arguments stops being UTF-8, if it does.
std::optional<std::string> not_utf8_reason(const std::string& text) {
  const std::size_t at = orvanta::utf8_valid_prefix(text);
  if (at == text.size()) return std::nullopt;
  return "byte " + std::to_string(at) + " (0x" + fmt_hex(static_cast<unsigned char>(text[at])) +
         ") is not UTF-8 text";
}

std::string bytes_text(const orvanta::CommandResult& r) {
  return "bytes:" + orvanta::base64_encode(std::string_view(
                        reinterpret_cast<const char*>(r.raw().data()), r.raw().size()));
}

// One call's result on one line of stdout.
void print_line(const orvanta::CommandResult& r) {
  std::string line;
  switch (r.kind()) {
    case orvanta::CommandResult::Kind::Error:
      line = "error:" + r.error_text();
      for (char& c : line)
        if (c == '\n') c = ' ';
      break;
    case orvanta::CommandResult::Kind::Bytes:
      line = bytes_text(r);
      break;
    case orvanta::CommandResult::Kind::Value:
      line = r.to_json_text();
      break;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// One page-raster request answered as the scheme answers it.
int print_raster(const std::string& path, bool from_main) {
  auto r = orvanta::raster_serve("ovraster://localhost/" + path, from_main);
  auto header = [&](const char* name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return std::string("?");
  };
  std::string tail;
  if (r.status == 200) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(r.body.data(), r.body.size(), d);
    for (unsigned char c : d) tail += fmt_hex(c);
  } else {
    tail.assign(r.body.begin(), r.body.end());
  }
  std::printf("%u %s %s %s %zu %s\n", r.status, header("x-w").c_str(), header("x-h").c_str(),
              header("x-ms").c_str(), r.body.size(), tail.c_str());
  std::fflush(stdout);
  return r.status == 200 ? 0 : 1;
}

// A full disk or a closed pipe under standard output fails the run, whatever was answered.
int checked_stdout(int status) {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  int err = errno;
  if (!err) err = ::write(STDOUT_FILENO, "", 0) < 0 ? errno : EIO;
  std::clearerr(stdout);
  if (status != 0) return status;
  std::fprintf(stderr, "ov-invoke: cannot write standard output: %s\n", std::strerror(err));
  return 1;
}

[[noreturn]] void finish(int status) {
  status = checked_stdout(status);
  // A streamed command has answered already; the events of its stream are still to come.
  orvanta::wait_for_sse_streams();
  std::fflush(stderr);
  _exit(status);  // detached background work must not hold the tool open
}

}  // namespace

constexpr const char* kUsageLine =
    "usage: ov-invoke [--trace-requests] [--save-dialog=PATH|cancel] [--then NAME JSON]... "
    "[--wait-event=NAMES] [--voice-base=URL] NAME [JSON | @FILE | -]\n";
constexpr const char* kUsageMore =
    "       ov-invoke NAME [JSON] -- NAME [JSON] [-- ...]\n"
    "       ov-invoke --help | --version\n";
// The status of a command line the tool does not understand (1 is that of a failed command).
constexpr int kUsageStatus = 2;

int run_tool(int argc, char** argv) {
  bool trace = false;
  std::optional<std::string> dialog_answer;
  std::vector<std::pair<std::string, std::string>> then;  // further commands and their JSON
  std::vector<std::string> wait_events;
  int first = 1;
  // Options come before the command's name; "-" alone is no option (it names standard input).
  for (; first < argc && argv[first][0] == '-' && argv[first][1] != 0; ++first) {
    std::string_view opt = argv[first];
    if (opt == "--help" || opt == "-h") {
      std::fputs(kUsageLine, stdout);
      std::fputs(kUsageMore, stdout);
      return 0;
    }
    if (opt == "--version") {
      std::printf("ov-invoke %s\n", OV_VERSION);
      return 0;
    }
    if (opt == "--then" && first + 2 >= argc) {
      std::fprintf(stderr, "ov-invoke: --then needs a NAME and its JSON\n");
      return kUsageStatus;
    }
    if (opt == "--trace-requests") {
      trace = true;
    } else if (opt.rfind("--save-dialog=", 0) == 0) {
      dialog_answer = std::string(opt.substr(14));
    } else if (opt == "--then" && first + 2 < argc) {
      then.emplace_back(argv[first + 1], argv[first + 2]);
      first += 2;
    } else if (opt.rfind("--wait-event=", 0) == 0) {
      std::string list(opt.substr(13));
      for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        if (comma > at) wait_events.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (opt.rfind("--voice-base=", 0) == 0) {
      orvanta::context::set_voice_service_base(std::string(opt.substr(13)));
    } else if (opt.rfind("--stuck-read=", 0) == 0 || opt.rfind("--slow-text=", 0) == 0) {
      using orvanta::auto_import::ReadStage;
      const ReadStage held =
          opt.rfind("--stuck-read=", 0) == 0 ? ReadStage::Bytes : ReadStage::Text;
      orvanta::auto_import::control::set_read_hook(
          [held, text = std::string(opt.substr(opt.find('=') + 1))](
              const std::filesystem::path& p, ReadStage stage, const std::atomic<bool>& stop) {
            if (stage != held || p.filename().string().find(text) == std::string::npos) return;
            while (!stop.load(std::memory_order_relaxed))
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
          });
    } else {
      std::fprintf(stderr, "ov-invoke: unknown option %s (see ov-invoke --help)\n", argv[first]);
      return kUsageStatus;
    }
  }
  argc -= first - 1;
  argv += first - 1;
  // The "--" form: several calls, each answered on its own line.
  bool lines = false;
  for (int i = 1; i < argc; ++i) lines |= std::string_view(argv[i]) == "--";
  if (lines) {
    for (int i = 1; i < argc;) {
      std::string name = argv[i++];
      std::string arg = "{}";
      if (i < argc && std::string_view(argv[i]) != "--") arg = argv[i++];
      bool separated = i == argc || std::string_view(argv[i]) == "--";
      if (name == "--" || !separated) {
        std::fprintf(stderr, "ov-invoke: each call is NAME [JSON], calls separated by --\n");
        return kUsageStatus;
      }
      ++i;  // the separator; a last one may end the list
      then.emplace_back(name, arg);
    }
    argc = 1;
  }
  if (!lines && (argc < 2 || argc > 3)) {
    std::fputs(kUsageLine, stderr);
    return kUsageStatus;
  }
  // "-" alone is standard input and "-1" a number; a word like "--trace-requests" here is an
  // option given too late, not the command's JSON.
  if (!lines && argc == 3 && misplaced_option(argv[2])) {
    std::fprintf(stderr, "ov-invoke: the option %s comes after the command %s: options go first\n",
                 argv[2], argv[1]);
    return kUsageStatus;
  }
  orvanta::install_desktop(std::make_shared<ToolDesktop>(dialog_answer));
  if (trace) {
    orvanta::set_http_request_observer([](const orvanta::HttpRequest& req) {
      const std::string method =
          req.method_token ? *req.method_token : std::string(orvanta::method_name(req.method));
      orvanta::Json line = {{"method", method},
                            {"url", req.url},
                            {"limit", req.limit_seconds ? orvanta::Json(*req.limit_seconds)
                                                        : orvanta::Json(nullptr)}};
      std::fprintf(stderr, "request %s\n", line.dump().c_str());
      std::fflush(stderr);
    });
  }
  std::vector<std::pair<std::string, orvanta::Json>> steps;
  std::map<std::size_t, std::string> refused;  // steps whose arguments the bridge refuses
  {
    std::vector<std::pair<std::string, std::string>> given;
    if (!lines) given.emplace_back(argv[1], argc == 3 ? argv[2] : "{}");
    given.insert(given.end(), then.begin(), then.end());
    for (const auto& [name, arg] : given) {
      if (lines && (name == "ovraster" || name == "ovraster-other")) {
        steps.emplace_back(name, orvanta::Json(arg));
        continue;
      }
      auto text = argument_text(arg);
      if (!text) return kUsageStatus;
      // Read as the bridge reads a message's arguments: a key given twice fails the call.
      auto payload = orvanta::shell::read_ipc_args(name, *text);
      if (!payload) {
        // Text that cannot be read as JSON at all (a syntax error, a lone surrogate, a number
        // too large for a double, bytes that are not UTF-8) fails the run as a failed command
        // does, before any runs.
        constexpr std::string_view kUnreadable = "the IPC message cannot be read: ";
        if (payload.error().rfind(kUnreadable, 0) == 0) {
          const auto bad_byte = not_utf8_reason(*text);
          std::fprintf(
              stderr, "ov-invoke: the arguments of %s cannot be read: %s\n", name.c_str(),
              bad_byte ? bad_byte->c_str() : payload.error().substr(kUnreadable.size()).c_str());
          return 1;
        }
        refused[steps.size()] = payload.error();
        steps.emplace_back(name, orvanta::Json(nullptr));
        continue;
      }
      steps.emplace_back(name, std::move(*payload));
    }
  }
  auto handle = std::make_shared<PrintingHandle>();
  orvanta::set_global_app_handle(handle);
  orvanta::prepare_process_state();
  // The UI sets the API base at every start; the tool stands in for it with what the last
  // init_api stored.
  if (auto dir = orvanta::app_data_dir()) {
    if (auto base = orvanta::read_file(*dir / "api-base"); base && !base->empty()) {
      orvanta::set_api_base(*base);
    }
  }

  orvanta::CommandResult r;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (lines && steps[i].first.rfind("ovraster", 0) == 0) {
      int st = print_raster(steps[i].second.get<std::string>(), steps[i].first == "ovraster");
      if (i + 1 == steps.size()) finish(st);
      continue;
    }
    std::promise<orvanta::CommandResult> done;
    auto answer = done.get_future();
    if (auto it = refused.find(i); it != refused.end()) {
      done.set_value(orvanta::CommandResult::error(it->second));
    } else {
      orvanta::Invoke inv;
      inv.app = handle;
      inv.webview_label = "main";
      inv.name = steps[i].first;
      inv.json = std::make_shared<const orvanta::Json>(std::move(steps[i].second));
      inv.reply = [&done](orvanta::CommandResult r) { done.set_value(std::move(r)); };
      if (!orvanta::invoke_handler(std::move(inv))) {
        std::fprintf(stderr, "%s\n", orvanta::command_not_found_text(steps[i].first).c_str());
        finish(1);
      }
    }
    r = answer.get();
    if (lines) {
      print_line(r);
      if (i + 1 == steps.size()) finish(r.is_error() ? 1 : 0);
      continue;
    }
    if (i + 1 < steps.size()) {
      if (r.is_error())
        std::fprintf(stderr, "failed %s %s\n", steps[i].first.c_str(), r.error_text().c_str());
      else
        std::fprintf(stderr, "answer %s %s\n", steps[i].first.c_str(), r.to_json_text().c_str());
      std::fflush(stderr);
    }
  }
  int status = r.is_error() ? 1 : 0;
  switch (r.kind()) {
    case orvanta::CommandResult::Kind::Error:
      std::fprintf(stderr, "%s\n", r.error_text().c_str());
      break;
    case orvanta::CommandResult::Kind::Bytes:
      std::printf("%s\n", bytes_text(r).c_str());
      break;
    case orvanta::CommandResult::Kind::Value:
      std::printf("%s\n", r.to_json_text().c_str());
      break;
  }
  std::fflush(stdout);
  if (!wait_events.empty() && !handle->wait_for_any(wait_events, std::chrono::seconds(60))) {
    std::fprintf(stderr, "ov-invoke: no %s event came\n", wait_events.front().c_str());
    finish(3);
  }
  finish(status);
}

// --serve: runs the tool many times from one start, for test tables. Each line of standard input
// is {"id": N, "argv": [...], "out": PATH, "err": PATH}; a child forked from this process, which
// has set up nothing, runs the tool with those arguments as a new process would, its standard
// output and error in the two files and its input empty. Runs may overlap. This answers
// "pid ID PID" when a run starts and "exit ID STATUS" (128 + the signal for a killed run) when it
// ends; "error ID TEXT" when a line cannot be run. It ends when its input ends, and its runs with
// it.
int serve() {
  const pid_t self = ::getpid();
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  static int wake_fd = -1;
  wake_fd = wake[1];
  struct sigaction sa = {};
  sa.sa_handler = [](int) {
    const int saved = errno;
    (void)!::write(wake_fd, "c", 1);
    errno = saved;
  };
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  ::sigaction(SIGCHLD, &sa, nullptr);
  std::map<pid_t, long long> running;  // child -> request id
  auto reply = [](const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  auto reap = [&] {
    int st = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &st, WNOHANG)) > 0) {
      auto it = running.find(pid);
      if (it == running.end()) continue;
      const int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      reply("exit " + std::to_string(it->second) + " " + std::to_string(status));
      running.erase(it);
    }
  };
  auto start = [&](const std::string& line) {
    auto req = orvanta::Json::parse(line, nullptr, false);
    const long long id =
        req.is_object() && req["id"].is_number_integer() ? req["id"].get<long long>() : -1;
    if (!req.is_object() || !req["argv"].is_array() || req["argv"].empty() ||
        !req["out"].is_string() || !req["err"].is_string()) {
      reply("error " + std::to_string(id) + " the request is not {id, argv, out, err}");
      return;
    }
    std::vector<std::string> args;
    for (const auto& a : req["argv"])
      args.push_back(a.is_string() ? a.get<std::string>() : a.dump());
    const std::string out = req["out"].get<std::string>(), err = req["err"].get<std::string>();
    const pid_t pid = ::fork();
    if (pid < 0) {
      reply("error " + std::to_string(id) + " fork failed");
      return;
    }
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != self) ::_exit(127);
      ::signal(SIGCHLD, SIG_DFL);
      ::setpgid(0, 0);  // a kill of the run takes what it started with it
      int in = ::open("/dev/null", O_RDONLY);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || o < 0 || e < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::close(in);
      ::close(o);
      ::close(e);
      std::vector<char*> cargv;
      for (auto& a : args) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      const int status = checked_stdout(run_tool(static_cast<int>(args.size()), cargv.data()));
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(status);
    }
    running[pid] = id;
    reply("pid " + std::to_string(id) + " " + std::to_string(pid));
  };
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[1].revents & POLLIN) {
      char drain[64];
      while (::read(wake[0], drain, sizeof drain) > 0) {
      }
      reap();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the caller is gone: so are the runs, by their parent-death signal
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty()) start(line);
      }
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--serve") return serve();
  return checked_stdout(run_tool(argc, argv));
}
