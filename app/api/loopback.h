#pragma once
// What the browser sign-in flows share: the listener on 127.0.0.1, random URL-safe texts, query
// decoding, the wait for the browser's callback, and bringing the main window forward.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/expected.h"

namespace orvanta {

// "<system message> (os error N)".
std::string system_error_text(int err);

class LoopbackListener {
 public:
  LoopbackListener() = default;
  explicit LoopbackListener(int fd) : fd_(fd) {}
  LoopbackListener(LoopbackListener&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LoopbackListener& operator=(LoopbackListener&& o) noexcept;
  ~LoopbackListener() { close(); }
  int fd() const { return fd_; }
  Result<int> port() const;
  Status set_nonblocking();
  void close();

 private:
  int fd_ = -1;
};

// IPv4 stream socket, close-on-exec, SO_REUSEADDR, bound to 127.0.0.1:0, backlog 128.
Result<LoopbackListener> bind_loopback_listener();

// n random bytes (OpenSSL's generator) in URL-safe base64 without padding.
std::string random_urlsafe_token(size_t n);

// "%XX" decoded (either case); other "%" and "+" kept; the input unchanged when the decoded
// bytes are not UTF-8.
std::string decode_query_value(std::string_view text);

using CallbackParams = std::map<std::string, std::string>;

// The recognised parameters of one request's first line (last occurrence wins).
CallbackParams parse_callback_request(std::string_view request_bytes,
                                      const std::vector<std::string>& keys);

inline constexpr std::string_view kEmptyPage = "<!doctype html><html><body></body></html>";

struct LoopbackWait {
  std::chrono::steady_clock::time_point deadline;
  size_t buffer_size = 8192;
  std::vector<std::string> keys;
  std::string timeout_text;
  // How long an accepted connection may take to send its request.
  std::chrono::milliseconds receive_timeout{5000};
  // The page answered for these parameters.
  std::function<std::string(const CallbackParams&)> page;
  // None: keep waiting. A value: the wait ends with it (success or the flow's error text).
  std::function<std::optional<Status>(const CallbackParams&)> decide;
};

// Serves the (non-blocking) listener one connection at a time until `decide` ends the wait or the
// deadline passes. Returns the deciding request's parameters.
Result<CallbackParams> run_loopback_wait(LoopbackListener& listener, const LoopbackWait& wait);

// Posts show, un-minimise and focus of the main window; nothing when there is no shell.
void show_main_window();

// The URL opener used by the browser flows (the desktop's default browser unless replaced).
using UrlOpener = std::function<Status(const std::string& url)>;
void set_url_opener(UrlOpener opener);
Status open_url(const std::string& url);

}  // namespace orvanta
