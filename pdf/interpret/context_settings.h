#pragma once
// Contexts share one immutable settings value; warnings go to its sink (or to an image's).
#include <memory>

#include "pdf/interpret/settings.h"

namespace folaria::interpret {

using SettingsRef = std::shared_ptr<const InterpreterSettings>;

inline void warn(const WarningSink& sink, uint8_t w) {
  if (sink && *sink) (*sink)(w);
}

}  // namespace folaria::interpret
