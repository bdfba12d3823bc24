#pragma once
// The scripts the shell and its plugins place into every page, before the page's own scripts.
#include <string>

namespace orvanta::shell {

// The global API object window.__ORVANTA__: invoke(name, args) -> Promise, listen(event, cb),
// emit(event, payload), emitTo(target, event, payload).
std::string page_bridge_script();
// Runs in the shell's isolated world of each top frame and hands the bridge's messages on.
std::string bridge_relay_script();
inline constexpr const char* kBridgeWorld = "orvanta-bridge";
// Plugin additions; each does nothing when the global object is absent.
std::string deep_link_script();
std::string dialog_script();
std::string notification_script();
std::string opener_script();
std::string os_script();
std::string updater_script();

}  // namespace orvanta::shell
