/*
 * Turns the planner commands into requests to the service's "/planner" paths. Each command reads
 * its arguments, builds a path and perhaps a body, and hands them to call_planner, or to
 * null_on_success when the reply is not read. On success call_planner runs a normaliser over the
 * reply, which sees to the arrays the caller relies on, before the JSON is handed back. Failed
 * requests and exceptions both end as error results. Nothing is kept between calls.
 */
#include "app/planner/planner_commands.h"

#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/api/request_helpers.h"
#include "app/core/runtime.h"
#include "app/core/strict_args.h"
#include "app/planner/planner_replies.h"
#include "app/planner/study_plan_commands.h"

namespace orvanta::planner {
namespace {

using Normalise = std::function<void(Json&)>;

// Used for ids and query values, so that a "/", "?" or "&" inside one cannot change the shape of
// the path.
std::string enc(std::string_view v) { return percent_encode_component(v); }

// One request with the token and no limit of its own; the normaliser runs on success only.
CommandResult call_planner(const TaskContext& task, HttpMethod method, const std::string& path,
                           const std::optional<Json>& body, const Normalise& normalise) {
  // The normaliser runs inside the try as well, so an exception from an odd reply becomes an error
  // result like one from the request.
  try {
    auto r = api_call_json(method, path, body, /*with_token=*/true);
    if (!r) return CommandResult::error(r.take_error());
    Json reply = std::move(*r);
    // An empty function is allowed and leaves the reply as it came.
    if (normalise) normalise(reply);
    return CommandResult::value(std::move(reply));
  } catch (...) {
    return CommandResult::error(task_failure_text(task, std::current_exception()));
  }
}

// The requests whose reply body is never read: success is null.
CommandResult null_on_success(const TaskContext& task, const std::function<Status()>& call) {
  try {
    // The call runs here, before the return, so whatever it captured need only last for this
    // command.
    auto r = call();
    if (!r) return CommandResult::error(r.take_error());
    return CommandResult::value(nullptr);
  } catch (...) {
    return CommandResult::error(task_failure_text(task, std::current_exception()));
  }
}

void items_with_arrays(Json& reply) {
  // The outer array comes first, because the next step goes through its elements with "*".
  json_ensure_array_at(reply, {"items"});
  ensure_planner_item_arrays(reply, {"items", "*"});
}

// Undo and reset answer the items and the ids deleted alike.
void items_and_deleted(Json& reply) {
  json_ensure_array_at(reply, {"items"});
  json_ensure_array_at(reply, {"deleted"});
  ensure_planner_item_arrays(reply, {"items", "*"});
}

// ---- items ----

CommandResult planner_list_items(const CommandArgs& args) {
  OV_ARG(from, args.required<std::string>("from"));
  OV_ARG(to, args.required<std::string>("to"));
  OV_ARG(today, args.optional<std::string>("today"));
  // The query already has its "?", so the date goes as one more parameter.
  std::string path = "/planner/items?from=" + enc(from) + "&to=" + enc(to);
  // An empty date counts as none, so the parameter is left out and not sent without a value.
  if (today && !today->empty()) path += "&today=" + enc(*today);
  return call_planner(args.task(), HttpMethod::Get, path, std::nullopt, [](Json& reply) {
    items_with_arrays(reply);
    // This reply carries the change log next to the items, so it gets the same treatment as the
    // reply of planner_changes.
    ensure_change_log_arrays(reply);
  });
}

CommandResult planner_put_item(const CommandArgs& args) {
  OV_ARG(item, args.required<Json>("item"));
  // Points into item itself and not at a copy, which fixes the order of the steps below.
  const Json* id = nullptr;
  if (item.is_object()) {
    auto it = item.find("id");
    if (it != item.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      id = &*it;
  }
  // An item that is no object, a missing id, a number such as 7 and an empty string all end here,
  // before any request is made.
  if (!id) return CommandResult::error("[invalid_item] missing id");
  // Has to be built before item is moved into the request, since id points into it.
  std::string path = "/planner/items/" + enc(id->get_ref<const std::string&>());
  // The empty path means that the reply is itself the item, not a list of them.
  return call_planner(args.task(), HttpMethod::Put, path, std::move(item),
                      [](Json& reply) { ensure_planner_item_arrays(reply, {}); });
}

CommandResult planner_delete_item(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  // The lambda owns the finished path, so it does not depend on the argument.
  return null_on_success(
      args.task(), [path = "/planner/items/" + enc(id)] { return api_delete_blocking(path); });
}

CommandResult planner_sync_items(const CommandArgs& args) {
  // Both lists are required, so a sync that only deletes still has to pass an empty "upserts". The
  // elements are sent on unchecked.
  OV_ARG(upserts, args.required<std::vector<Json>>("upserts"));
  OV_ARG(deletes, args.required<std::vector<Json>>("deletes"));
  Json body = {{"upserts", Json(std::move(upserts))}, {"deletes", Json(std::move(deletes))}};
  return call_planner(args.task(), HttpMethod::Post, "/planner/items/sync", std::move(body),
                      [](Json& reply) {
                        json_ensure_array_at(reply, {"items"});
                        // The ids deleted come back beside the items, and both lists are seen to
                        // before the elements of "items" are.
                        json_ensure_array_at(reply, {"deleted"});
                        ensure_planner_item_arrays(reply, {"items", "*"});
                      });
}

CommandResult planner_reorder_items(const CommandArgs& args) {
  OV_ARG(date, args.required<std::string>("date"));
  OV_ARG(ids, args.required<std::vector<std::string>>("ids"));
  // The ids are sent in the order given.
  Json body = {{"date", std::move(date)}, {"ids", Json(std::move(ids))}};
  return call_planner(args.task(), HttpMethod::Post, "/planner/items/reorder", std::move(body),
                      &items_with_arrays);
}

// ---- settings, topics and readiness ----

CommandResult planner_get_settings(const CommandArgs& args) {
  // Reading and writing the settings use the same normaliser, so the caller gets one shape from
  // both.
  return call_planner(args.task(), HttpMethod::Get, "/planner/settings", std::nullopt,
                      &ensure_settings_arrays);
}

CommandResult planner_put_settings(const CommandArgs& args) {
  OV_ARG(body, args.required<Json>("body"));
  OV_ARG(today, args.optional<std::string>("today"));
  // today_query gives either a whole query with its "?" or an empty string, so it can be added
  // straight to a path that has no query yet.
  return call_planner(args.task(), HttpMethod::Put, "/planner/settings" + today_query(today),
                      std::move(body), &ensure_settings_arrays);
}

CommandResult planner_topics(const CommandArgs& args) {
  OV_ARG(today, args.optional<std::string>("today"));
  return call_planner(args.task(), HttpMethod::Get, "/planner/topics" + today_query(today),
                      std::nullopt, [](Json& reply) {
                        // Works from the outside in: first the list of topics, then the arrays of
                        // each topic's next step.
                        json_ensure_array_at(reply, {"topics"});
                        ensure_next_step_arrays(reply, {"topics"});
                      });
}

CommandResult planner_readiness(const CommandArgs& args) {
  OV_ARG(today, args.optional<std::string>("today"));
  return call_planner(args.task(), HttpMethod::Get, "/planner/readiness" + today_query(today),
                      std::nullopt, [](Json& reply) {
                        // Three levels, outermost first: the exams, then the topics of each exam,
                        // then the next step of each topic. A later step goes through the lists
                        // the earlier ones have seen to, so the order matters.
                        json_ensure_array_at(reply, {"exams"});
                        json_ensure_array_at(reply, {"exams", "*", "topics"});
                        ensure_next_step_arrays(reply, {"exams", "*", "topics"});
                      });
}

// ---- suggestions and recap ----

CommandResult planner_suggestions(const CommandArgs& args) {
  OV_ARG(today, args.optional<std::string>("today"));
  std::string q = today_query(today);
  // The fixed parameter needs the right joint: with no date the path is
  // "/planner/suggestions?review=1", with a date it ends in "&review=1".
  std::string path = "/planner/suggestions" + q + (q.empty() ? "?" : "&") + "review=1";
  return call_planner(args.task(), HttpMethod::Get, path, std::nullopt, [](Json& reply) {
    json_ensure_array_at(reply, {"suggestions"});
    ensure_suggestion_arrays(reply);
  });
}

CommandResult planner_accept_suggestion(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  OV_ARG(add, args.optional<std::vector<Json>>("add"));
  OV_ARG(moves, args.optional<std::vector<Json>>("moves"));
  OV_ARG(option, args.optional<std::string>("option"));
  OV_ARG(duration, optional_u32(args, "durationMin"));
  // Begins as an object so that accepting with no extras sends {} and not null.
  Json body = Json::object();
  // A duration means nothing without the option it belongs to.
  if (option && !option->empty()) {
    body["option"] = *option;
    if (duration) body["durationMin"] = *duration;
  }
  // A list that was not given is left out, while an empty one is sent as [], so the service can
  // tell the two apart.
  if (add) body["add"] = Json(std::move(*add));
  // The argument is called "moves" but the service's field is "move".
  if (moves) body["move"] = Json(std::move(*moves));
  return call_planner(args.task(), HttpMethod::Post, "/planner/suggestions/" + enc(id) + "/accept",
                      std::move(body), &items_with_arrays);
}

CommandResult planner_dismiss_suggestion(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  // Success comes back as null, because the body of the answer is thrown away.
  return null_on_success(args.task(), [path = "/planner/suggestions/" + enc(id) + "/dismiss"] {
    return api_post_discard_blocking(path);
  });
}

CommandResult planner_recap(const CommandArgs& args) {
  OV_ARG(today, args.optional<std::string>("today"));
  OV_ARG(week_start, args.optional<std::string>("weekStart"));
  std::string path = "/planner/recap" + today_query(today);
  // Whether a query has already begun depends on today: without it the path gets "?weekStart=",
  // with it "&weekStart=". An empty week start is left out.
  if (week_start && !week_start->empty())
    path += std::string(path.find('?') == std::string::npos ? "?" : "&") +
            "weekStart=" + enc(*week_start);
  return call_planner(args.task(), HttpMethod::Get, path, std::nullopt, [](Json& reply) {
    json_ensure_array_at(reply, {"byTopic"});
    json_ensure_array_at(reply, {"weakest"});
    // The list has to be in place before the arrays inside each suggestion are looked at.
    json_ensure_array_at(reply, {"suggestions"});
    ensure_suggestion_arrays(reply);
  });
}

// ---- change log and reset ----

CommandResult planner_changes(const CommandArgs& args) {
  return call_planner(args.task(), HttpMethod::Get, "/planner/changes", std::nullopt,
                      &ensure_change_log_arrays);
}

CommandResult planner_dismiss_change(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  return null_on_success(args.task(), [path = "/planner/changes/" + enc(id) + "/dismiss"] {
    return api_post_discard_blocking(path);
  });
}

CommandResult planner_undo_change(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  // Undo sends no body at all, whereas reset below sends an empty object.
  return call_planner(args.task(), HttpMethod::Post, "/planner/changes/" + enc(id) + "/undo",
                      std::nullopt, &items_and_deleted);
}

CommandResult planner_reset(const CommandArgs& args) {
  OV_ARG(today, args.optional<std::string>("today"));
  // The reply has the same shape as that of undo, so both share one normaliser.
  return call_planner(args.task(), HttpMethod::Post, "/planner/reset" + today_query(today),
                      Json::object(), &items_and_deleted);
}

}  // namespace

// The command functions are local to this file, so each can be reached only through its line here.
// A new command needs a line of its own, and a changed name has to change for the callers too.
void bind_planner_commands(CommandBinder& b) {
  b.bind("planner_list_items", &planner_list_items);
  b.bind("planner_put_item", &planner_put_item);
  b.bind("planner_delete_item", &planner_delete_item);
  b.bind("planner_sync_items", &planner_sync_items);
  b.bind("planner_reorder_items", &planner_reorder_items);
  b.bind("planner_get_settings", &planner_get_settings);
  b.bind("planner_put_settings", &planner_put_settings);
  b.bind("planner_topics", &planner_topics);
  b.bind("planner_readiness", &planner_readiness);
  b.bind("planner_suggestions", &planner_suggestions);
  b.bind("planner_accept_suggestion", &planner_accept_suggestion);
  b.bind("planner_dismiss_suggestion", &planner_dismiss_suggestion);
  b.bind("planner_recap", &planner_recap);
  b.bind("planner_changes", &planner_changes);
  b.bind("planner_dismiss_change", &planner_dismiss_change);
  b.bind("planner_undo_change", &planner_undo_change);
  b.bind("planner_reset", &planner_reset);
  // The study plan commands go onto the same binder, so one call from outside sets up both groups.
  bind_study_plan_commands(b);
}

}  // namespace orvanta::planner
