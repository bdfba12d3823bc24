/*
 * Declares the function that adds the local course upsert command to a binder.
 */
#pragma once
#include "app/core/command_args.h"

namespace orvanta {
void bind_courses_commands(CommandBinder& binder);
}  // namespace orvanta
