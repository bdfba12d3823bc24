#pragma once
// What a context reads of the interpreter settings: the warning sink, the decode size limit, the
// optional-content overrides and the switches. Contexts share one immutable settings value.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace folaria::interpret {

using WarningSink = std::shared_ptr<const std::function<void(uint8_t)>>;

struct OcOverride {
  uint32_t num = 0, gen = 0;
  bool visible = false;
};

struct InterpreterSettings {
  WarningSink warning_sink;
  std::shared_ptr<std::atomic<bool>> cancel;
  uint64_t decode_limit = 0x40000000;
  std::shared_ptr<const std::vector<OcOverride>> oc_overrides;
  bool switches[4] = {true, false, true, false};

  bool usage_application() const { return switches[2]; }
  bool image_cache_flag() const { return switches[3]; }
};
using SettingsRef = std::shared_ptr<const InterpreterSettings>;

inline void warn(const WarningSink& sink, uint8_t w) {
  if (sink && *sink) (*sink)(w);
}

}  // namespace folaria::interpret
