#pragma once
// Light JSON include for headers; sources that build values include <nlohmann/json.hpp>.
#include <nlohmann/json_fwd.hpp>

namespace orvanta {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
}  // namespace orvanta
