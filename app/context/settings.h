#pragma once
// Settings of the application context that the process may change at run time (tools and tests
// point them at stand-ins); each is process-wide and guarded.
#include <string>
#include <string_view>

namespace orvanta::context {

// The realtime voice service that a tutor call's session description goes to (scheme and host;
// the calls path is appended by the caller).
inline constexpr std::string_view kDefaultVoiceServiceBase = "https://api.openai.com";
std::string voice_service_base();
void set_voice_service_base(std::string base);

}  // namespace orvanta::context
