#pragma once
// The profile's commands: onboarding and persona, profile settings, activity with its stored
// read views, usage telemetry and study events, and the majors and universities search.
#include "app/core/command_args.h"

namespace orvanta::profile {

void bind_profile_commands(CommandBinder& binder);

}  // namespace orvanta::profile
