/*
 * Stores quiz scores locally and passes them on to a sender supplied from outside. Recording keeps
 * the best result per set and marks the row pending; a push reads a batch of pending rows, sends
 * them, and clears the mark on success. The database lock is held while reading and again while
 * clearing, but not during the request, so scores can be recorded meanwhile. The push that runs in
 * the background is installed once under its own lock and copied out before it starts. The list of
 * a course's assessments reads the same scores.
 */
#include "app/db/quiz_scores.h"

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/db/busy_write.h"
#include "app/db/db_queries.h"
#include "app/db/local_db.h"

namespace orvanta {
namespace {

// Protects no data: the push that holds it is the only one running. Only ever tried.
std::mutex& quiz_push_lock() {
  static std::mutex m;
  return m;
}

// A copy of one row as it is sent. Its best_pct is needed again after the request, to tell whether
// the stored score has risen since.
struct PendingScore {
  std::string set_id, module_id;
  std::int64_t best_pct, attempted_at;
};

// Read and replaced under installed_push_lock; empty until a push is installed.
std::function<void()>& installed_push() {
  static std::function<void()> push;
  return push;
}
std::mutex& installed_push_lock() {
  static std::mutex m;
  return m;
}

// The type is the text between the prefix and the next underscore: "qz_as_midterm_3f9c" gives
// "midterm", "qz_as_final" gives "final", and "qz_as__x" gives an empty type. An id without the
// exact prefix is a plain "quiz".
std::string assessment_type(const std::string& set_id) {
  static const std::string prefix = "qz_as_";
  if (set_id.rfind(prefix, 0) != 0) return "quiz";
  std::string rest = set_id.substr(prefix.size());
  return rest.substr(0, rest.find('_'));
}

}  // namespace

namespace {

// ?4: the attempt's time as SQLite date-time text, or none for now.
Status upsert_quiz_score(const sql::Connection& c, const std::string& set_id,
                         const std::string& module_id, std::int64_t pct,
                         const std::optional<std::string>& taken_at) {
  // On a conflict the score can only rise, but the time and the pending mark are renewed even by a
  // lower result: 50 after 70 leaves 70, pending again. The module id of the first record stays.
  OV_DB_ASSIGN(st,
               sql::Statement::prepare(
                   c, taken_at ? "INSERT INTO quiz_scores (set_id, module_id, best_pct, taken_at, "
                                 "pending)\n             VALUES (?1, ?2, ?3, ?4, 1)\n"
                                 "             ON CONFLICT(set_id) DO UPDATE SET best_pct = "
                                 "MAX(best_pct, excluded.best_pct), taken_at = excluded.taken_at, "
                                 "pending = 1"
                               : "INSERT INTO quiz_scores (set_id, module_id, best_pct, taken_at, "
                                 "pending)\n             VALUES (?1, ?2, ?3, datetime('now'), 1)\n"
                                 "             ON CONFLICT(set_id) DO UPDATE SET best_pct = "
                                 "MAX(best_pct, excluded.best_pct), taken_at = excluded.taken_at, "
                                 "pending = 1"));
  OV_TRY(st.bind_text(1, set_id));
  OV_TRY(st.bind_text(2, module_id));
  OV_TRY(st.bind_int64(3, pct));
  // The text chosen without a time has no ?4, so this condition must match the one that picked the
  // text.
  if (taken_at) OV_TRY(st.bind_text(4, *taken_at));
  return st.run();
}

}  // namespace

Status record_quiz_score_row(const std::string& set_id, const std::string& module_id,
                             std::int64_t pct) {
  return db_write_waiting([&](const sql::Connection& c) {
    return upsert_quiz_score(c, set_id, module_id, pct, std::nullopt);
  });
}

// A missing key or a wrong type throws a Json::exception and ends as success, while a database
// failure is still returned. It works on the caller's connection and takes no lock.
Status write_kept_quiz_score(const sql::Connection& c, const Json& row) {
  try {
    return upsert_quiz_score(
        c, row.at("setId").get<std::string>(), row.at("moduleId").get<std::string>(),
        row.at("pct").get<std::int64_t>(), row.at("takenAt").get<std::string>());
  } catch (const Json::exception&) {
    return {};  // a line that is not a kept score is dropped
  }
}

void push_pending_quiz_scores_with(const QuizScoreSender& send) {
  std::unique_lock<std::mutex> push(quiz_push_lock(), std::try_to_lock);
  if (!push.owns_lock()) return;
  std::vector<PendingScore> rows;
  {
    // This block ends before the request, which releases the database lock; the rows are therefore
    // copied out.
    auto g = db_lock();
    if (!g) return;
    // A missing or unreadable time makes strftime return NULL and is sent as 0; otherwise seconds
    // become milliseconds. With 600 rows pending, one push takes 500 and the next 100.
    auto st = sql::Statement::prepare(
        g->conn(),
        "SELECT set_id, module_id, best_pct, COALESCE(CAST(strftime('%s', taken_at) AS INTEGER), "
        "0) * 1000\n                 FROM quiz_scores WHERE pending = 1 LIMIT 500");
    if (!st) return;
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      auto set_id = st->text(0);
      auto module_id = st->text(1);
      auto pct = st->int64(2);
      auto at = st->int64(3);
      if (!set_id || !module_id || !pct || !at) continue;
      rows.push_back({std::move(*set_id), std::move(*module_id), *pct, *at});
    }
  }
  if (rows.empty()) return;
  Json scores = Json::array();
  for (const auto& r : rows)
    scores.push_back(Json{{"attemptedAt", r.attempted_at},
                          {"bestPct", r.best_pct},
                          {"moduleId", r.module_id},
                          {"setId", r.set_id}});
  // On failure no row is touched, so the whole batch stays pending.
  if (!send(Json{{"scores", std::move(scores)}})) return;
  auto g = db_lock();
  if (!g) return;
  // Another process's long write must not hold this process's commands behind the clear: a
  // score left pending is sent again by the next push.
  ShortBusyWait short_wait(g->conn());
  // The comparison is made against the score that was sent: with 70 pushed and 80 stored by now,
  // 80 <= 70 fails and the row stays pending.
  auto st = sql::Statement::prepare(
      g->conn(), "UPDATE quiz_scores SET pending = 0 WHERE set_id = ?1 AND best_pct <= ?2");
  if (!st) return;
  // One commit for the batch rather than one per row; each update still stands on its own.
  auto tx = sql::Transaction::begin(g->conn(), "BEGIN");
  // A better score recorded during the request is above the pushed one and stays pending.
  for (const auto& r : rows) {
    // One statement serves all rows, and SQLite refuses new bindings on a statement that has run
    // and was not reset.
    st->reset();
    if (!st->bind_text(1, r.set_id) || !st->bind_int64(2, r.best_pct)) continue;
    (void)st->run();
  }
  // Lets go of the update statement before the transaction is committed.
  st = Result<sql::Statement>(sql::Statement());
  if (tx) (void)tx->commit();
}

