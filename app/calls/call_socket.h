#pragma once
// The call websocket: one connection to the study service at a time, opened with the user's
// token, relaying texts both ways. libsoup runs each connection on a thread of its own with its
// own GMainContext; commands reach it only through the unbounded outgoing queue whose one
// sender sits in CallSocketSlot.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/app_handle.h"
#include "app/core/expected.h"

namespace orvanta::calls {

// The largest message the service may send on the call websocket; a larger one closes the
// connection with 1009, which "call-ws-closed" carries.
inline constexpr std::uint64_t kCallMaxIncomingBytes = std::uint64_t{16} << 20;

struct CallWsTarget {
  std::string ws_path;
  std::vector<std::string> docs;
  std::optional<std::string> lesson_plan_id, language;
  std::optional<bool> resume;
  std::optional<std::uint32_t> slide;
};

// The websocket URL for the API base, or why it cannot be used. The token goes only to the API
// base's own host: the path must begin with a single "/" and hold no "\", "@", "#" or control
// character, and the URL's scheme, host and port must be the base's (ws for http, wss for https).
Result<std::string> call_ws_url(const std::string& api_base, const CallWsTarget& target);

// Connects and puts the new socket's sender into CallSocketSlot (the old one is dropped, and
// its end is not reported). The events go through `handle`.
Status call_ws_connect(const std::string& url, const std::string& token,
                       std::shared_ptr<AppHandle> handle);
// Queues one text: "no active call socket", "ws closed".
Status call_ws_queue_text(std::string text);
// Empties CallSocketSlot: what is queued still goes out, then a close frame without a code.
void call_ws_drop_sender();

}  // namespace orvanta::calls
