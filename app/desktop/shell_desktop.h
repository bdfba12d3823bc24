#pragma once
// The desktop over the window shell.
#include <memory>

#include "app/core/desktop.h"

namespace orvanta::shell {
class App;
}  // namespace orvanta::shell

namespace orvanta {

// The desktop of the running application: notifications, the opener, the native dialogs and a
// restart of `app`. Without an app (a process with no window), the dialogs and the restart
// answer kNoDesktopText.
std::shared_ptr<Desktop> make_shell_desktop(shell::App* app);

// Installs the desktop and the import windows, page window and embedded view of `app` for the
// commands.
void install_shell_desktop(shell::App& app);

}  // namespace orvanta
