/*
 * Reads flashcard schedules, stored sets, names and module topics from the local database. The
 * single-row lookups bind one key, step once and tell three outcomes apart: an error, no row, and
 * a value. The two list readers step to the end, skip rows whose columns do not convert and return
 * what they have gathered. In all of them the lock guard is declared before the statement, so the
 * statement is finalized while the guard still exists.
 */
#include "app/db/review_queries.h"

#include <nlohmann/json.hpp>

#include "app/db/local_db.h"
#include "app/db/sqlite.h"

namespace orvanta {
namespace {

// The text of the one column of the first row; none when there is no row or it is NULL.
Result<std::optional<std::string>> first_text(const char* sql_text, const std::string& param) {
  OV_DB_ASSIGN(g, db_lock());
  OV_DB_ASSIGN(st, sql::Statement::prepare(g.conn(), sql_text));
  OV_TRY(st.bind_text(1, param));
  auto row = st.step();
  if (!row) return Err(row.take_error());
  // The outer Result carries a failure and the inner optional a missing row. One step is enough
  // because both callers filter on a primary key.
  if (!*row) return std::optional<std::string>{};
  return st.opt_text(0);
}

}  // namespace

Result<std::optional<StoredFlashcardSet>> db_stored_flashcard_set(const std::string& set_id) {
  OV_DB_ASSIGN(g, db_lock());
  // The pair (kind, set_id) is the table's primary key, so at most one row can match.
  OV_DB_ASSIGN(st, sql::Statement::prepare(
                       g.conn(),
                       "SELECT module_id, content FROM artifact_cache WHERE kind = 'flashcards' "
                       "AND set_id = ?1"));
  OV_TRY(st.bind_text(1, set_id));
  auto row = st.step();
  if (!row) return Err(row.take_error());
  if (!*row) return std::optional<StoredFlashcardSet>{};
  OV_DB_ASSIGN(module, st.text(0));
  // A NULL content still yields a set with its module, which a caller can tell from the empty
  // result for a missing row.
  OV_DB_ASSIGN(content, st.opt_text(1));
  return std::optional<StoredFlashcardSet>(
      StoredFlashcardSet{std::move(module), std::move(content)});
}

Result<std::optional<CardScheduleRow>> db_card_schedule(const std::string& card_id) {
  OV_DB_ASSIGN(g, db_lock());
  OV_DB_ASSIGN(st, sql::Statement::prepare(
                       g.conn(),
                       "SELECT ease_factor, interval_days, repetitions, due_at, fsrs FROM "
                       "card_progress WHERE card_id = ?1"));
  OV_TRY(st.bind_text(1, card_id));
  auto row = st.step();
  if (!row) return Err(row.take_error());
  if (!*row) return std::optional<CardScheduleRow>{};
  auto ease = st.opt_double(0);
  auto interval = st.int64(1);
  auto reps = st.int64(2);
  auto due = st.int64(3);
  auto fsrs = st.opt_text(4);
  // A column of the wrong storage class means no schedule, not an error: the text 'soon' in due_at
  // makes int64 fail and the result is empty. A NULL fsrs passes, since opt_text then succeeds
  // with an empty optional.
  if (!ease || !*ease || !interval || !reps || !due || !fsrs) {
    return std::optional<CardScheduleRow>{};
  }
  return std::optional<CardScheduleRow>(CardScheduleRow{**ease, *interval, *reps, *due, *fsrs});
}

Result<std::optional<std::string>> db_set_meta_name(const std::string& set_id) {
  return first_text("SELECT name FROM set_meta WHERE set_id = ?1", set_id);
}

Result<std::optional<std::string>> db_module_title(const std::string& module_id) {
  return first_text("SELECT title FROM modules WHERE id = ?1", module_id);
}

Result<std::vector<FlashcardProgressRow>> flashcard_progress_rows(bool pending_only) {
  // The inner join leaves out progress whose set has no set_meta row, as the module id is known
  // only from there.
  std::string sql_text =
      "SELECT cp.card_id, cp.set_id, sm.module_id, cp.due_at, cp.repetitions, cp.interval_days, "
      "cp.fsrs\n"
      "           FROM card_progress cp JOIN set_meta sm ON sm.set_id = cp.set_id\n"
      "          WHERE sm.kind = 'flashcards'";
  if (pending_only) sql_text += " AND cp.pending = 1";
  OV_DB_ASSIGN(g, db_lock());
  OV_DB_ASSIGN(st, sql::Statement::prepare(g.conn(), sql_text));
  std::vector<FlashcardProgressRow> rows;
  while (true) {
    auto more = st.step();
    if (!more || !*more) break;
    auto card = st.text(0);
    auto set = st.text(1);
    auto module = st.text(2);
    auto due = st.int64(3);
    auto reps = st.int64(4);
    auto interval = st.int64(5);
    auto fsrs_text = st.opt_text(6);
    if (!card || !set || !module || !due || !reps || !interval || !fsrs_text) continue;
    std::optional<Json> fsrs;
    if (*fsrs_text) {
      // The false argument turns off exceptions, so malformed text gives a discarded value that is
      // not an object. The card is still listed then, without fsrs; '[1]' ends the same way, while
      // '{"a":1}' is kept.
      Json v = Json::parse(**fsrs_text, nullptr, false);
      if (v.is_object()) fsrs = std::move(v);
    }
    rows.push_back({std::move(*card), std::move(*set), std::move(*module), *due, *reps, *interval,
                    std::move(fsrs)});
  }
  return rows;
}

std::vector<ModuleTopicRow> db_module_topic_rows() {
  std::vector<ModuleTopicRow> rows;
  auto g = db_lock();
  if (!g) return rows;
  // COALESCE is needed because text() rejects NULL: without it, a module whose course row is
  // missing would be skipped below despite the LEFT JOIN.
  auto st = sql::Statement::prepare(
      g->conn(),
      "SELECT m.id, m.course_id, m.title, COALESCE(co.title, '') FROM modules m LEFT JOIN "
      "courses co ON co.id = m.course_id");
  if (!st) return rows;
  while (true) {
    auto more = st->step();
    if (!more || !*more) break;
    auto id = st->text(0);
    auto course = st->text(1);
    auto title = st->text(2);
    auto course_title = st->text(3);
    if (!id || !course || !title || !course_title) continue;
    rows.push_back(
        {std::move(*id), std::move(*course), std::move(*title), std::move(*course_title)});
  }
  return rows;
}

}  // namespace orvanta