void set_quiz_score_push(std::function<void()> push) {
  std::lock_guard l(installed_push_lock());
  installed_push() = std::move(push);
}

void start_quiz_score_push() {
  std::function<void()> push;
  {
    // The copy lets the push run without this lock, so a long push does not hold up
    // set_quiz_score_push.
    std::lock_guard l(installed_push_lock());
    push = installed_push();
  }
  if (!push) return;
  try {
    // Nobody joins this thread, so the installed function must not rely on anything that ends with
    // the caller.
    std::thread(std::move(push)).detach();
  } catch (const std::system_error&) {
    // The score is stored and pending; the next push sends it.
  }
}

Result<Json> db_course_assessments_list(const std::string& course_id) {
  OV_DB_ASSIGN(g, db_lock());
  // The left join keeps assessments that were never taken, and -1 stands for their missing score.
  // LIKE ignores the case of ASCII letters, so "QZ_AS_upper" is listed too, though its type comes
  // out as "quiz".
  OV_DB_ASSIGN(st, sql::Statement::prepare(
                       g.conn(),
                       "SELECT sm.set_id, sm.module_id, COALESCE(sm.name,''), sm.item_count, "
                       "COALESCE(qs.best_pct, -1)\n             FROM set_meta sm JOIN modules m ON "
                       "m.id = sm.module_id\n             LEFT JOIN quiz_scores qs ON qs.set_id = "
                       "sm.set_id\n             WHERE sm.kind='quiz' AND sm.set_id LIKE 'qz_as_%' "
                       "AND m.course_id = ?1\n             ORDER BY sm.set_id DESC"));
  OV_TRY(st.bind_text(1, course_id));
  Json out = Json::array();
  for (;;) {
    OV_DB_ASSIGN(row, st.step());
    if (!row) break;
    OV_DB_ASSIGN(set_id, st.text(0));
    OV_DB_ASSIGN(module_id, st.text(1));
    OV_DB_ASSIGN(name, st.text(2));
    OV_DB_ASSIGN(count, st.int64(3));
    OV_DB_ASSIGN(best, st.int64(4));
    std::string type = assessment_type(set_id);
    // A score of 0 is a real result and stays 0; the -1 becomes null.
    out.push_back(Json{{"bestScorePct", best >= 0 ? Json(best) : Json(nullptr)},
                       {"moduleId", module_id},
                       {"name", name},
                       {"questionCount", count},
                       {"setId", set_id},
                       {"type", type}});
  }
  return out;
}

}  // namespace orvanta
