// ov-invoke NAME [JSON]: runs one command through the real command table, without a window.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <unistd.h>

#include "app/api/api_base.h"
#include "app/commands/dispatch.h"
#include "app/commands/process_state.h"
#include "app/core/app_handle.h"
#include "app/library/file_names.h"
#include "app/core/paths.h"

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

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);  // detached background work must not hold the tool open
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: ov-invoke NAME [JSON]\n");
    return 2;
  }
  orvanta::Json payload = orvanta::Json::object();
  if (argc == 3) {
    payload = orvanta::Json::parse(argv[2], nullptr, false);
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
      std::printf("bytes:%s\n", orvanta::library::base64_encode(std::string_view(reinterpret_cast<const char*>(r.raw().data()), r.raw().size())).c_str());
      finish(0);
    case orvanta::CommandResult::Kind::Value:
      std::printf("%s\n", r.to_json_text().c_str());
      finish(0);
  }
  finish(0);
}
