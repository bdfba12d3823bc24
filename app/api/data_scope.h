#pragma once
// Sign-in opens the user's data scope and sign-out wipes the local data. Both belong to the
// database, a layer above the client: the process set-up installs them here before any command
// runs. Without them the client leaves the local data alone.
#include <functional>
#include <string_view>

#include "app/core/expected.h"

namespace orvanta {

struct DataScopeHooks {
  std::function<Status(std::string_view user_id)> switch_to_user;
  std::function<Status()> wipe_local_data;
};
void set_data_scope_hooks(DataScopeHooks hooks);

// Make the signed-in user's scope the open one (the same scope is not reopened).
Status switch_data_scope(std::string_view user_id);
// Remove every scope and open a fresh guest scope.
Status wipe_local_data();

}  // namespace orvanta
