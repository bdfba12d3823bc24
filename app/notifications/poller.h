#pragma once
// The slow notification channel: a thread that fetches the pending messages every 600 s and
// keeps the service's cursor in the kv table of the open data scope.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/core/app_handle.h"
#include "app/core/expected.h"

namespace orvanta::notifications {

inline constexpr const char* kCursorKey = "notifications.cursor";
inline constexpr std::chrono::seconds kPollInterval{600};

// One poll: the number of messages handed on, or the failure's text.
Result<std::uint64_t> notifications_poll_once(const std::shared_ptr<AppHandle>& handle);

// The poller thread's body; never returns.
[[noreturn]] void notifications_poll_loop(std::shared_ptr<AppHandle> handle);

// The loop with its wait given: `wait` sleeps the interval and answers false to end the loop.
void run_poll_loop(const std::shared_ptr<AppHandle>& handle,
                   const std::function<bool(std::chrono::seconds)>& wait);

// A stored cursor as a signed 64-bit decimal ("+" or "-" allowed, then digits only).
std::optional<std::int64_t> parse_cursor(std::string_view text);

}  // namespace orvanta::notifications
