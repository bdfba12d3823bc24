#pragma once
// Notification messages of the study service: decoding, in-app routes, de-duplication across
// the poller and the push channel, and the one routine both hand every message to.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>  // a field holds a value
#include <optional>
#include <string>
#include <vector>

#include "app/core/app_handle.h"
#include "app/core/json.h"
#include "app/core/record_reader.h"

namespace orvanta::notifications {

struct PushMessage {
  std::int64_t id = 0;
  std::string title;
  std::string body;
  std::optional<Json> data;  // absent and null alike: none
};

bool read_push_message(RecordReader& r, PushMessage& out);

enum class PermissionState { Granted, Denied, Prompt, PromptWithRationale };

// The shell's notification service as this subsystem uses it: shows title and body on the
// desktop (the outcome is not the caller's concern), and reports and requests the permission.
class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  virtual void show(const std::string& title, const std::string& body) = 0;
  virtual PermissionState permission_state() = 0;
  virtual PermissionState request_permission() = 0;
};
// The libnotify notifier is the default; tests install a recording one.
void set_desktop_notifier(std::shared_ptr<DesktopNotifier> notifier);
std::shared_ptr<DesktopNotifier> desktop_notifier();

// The dismiss payload when the value is an object whose "kind" is the string "dismiss".
std::optional<Json> notifications_parse_dismiss(const Json& value);
// The "notificationId" member as text: a number as printed, a non-empty string as is.
std::optional<std::string> notification_id_text(const Json& value);
// False when the id was handled already (last 512 ids); otherwise remembers it.
bool notifications_mark_seen(std::int64_t id);
std::optional<std::string> notifications_route(const std::optional<Json>& data);

// Emits "notification:dismiss", or shows the message and emits "notification:new"; each id once.
void notifications_show(const std::shared_ptr<AppHandle>& handle, std::int64_t id,
                        const std::string& title, const std::string& body,
                        const std::optional<Json>& data);

}  // namespace orvanta::notifications
