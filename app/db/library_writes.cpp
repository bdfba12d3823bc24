/*
 * Turns a snapshot and a delta into library rows. The delta is first copied into temporary tables
 * named for the run, then a fixed list of SQL statements moves them into the library inside one
 * transaction, with the cursor last. One entry point stages in short pieces and opens that
 * transaction itself; the other does both steps inside its caller's. A stage must go through
 * create, write_piece until it answers true, apply and drop on one connection, because temporary
 * tables are visible only to the connection that made them.
 */
#include "app/db/library_writes.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "app/core/record_reader.h"
#include "app/db/busy_write.h"
#include "app/db/kv.h"
#include "app/db/local_db.h"

namespace orvanta::library {
namespace {

using sql::Statement;

// An absent number becomes NULL, so the column can tell it from a real 0.
Status bind_opt_int(Statement& s, int i, const std::optional<std::int64_t>& v) {
  return v ? s.bind_int64(i, *v) : s.bind_null(i);
}
Status bind_opt_json(Statement& s, int i, const std::optional<Json>& v) {
  return v ? s.bind_text(i, json_compact_text(*v)) : s.bind_null(i);
}

// "1042" passes; "", "-5" and "c12" do not. apply_snapshot deletes only ids that pass, so a looser
// test would make it remove more local courses.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

}  // namespace

// Opens no transaction of its own, so the caller's must cover it: a failure halfway returns with
// earlier deletes and inserts already made. A snapshot without courses removes every stored course
// with a digit id.
Status apply_snapshot(const sql::Connection& c, const Snapshot& snap) {
  std::set<std::string> keep;
  for (const auto& course : snap.courses) keep.insert(course.id);

  // The ids are collected first and the query's scope closed, so no SELECT is still walking the
  // table when the deletes change it.
  std::vector<std::string> local;
  {
    auto st = Statement::prepare(c, "SELECT id FROM courses");
    if (!st) return Err(st.take_error());
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      auto id = st->text(0);
      if (id) local.push_back(std::move(*id));
    }
  }
  for (const auto& id : local) {
    // With "12", "15" and "own-1" stored and only "15" in the snapshot, just "12" is deleted.
    if (!all_digits(id) || keep.count(id)) continue;
    auto del = Statement::prepare(c, "DELETE FROM courses WHERE id = ?1");
    if (!del) return Err(del.take_error());
    OV_TRY(del->bind_text(1, id));
    OV_TRY(del->run());
  }

