#include "app/notifications/notifications_commands.h"

#include <nlohmann/json.hpp>

#include "app/notifications/poller.h"

namespace orvanta {
namespace {

// The dispatcher already runs this body on the blocking pool and turns a thrown failure into
// the runtime's task-failure text.
CommandResult notifications_poll_now(const CommandArgs& args) {
  auto handle = args.app() ? args.app() : global_app_handle();
  auto n = notifications::notifications_poll_once(handle);
  if (!n) return CommandResult::error(n.take_error());
  return CommandResult(Json(*n));
}

}  // namespace

void bind_notifications_commands(CommandBinder& b) {
  b.bind("notifications_poll_now", &notifications_poll_now);
}

}  // namespace orvanta
