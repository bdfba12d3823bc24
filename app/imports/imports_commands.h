/*
 * Declares the single entry point that binds the import commands.
 */
#pragma once
#include "app/core/command_args.h"

namespace orvanta::imports {
void bind_imports_commands(CommandBinder& binder);
}  // namespace orvanta::imports
