/*
 * Turns each UI command into one HTTP request to the service and its answer into a CommandResult.
 * A command first reads its arguments with OV_ARG, so a bad argument ends it before anything is
 * sent, then builds a JSON body and picks a helper by what the caller needs back: the service's
 * JSON, a plain null, or a read backed by a stored copy. set_user_timezone is the exception: it
 * runs its own steps inside guarded because it also keeps the last accepted zone in the kv store.
 * Nothing is callable until bind_profile_commands has registered the functions under their command
 * names.
 */
#include "app/profile/profile_commands.h"

#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/request_helpers.h"
#include "app/core/paths.h"
#include "app/core/runtime.h"
#include "app/db/kv.h"
#include "app/library/kv_cache.h"

namespace orvanta::profile {
namespace {

// One JSON call; the answer goes to the UI as it came.
CommandResult call_json(const TaskContext& task, HttpMethod method, std::string path,
                        std::optional<Json> body, bool with_token = true) {
  // The lambda refers to this call's own parameters, so it must have run by the time guarded
  // returns; it cannot be kept for later without capturing by value.
  return guarded(task, [&] {
    auto r = api_call_json(method, path, body, with_token);
    if (!r) return CommandResult::error(r.take_error());
    return CommandResult::value(std::move(*r));
  });
}

// The status alone decides; a 2xx body is dropped unread.
Status send_discarding(HttpMethod method, const std::string& path,
                       const std::optional<Json>& body) {
  // Two kinds of failure leave through the same Err: no response from the request at all, and a
  // response whose status is turned down below.
  auto r = api_request(method, path, body, /*with_token=*/true);
  if (!r) return Err(r.take_error());
  auto ok = check_api_response(r->status, std::move(r->body));
  if (!ok) return Err(ok.take_error());
  return {};
}

// For requests where only success matters: the UI gets null on success, whatever the service
// wrote. A reply of "not json" to set_tandril still succeeds.
CommandResult call_discarding(const TaskContext& task, HttpMethod method, std::string path,
                              std::optional<Json> body) {
  return guarded(task, [&] {
    auto s = send_discarding(method, path, body);
    if (!s) return CommandResult::error(s.take_error());
    return CommandResult::value(nullptr);
  });
}

// The read views that answer from their stored copy when the service cannot.
CommandResult cached_read(const TaskContext& task, std::string path, std::string key) {
  return guarded(task, [&] {
    // The key names the stored copy in the same kv table that holds kTimezoneSentKey, so two
    // different paths must not share a key, nor may a key here match another entry.
    auto r = library::fetch_json_with_kv_cache(path, key);
    if (!r) return CommandResult::error(r.take_error());
    return CommandResult::value(std::move(*r));
  });
}

// ---- onboarding and persona ----

CommandResult set_tandril(const CommandArgs& args) {
  // Arguments are read in order and the first bad one is reported: with only tandrilId given, the
  // error names tandrilName. Values go out as typed, so surrounding spaces and an empty icon are
  // kept.
  OV_ARG(id, args.required<std::string>("tandrilId"));
  OV_ARG(name, args.required<std::string>("tandrilName"));
  OV_ARG(icon, args.required<std::string>("tandrilIcon"));
  Json body = {{"tandrilId", id}, {"tandrilName", name}, {"tandrilIcon", icon}};
  return call_discarding(args.task(), HttpMethod::Post, "/onboarding/tandril", std::move(body));
}

CommandResult get_tandril(const CommandArgs& args) {
  return call_json(args.task(), HttpMethod::Get, "/onboarding/tandril", std::nullopt);
}

// The dates are plain strings here and are not parsed; "soon" as termEnd is sent as it stands.
CommandResult save_term_dates(const CommandArgs& args) {
  OV_ARG(start, args.required<std::string>("termStart"));
  OV_ARG(end, args.required<std::string>("termEnd"));
  Json body = {{"termStart", start}, {"termEnd", end}};
  return call_json(args.task(), HttpMethod::Post, "/onboarding/term-dates", std::move(body));
}

CommandResult advance_term(const CommandArgs& args) {
  // A required Json must be present but may be null: a null payload is sent as the body "null",
  // while a missing key is refused.
  OV_ARG(payload, args.required<Json>("payload"));
  return call_json(args.task(), HttpMethod::Post, "/onboarding/term", std::move(payload));
}

CommandResult heard_from_save(const CommandArgs& args) {
  OV_ARG(source, args.required<std::string>("source"));
  OV_ARG(detail, args.optional<std::string>("detail"));
  Json body = {{"source", source}};
  // Only detail is trimmed, source is not. " x \n" is sent as "x"; a detail that is absent, null
  // or nothing but whitespace, no-break spaces included, leaves the key out of the body.
  if (detail) {
    std::string trimmed = trim_unicode_whitespace(*detail);
    if (!trimmed.empty()) body["detail"] = std::move(trimmed);
  }
  return call_json(args.task(), HttpMethod::Put, "/me/heard-from", std::move(body));
}

// The profile is itself the request body, with no wrapping key, unlike the events in
// onboarding_events.
CommandResult onboarding_sync(const CommandArgs& args) {
  OV_ARG(profile, args.required<Json>("profile"));
  return call_json(args.task(), HttpMethod::Post, "/onboarding/sync", std::move(profile));
}

CommandResult onboarding_pull(const CommandArgs& args) {
  return call_json(args.task(), HttpMethod::Get, "/onboarding/sync", std::nullopt);
}

CommandResult onboarding_events(const CommandArgs& args) {
  OV_ARG(events, args.required<Json>("events"));
  Json body = Json::object();
  body["events"] = std::move(events);
  return call_discarding(args.task(), HttpMethod::Post, "/onboarding/events", std::move(body));
}

// Sends no body at all, where activity_check_in sends an empty object.
CommandResult onboarding_complete(const CommandArgs& args) {
  return call_discarding(args.task(), HttpMethod::Post, "/onboarding/complete", std::nullopt);
}

// ---- profile settings ----

CommandResult set_grading(const CommandArgs& args) {
  OV_ARG(system, args.optional<std::string>("gradingSystem"));
  OV_ARG(scale, args.optional<Json>("gradingScale"));
  Json body = Json::object();
  // Both keys are always sent, so an omitted setting goes out as an explicit null: a call with
  // only gradingSystem also sends gradingScale as null. An empty string is not an omission and
  // stays "".
  body["gradingSystem"] = system ? Json(*system) : Json(nullptr);
  body["gradingScale"] = scale ? std::move(*scale) : Json(nullptr);
  return call_discarding(args.task(), HttpMethod::Put, "/me/grading", std::move(body));
}

// Holds the last zone the service accepted, not the last one asked for.
constexpr const char* kTimezoneSentKey = "me.timezone.sent";

// Answers true when the zone was sent and accepted, false when it was skipped as already known.
CommandResult set_user_timezone(const CommandArgs& args) {
  OV_ARG(zone, args.required<std::string>("timezone"));
  return guarded(args.task(), [&] {
    // A stored zone that cannot be read counts as none: the zone is sent again.
    auto stored = kv_get(kTimezoneSentKey);
    // Three checks in order: the read worked, a value exists, and it equals the zone exactly.
    // "europe/berlin" after "Europe/Berlin" counts as a change.
    if (stored && *stored && **stored == zone) return CommandResult::value(false);
    auto s = send_discarding(HttpMethod::Put, "/me/timezone", Json{{"timezone", zone}});
    // Leaving before the store is written keeps the former zone there, so a retry with the refused
    // one is not skipped.
    if (!s) return CommandResult::error(s.take_error());
    (void)kv_put(kTimezoneSentKey, zone);
    return CommandResult::value(true);
  });
}

// Sent on each call; there is no stored value to compare with as there is for the time zone.
CommandResult set_user_language(const CommandArgs& args) {
  OV_ARG(language, args.required<std::string>("language"));
  return call_discarding(args.task(), HttpMethod::Put, "/me/language",
                         Json{{"language", language}});
}

CommandResult set_leaderboard_anonymous(const CommandArgs& args) {
  OV_ARG(anonymous, args.required<bool>("anonymous"));
  return call_json(args.task(), HttpMethod::Post, "/leaderboard/anonymous",
                   Json{{"anonymous", anonymous}});
}

// ---- activity, streaks, leaderboard and progress ----

CommandResult activity_study_time(const CommandArgs& args) {
  // Must be a whole number that fits 64 signed bits: 12.5 and "30" are refused. The range is not
  // limited further, so -30 is sent.
  OV_ARG(seconds, args.required<std::int64_t>("seconds"));
  return call_json(args.task(), HttpMethod::Post, "/activity/study-time",
                   Json{{"seconds", seconds}});
}

CommandResult activity_check_in(const CommandArgs& args) {
  return call_json(args.task(), HttpMethod::Post, "/activity/check-in", Json::object());
}

CommandResult activity_streak(const CommandArgs& args) {
  return cached_read(args.task(), "/activity/streak", "activity_streak");
}

CommandResult get_leaderboard(const CommandArgs& args) {
  OV_ARG(metric, args.optional<std::string>("metric"));
  // Only the exact word "streak" selects the other board. "Streak", an empty string or no metric
  // all read the default one, and the given metric is then not passed on. Each board has its own
  // key, so one never overwrites the other's copy.
  if (metric && *metric == "streak")
    return cached_read(args.task(), "/leaderboard?metric=streak", "leaderboard_streak");
  return cached_read(args.task(), "/leaderboard", "leaderboard");
}

CommandResult get_progress(const CommandArgs& args) {
  return cached_read(args.task(), "/progress", "progress");
}

CommandResult record_activity(const CommandArgs& args) {
  OV_ARG(entry, args.required<Json>("entry"));
  return call_json(args.task(), HttpMethod::Post, "/activity", std::move(entry));
}

// A plain read without a stored copy: when the service fails, the UI gets the error.
CommandResult list_activity(const CommandArgs& args) {
  return call_json(args.task(), HttpMethod::Get, "/activity", std::nullopt);
}

// ---- telemetry and study events ----

CommandResult track_events(const CommandArgs& args) {
  OV_ARG(client_id, args.required<std::string>("clientId"));
  OV_ARG(events, args.required<Json>("events"));
  Json body = Json::object();
  body["clientId"] = std::move(client_id);
  body["events"] = std::move(events);
  return call_json(args.task(), HttpMethod::Post, "/telemetry/events", std::move(body));
}

CommandResult record_study_event(const CommandArgs& args) {
  OV_ARG(event, args.required<Json>("event"));
  return call_json(args.task(), HttpMethod::Post, "/study-events", std::move(event));
}

// ---- majors and universities ----

// Searches are open to everyone: no token goes with them, signed in or not.
CommandResult search_majors(const CommandArgs& args) {
  OV_ARG(query, args.required<std::string>("query"));
  // Encoding keeps the query inside the q parameter: "a&b" becomes "a%26b", where a bare & would
  // begin another parameter. An empty query is still sent, as "q=".
  return call_json(args.task(), HttpMethod::Get, "/majors?q=" + percent_encode_component(query),
                   std::nullopt,
                   /*with_token=*/false);
}

CommandResult search_universities(const CommandArgs& args) {
  OV_ARG(query, args.required<std::string>("query"));
  return call_json(args.task(), HttpMethod::Get,
                   "/universities?q=" + percent_encode_component(query), std::nullopt,
                   /*with_token=*/false);
}

}  // namespace

// The strings are the names the callers use, so renaming one breaks its callers even though the
// code still compiles. The functions sit in an unnamed namespace, which makes this list their only
// way out: a new command needs a line here.
void bind_profile_commands(CommandBinder& b) {
  b.bind("set_tandril", &set_tandril);
  b.bind("get_tandril", &get_tandril);
  b.bind("save_term_dates", &save_term_dates);
  b.bind("advance_term", &advance_term);
  b.bind("heard_from_save", &heard_from_save);
  b.bind("onboarding_sync", &onboarding_sync);
  b.bind("onboarding_pull", &onboarding_pull);
  b.bind("onboarding_events", &onboarding_events);
  b.bind("onboarding_complete", &onboarding_complete);
  b.bind("set_grading", &set_grading);
  b.bind("set_user_timezone", &set_user_timezone);
  b.bind("set_user_language", &set_user_language);
  b.bind("set_leaderboard_anonymous", &set_leaderboard_anonymous);
  b.bind("activity_study_time", &activity_study_time);
  b.bind("activity_check_in", &activity_check_in);
  b.bind("activity_streak", &activity_streak);
  b.bind("get_leaderboard", &get_leaderboard);
  b.bind("get_progress", &get_progress);
  b.bind("record_activity", &record_activity);
  b.bind("list_activity", &list_activity);
  b.bind("track_events", &track_events);
  b.bind("record_study_event", &record_study_event);
  b.bind("search_majors", &search_majors);
  b.bind("search_universities", &search_universities);
}

}  // namespace orvanta::profile
