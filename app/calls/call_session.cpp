/*
 * Tutor-call and lesson-plan commands: the bodies decode their arguments, then send an HTTP
 * request or act on state kept for the whole process. That state is the client secret, held here
 * behind a mutex, and the sender slot that the call_ws functions manage. call_start stores the
 * secret, call_sdp_exchange works on a copy of it, and call_end empties both. An exchange
 * therefore needs an earlier start, and a sent text needs an earlier call_ws_open.
 */
#include "app/calls/call_session.h"

#include <fmt/core.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/api/api_base.h"
#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/http_client.h"
#include "app/api/request_helpers.h"
#include "app/api/token_store.h"
#include "app/calls/call_socket.h"
#include "app/context/settings.h"
#include "app/core/strict_args.h"
#include "app/core/utf8.h"

// Command bodies run on the blocking pool already; the dispatcher turns a thrown failure into
// the runtime's task-failure text.
namespace orvanta::calls {
namespace {

// Used by call_start alone. The slides limit below has the same value but stands apart, so either
// can change without the other.
constexpr int kCallStartLimitSeconds = 600;
constexpr int kSlidesLimitSeconds = 600;

// The mutex guards the secret, since commands may run on different pool threads. No value means no
// call session; an empty string still counts as a held secret.
struct SecretSlot {
  std::mutex m;
  std::optional<std::string> secret;
};
// A function-local static is built on first use, and the language makes that construction
// thread-safe.
SecretSlot& secret_slot() {
  static SecretSlot s;
  return s;
}

// Encoding keeps the id inside one path segment: "a/b c" with "search" gives
// /modules/a%2Fb%20c/call/search. The tail is appended as it is, so it must need no encoding.
std::string module_path(const std::string& module_id, const char* tail) {
  return "/modules/" + percent_encode_component(module_id) + "/call/" + tail;
}

std::string plan_path(const std::string& plan_id, const char* tail) {
  return "/lessonplans/" + percent_encode_component(plan_id) + "/" + tail;
}

// Refuses control characters other than tab, so that a CR or LF cannot end the header line early.
// Reading the bytes as unsigned lets UTF-8 bytes from 0x80 up pass; as negative chars they would
// fall below 0x20.
bool valid_header_value(const std::string& v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// ---- call session ----

CommandResult call_start(const CommandArgs& args) {
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(docs, args.required<std::vector<std::string>>("resourceDocumentIds"));
  OV_ARG(plan, args.optional<std::string>("lessonPlanId"));
  OV_ARG(language, args.optional<std::string>("language"));
  // lessonPlanId is sent even when absent, as "", while an absent or empty language leaves its key
  // out.
  Json body = {{"resourceDocumentIds", docs}, {"lessonPlanId", plan.value_or("")}};
  if (language && !language->empty()) body["language"] = *language;
  auto r = api_call_json_timeout(HttpMethod::Post, module_path(module_id, "start"), body,
                                 kCallStartLimitSeconds);
  if (!r) return CommandResult::error(r.take_error());
  Json value = std::move(*r);
  // The secret moves from the reply into the slot, so {"clientSecret":"s3cr3t","room":"r"} reaches
  // the caller as {"room":"r"}. A reply without a string there passes unchanged and leaves the
  // held secret alone.
  if (value.is_object()) {
    auto it = value.find("clientSecret");
    if (it != value.end() && it->is_string()) {
      // Has to come before the erase, which destroys the string and invalidates the iterator.
      call_set_secret(it->get<std::string>());
      value.erase(it);
    }
  }
  return CommandResult::value(std::move(value));
}

CommandResult call_sdp_exchange(const CommandArgs& args) {
  OV_ARG(offer, args.required<std::string>("offerSdp"));
  // Being a copy, it stays usable if call_end empties the slot while the exchange is under way.
  auto secret = call_secret();
  if (!secret) return CommandResult::error("no active call session");
  // Straight to the voice service: no API base, no access token, no service headers, no
  // renewal on 401.
  HttpRequest req;
  req.method = HttpMethod::Post;
  req.url = realtime_calls_url();
  std::string credential = "Bearer " + *secret;
  // The secret came from a reply, so it is checked before it becomes part of a header and before
  // anything is sent.
  if (!valid_header_value(credential)) return CommandResult::error("failed to parse header value");
  req.headers = {{"Authorization", std::move(credential)}, {"Content-Type", "application/sdp"}};
  req.body = std::move(offer);
  auto res = default_http_client().send(req);
  if (!res) return CommandResult::error(res.error().description);
  if (res->status < 200 || res->status > 299)
    return CommandResult::error(fmt::format("openai sdp exchange failed ({})", res->status));
  // The JSON library throws when it serializes a string that is not valid UTF-8, so the body is
  // converted first.
  return CommandResult::value(Json(utf8_lossy(res->body)));
}

// May be repeated: with the slot and the secret already empty, both steps change nothing and the
// answer is null again.
CommandResult call_end(const CommandArgs&) {
  // The socket's lock is let go before the secret's is taken.
  call_ws_drop_sender();
  call_set_secret(std::nullopt);
  return CommandResult::value(nullptr);
}

// ---- call websocket ----

CommandResult call_ws_open(const CommandArgs& args) {
  CallWsTarget t;
  OV_ARG(path, args.required<std::string>("wsPath"));
  OV_ARG(docs, args.required<std::vector<std::string>>("docs"));
  OV_ARG(plan, args.optional<std::string>("lessonPlanId"));
  OV_ARG(language, args.optional<std::string>("language"));
  OV_ARG(resume, args.optional<bool>("resume"));
  OV_ARG(slide, optional_u32(args, "slide"));
  t.ws_path = std::move(path);
  t.docs = std::move(docs);
  t.lesson_plan_id = std::move(plan);
  t.language = std::move(language);
  t.resume = resume;
  // optional_u32 has run by now, so a slide of -1 has been refused as a bad argument instead of
  // wrapping to 4294967295 here.
  if (slide) t.slide = static_cast<std::uint32_t>(*slide);
  auto base = api_base();
  if (!base) return CommandResult::error(base.take_error());
  // The target is checked before the token is read, so a bad path fails without reaching the token
  // store.
  auto url = call_ws_url(*base, t);
  if (!url) return CommandResult::error(url.take_error());
  auto token = access_token();
  if (!token) return CommandResult::error("no session");
  // The socket keeps this handle for its events, which go on after the command has returned.
  auto handle = args.app() ? args.app() : global_app_handle();
  // Blocks until the handshake has succeeded or failed. On failure the slot still holds the
  // earlier socket, if there was one.
  auto s = call_ws_connect(*url, *token, std::move(handle));
  if (!s) return CommandResult::error(s.take_error());
  return CommandResult::value(nullptr);
}

// A null answer means that the text was queued, not that it has been sent; the socket's own thread
// sends it later.
CommandResult call_ws_send(const CommandArgs& args) {
  OV_ARG(text, args.required<std::string>("text"));
  auto s = call_ws_queue_text(std::move(text));
  if (!s) return CommandResult::error(s.take_error());
  return CommandResult::value(nullptr);
}

// ---- tools and usage ----

CommandResult post_json(const std::string& path, Json body) {
  return answer(api_call_json(HttpMethod::Post, path, body, /*with_token=*/true));
}

CommandResult call_search(const CommandArgs& args) {
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(query, args.required<std::string>("query"));
  OV_ARG(docs, args.required<std::vector<std::string>>("resourceDocumentIds"));
  return post_json(module_path(module_id, "search"),
                   Json{{"query", query}, {"resourceDocumentIds", docs}});
}

CommandResult call_draw(const CommandArgs& args) {
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(kind, args.required<std::string>("kind"));
  // Taken and sent as a string, not parsed: {"x":1} travels as a quoted JSON text, and a real
  // object is refused.
  OV_ARG(draw_args, args.required<std::string>("args"));
  return post_json(module_path(module_id, "draw"), Json{{"kind", kind}, {"args", draw_args}});
}

CommandResult call_write(const CommandArgs& args) {
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(text, args.required<std::string>("text"));
  return post_json(module_path(module_id, "write"), Json{{"text", text}});
}

CommandResult call_figure(const CommandArgs& args) {
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(description, args.required<std::string>("description"));
  OV_ARG(docs, args.required<std::vector<std::string>>("resourceDocumentIds"));
  OV_ARG(language, args.optional<std::string>("language"));
  Json body = {{"description", description}, {"resourceDocumentIds", docs}};
  if (language && !language->empty()) body["language"] = *language;
  return answer(api_post_body_blocking(module_path(module_id, "figure"), std::move(body)));
}

CommandResult call_report_usage(const CommandArgs& args) {
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(seconds, required_u32(args, "seconds"));
  // Any JSON is accepted here, but a value that is not an object, such as 5 or [1,2], adds nothing
  // to the body.
  OV_ARG(tokens, args.optional<Json>("tokens"));
  Json body = {{"seconds", seconds}};
  // The token counts join the body under their own names; one named "seconds" wins.
  if (tokens && tokens->is_object())
    for (const auto& [k, v] : tokens->items()) body[k] = v;
  // The answer is null whatever the success body holds, so the status is checked without needing
  // JSON: a 200 with "<ok>" is still a success.
  auto a = api_request(HttpMethod::Post, module_path(module_id, "usage"), body, true);
  if (!a) return CommandResult::error(a.take_error());
  auto checked = check_api_response(a->status, std::move(a->body));
  if (!checked) return CommandResult::error(checked.take_error());
  return CommandResult::value(nullptr);
}

CommandResult call_complete_topic(const CommandArgs& args) {
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(plan, args.required<std::string>("lessonPlanId"));
  OV_ARG(topic, required_u32(args, "topic"));
  return post_json(module_path(module_id, "topic"), Json{{"lessonPlanId", plan}, {"topic", topic}});
}

// ---- lesson plan slides and progress ----

CommandResult ensure_lesson_slides(const CommandArgs& args) {
  OV_ARG(plan, args.required<std::string>("planId"));
  OV_ARG(language, args.optional<std::string>("language"));
  Json body = Json::object();
  if (language && !language->empty()) body["language"] = *language;
  return answer(api_call_json_timeout(HttpMethod::Post, plan_path(plan, "slides"), body,
                                      kSlidesLimitSeconds));
}

CommandResult lesson_progress(const CommandArgs& args) {
  OV_ARG(plan, args.required<std::string>("planId"));
  return answer(api_get_blocking(plan_path(plan, "progress")));
}

CommandResult save_lesson_progress(const CommandArgs& args) {
  // The bounds are held in 64 bits so that 2147483648 can be compared and refused rather than
  // wrapped to a negative number.
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  OV_ARG(plan, args.required<std::string>("planId"));
  OV_ARG(current, required_int(args, "currentIndex", lo, hi, "i32"));
  // Read as 64-bit integers for the same reason; the loop then reports the first element outside
  // the range. An empty list passes.
  OV_ARG(completed, args.required<std::vector<std::int64_t>>("completed"));
  for (auto v : completed)
    if (v < lo || v > hi)
      return CommandResult::error(fmt::format(
          "invalid args `completed` for command `{}`: invalid value: integer `{}`, expected i32",
          args.command(), v));
  return answer(api_call_json(HttpMethod::Put, plan_path(plan, "progress"),
                              Json{{"currentIndex", current}, {"completed", completed}}, true));
}

}  // namespace

void call_set_secret(std::optional<std::string> secret) {
  // Declared before the lock guard and so destroyed after it: the former secret is freed once the
  // mutex is released.
  std::optional<std::string> old;
  auto& s = secret_slot();
  std::lock_guard l(s.m);
  old = std::move(s.secret);
  // A moved-from optional still holds a value, so this assignment is what empties the slot when
  // the argument is none.
  s.secret = std::move(secret);
}

std::optional<std::string> call_secret() {
  auto& s = secret_slot();
  std::lock_guard l(s.m);
  // The returned copy is made before the guard is destroyed, so it is read under the lock.
  return s.secret;
}

std::string realtime_calls_url() {
  std::string base = context::voice_service_base();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1/realtime/calls";
}

// The bodies have internal linkage, so a new command can be reached by name only once it has a
// line here.
void bind_calls_commands(CommandBinder& b) {
  b.bind("call_start", &call_start);
  b.bind("call_sdp_exchange", &call_sdp_exchange);
  b.bind("call_end", &call_end);
  b.bind("call_ws_open", &call_ws_open);
  b.bind("call_ws_send", &call_ws_send);
  b.bind("call_search", &call_search);
  b.bind("call_draw", &call_draw);
  b.bind("call_write", &call_write);
  b.bind("call_figure", &call_figure);
  b.bind("call_report_usage", &call_report_usage);
  b.bind("call_complete_topic", &call_complete_topic);
  b.bind("ensure_lesson_slides", &ensure_lesson_slides);
  b.bind("lesson_progress", &lesson_progress);
  b.bind("save_lesson_progress", &save_lesson_progress);
}

}  // namespace orvanta::calls
