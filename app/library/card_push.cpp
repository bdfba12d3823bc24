#include "app/library/card_push.h"

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/request_helpers.h"
#include "app/db/study_queries.h"

namespace orvanta::library {
namespace {

// Cards some run is sending right now: a second, overlapping run leaves them to it.
std::mutex g_in_flight_mutex;
std::set<std::string>& in_flight() {
  static std::set<std::string> s;
  return s;
}

}  // namespace

Json card_progress_body(const std::string& set_id, bool mastered, std::int64_t interval_days,
                        std::int64_t repetitions, double ease_factor, std::int64_t due_at,
                        const Json& fsrs) {
  Json body = Json::object();
  body["setId"] = set_id;
  body["mastered"] = mastered;
  body["easeFactor"] = std::isfinite(ease_factor) ? Json(ease_factor) : Json(nullptr);
  body["intervalDays"] = interval_days;
  body["repetitions"] = repetitions;
  body["dueAt"] = due_at;
  if (fsrs.is_object()) {
    body["v"] = 2;
    body["fsrs"] = fsrs;
  }
  return body;
}

Json parse_json_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  Json v = Json::parse(*text, nullptr, false);
  return v.is_discarded() ? Json(nullptr) : v;
}

void push_pending_card_progress() {
  auto rows = db_pending_card_grades();
  if (!rows) return;
  for (const auto& r : *rows) {
    {
      std::lock_guard l(g_in_flight_mutex);
      if (!in_flight().insert(r.card_id).second) continue;
    }
    // An overlapping run may have sent and cleared this card since the rows were read.
    auto unchanged = db_card_grade_still_pending(r);
    if (!unchanged || !*unchanged) {
      std::lock_guard l(g_in_flight_mutex);
      in_flight().erase(r.card_id);
      continue;
    }
    Json body = card_progress_body(r.set_id, r.mastered, r.interval_days, r.repetitions,
                                   r.ease_factor, r.due_at, parse_json_text(r.fsrs));
    std::string path = "/flashcards/cards/" + percent_encode_component(r.card_id) + "/grade";
    auto answer = api_request(HttpMethod::Post, path, body, true);
    // The flag is cleared only while the row still holds what was sent: a grade recorded
    // meanwhile stays pending for the next sync.
    if (answer && check_api_response(answer->status, answer->body))
      (void)db_clear_card_pending_if_same(r, r.fsrs);
    std::lock_guard l(g_in_flight_mutex);
    in_flight().erase(r.card_id);
  }
}

}  // namespace orvanta::library
