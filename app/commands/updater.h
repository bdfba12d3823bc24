#pragma once
// The self-updater: the "updater" plugin, the update task and the staged install.
#include "app/shell/shell.h"

namespace orvanta {
shell::Plugin updater_plugin();
}  // namespace orvanta