  // OR REPLACE drops the old row and writes a new one, so a column left out of this list falls
  // back to its default on each snapshot.
  auto ins = Statement::prepare(
      c,
      "INSERT OR REPLACE INTO courses (id, code, title, description, credits, term, year, "
      "meetings, assessments, grade, instructors, position, term_id, exam_date, color)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
  if (!ins) return Err(ins.take_error());
  for (std::size_t i = 0; i < snap.courses.size(); ++i) {
    const SnapCourse& k = snap.courses[i];
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    ins->reset();
    OV_TRY(ins->bind_text(1, k.id));
    OV_TRY(ins->bind_opt_text(2, k.code));
    OV_TRY(ins->bind_text(3, k.title));
    OV_TRY(ins->bind_opt_text(4, k.description));
    OV_TRY(k.credits ? ins->bind_double(5, *k.credits) : ins->bind_null(5));
    OV_TRY(ins->bind_opt_text(6, k.term));
    OV_TRY(bind_opt_int(*ins, 7, k.year));
    OV_TRY(bind_opt_json(*ins, 8, k.meetings));
    OV_TRY(bind_opt_json(*ins, 9, k.assessments));
    OV_TRY(ins->bind_opt_text(10, k.grade));
    OV_TRY(bind_opt_json(*ins, 11, k.instructors));
    // The snapshot's order, counted from 0. If an id came twice, the later row would win with its
    // own index.
    OV_TRY(ins->bind_int64(12, static_cast<std::int64_t>(i)));
    OV_TRY(ins->bind_opt_text(13, k.term_id));
    OV_TRY(ins->bind_opt_text(14, k.exam_date));
    OV_TRY(ins->bind_opt_text(15, k.color));
    OV_TRY(ins->run());
  }

  // An absent list leaves the stored one alone; an empty list overwrites it with an empty array.
  if (snap.terms) {
    Json terms = Json::array();
    for (const auto& t : *snap.terms) terms.push_back(t);
    OV_TRY(kv_put_held(c, "terms.list", json_compact_text(terms)));
  }
  return {};
}

namespace {

// Each staging table of one run, its columns (the order rows arrive in is its rowid order).
constexpr std::pair<const char*, const char*> kStageTables[] = {
    {"deleted", "kind, id"},
    {"modules", "id, course_id, title, position"},
    {"documents",
     "id, module_id, material_id, material_title, material_kind, material_pos, filename, mime, "
     "source_url, status, created_at, refine_status, updated_at, error_reason, size_bytes, "
     "page_count, replaces_id"},
    {"artifacts", "module_id, kind, set_id, item_count, name"},
    {"notes", "material_id, mode"},
    {"cards", "card_id, set_id, mastered, ease_factor, interval_days, repetitions, due_at, fsrs"},
    {"scores", "set_id, module_id, best_pct, attempted_at"},
};

// The staged tables to the library, set by set, in the order of the row-by-row writes they
// replace: removals, modules, documents, sets and media, notes, card progress, quiz scores. {0} is
// the run's table prefix. Each INSERT takes the staged rows in the order they arrived, so that of
// two rows with one key the later wins as it did row by row.
constexpr const char* kSetKinds =
    "('flashcards', 'quiz', 'podcast', 'video', 'animVideo', 'reference')";
// A full delta replaces the content of these tables outright. Card progress and quiz scores are
// left out on purpose of the merge below: their upserts combine with local rows, which may hold
// grades not yet sent.
constexpr const char* kFullRemovals[] = {"DELETE FROM modules", "DELETE FROM documents",
                                         "DELETE FROM artifacts", "DELETE FROM set_meta",
                                         "DELETE FROM material_notes"};
// Tombstones whose removal fails are passed over, as one by one.
constexpr const char* kTombstoneRemovals[] = {
    "DELETE FROM courses WHERE id IN (SELECT id FROM {0}deleted WHERE kind = 'course')",
    "DELETE FROM modules WHERE id IN (SELECT id FROM {0}deleted WHERE kind = 'module')",
    "DELETE FROM documents WHERE id IN (SELECT id FROM {0}deleted WHERE kind = 'document')",
    "DELETE FROM set_meta WHERE set_id IN (SELECT id FROM {0}deleted WHERE kind IN {1})",
    "DELETE FROM artifact_cache WHERE set_id IN (SELECT id FROM {0}deleted WHERE kind IN {1})",
};
// Quiz scores merge: with 80 stored and 60 arriving, best_pct stays 80, and an empty module_id
// keeps the stored one. attempted_at is in milliseconds: 1500 becomes second 1, '1970-01-01
// 00:00:01', and 0 becomes NULL. Texts of this form sort by time, so > finds the later one, and a
// NULL never replaces a stored time.
constexpr const char* kStagedWrites[] = {
    "INSERT OR REPLACE INTO modules (id, course_id, title, position) SELECT id, course_id, title, "
    "position FROM {0}modules ORDER BY rowid",
    "INSERT OR REPLACE INTO documents (id, module_id, material_id, material_title, material_kind, "
    "material_pos, filename, mime, source_url, status, created_at, refine_status, updated_at, "
    "error_reason, size_bytes, page_count, replaces_id)\nSELECT id, module_id, material_id, "
    "material_title, material_kind, material_pos, filename, mime, source_url, status, created_at, "
    "refine_status, updated_at, error_reason, size_bytes, page_count, replaces_id FROM "
    "{0}documents ORDER BY rowid",
    "INSERT OR IGNORE INTO artifacts (module_id, kind) SELECT module_id, kind FROM {0}artifacts "
    "ORDER BY rowid",
    "INSERT OR REPLACE INTO set_meta (set_id, module_id, kind, item_count, name) SELECT set_id, "
    "module_id, kind, item_count, name FROM {0}artifacts WHERE set_id IS NOT NULL ORDER BY rowid",
    "INSERT OR IGNORE INTO material_notes (material_id, mode) SELECT material_id, mode FROM "
    "{0}notes ORDER BY rowid",
    // A row still pending holds a grade the service has not seen yet: the service's older values
    // must not replace it. ("WHERE true" keeps ON CONFLICT from reading as a join's ON.)
    "INSERT INTO card_progress (card_id, set_id, mastered, ease_factor, interval_days, "
    "repetitions, due_at, fsrs, pending)\nSELECT card_id, set_id, mastered, ease_factor, "
    "interval_days, repetitions, due_at, fsrs, 0 FROM {0}cards WHERE true ORDER BY rowid\n"
    "ON CONFLICT(card_id) DO UPDATE SET\n"
    "mastered = excluded.mastered, set_id = excluded.set_id, ease_factor = excluded.ease_factor,\n"
    "interval_days = excluded.interval_days, repetitions = excluded.repetitions, due_at = "
    "excluded.due_at,\nfsrs = COALESCE(excluded.fsrs, card_progress.fsrs)\n"
    "WHERE card_progress.pending = 0",
    "INSERT INTO quiz_scores (set_id, module_id, best_pct, taken_at, pending)\n"
    "SELECT set_id, module_id, best_pct, CASE WHEN attempted_at > 0 THEN datetime(attempted_at / "
    "1000, 'unixepoch') END, 0 FROM {0}scores WHERE true ORDER BY rowid\n"
    "ON CONFLICT(set_id) DO UPDATE SET\n"
    "best_pct = MAX(quiz_scores.best_pct, excluded.best_pct),\n"
    "module_id = CASE WHEN excluded.module_id <> '' THEN excluded.module_id ELSE "
    "quiz_scores.module_id END,\n"
    "taken_at = CASE WHEN quiz_scores.taken_at IS NULL OR excluded.taken_at > "
    "quiz_scores.taken_at\n"
    "THEN COALESCE(excluded.taken_at, quiz_scores.taken_at) ELSE quiz_scores.taken_at END",
};

// Both arguments are passed for every text; fmt ignores one that a text does not use. A literal
// brace in these texts would have to be doubled.
std::string stage_sql(const char* text, const std::string& prefix) {
  return fmt::format(fmt::runtime(text), prefix, kSetKinds);
}

// One list of a delta and how each of its rows is bound into its staging table.
struct StageList {
  // Must equal a name in kStageTables, where write_piece looks up the columns.
  const char* table;
  std::size_t count;
  // Binds the row at a zero-based index. Parameter n is the nth column listed in kStageTables, so
  // the two must change together.
  std::function<Status(Statement&, std::size_t)> bind;
};

// A delta's rows in this connection's temporary tables. Each run has tables of its own, so that
// overlapping runs do not mix their rows.
class DeltaStage {
 public:
  // Keeps a reference to `d` and pointers into its lists, so the delta must outlive the stage
  // unchanged. The binders capture `this`, so a stage must not be copied or moved either.
  explicit DeltaStage(const LibDelta& d);
  Status create(const sql::Connection& c);
  // Whether `c` is the connection that holds the staged rows.
  bool staged_on(const sql::Connection& c) const { return c.get() == conn_; }
  // Stages rows until all are in (true) or the piece's time is up (false).
  Result<bool> write_piece(const sql::Connection& c, std::chrono::milliseconds length);
  // Runs inside the caller's transaction.
  Status apply(const sql::Connection& c) const;
  void drop(const sql::Connection& c) const;

