/*
 * Turns missing or null lists in a service reply into empty arrays, editing the reply in place.
 * The ensure functions hold the key paths for each kind of reply and pass them to
 * json_ensure_array_at, which walks them through ensure_from one step at a time. A path that does
 * not fit the reply's shape changes nothing, so replies of another shape pass through.
 */
#include "app/planner/planner_replies.h"

#include <nlohmann/json.hpp>

#include "app/api/request_helpers.h"

namespace orvanta::planner {
namespace {

void ensure_from(Json& v, const KeyPath& path, std::size_t i) {
  if (i >= path.size()) return;
  if (path[i] == "*") {
    if (!v.is_array()) return;
    for (auto& element : v) ensure_from(element, path, i + 1);
    return;
  }
  if (!v.is_object()) return;
  const std::string key(path[i]);
  auto it = v.find(key);
  if (i + 1 == path.size()) {
    if (it == v.end() || it->is_null()) v[key] = Json::array();
    return;
  }
  // A missing parent ends the walk here; a null one ends it a step later at the object check. So
  // examConfig null stays null, while {} becomes {"moduleIds":[]}.
  if (it == v.end()) return;
  ensure_from(*it, path, i + 1);
}

// The path holds views, so the text behind both parts must outlive its use; the callers here pass
// literals in rest.
KeyPath joined(const KeyPath& prefix, std::initializer_list<std::string_view> rest) {
  KeyPath p = prefix;
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

}  // namespace

void json_ensure_array_at(Json& reply, const KeyPath& path) { ensure_from(reply, path, 0); }

void ensure_planner_item_arrays(Json& reply, const KeyPath& prefix) {
  json_ensure_array_at(reply, joined(prefix, {"activities"}));
  json_ensure_array_at(reply, joined(prefix, {"examConfig", "moduleIds"}));
}

void ensure_suggestion_arrays(Json& reply) {
  json_ensure_array_at(reply, {"suggestions", "*", "proposal", "add"});
  json_ensure_array_at(reply, {"suggestions", "*", "proposal", "move"});
  json_ensure_array_at(reply, {"suggestions", "*", "proposal", "add", "*", "activities"});
  json_ensure_array_at(reply, {"suggestions", "*", "proposal", "review", "options"});
}

void ensure_next_step_arrays(Json& reply, const KeyPath& prefix) {
  json_ensure_array_at(reply, joined(prefix, {"*", "nextStep", "activities"}));
}

void ensure_change_log_arrays(Json& reply) {
  json_ensure_array_at(reply, {"changes"});
  json_ensure_array_at(reply, {"changes", "*", "entries"});
}

void ensure_settings_arrays(Json& reply) {
  json_ensure_array_at(reply, {"restDays"});
  json_ensure_array_at(reply, {"templates"});
  json_ensure_array_at(reply, {"templates", "*", "steps"});
  json_ensure_array_at(reply, {"templates", "*", "steps", "*", "activities"});
}

std::string today_query(const std::optional<std::string>& today) {
  if (!today || today->empty()) return {};
  return "?today=" + percent_encode_component(*today);
}

}  // namespace orvanta::planner
