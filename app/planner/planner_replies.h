#pragma once
// The planner keeps no state of its own: its commands pass the service's replies through and
// only make sure every list the UI iterates over is an array. Key paths are lists of steps,
// each an object key (byte for byte) or "*" for every element of an array.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"

namespace orvanta::planner {

using KeyPath = std::vector<std::string_view>;

// Makes the last key of `path` an array wherever the path leads: a missing or null value there
// becomes []; any other value stays. Intermediate keys are never created.
void json_ensure_array_at(Json& reply, const KeyPath& path);

void ensure_planner_item_arrays(Json& reply, const KeyPath& prefix);
void ensure_suggestion_arrays(Json& reply);
void ensure_next_step_arrays(Json& reply, const KeyPath& prefix);
void ensure_change_log_arrays(Json& reply);
void ensure_settings_arrays(Json& reply);

// "" when today is absent or empty, otherwise "?today=" and the encoded date.
std::string today_query(const std::optional<std::string>& today);

}  // namespace orvanta::planner
