/*
 * Declares the single entry point for binding the materials' commands.
 */
#pragma once
#include "app/core/command_args.h"

namespace orvanta {
void bind_materials_commands(CommandBinder& binder);
}  // namespace orvanta
