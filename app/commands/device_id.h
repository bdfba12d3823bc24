#pragma once
#include <string>

#include "app/core/expected.h"

namespace orvanta {

// Unpadded URL-safe base64 of SHA-256("orvanta:" + trimmed machine id): 43 characters.
Result<std::string> compute_device_id();
// The same, computed at most once per process; empty text when computing failed.
const std::string& device_id_cached();

// Exposed for tests: the id for a given machine-id text.
std::string device_id_from_machine_id(std::string_view machine_id);

}  // namespace orvanta
