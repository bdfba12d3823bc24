/*
 * Keeps the process's data scope hooks in one mutex-guarded slot; callers copy a hook out under
 * the lock and run it afterwards.
 */
#include "app/api/data_scope.h"

#include <mutex>

namespace orvanta {
namespace {

struct Installed {
  std::mutex m;
  DataScopeHooks hooks;
};

Installed& installed() {
  static Installed i;
  return i;
}

}  // namespace

void set_data_scope_hooks(DataScopeHooks hooks) {
  std::lock_guard l(installed().m);
  installed().hooks = std::move(hooks);
}

Status switch_data_scope(std::string_view user_id) {
  std::function<Status(std::string_view)> f;
  {
    std::lock_guard l(installed().m);
    f = installed().hooks.switch_to_user;
  }
  // Called unlocked, so a hook may install others without deadlock.
  return f ? f(user_id) : Status{};
}

Status wipe_local_data() {
  std::function<Status()> f;
  {
    std::lock_guard l(installed().m);
    f = installed().hooks.wipe_local_data;
  }
  return f ? f() : Status{};
}

}  // namespace orvanta
