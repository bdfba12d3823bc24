/*
 * Exposes the one call that registers the notification commands with a binder.
 */
#pragma once
#include "app/core/command_args.h"

namespace orvanta {
void bind_notifications_commands(CommandBinder& binder);
}  // namespace orvanta