 private:
  const LibDelta& d_;
  std::string prefix_;
  std::vector<std::pair<const LibArtifact*, std::string>> artifacts_;  // with their kinds
  std::vector<const LibQuizScore*> scores_;
  std::vector<StageList> lists_;
  // Where the next piece resumes: the list, and the row within it.
  std::size_t list_ = 0, row_ = 0;
  // Not owned, and only compared; null until create.
  sqlite3* conn_ = nullptr;
};

DeltaStage::DeltaStage(const LibDelta& d) : d_(d) {
  // Shared by all stages of the process and atomic, so stages built on different threads get
  // different numbers. The first prefix is "temp.ov_stage0_".
  static std::atomic<unsigned> runs{0};
  prefix_ = fmt::format("temp.ov_stage{}_", runs.fetch_add(1));
  // The six lists become one, and each row's kind is settled here: its own if not empty, else the
  // one beside its list. Rows without a module id are dropped, which the artifacts binder relies
  // on when it dereferences module_id.
  const std::pair<const std::vector<LibArtifact>*, const char*> sets[] = {
      {&d.flashcards, "flashcards"}, {&d.quizzes, "quiz"},      {&d.podcasts, "podcast"},
      {&d.videos, "video"},          {&d.anim_videos, "video"}, {&d.references, "reference"}};
  for (const auto& [list, default_kind] : sets)
    for (const auto& a : *list)
      if (a.module_id)
        artifacts_.emplace_back(&a, a.kind && !a.kind->empty() ? *a.kind : default_kind);
  // Scores are keyed by set id, so one without it is skipped.
  for (const auto& q : d.quiz_scores)
    if (!q.set_id.empty()) scores_.push_back(&q);

  // artifacts_ and scores_ must be complete by now, as their sizes are copied into the lists. A
  // full delta stages no tombstones, since apply clears the tables instead.
  if (!d.full)
    lists_.push_back({"deleted", d.deleted.size(), [this](Statement& s, std::size_t i) -> Status {
                        OV_TRY(s.bind_text(1, d_.deleted[i].kind));
                        return s.bind_text(2, d_.deleted[i].id);
                      }});
  lists_.push_back({"modules", d.modules.size(), [this](Statement& s, std::size_t i) -> Status {
                      const LibModule& m = d_.modules[i];
                      OV_TRY(s.bind_text(1, m.id));
                      OV_TRY(s.bind_text(2, m.course_id));
                      OV_TRY(s.bind_text(3, m.title));
                      return s.bind_int64(4, m.position);
                    }});
  lists_.push_back({"documents", d.documents.size(), [this](Statement& s, std::size_t i) -> Status {
                      const LibDoc& x = d_.documents[i];
                      OV_TRY(s.bind_text(1, x.id));
                      OV_TRY(s.bind_opt_text(2, x.module_id));
                      OV_TRY(s.bind_opt_text(3, x.material_id));
                      OV_TRY(s.bind_opt_text(4, x.material_title));
                      OV_TRY(s.bind_opt_text(5, x.material_kind));
                      OV_TRY(s.bind_int64(6, x.material_pos));
                      OV_TRY(s.bind_opt_text(7, x.filename));
                      OV_TRY(s.bind_opt_text(8, x.mime));
                      OV_TRY(s.bind_opt_text(9, x.source_url));
                      OV_TRY(s.bind_opt_text(10, x.status));
                      // The numbers follow kStageTables, not the order in LibDoc: created_at comes
                      // before refine_status.
                      OV_TRY(s.bind_opt_text(11, x.created_at));
                      OV_TRY(s.bind_opt_text(12, x.refine_status));
                      OV_TRY(s.bind_opt_text(13, x.updated_at));
                      OV_TRY(s.bind_opt_text(14, x.error_reason));
                      OV_TRY(bind_opt_int(s, 15, x.size_bytes));
                      OV_TRY(bind_opt_int(s, 16, x.page_count));
                      return s.bind_opt_text(17, x.replaces_id);
                    }});
  lists_.push_back({"artifacts", artifacts_.size(), [this](Statement& s, std::size_t i) -> Status {
                      const auto& [a, kind] = artifacts_[i];
                      // The settled kind picks the count, not the list: a row among the quizzes
                      // whose own kind is "flashcards" takes card_count. Other kinds store 0.
                      std::int64_t count = 0;
                      if (kind == "flashcards") count = a->card_count.value_or(0);
                      if (kind == "quiz") count = a->question_count.value_or(0);
                      OV_TRY(s.bind_text(1, *a->module_id));
                      OV_TRY(s.bind_text(2, kind));
                      OV_TRY(s.bind_opt_text(3, a->id));
                      OV_TRY(s.bind_int64(4, count));
                      return s.bind_opt_text(5, a->name);
                    }});
  lists_.push_back(
      {"notes", d.material_notes.size(), [this](Statement& s, std::size_t i) -> Status {
         OV_TRY(s.bind_text(1, d_.material_notes[i].material_id));
         return s.bind_text(2, d_.material_notes[i].mode);
       }});
  lists_.push_back({"cards", d.card_progress.size(), [this](Statement& s, std::size_t i) -> Status {
                      const LibCardProgress& p = d_.card_progress[i];
                      OV_TRY(s.bind_text(1, p.card_id));
                      OV_TRY(s.bind_text(2, p.set_id));
                      OV_TRY(s.bind_int64(3, p.mastered ? 1 : 0));
                      // 0, the struct's default, becomes 2.5, while 1.3 stays 1.3.
                      OV_TRY(s.bind_double(4, p.ease_factor > 0 ? p.ease_factor : 2.5));
                      OV_TRY(s.bind_int64(5, p.interval_days));
                      OV_TRY(s.bind_int64(6, p.repetitions));
                      OV_TRY(s.bind_int64(7, p.due_at));
                      // Anything but a JSON object is staged as NULL, which makes the upsert keep
                      // the fsrs already stored.
                      if (p.fsrs && p.fsrs->is_object())
                        return s.bind_text(8, json_compact_text(*p.fsrs));
                      return s.bind_null(8);
                    }});
  lists_.push_back(
      {"scores", scores_.size(), [this](Statement& s, std::size_t i) -> Status {
         const LibQuizScore& q = *scores_[i];
         OV_TRY(s.bind_text(1, q.set_id));
         OV_TRY(s.bind_text(2, q.module_id));
         // 130 becomes 100 and -5 becomes 0. Without the upper bound, the upsert's MAX would keep
         // an oversized score for good.
         OV_TRY(s.bind_int64(3, q.best_pct < 0 ? 0 : q.best_pct > 100 ? 100 : q.best_pct));
         return s.bind_int64(4, q.attempted_at);
       }});
}

Status DeltaStage::create(const sql::Connection& c) {
  // Remembered so that staged_on can later tell whether a connection is the one with these tables.
  conn_ = c.get();
  for (const auto& [table, columns] : kStageTables)
    OV_TRY(c.exec(fmt::format("CREATE TABLE {}{} ({})", prefix_, table, columns).c_str()));
  return {};
}

// Failures are ignored, and IF EXISTS lets it run after a partial create or on a connection that
// never had the tables.
void DeltaStage::drop(const sql::Connection& c) const {
  for (const auto& [table, columns] : kStageTables)
    (void)c.exec(fmt::format("DROP TABLE IF EXISTS {}{}", prefix_, table).c_str());
}

// Each call goes on from list_ and row_, and an answer of false leaves them on the first row not
// yet written. `length` must be above zero, or a list of 64 rows or more would never get past row
// 63. After an error the stage is half filled and is only good for dropping.
Result<bool> DeltaStage::write_piece(const sql::Connection& c, std::chrono::milliseconds length) {
  const auto end = std::chrono::steady_clock::now() + length;
  for (; list_ < lists_.size(); ++list_, row_ = 0) {
    const StageList& l = lists_[list_];
    if (row_ >= l.count) continue;
    std::string columns;
    for (const auto& [table, cols] : kStageTables)
      if (std::string_view(table) == l.table) columns = cols;
    std::string params;
    // One placeholder per column, counted by the commas: "kind, id" has one, so k is 2 and params
    // becomes "?1, ?2".
    for (std::size_t n = 1, k = std::count(columns.begin(), columns.end(), ',') + 1; n <= k; ++n)
      params += fmt::format("{}?{}", n > 1 ? ", " : "", n);
    OV_DB_ASSIGN(st, Statement::prepare(c, fmt::format("INSERT INTO {}{} ({}) VALUES ({})", prefix_,
                                                       l.table, columns, params)));
    // The clock is first read before row 63, then before row 127, so a list shorter than 64 rows
    // goes in without a look at it.
    for (; row_ < l.count; ++row_) {
      // The clock is read every few rows only: a row costs microseconds.
      if (row_ % 64 == 63 && std::chrono::steady_clock::now() >= end) return false;
      st.reset();
      OV_TRY(l.bind(st, row_));
      OV_TRY(st.run());
    }
  }
  return true;
}

// Only reads the staged tables, so it can run again after a rolled-back try. Removals come before
// writes, so an item both tombstoned and sent in one delta ends up present. A failed write stops
// it with an error, and the caller's transaction must then undo the rest.
Status DeltaStage::apply(const sql::Connection& c) const {
  if (d_.full) {
    for (const char* text : kFullRemovals) OV_TRY(c.exec(text));
  } else {
    for (const char* text : kTombstoneRemovals) (void)c.exec(stage_sql(text, prefix_).c_str());
  }
  for (const char* text : kStagedWrites) OV_TRY(c.exec(stage_sql(text, prefix_).c_str()));
  // The cursor, last. A delta without one keeps the stored cursor: an empty cursor would ask
  // for everything again next time.
  if (!d_.cursor.empty()) OV_TRY(kv_put_held(c, "sync.cursor", d_.cursor));
  return {};
}

// Stages the whole delta at once, for a caller that holds its own transaction.
Status stage_all(const sql::Connection& c, DeltaStage& stage) {
  OV_TRY(stage.create(c));
  // A year stands for no limit, so this one call stages everything.
  OV_DB_ASSIGN(done, stage.write_piece(c, std::chrono::hours(24 * 365)));
  (void)done;
  return {};
}

// Stages the delta in pieces, each its own short transaction on the temporary tables (which
// takes no lock on the database file) under this process's database lock.
Status stage_in_pieces(DeltaStage& stage) {
  {
    OV_DB_ASSIGN(g, db_lock());
    OV_TRY(stage.create(g.conn()));
  }
  for (;;) {
    {
      // The guard and the transaction end with this inner scope, before the pause; sleeping inside
      // it would keep other commands waiting for the lock.
      OV_DB_ASSIGN(g, db_lock());
      // Another scope opened meanwhile: its database is not the one this library belongs to.
      if (!stage.staged_on(g.conn())) return Err(std::string(kSyncScopeChanged));
      OV_DB_ASSIGN(tx, sql::Transaction::begin(g.conn(), "BEGIN"));
      OV_DB_ASSIGN(done, stage.write_piece(g.conn(), kStagePiece));
      // A piece is committed even when more rows remain, so no transaction stays open on the
      // shared connection while the lock is free.
      OV_TRY(tx.commit());
      if (done) return {};
    }
    std::this_thread::sleep_for(kStagePause);
  }
}

}  // namespace

Status apply_delta(const sql::Connection& c, const LibDelta& d) {
  DeltaStage stage(d);
  // Nothing returns early from here on, so the tables are dropped whether staging or applying
  // failed.
  Status s = stage_all(c, stage);
  if (s) s = stage.apply(c);
  stage.drop(c);
  return s;
}

Status store_library_sync(const Snapshot* snapshot, const std::string& etag_key,
                          const std::optional<std::string>& etag, const LibDelta* delta) {
  // Filled with emplace, which builds the stage in place; its binders hold its address.
  std::optional<DeltaStage> stage;
  Status s;
  if (delta) {
    stage.emplace(*delta);
    s = stage_in_pieces(*stage);
  }
  if (s) {
    s = db_write_waiting([&](const sql::Connection& c) -> Status {
      // The lock was free after the last piece, so the scope may have changed since; apply would
      // then look for tables this connection does not have.
      if (stage && !stage->staged_on(c)) return Err(std::string(kSyncScopeChanged));
      // Immediate: the transaction holds the write lock from its start, so nothing in it can
      // meet another process's write halfway.
      OV_DB_ASSIGN(tx, sql::Transaction::begin(c, "BEGIN IMMEDIATE"));
      if (snapshot) {
        OV_TRY(apply_snapshot(c, *snapshot));
        // Reached only with a snapshot; an ETag passed without one is not stored.
        if (etag) OV_TRY(kv_put_held(c, etag_key, *etag));
      }
      if (stage) OV_TRY(stage->apply(c));
      return tx.commit();
    });
  }
  // Runs after success and failure alike. If the lock cannot be had, the tables stay until their
  // connection closes.
  if (stage) {
    if (auto g = db_lock()) stage->drop(g->conn());
  }
  // Only the busy error is reworded; a changed scope or a failed statement goes out as it came.
  if (!s && s.error() == kDatabaseBusy) return Err(std::string(kSyncNotApplied));
  return s;
}

}  // namespace orvanta::library
