/*
 * Decodes push messages, works out the in-app route for their JSON data, and presents each message
 * to the user. Control meets in notifications_show, which first sorts out dismissals, then checks
 * the id against the seen list, shows the desktop notification and emits an event carrying the
 * route. Routing tries kinds that stand on their own before those that need a moduleId. Two pieces
 * of state last for the whole process, each behind its own mutex: the installed notifier and the
 * ids handled lately.
 */
#include "app/notifications/messages.h"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/api/request_helpers.h"
#include "app/core/desktop.h"

namespace orvanta::notifications {
namespace {

// The order matters: read_push_message switches on a field's index here, and a message sent as an
// array is matched by position. Only "data" may be left out.
constexpr std::array<FieldSpec, 4> kPushMessageFields{
    {{"id", true}, {"title", true}, {"body", true}, {"data"}}};
constexpr std::size_t kSeenCapacity = 512;

bool read_text(RecordReader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return false;
  out = std::move(*s);
  return true;
}

// The desktop's notification service, through whatever desktop this process has.
class SystemNotifier final : public DesktopNotifier {
 public:
  void show(const std::string& title, const std::string& body) override {
    (void)desktop()->show_notification("Orvanta", title, body);
  }
  PermissionState permission_state() override {
    return from_desktop(desktop()->notification_permission_state());
  }
  PermissionState request_permission() override {
    return from_desktop(desktop()->request_notification_permission());
  }

