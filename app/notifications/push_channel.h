#pragma once
// The fast notification channel: a websocket to the study service's "/notifications/ws", kept
// connected with a growing delay between attempts. libsoup runs it on the loop's own thread,
// with a GMainContext of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/core/app_handle.h"

namespace orvanta::notifications {

// The loop's clock and sleeps, replaceable so tests need not wait minutes.
struct PushLoopHooks {
  // Sleeps this long; false ends the loop.
  std::function<bool(std::chrono::seconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};
PushLoopHooks real_push_hooks();

// "https://" -> "wss://", "http://" -> "ws://", final "/" removed, "/notifications/ws" added.
std::string push_channel_url(std::string base);
// The back-off after an attempt that began `elapsed_seconds` ago (whole seconds).
std::uint32_t next_push_delay(std::uint32_t delay, std::int64_t elapsed_seconds);
// A header value may hold no control character but the tab.
bool valid_header_value(const std::string& value);

void run_push_loop(const std::shared_ptr<AppHandle>& handle, const PushLoopHooks& hooks);
// The push task's body; never returns.
[[noreturn]] void notifications_push_loop(std::shared_ptr<AppHandle> handle);

// One text frame of the channel, as the loop handles it.
void handle_push_frame(const std::shared_ptr<AppHandle>& handle, const std::string& text);

}  // namespace orvanta::notifications
