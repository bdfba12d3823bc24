/*
 * Turns named commands into calls on the notification and daily question endpoints. Each body
 * reads its arguments first, then passes method, path and JSON to a shared helper: getters return
 * the parsed answer, while switches go through send_for_status and answer null on success. Polling
 * and permission go to the poller and the desktop notifier instead, and a granted permission
 * request also triggers a poll. The bodies keep no state between calls, and callers reach them by
 * name only after the bind function at the end has run.
 */
#include "app/notifications/notifications_commands.h"

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/request_helpers.h"
#include "app/core/strict_args.h"
#include "app/notifications/messages.h"
#include "app/notifications/poller.h"

// Command bodies run on the blocking pool already; the dispatcher turns a thrown failure into
// the runtime's task-failure text.
namespace orvanta {
namespace {

using notifications::PermissionState;

// Upper bound on the events of one tracking request; a longer list is cut, not refused.
constexpr std::size_t kMaxTrackedEvents = 50;

CommandResult get_json(const std::string& path) {
  return answer(api_call_json(HttpMethod::Get, path, std::nullopt, /*with_token=*/true));
}

// A request whose success body is dropped unread: only the status counts.
CommandResult send_for_status(HttpMethod method, const std::string& path,
                              std::optional<Json> body) {
  // An error here means there is no response to judge; a response with an error status passes this
  // line and is caught by the check below.
  auto a = api_request(method, path, body, /*with_token=*/true);
  if (!a) return CommandResult::error(a.take_error());
  // The text is never parsed as JSON, so a success reply such as <ok> still ends in null.
  auto checked = check_api_response(a->status, std::move(a->body));
  if (!checked) return CommandResult::error(checked.take_error());
  return CommandResult::value(nullptr);
}

// A poll needs a handle to show messages with; a call that carries none falls back to the global
// one.
std::shared_ptr<AppHandle> handle_of(const CommandArgs& args) {
  return args.app() ? args.app() : global_app_handle();
}

// ---- poll and permission ----

CommandResult notifications_poll_now(const CommandArgs& args) {
  // The number counts messages handed on for display. It is 0 when signed out and also on a
  // scope's first poll, which only marks messages as seen.
  auto n = notifications::notifications_poll_once(handle_of(args));
  if (!n) return CommandResult::error(n.take_error());
  return CommandResult(Json(*n));
}

const char* permission_text(PermissionState s) {
  switch (s) {
    case PermissionState::Granted:
      return "granted";
    case PermissionState::Denied:
      return "denied";
    // Any state other than the two above reads as "prompt", including one added to the enum later.
    default:
      return "prompt";
  }
}

PermissionState ask(bool request) {
  auto n = notifications::desktop_notifier();
  // With no desktop notifier there is nobody to ask, so the state counts as granted and a
  // permission request goes on to poll.
  if (!n) return PermissionState::Granted;
  return request ? n->request_permission() : n->permission_state();
}

// Passing false only looks the state up: this command neither asks for permission nor polls.
CommandResult notifications_permission(const CommandArgs&) {
  return CommandResult(Json(permission_text(ask(false))));
}

CommandResult notifications_request_permission(const CommandArgs& args) {
  // Ask before polling: the state decides whether the poll runs, and this same value is the
  // answer.
  PermissionState s = ask(true);
  if (s == PermissionState::Granted) {
    // Pending notifications appear at once; the poll's own outcome is not the answer's.
    try {
      (void)notifications::notifications_poll_once(handle_of(args));
    } catch (...) {
    }
  }
  return CommandResult(Json(permission_text(s)));
}

// ---- inbox ----

CommandResult notifications_inbox(const CommandArgs&) { return get_json("/notifications/inbox"); }

// The ids go out as given, with duplicates, negatives and an empty list kept: 3, -1, 3 is sent as
// {"ids":[3,-1,3]}.
CommandResult notifications_mark_read(const CommandArgs& args) {
  OV_ARG(ids, args.required<std::vector<std::int64_t>>("ids"));
  return send_for_status(HttpMethod::Post, "/notifications/read", Json{{"ids", ids}});
}

// Same endpoint as notifications_mark_read; the key "all" in place of "ids" makes the difference.
// Arguments are ignored, so a stray ids list does not narrow the request.
CommandResult notifications_mark_all_read(const CommandArgs&) {
  return send_for_status(HttpMethod::Post, "/notifications/read", Json{{"all", true}});
}

// Ids cover the signed 64-bit range: 9223372036854775807 is sent unchanged, and one more is
// refused as a bad argument.
CommandResult notifications_delete(const CommandArgs& args) {
  OV_ARG(ids, args.required<std::vector<std::int64_t>>("ids"));
  return send_for_status(HttpMethod::Post, "/notifications/delete", Json{{"ids", ids}});
}

// Takes no ids and ignores any that are passed: the body is {"all":true} regardless.
CommandResult notifications_delete_all(const CommandArgs&) {
  return send_for_status(HttpMethod::Post, "/notifications/delete", Json{{"all", true}});
}

// ---- topics and reminders ----

CommandResult notifications_topics(const CommandArgs&) { return get_json("/notifications/topics"); }

CommandResult notifications_subscribe(const CommandArgs& args) {
  OV_ARG(topics, args.required<std::vector<std::string>>("topics"));
  return send_for_status(HttpMethod::Post, "/notifications/topics", Json{{"topics", topics}});
}

CommandResult notifications_unsubscribe(const CommandArgs& args) {
  OV_ARG(topics, args.required<std::vector<std::string>>("topics"));
  // Joined first and encoded as one component: the separators travel as %2C like any comma.
  std::string joined;
  // The comma goes before each item but the first: "a" and "b c" join to "a,b c" and travel as
  // a%2Cb%20c. An empty list leaves a bare "topics=", and the request is still sent.
  for (std::size_t i = 0; i < topics.size(); ++i) joined += (i ? "," : "") + topics[i];
  return send_for_status(HttpMethod::Delete,
                         "/notifications/topics?topics=" + percent_encode_component(joined),
                         std::nullopt);
}

CommandResult notifications_schedule_reminder(const CommandArgs& args) {
  OV_ARG(title, args.required<std::string>("title"));
  OV_ARG(body, args.required<std::string>("body"));
  // The only optional argument; when absent it is sent as an explicit null, so the request has the
  // same five keys either way.
  OV_ARG(data, args.optional<Json>("data"));
  OV_ARG(dedup, args.required<std::string>("dedupKey"));
  // Zero and negative delays are passed on as they are, but the value must be a JSON integer: 60.0
  // and "60" are both refused.
  OV_ARG(delay, args.required<std::int64_t>("deliverInSeconds"));
  Json request = {{"title", title},
                  {"body", body},
                  {"data", data ? *data : Json(nullptr)},
                  {"dedupKey", dedup},
                  {"deliverInSeconds", delay}};
  return send_for_status(HttpMethod::Post, "/notifications/schedule", std::move(request));
}

CommandResult notifications_cancel_reminder(const CommandArgs& args) {
  OV_ARG(dedup, args.required<std::string>("dedupKey"));
  return send_for_status(HttpMethod::Post, "/notifications/schedule/cancel",
                         Json{{"dedupKey", dedup}});
}

// ---- preferences and tracking ----

CommandResult notifications_set_enabled(const CommandArgs& args) {
  OV_ARG(enabled, args.required<bool>("enabled"));
  return send_for_status(HttpMethod::Put, "/notifications/preferences", Json{{"enabled", enabled}});
}

// Shared by the two category setters, which differ only in path. The caller's own args are passed
// in, so a refusal still names the command that was invoked.
CommandResult category_set(const CommandArgs& args, const char* path) {
  OV_ARG(key, args.required<std::string>("key"));
  OV_ARG(enabled, args.required<bool>("enabled"));
  return send_for_status(HttpMethod::Put, path, Json{{"key", key}, {"enabled", enabled}});
}

CommandResult notifications_categories_get(const CommandArgs&) {
  return get_json("/notifications/categories");
}
CommandResult notifications_category_set(const CommandArgs& args) {
  return category_set(args, "/notifications/categories");
}
CommandResult notifications_email_categories_get(const CommandArgs&) {
  return get_json("/notifications/email-categories");
}
CommandResult notifications_email_category_set(const CommandArgs& args) {
  return category_set(args, "/notifications/email-categories");
}

CommandResult notifications_track(const CommandArgs& args) {
  OV_ARG(events, args.required<std::vector<Json>>("events"));
  // Keeps the front of the list: of 51 events the last is dropped. The events may be any JSON
  // values and are not inspected.
  if (events.size() > kMaxTrackedEvents) events.resize(kMaxTrackedEvents);
  // Nothing to track counts as success, without a request.
  if (events.empty()) return CommandResult::value(nullptr);
  return send_for_status(HttpMethod::Post, "/notifications/track", Json{{"events", events}});
}

// ---- daily question ----

CommandResult daily_question_today(const CommandArgs&) { return get_json("/daily-question/today"); }

CommandResult daily_question_get(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  // Encoding the id as one component keeps a slash inside it from starting a new path segment:
  // "a/b" becomes a%2Fb.
  return answer(api_get_blocking("/daily-question/" + percent_encode_component(id)));
}

CommandResult daily_question_answer(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  // The choice is checked in two steps with different messages: 256 or -1 fails here as an invalid
  // argument, while 3 passes and is refused by the next line.
  OV_ARG(choice, required_int(args, "choice", 0, 255, "u8"));
  if (choice > 2) return CommandResult::error("choice must be 0, 1 or 2");
  return answer(api_call_json(HttpMethod::Post,
                              "/daily-question/" + percent_encode_component(id) + "/answer",
                              Json{{"choice", choice}}, /*with_token=*/true));
}

}  // namespace

// The handlers sit in an unnamed namespace, so this is how other files reach them. A new command
// needs its line here, and the string is the name callers use.
void bind_notifications_commands(CommandBinder& b) {
  b.bind("notifications_poll_now", &notifications_poll_now);
  b.bind("notifications_permission", &notifications_permission);
  b.bind("notifications_request_permission", &notifications_request_permission);
  b.bind("notifications_inbox", &notifications_inbox);
  b.bind("notifications_mark_read", &notifications_mark_read);
  b.bind("notifications_mark_all_read", &notifications_mark_all_read);
  b.bind("notifications_delete", &notifications_delete);
  b.bind("notifications_delete_all", &notifications_delete_all);
  b.bind("notifications_topics", &notifications_topics);
  b.bind("notifications_subscribe", &notifications_subscribe);
  b.bind("notifications_unsubscribe", &notifications_unsubscribe);
  b.bind("notifications_schedule_reminder", &notifications_schedule_reminder);
  b.bind("notifications_cancel_reminder", &notifications_cancel_reminder);
  b.bind("notifications_set_enabled", &notifications_set_enabled);
  b.bind("notifications_categories_get", &notifications_categories_get);
  b.bind("notifications_category_set", &notifications_category_set);
  b.bind("notifications_email_categories_get", &notifications_email_categories_get);
  b.bind("notifications_email_category_set", &notifications_email_category_set);
  b.bind("notifications_track", &notifications_track);
  b.bind("daily_question_today", &daily_question_today);
  b.bind("daily_question_get", &daily_question_get);
  b.bind("daily_question_answer", &daily_question_answer);
}

}  // namespace orvanta
