/*
 * Finds a plugin's settings by name, first match winning, null when absent.
 */
#include "app/shell/config.h"

namespace orvanta::shell {

const Json* AppConfiguration::plugin_config(std::string_view name) const {
  for (const auto& [n, v] : plugins)
    if (n == name) return &v;
  return nullptr;
}

}  // namespace orvanta::shell
