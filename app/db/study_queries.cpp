/*
 * Keeps each card's review schedule in the card_progress table, where pending = 1 marks a grade
 * that still has to be sent. A grade is stored as pending, either straight from the command or
 * from a kept JSON row, and both ways run the same upsert. The sender lists the pending rows, may
 * ask whether one is still unchanged, and clears the mark afterwards by matching every value it
 * sent. A grade stored meanwhile therefore fails the match and stays pending. The remaining
 * queries read one set for display.
 */
#include "app/db/study_queries.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "app/core/expected.h"
#include "app/db/busy_write.h"
#include "app/db/local_db.h"
#include "app/db/sqlite.h"

namespace orvanta {

Result<std::int64_t> db_count_mastered_cards(const std::string& set_id) {
  OV_DB_ASSIGN(g, db_lock());
  OV_DB_ASSIGN(
      st, sql::Statement::prepare(
              g.conn(), "SELECT COUNT(*) FROM card_progress WHERE set_id = ?1 AND mastered = 1"));
  OV_TRY(st.bind_text(1, set_id));
  auto row = st.step();
  if (!row) return Err(row.take_error());
  // A step that yields no row counts as zero mastered cards, not as an error.
  if (!*row) return std::int64_t{0};
  return st.int64(0);
}

namespace {

// Works on the caller's connection and takes no lock itself, so the waiting write and the kept-row
// writer can both use it. COALESCE keeps the stored fsrs when the new grade has none: a row
// holding text A, upserted with a null fsrs, still holds A, and RETURNING answers A rather than
// null.
Result<std::optional<std::string>> upsert_card_grade(const sql::Connection& c,
                                                     const CardGradeRow& r) {
  OV_DB_ASSIGN(
      st,
      sql::Statement::prepare(
          c,
          "INSERT INTO card_progress (card_id, set_id, mastered, ease_factor, interval_days, "
          "repetitions, due_at, fsrs, pending)\n"
          "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)\n"
          "         ON CONFLICT(card_id) DO UPDATE SET\n"
          "           mastered = excluded.mastered, set_id = excluded.set_id, ease_factor = "
          "excluded.ease_factor,\n"
          "           interval_days = excluded.interval_days, repetitions = excluded.repetitions,\n"
          "           due_at = excluded.due_at, fsrs = COALESCE(excluded.fsrs, "
          "card_progress.fsrs), pending = excluded.pending\n"
          "         RETURNING fsrs"));
  OV_TRY(st.bind_text(1, r.card_id));
  OV_TRY(st.bind_text(2, r.set_id));
  OV_TRY(st.bind_int64(3, r.mastered ? 1 : 0));
  OV_TRY(st.bind_double(4, r.ease_factor));
  OV_TRY(st.bind_int64(5, r.interval_days));
  OV_TRY(st.bind_int64(6, r.repetitions));
  OV_TRY(st.bind_int64(7, r.due_at));
  OV_TRY(st.bind_opt_text(8, r.fsrs));
  // Every upsert marks the row pending again, even if an earlier grade of the same card was
  // already cleared.
  OV_TRY(st.bind_int64(9, 1));
  auto row = st.step();
  if (!row) return Err(row.take_error());
  if (!*row) return std::optional<std::string>{};
  // The text is read before stepping on, because SQLite drops a row's cells at the next step.
  auto fsrs = st.opt_text(0);
  if (!fsrs) return Err(fsrs.take_error());
  // Finish the statement so the write is complete before the lock goes.
  while (true) {
    auto more = st.step();
    if (!more) return Err(more.take_error());
    if (!*more) break;
  }
  return *fsrs;
}

}  // namespace

Result<std::optional<std::string>> db_store_card_grade(const CardGradeRow& r) {
  return db_write_waiting([&](const sql::Connection& c) { return upsert_card_grade(c, r); });
}

// The keys and value types here must match what write_kept_card_grade reads back; a renamed key
// would make that function drop the row.
Json kept_card_grade(const CardGradeRow& r) {
  Json o = {{"cardId", r.card_id},
            {"setId", r.set_id},
            {"mastered", r.mastered},
            {"easeFactor", r.ease_factor},
            {"intervalDays", r.interval_days},
            {"repetitions", r.repetitions},
            {"dueAt", r.due_at},
            {"fsrs", nullptr}};
  // The fsrs stays a JSON string holding text and is not parsed into an object, since the reader
  // accepts it only as a string.
  if (r.fsrs) o["fsrs"] = *r.fsrs;
  return o;
}

// Malformed rows count as handled and answer success, while a database failure is returned, so a
// caller can tell a row worth retrying from one that can never be written.
Status write_kept_card_grade(const sql::Connection& c, const Json& row) {
  CardGradeRow r;
  try {
    r = {row.at("cardId").get<std::string>(),
         row.at("setId").get<std::string>(),
         row.at("mastered").get<bool>(),
         row.at("easeFactor").get<double>(),
         row.at("intervalDays").get<std::int64_t>(),
         row.at("repetitions").get<std::int64_t>(),
         row.at("dueAt").get<std::int64_t>(),
         std::nullopt};
    // A null fsrs leaves the field empty, and the upsert then keeps the stored text. A missing key
    // makes at() throw, which drops the whole row.
    if (row.at("fsrs").is_string()) r.fsrs = row.at("fsrs").get<std::string>();
  } catch (const Json::exception&) {
    return {};  // a line that is not a kept grade is dropped
  }
  auto written = upsert_card_grade(c, r);
  if (!written) return Err(written.take_error());
  return {};
}

namespace {

// The row test shared by the check and the clear: pending, and every value as it was read.
constexpr const char* kSameGradeRow =
    " WHERE card_id = ?1 AND pending = 1 AND set_id = ?2 AND mastered = ?3 AND ease_factor = ?4 "
    "AND interval_days = ?5 AND repetitions = ?6 AND due_at = ?7 AND fsrs IS ?8";

// Returns the statement bound but not yet stepped. The head must not use parameters of its own,
// since the shared tail takes ?1 to ?8. The fsrs comes separately because the stored text can
// differ from r.fsrs after an upsert with null; IS, unlike =, lets null match null.
Result<sql::Statement> prepare_same_row(DbGuard& g, const std::string& head, const CardGradeRow& r,
                                        const std::optional<std::string>& fsrs) {
  OV_DB_ASSIGN(st, sql::Statement::prepare(g.conn(), head + kSameGradeRow));
  OV_TRY(st.bind_text(1, r.card_id));
  OV_TRY(st.bind_text(2, r.set_id));
  OV_TRY(st.bind_int64(3, r.mastered ? 1 : 0));
  OV_TRY(st.bind_double(4, r.ease_factor));
  OV_TRY(st.bind_int64(5, r.interval_days));
  OV_TRY(st.bind_int64(6, r.repetitions));
  OV_TRY(st.bind_int64(7, r.due_at));
  OV_TRY(st.bind_opt_text(8, fsrs));
  return st;
}

}  // namespace

// stored_fsrs is the text db_store_card_grade answered. With r.fsrs null and A stored, passing
// r.fsrs here would match nothing and the row would stay pending.
Result<bool> db_clear_card_pending_if_same(const CardGradeRow& r,
                                           const std::optional<std::string>& stored_fsrs) {
  OV_DB_ASSIGN(g, db_lock());
  // A short wait: a grade left pending is sent again by the next sync.
  ShortBusyWait short_wait(g.conn());
  OV_DB_ASSIGN(st, prepare_same_row(g, "UPDATE card_progress SET pending = 0", r, stored_fsrs));
  OV_TRY(st.run());
  // The change count belongs to the connection's latest write, so it is read while the guard is
  // still held.
  return sqlite3_changes(g.conn().get()) > 0;
}

Result<bool> db_card_grade_still_pending(const CardGradeRow& r) {
  OV_DB_ASSIGN(g, db_lock());
  // Here r.fsrs is compared directly, so r must carry the fsrs as the row holds it, the way
  // db_pending_card_grades reads it.
  OV_DB_ASSIGN(st, prepare_same_row(g, "SELECT 1 FROM card_progress", r, r.fsrs));
  OV_DB_ASSIGN(row, st.step());
  return row;
}

Result<std::vector<CardGradeRow>> db_pending_card_grades() {
  OV_DB_ASSIGN(g, db_lock());
  OV_DB_ASSIGN(st, sql::Statement::prepare(
                       g.conn(),
                       "SELECT card_id, set_id, mastered, ease_factor, interval_days, repetitions, "
                       "due_at, fsrs FROM card_progress WHERE pending = 1"));
  std::vector<CardGradeRow> rows;
  while (true) {
    auto more = st.step();
    if (!more || !*more) break;
    auto card = st.text(0);
    auto set = st.text(1);
    auto mastered = st.int64(2);
    auto ease = st.opt_double(3);
    auto interval = st.int64(4);
    auto reps = st.int64(5);
    auto due = st.int64(6);
    auto fsrs = st.opt_text(7);
    // A null ease factor also skips the row, because CardGradeRow has no way to express a missing
    // one.
    if (!card || !set || !mastered || !ease || !*ease || !interval || !reps || !due || !fsrs)
      continue;
    rows.push_back({*card, *set, *mastered != 0, **ease, *interval, *reps, *due, *fsrs});
  }
  return rows;
}

Result<Json> db_flashcard_schedules(const std::string& set_id) {
  OV_DB_ASSIGN(g, db_lock());
  OV_DB_ASSIGN(st, sql::Statement::prepare(
                       g.conn(),
                       "SELECT card_id, mastered, ease_factor, interval_days, repetitions, due_at, "
                       "fsrs FROM card_progress WHERE set_id = ?1"));
  OV_TRY(st.bind_text(1, set_id));
  Json rows = Json::array();
  while (true) {
    auto more = st.step();
    if (!more || !*more) break;
    auto card = st.text(0);
    auto mastered = st.int64(1);
    auto ease = st.opt_double(2);
    auto interval = st.int64(3);
    auto reps = st.int64(4);
    auto due = st.int64(5);
    auto fsrs = st.opt_text(6);
    if (!card || !mastered || !ease || !*ease || !interval || !reps || !due || !fsrs) continue;
    Json fsrs_value = nullptr;
    if (*fsrs) {
      // Parsing runs without exceptions: text that is not valid JSON gives a discarded value, and
      // the card is still listed with fsrs null.
      Json v = Json::parse(**fsrs, nullptr, false);
      if (!v.is_discarded()) fsrs_value = std::move(v);
    }
    rows.push_back({{"cardId", *card},
                    {"dueAt", *due},
                    {"easeFactor", std::isfinite(**ease) ? Json(**ease) : Json(nullptr)},
                    {"fsrs", std::move(fsrs_value)},
                    {"intervalDays", *interval},
                    {"mastered", *mastered != 0},
                    {"repetitions", *reps}});
  }
  return rows;
}

}  // namespace orvanta
