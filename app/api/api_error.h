#pragma once
// Turning a failed answer (status outside 2xx and the service's error body) into the one error
// text the UI shows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/expected.h"

namespace orvanta {

// The body unchanged for 2xx; otherwise "[code] message (status)" and its shorter forms, or
// "duplicate_document:<details JSON>".
Result<std::string> check_api_response(std::uint16_t status, std::string body);

// The trimmed "error"."code" text of an error body; none when there is no such text.
std::optional<std::string> parse_api_error_code(std::string_view body);

// "api_error:" + {"code","details","message","status"}.
std::string api_error_text(std::uint16_t status, std::string body);

// A text the service sent, as the UI is shown it: a short prefix (at most 500 bytes, cut at a
// character boundary and marked with an ellipsis), never megabytes of it. Every service text on
// its way to the UI passes here: error bodies and the error events inside a stream alike.
std::string shown_service_text(std::string text);

}  // namespace orvanta
