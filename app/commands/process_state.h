#pragma once

namespace orvanta {
// The process-wide state every command relies on, set up the same way by the setup hook and
// by the tools that run commands without a window: the hooks, the data root, then the data scope.
void prepare_process_state();

// How lower layers reach higher ones: the client's sign-in and sign-out reach the data scope,
// and a recorded quiz score starts the push to the study service.
void install_layer_hooks();
}  // namespace orvanta
