#include "app/library/card_push.h"

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/request_helpers.h"
#include "app/db/local_db.h"
#include "app/db/sqlite.h"

namespace orvanta::library {
namespace {

struct PendingCardRow {
  std::string card_id;
  std::string set_id;
  std::int64_t mastered = 0;
  double ease_factor = 0;
  std::int64_t interval_days = 0;
  std::int64_t repetitions = 0;
  std::int64_t due_at = 0;
  std::optional<std::string> fsrs;
};

// Cards some run is sending right now: a second, overlapping run leaves them to it.
std::mutex g_in_flight_mutex;
std::set<std::string>& in_flight() {
  static std::set<std::string> s;
  return s;
}

std::vector<PendingCardRow> read_pending() {
  std::vector<PendingCardRow> rows;
  auto g = db_lock();
  if (!g) return rows;
  auto st = sql::Statement::prepare(
      g->conn(),
      "SELECT card_id, set_id, mastered, ease_factor, interval_days, repetitions, due_at, fsrs "
      "FROM card_progress WHERE pending = 1");
  if (!st) return rows;
  while (true) {
    auto more = st->step();
    if (!more || !*more) break;
    auto card = st->text(0);
    auto set = st->text(1);
    auto mastered = st->int64(2);
    auto ease = st->opt_double(3);
    auto interval = st->int64(4);
    auto reps = st->int64(5);
    auto due = st->int64(6);
    auto fsrs = st->opt_text(7);
    if (!card || !set || !mastered || !ease || !*ease || !interval || !reps || !due || !fsrs)
      continue;
    rows.push_back({*card, *set, *mastered, **ease, *interval, *reps, *due, *fsrs});
  }
  return rows;
}

constexpr const char* kSameRow =
    " WHERE card_id = ?1 AND pending = 1 AND set_id = ?2 AND mastered = ?3 AND ease_factor = ?4 "
    "AND interval_days = ?5 AND repetitions = ?6 AND due_at = ?7 AND fsrs IS ?8";

// Runs `head` + the row test with the values read: true when it matched (or changed) a row.
bool on_same_row(const std::string& head, const PendingCardRow& r, bool is_update) {
  auto g = db_lock();
  if (!g) return false;
  auto st = sql::Statement::prepare(g->conn(), head + kSameRow);
  if (!st) return false;
  if (!st->bind_text(1, r.card_id) || !st->bind_text(2, r.set_id) ||
      !st->bind_int64(3, r.mastered) || !st->bind_double(4, r.ease_factor) ||
      !st->bind_int64(5, r.interval_days) || !st->bind_int64(6, r.repetitions) ||
      !st->bind_int64(7, r.due_at) || !st->bind_opt_text(8, r.fsrs))
    return false;
  if (is_update) return static_cast<bool>(st->run());
  auto row = st->step();
  return row && *row;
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

Status db_clear_card_pending(const std::string& card_id) {
  auto g = db_lock();
  if (!g) return Err(g.take_error());
  auto st = sql::Statement::prepare(g->conn(), "UPDATE card_progress SET pending = 0 WHERE card_id = ?1");
  if (!st) return Err(st.take_error());
  OV_TRY(st->bind_text(1, card_id));
  return st->run();
}

Json parse_json_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  Json v = Json::parse(*text, nullptr, false);
  return v.is_discarded() ? Json(nullptr) : v;
}

void push_pending_card_progress() {
  std::vector<PendingCardRow> rows = read_pending();
  for (const auto& r : rows) {
    {
      std::lock_guard l(g_in_flight_mutex);
      if (!in_flight().insert(r.card_id).second) continue;
    }
    // An overlapping run may have sent and cleared this card since the rows were read.
    if (!on_same_row("SELECT 1 FROM card_progress", r, false)) {
      std::lock_guard l(g_in_flight_mutex);
      in_flight().erase(r.card_id);
      continue;
    }
    Json body = card_progress_body(r.set_id, r.mastered != 0, r.interval_days, r.repetitions,
                                   r.ease_factor, r.due_at, parse_json_text(r.fsrs));
    std::string path = "/flashcards/cards/" + percent_encode_component(r.card_id) + "/grade";
    auto answer = api_request(HttpMethod::Post, path, body, true);
    // The flag is cleared only while the row still holds what was sent: a grade recorded
    // meanwhile stays pending for the next sync.
    if (answer && check_api_response(answer->status, answer->body))
      on_same_row("UPDATE card_progress SET pending = 0", r, true);
    std::lock_guard l(g_in_flight_mutex);
    in_flight().erase(r.card_id);
  }
}

}  // namespace orvanta::library
