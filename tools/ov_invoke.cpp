// ov-invoke [OPTIONS] NAME [JSON | @FILE | -]: runs one command through the real command table,
// without a window. The arguments are JSON text given inline, in a file (@FILE) or on standard
// input (-): large ones, such as uploads, do not fit a process's argument list.
//   --trace-requests      prints every outgoing HTTP request to stderr before it is sent:
//                         `request {"method":..,"url":..,"limit":SECONDS or null}`
//   --save-dialog=PATH    the save-file dialog answers PATH (as if the user chose it);
//   --save-dialog=cancel  it answers as if the user cancelled. Without the option no dialog
//                         can be shown, and a command that needs one fails.
// A streamed command answers at once; the tool still waits for its stream to end, so that every
// event of the stream is printed before it exits.
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "app/api/api_base.h"
#include "app/api/http_client.h"
#include "app/api/sse_stream.h"
#include "app/commands/dispatch.h"
#include "app/commands/process_state.h"
#include "app/core/app_handle.h"
#include "app/core/base64.h"
#include "app/core/paths.h"
#include "app/shell/save_dialog.h"

namespace {

class PrintingHandle final : public orvanta::AppHandle {
 public:
  void emit(std::string_view event, const orvanta::Json& payload) override { print(event, payload); }
  void emit_to(std::string_view, std::string_view event, const orvanta::Json& payload) override {
    print(event, payload);
  }

 private:
  void print(std::string_view event, const orvanta::Json& payload) {
    std::lock_guard<std::mutex> l(m_);
    std::fprintf(stderr, "event %.*s %s\n", static_cast<int>(event.size()), event.data(),
                 payload.dump(-1, ' ', false, orvanta::Json::error_handler_t::replace).c_str());
    std::fflush(stderr);
  }
  std::mutex m_;
};

// Stands in for the user at the save-file dialog.
class AnsweringSaveDialog final : public orvanta::shell::SaveFileDialog {
 public:
  explicit AnsweringSaveDialog(std::optional<std::string> answer) : answer_(std::move(answer)) {}
  orvanta::Result<std::optional<std::filesystem::path>> ask(
      const orvanta::shell::SaveFileRequest& req) override {
    if (!answer_) return orvanta::Err("no save dialog in ov-invoke (give --save-dialog)");
    orvanta::Json filters = orvanta::Json::array();
    for (const auto& f : req.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
    orvanta::Json shown = {{"filters", filters},
                           {"name", req.proposed_name},
                           {"folder", req.start_dir ? orvanta::Json(req.start_dir->string())
                                                    : orvanta::Json(nullptr)}};
    std::fprintf(stderr, "save-dialog %s\n", shown.dump().c_str());
    if (*answer_ == "cancel") return std::optional<std::filesystem::path>{};
    return std::optional<std::filesystem::path>(*answer_);
  }

 private:
  std::optional<std::string> answer_;  // none: no dialog; "cancel" or a path
};

// The arguments' JSON text as given: "@FILE" names a file, "-" standard input.
std::optional<std::string> argument_text(const std::string& given) {
  if (given == "-") {
    std::ostringstream all;
    all << std::cin.rdbuf();
    return all.str();
  }
  if (!given.empty() && given[0] == '@') {
    std::ifstream in(given.substr(1), std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "ov-invoke: cannot read %s\n", given.substr(1).c_str());
      return std::nullopt;
    }
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
  return given;
}

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  // A streamed command has answered already; the events of its stream are still to come.
  orvanta::wait_for_sse_streams();
  std::fflush(stderr);
  _exit(status);  // detached background work must not hold the tool open
}

}  // namespace

int main(int argc, char** argv) {
  bool trace = false;
  std::optional<std::string> dialog_answer;
  int first = 1;
  for (; first < argc && std::string_view(argv[first]).rfind("--", 0) == 0; ++first) {
    std::string_view opt = argv[first];
    if (opt == "--trace-requests") {
      trace = true;
    } else if (opt.rfind("--save-dialog=", 0) == 0) {
      dialog_answer = std::string(opt.substr(14));
    } else {
      std::fprintf(stderr, "ov-invoke: unknown option %s\n", argv[first]);
      return 2;
    }
  }
  argc -= first - 1;
  argv += first - 1;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr,
                 "usage: ov-invoke [--trace-requests] [--save-dialog=PATH|cancel] NAME "
                 "[JSON | @FILE | -]\n");
    return 2;
  }
  orvanta::shell::set_save_file_dialog(std::make_shared<AnsweringSaveDialog>(dialog_answer));
  if (trace) {
    orvanta::set_http_request_observer([](const orvanta::HttpRequest& req) {
      orvanta::Json line = {{"method", std::string(orvanta::method_name(req.method))},
                            {"url", req.url},
                            {"limit", req.limit_seconds ? orvanta::Json(*req.limit_seconds)
                                                        : orvanta::Json(nullptr)}};
      std::fprintf(stderr, "request %s\n", line.dump().c_str());
      std::fflush(stderr);
    });
  }
  orvanta::Json payload = orvanta::Json::object();
  if (argc == 3) {
    auto text = argument_text(argv[2]);
    if (!text) return 2;
    payload = orvanta::Json::parse(*text, nullptr, false);
    if (payload.is_discarded()) {
      std::fprintf(stderr, "ov-invoke: the arguments are not JSON\n");
      return 2;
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

  std::promise<orvanta::CommandResult> done;
  auto answer = done.get_future();
  orvanta::Invoke inv;
  inv.app = handle;
  inv.webview_label = "main";
  inv.name = argv[1];
  inv.json = std::make_shared<const orvanta::Json>(std::move(payload));
  inv.reply = [&done](orvanta::CommandResult r) { done.set_value(std::move(r)); };
  if (!orvanta::invoke_handler(std::move(inv))) {
    std::fprintf(stderr, "%s\n", orvanta::command_not_found_text(argv[1]).c_str());
    finish(1);
  }
  orvanta::CommandResult r = answer.get();
  switch (r.kind()) {
    case orvanta::CommandResult::Kind::Error:
      std::fprintf(stderr, "%s\n", r.error_text().c_str());
      finish(1);
    case orvanta::CommandResult::Kind::Bytes:
      std::printf("bytes:%s\n", orvanta::base64_encode(std::string_view(reinterpret_cast<const char*>(r.raw().data()), r.raw().size())).c_str());
      finish(0);
    case orvanta::CommandResult::Kind::Value:
      std::printf("%s\n", r.to_json_text().c_str());
      finish(0);
  }
  finish(0);
}
