#pragma once
// What the window shell hands the application and the application answers with, free of the
// toolkit: the IPC call given to the command table, the requests of custom URI schemes and
// their responders, the page-load kinds, and the app's own origin. Code that only answers the
// shell can include this alone; app/shell/shell.h adds the shell's windows, tray and builder.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/app_handle.h"
#include "app/core/command_result.h"

namespace orvanta::shell {

// One request of a custom URI scheme.
struct SchemeRequest {
  std::string webview_label;
  std::string window_label;
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header, names compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  // A streamed body instead: the shell reads body_length bytes from the descriptor and closes it.
  int body_fd = -1;
  std::uint64_t body_length = 0;
  // Or a body held elsewhere and handed over without a copy: body_size bytes at body_data, valid
  // while body_owner lives (the shell keeps it until the page has read them).
  std::shared_ptr<const void> body_owner;
  const std::uint8_t* body_data = nullptr;
  std::size_t body_size = 0;
};

// Answers one scheme request exactly once, from any thread. A responder dropped unanswered
// fails the request.
class Responder {
 public:
  // What answers the request: the webview's, or a tool's or a test's own.
  struct State {
    virtual ~State() = default;
    virtual void respond(SchemeResponse response) = 0;
  };
  explicit Responder(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void respond(SchemeResponse response) const {
    if (s_) s_->respond(std::move(response));
  }

 private:
  std::shared_ptr<State> s_;
};

using SchemeHandler = std::function<void(SchemeRequest, Responder)>;

enum class PageLoadKind { Started, Finished };

// One IPC call handed to the application's command table.
struct IpcInvoke {
  std::shared_ptr<AppHandle> app;
  std::string window_label;
  std::string webview_label;
  std::string name;
  std::shared_ptr<const Json> json;  // null for a raw-bytes payload
  Bytes bytes;
  std::function<void(CommandResult)> reply;  // once, from any thread
};
using InvokeHandler = std::function<bool(IpcInvoke&&)>;

// The text of a refused IPC call.
std::string not_allowed_text(std::string_view name);

// The origin of the app's own pages.
inline constexpr std::string_view kAppOrigin = "ovapp://localhost";
// Whether a page URL is one of the app's own pages (the application scheme's origin).
bool is_app_origin_url(std::string_view url);

}  // namespace orvanta::shell
