#pragma once

namespace orvanta {
// The process-wide state every command relies on, set up the same way by the setup hook and
// by the tools that run commands without a window: the data root, then the data scope.
void prepare_process_state();
}  // namespace orvanta
