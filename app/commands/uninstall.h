#pragma once

namespace orvanta {
// Signs out, deletes the keyring tokens and removes the app's four directories; best effort.
void uninstall_cleanup();
}  // namespace orvanta
