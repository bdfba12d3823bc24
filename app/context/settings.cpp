/*
 * Keeps one process-wide base URL behind a mutex; the getter returns a copy made under the lock,
 * so a caller's string stays valid after a later set.
 */
#include "app/context/settings.h"

#include <mutex>

namespace orvanta::context {
namespace {

struct VoiceBase {
  std::mutex m;
  std::string base{kDefaultVoiceServiceBase};
};
VoiceBase& voice_base() {
  static VoiceBase v;
  return v;
}

}  // namespace

std::string voice_service_base() {
  std::lock_guard l(voice_base().m);
  return voice_base().base;
}

void set_voice_service_base(std::string base) {
  std::lock_guard l(voice_base().m);
  voice_base().base = std::move(base);
}

}  // namespace orvanta::context
