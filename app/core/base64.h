#pragma once
// Base64 for the app, over the tree's one codec, with the app's fault texts: the standard
// alphabet with padding (payloads, cached bytes, keys) and the URL-safe one without (tokens,
// scope ids, PKCE).
#include <string>
#include <string_view>

#include "app/core/expected.h"

namespace orvanta {

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// The same appended to `out`, grown once (a data URL of a large file is written in place).
void base64_encode_append(std::string& out, std::string_view bytes);
// URL-safe base64 ("-" and "_"), unpadded.
std::string base64url_encode(std::string_view bytes);
// Strict standard base64: padding required, no white space, no stray bits in the last symbol.
// Faults: "Invalid symbol {}, offset {}.", "Invalid last symbol {}, offset {}.",
// "Invalid padding", "Invalid input length: {}".
Result<std::string> base64_decode(std::string_view text);

}  // namespace orvanta
