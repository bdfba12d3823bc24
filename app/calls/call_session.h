#pragma once
// A tutor call's native state: the client secret of the realtime voice service, held away from
// the UI, and the exchange of the UI's session description with that service.
#include <optional>
#include <string>

#include "app/core/command_args.h"

namespace orvanta::calls {

// CallSecretSlot: replaces the held secret (none empties the slot).
void call_set_secret(std::optional<std::string> secret);
// A copy of the held secret.
std::optional<std::string> call_secret();

// "/v1/realtime/calls" on the configured voice service base.
std::string realtime_calls_url();

void bind_calls_commands(CommandBinder& binder);

}  // namespace orvanta::calls
