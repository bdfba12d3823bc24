/*
 * Declares the call that registers the library commands.
 */
#pragma once
#include "app/core/command_args.h"

namespace orvanta {
// Also binds the document commands.
void bind_library_commands(CommandBinder& binder);
}  // namespace orvanta
