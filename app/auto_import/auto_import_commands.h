/*
 * Declares the single call that binds the auto-import commands to a binder.
 */
#pragma once
#include "app/core/command_args.h"

namespace orvanta::auto_import {
void bind_auto_import_commands(CommandBinder& binder);
}  // namespace orvanta::auto_import