 private:
  static PermissionState from_desktop(NotificationPermission p) {
    switch (p) {
      case NotificationPermission::Granted:
        return PermissionState::Granted;
      case NotificationPermission::Denied:
        return PermissionState::Denied;
      case NotificationPermission::Prompt:
        return PermissionState::Prompt;
      case NotificationPermission::PromptWithRationale:
        return PermissionState::PromptWithRationale;
    }
    // Reached only by a value outside the four enumerators. With no default label in the switch,
    // compilers can warn when an enumerator is added but not mapped.
    return PermissionState::Prompt;
  }
};

std::mutex& notifier_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference to the shared slot, so callers hold notifier_mutex for as long as they use
// it. The default notifier is built on the first call.
std::shared_ptr<DesktopNotifier>& notifier_slot() {
  static std::shared_ptr<DesktopNotifier> n = std::make_shared<SystemNotifier>();
  return n;
}

// Ids in order of arrival, oldest at the front; m guards them.
struct SeenIds {
  std::mutex m;
  std::deque<std::int64_t> ids;
};
SeenIds& seen_ids() {
  static SeenIds s;
  return s;
}

// The pointer refers into d and is valid only while d lives unchanged. A d that is not an object
// gives nullptr, as find then returns end().
const Json* member(const Json& d, std::string_view key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &*it;
}
std::optional<std::string> text_of(const Json& d, std::string_view key) {
  const Json* v = member(d, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
// Treats "" like a missing member, whereas text_of hands "" back as a value.
std::optional<std::string> nonempty_text_of(const Json& d, std::string_view key) {
  auto t = text_of(d, key);
  if (t && t->empty()) return std::nullopt;
  return t;
}
std::string enc(std::string_view s) { return percent_encode_component(s); }

// Parameters are gathered first so that the separator depends on position: questionId "q1" with
// notificationId 42 and kind winback_d3 gives "/daily-question/q1?n=42&kind=winback_d3", and
// without the id "?kind=winback_d3".
std::string daily_question_route(const Json& d, const std::optional<std::string>& kind) {
  auto q = nonempty_text_of(d, "questionId");
  if (!q) return "/home";
  std::vector<std::string> params;
  if (auto n = notification_id_text(d)) params.push_back("n=" + enc(*n));
  if (kind && *kind == "winback_d3") params.push_back("kind=winback_d3");
  std::string route = "/daily-question/" + enc(*q);
  for (std::size_t i = 0; i < params.size(); ++i) route += (i == 0 ? "?" : "&") + params[i];
  return route;
}

std::string plan_route(const Json& d) {
  if (auto date = nonempty_text_of(d, "date")) return "/plans?date=" + enc(*date);
  return "/plans";
}

std::optional<std::string> circle_route(const Json& d) {
  std::string screen = text_of(d, "screen").value_or("home");
  // Comes before the circleId check because this screen needs no circle.
  if (screen == "followups") return "/circles/review";
  auto circle = nonempty_text_of(d, "circleId");
  if (!circle) return std::nullopt;
  auto session = nonempty_text_of(d, "sessionId");
  // A session counts only when a screen other than "home" is named. As a missing screen reads as
  // "home", a sessionId alone still leads to the circle's own page.
  if (session && screen != "home") return "/circles/" + enc(*circle) + "/s/" + enc(*session);
  return "/circles/" + enc(*circle);
}

// Kinds whose destination does not depend on a module; none when the kind is not one of them.
std::optional<std::string> fixed_route(const Json& d, const std::string& kind) {
  if (kind == "daily_question" || kind == "winback_d3") return daily_question_route(d, kind);
  if (kind == "winback_d7" || kind == "encouragement") return "/home";
  if (kind == "plan_today" || kind == "plan_suggestion") return plan_route(d);
  if (kind == "weekly_recap") return "/stats";
  if (kind == "exam_countdown") {
    // Compared as optionals, so a missing stage is simply unequal and falls through to the course.
    if (text_of(d, "stage") == std::optional<std::string>("after")) return "/grades";
    if (auto course = text_of(d, "courseId")) return "/courses/" + enc(*course);
    return "/home";
  }
  if (kind == "concept_review") {
    auto module = text_of(d, "moduleId");
    if (!module) return "/home";
    if (auto concept_id = text_of(d, "conceptId"))
      return "/modules/" + enc(*module) + "/quiz?concept=" + enc(*concept_id);
    return "/modules/" + enc(*module) + "/quiz";
  }
  if (kind == "study_plan_slot") {
    const Json* plan = member(d, "planId");
    // dump() prints 17 as "17" but would put quotes around a string, so text ids take the branch
    // below.
    if (plan && plan->is_number()) return "/plans/" + plan->dump();
    if (plan && plan->is_string() && !plan->get<std::string>().empty())
      return "/plans/" + enc(plan->get<std::string>());
    return "/plans";
  }
  return std::nullopt;
}

// Must list the same kinds as fixed_route. One handled there but missing here would fall through
// to the moduleId rules in notifications_route; one listed only here would get no route.
bool is_fixed_kind(const std::string& kind) {
  static constexpr std::array<std::string_view, 10> kinds{
      "daily_question",  "winback_d3",   "winback_d7",     "encouragement",  "plan_today",
      "plan_suggestion", "weekly_recap", "exam_countdown", "concept_review", "study_plan_slot"};
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The tab often equals the kind, but "summary" opens "general-summary", and "material" and
// "files_found" share "resources". The match is case-sensitive, so "Quiz" finds nothing.
std::optional<std::string_view> module_tab(const std::string& kind) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> tabs{{
      {"quiz", "quiz"},
      {"video", "video"},
      {"games", "games"},
      {"podcast", "podcast"},
      {"summary", "general-summary"},
      {"practice", "practice"},
      {"material", "resources"},
      {"files_found", "resources"},
      {"flashcards", "flashcards"},
      {"assignment", "assignment"},
  }};
  for (const auto& [k, tab] : tabs)
    if (k == kind) return tab;
  return std::nullopt;
}

}  // namespace

// Fields are written to out as they are read, so after a false return out may be partly filled and
// should be dropped.
bool read_push_message(RecordReader& r, PushMessage& out) {
  RecordShape shape{"struct PushMessage", "struct PushMessage with 4 elements", kPushMessageFields};
  return read_record(r, shape,
                     [&](std::size_t i) {
                       switch (i) {
                         case 0: {
                           auto v = r.read_i64();
                           if (!v) return false;
                           out.id = *v;
                           return true;
                         }
                         case 1:
                           return read_text(r, out.title);
                         case 2:
                           return read_text(r, out.body);
                         default:
                           return read_opt_value(r, out.data);
                       }
                     })
      .has_value();
}

// Null is accepted and turns desktop display off: notifications_show then skips show but still
// emits its event.
void set_desktop_notifier(std::shared_ptr<DesktopNotifier> notifier) {
  std::lock_guard l(notifier_mutex());
  notifier_slot() = std::move(notifier);
}

// Returns a copy of the pointer, which keeps the notifier alive if another thread replaces it, and
// lets show() run without the lock.
std::shared_ptr<DesktopNotifier> desktop_notifier() {
  std::lock_guard l(notifier_mutex());
  return notifier_slot();
}

std::optional<Json> notifications_parse_dismiss(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* kind = member(value, "kind");
  if (!kind || !kind->is_string() || kind->get<std::string>() != "dismiss") return std::nullopt;
  const Json* q = member(value, "questionId");
  const Json* ids = member(value, "notificationIds");
  Json payload = Json::object();
  // Members are copied with whatever JSON type they have; the event always carries both keys, with
  // null and [] as defaults.
  payload["questionId"] = q ? *q : Json(nullptr);
  payload["notificationIds"] = ids ? *ids : Json::array();
  return payload;
}

std::optional<std::string> notification_id_text(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* v = member(value, "notificationId");
  if (!v) return std::nullopt;
  if (v->is_number()) return v->dump();
  if (v->is_string() && !v->get<std::string>().empty()) return v->get<std::string>();
  return std::nullopt;
}

// Search and insert happen under one lock, so two threads bringing the same id cannot both get
// true. A repeat does not move the id to the back: age counts from the first sighting.
bool notifications_mark_seen(std::int64_t id) {
  auto& s = seen_ids();
  std::lock_guard l(s.m);
  if (std::find(s.ids.begin(), s.ids.end(), id) != s.ids.end()) return false;
  s.ids.push_back(id);
  // The 513th id pushes out the oldest, which would then count as new again.
  if (s.ids.size() > kSeenCapacity) s.ids.pop_front();
  return true;
}

std::optional<std::string> notifications_route(const std::optional<Json>& data) {
  if (!data || !data->is_object()) return std::nullopt;
  const Json& d = *data;
  auto kind = text_of(d, "kind");
  if (kind && *kind == "circle") return circle_route(d);
  if (kind && is_fixed_kind(*kind)) return fixed_route(d, *kind);
  if (kind && *kind == "files_pending") return "/auto-import/found";
  auto module = nonempty_text_of(d, "moduleId");
  // From here on a route needs both a kind and a non-empty moduleId; the kinds above were settled
  // without this check.
  if (!module || !kind) return std::nullopt;
  // Module and set ids go into the route as they are; the UI's router takes them raw.
  if (*kind == "flashcard_review") {
    auto set = nonempty_text_of(d, "setId");
    if (!set) return std::nullopt;
    std::string route = "/modules/" + *module + "/flashcards?set=" + *set;
    if (auto card = nonempty_text_of(d, "cardId")) route += "&card=" + enc(*card);
    return route;
  }
  auto tab = module_tab(*kind);
  if (!tab) return std::nullopt;
  return "/modules/" + *module + "/" + std::string(*tab);
}

// Dismissals and ordinary messages share one seen list, so an id used by one is spent for the
// other too.
void notifications_show(const std::shared_ptr<AppHandle>& handle, std::int64_t id,
                        const std::string& title, const std::string& body,
                        const std::optional<Json>& data) {
  if (data) {
    if (auto payload = notifications_parse_dismiss(*data)) {
      // The id is marked before handle is tested, so it is used up even when there is no handle to
      // emit to.
      if (notifications_mark_seen(id) && handle) handle->emit("notification:dismiss", *payload);
      return;
    }
  }
  // Marking comes before showing: a second delivery arriving meanwhile stops here.
  if (!notifications_mark_seen(id)) return;
  if (auto n = desktop_notifier()) n->show(title, body);
  // Starts as JSON null, as do nid and route below, so the event has the same four keys whatever
  // the data held.
  Json kind = nullptr;
  if (data && data->is_object())
    if (auto k = text_of(*data, "kind")) kind = *k;
  Json nid = nullptr;
  if (data)
    if (auto t = notification_id_text(*data)) nid = *t;
  Json route = nullptr;
  if (auto r = notifications_route(data)) route = *r;
  if (handle)
    handle->emit("notification:new",
                 Json{{"id", id}, {"route", route}, {"kind", kind}, {"notificationId", nid}});
}

}  // namespace orvanta::notifications
