#include "app/db/library_writes.h"

#include <cmath>
#include <cstdlib>
#include <set>
#include <thread>

#include "app/core/record_reader.h"
#include "app/db/kv.h"
#include "app/db/local_db.h"

namespace orvanta::library {
namespace {

using sql::Statement;

Status bind_opt_int(Statement& s, int i, const std::optional<std::int64_t>& v) {
  return v ? s.bind_int64(i, *v) : s.bind_null(i);
}
Status bind_opt_json(Statement& s, int i, const std::optional<Json>& v) {
  return v ? s.bind_text(i, json_compact_text(*v)) : s.bind_null(i);
}

Status put_kv(const sql::Connection& c, const std::string& key, const std::string& value) {
  auto st = Statement::prepare(
      c,
      "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value");
  if (!st) return Err(st.take_error());
  OV_TRY(st->bind_text(1, key));
  OV_TRY(st->bind_text(2, value));
  return st->run();
}

// Runs a one-parameter statement and ignores its failure.
void run_ignoring(const sql::Connection& c, const char* text, const std::string& id) {
  auto st = Statement::prepare(c, text);
  if (!st) return;
  if (!st->bind_text(1, id)) return;
  (void)st->run();
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

}  // namespace

Status apply_snapshot(const sql::Connection& c, const Snapshot& snap, SyncPieces* pieces) {
  std::set<std::string> keep;
  for (const auto& course : snap.courses) keep.insert(course.id);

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
    if (!all_digits(id) || keep.count(id)) continue;
    auto del = Statement::prepare(c, "DELETE FROM courses WHERE id = ?1");
    if (!del) return Err(del.take_error());
    OV_TRY(del->bind_text(1, id));
    OV_TRY(del->run());
    if (pieces) OV_TRY(pieces->row());
  }

  auto ins = Statement::prepare(
      c,
      "INSERT OR REPLACE INTO courses (id, code, title, description, credits, term, year, "
      "meetings, assessments, grade, instructors, position, term_id, exam_date, color)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
  if (!ins) return Err(ins.take_error());
  for (std::size_t i = 0; i < snap.courses.size(); ++i) {
    const SnapCourse& k = snap.courses[i];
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
    OV_TRY(ins->bind_int64(12, static_cast<std::int64_t>(i)));
    OV_TRY(ins->bind_opt_text(13, k.term_id));
    OV_TRY(ins->bind_opt_text(14, k.exam_date));
    OV_TRY(ins->bind_opt_text(15, k.color));
    OV_TRY(ins->run());
    if (pieces) OV_TRY(pieces->row());
  }

  if (snap.terms) {
    Json terms = Json::array();
    for (const auto& t : *snap.terms) terms.push_back(t);
    OV_TRY(put_kv(c, "terms.list", json_compact_text(terms)));
  }
  return {};
}

Status apply_delta(const sql::Connection& c, const LibDelta& d, SyncPieces* pieces) {
  // 1. Removals.
  if (d.full) {
    for (const char* text :
         {"DELETE FROM modules", "DELETE FROM documents", "DELETE FROM artifacts",
          "DELETE FROM set_meta", "DELETE FROM material_notes"})
      OV_TRY(c.exec(text));
  } else {
    for (const auto& t : d.deleted) {
      if (t.kind == "course") {
        run_ignoring(c, "DELETE FROM courses WHERE id = ?1", t.id);
      } else if (t.kind == "module") {
        run_ignoring(c, "DELETE FROM modules WHERE id = ?1", t.id);
      } else if (t.kind == "document") {
        run_ignoring(c, "DELETE FROM documents WHERE id = ?1", t.id);
      } else if (t.kind == "flashcards" || t.kind == "quiz" || t.kind == "podcast" ||
                 t.kind == "video" || t.kind == "animVideo" || t.kind == "reference") {
        run_ignoring(c, "DELETE FROM set_meta WHERE set_id = ?1", t.id);
        run_ignoring(c, "DELETE FROM artifact_cache WHERE set_id = ?1", t.id);
      }
    }
  }

  // 2. Modules.
  if (!d.modules.empty()) {
    auto st = Statement::prepare(
        c,
        "INSERT OR REPLACE INTO modules (id, course_id, title, position) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return Err(st.take_error());
    for (const auto& m : d.modules) {
      st->reset();
      OV_TRY(st->bind_text(1, m.id));
      OV_TRY(st->bind_text(2, m.course_id));
      OV_TRY(st->bind_text(3, m.title));
      OV_TRY(st->bind_int64(4, m.position));
      OV_TRY(st->run());
      if (pieces) OV_TRY(pieces->row());
    }
  }

  // 3. Documents.
  if (!d.documents.empty()) {
    auto st = Statement::prepare(
        c,
        "INSERT OR REPLACE INTO documents (id, module_id, material_id, material_title, "
        "material_kind, material_pos, filename, mime, source_url, status, created_at, "
        "refine_status, updated_at, error_reason, size_bytes, page_count, replaces_id)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
    if (!st) return Err(st.take_error());
    for (const auto& x : d.documents) {
      st->reset();
      OV_TRY(st->bind_text(1, x.id));
      OV_TRY(st->bind_opt_text(2, x.module_id));
      OV_TRY(st->bind_opt_text(3, x.material_id));
      OV_TRY(st->bind_opt_text(4, x.material_title));
      OV_TRY(st->bind_opt_text(5, x.material_kind));
      OV_TRY(st->bind_int64(6, x.material_pos));
      OV_TRY(st->bind_opt_text(7, x.filename));
      OV_TRY(st->bind_opt_text(8, x.mime));
      OV_TRY(st->bind_opt_text(9, x.source_url));
      OV_TRY(st->bind_opt_text(10, x.status));
      OV_TRY(st->bind_opt_text(11, x.created_at));
      OV_TRY(st->bind_opt_text(12, x.refine_status));
      OV_TRY(st->bind_opt_text(13, x.updated_at));
      OV_TRY(st->bind_opt_text(14, x.error_reason));
      OV_TRY(bind_opt_int(*st, 15, x.size_bytes));
      OV_TRY(bind_opt_int(*st, 16, x.page_count));
      OV_TRY(st->bind_opt_text(17, x.replaces_id));
      OV_TRY(st->run());
      if (pieces) OV_TRY(pieces->row());
    }
  }

  // 4. Study sets and media.
  {
    auto art =
        Statement::prepare(c, "INSERT OR IGNORE INTO artifacts (module_id, kind) VALUES (?1, ?2)");
    if (!art) return Err(art.take_error());
    auto meta = Statement::prepare(
        c,
        "INSERT OR REPLACE INTO set_meta (set_id, module_id, kind, item_count, name) VALUES "
        "(?1, ?2, ?3, ?4, ?5)");
    if (!meta) return Err(meta.take_error());
    const std::pair<const std::vector<LibArtifact>*, const char*> lists[] = {
        {&d.flashcards, "flashcards"}, {&d.quizzes, "quiz"},      {&d.podcasts, "podcast"},
        {&d.videos, "video"},          {&d.anim_videos, "video"}, {&d.references, "reference"}};
    for (const auto& [list, default_kind] : lists) {
      for (const auto& a : *list) {
        std::string kind = a.kind && !a.kind->empty() ? *a.kind : default_kind;
        if (!a.module_id) continue;
        art->reset();
        OV_TRY(art->bind_text(1, *a.module_id));
        OV_TRY(art->bind_text(2, kind));
        OV_TRY(art->run());
        if (pieces) OV_TRY(pieces->row());
        if (!a.id) continue;
        std::int64_t count = 0;
        if (kind == "flashcards") count = a.card_count.value_or(0);
        if (kind == "quiz") count = a.question_count.value_or(0);
        meta->reset();
        OV_TRY(meta->bind_text(1, *a.id));
        OV_TRY(meta->bind_text(2, *a.module_id));
        OV_TRY(meta->bind_text(3, kind));
        OV_TRY(meta->bind_int64(4, count));
        OV_TRY(meta->bind_opt_text(5, a.name));
        OV_TRY(meta->run());
        if (pieces) OV_TRY(pieces->row());
      }
    }
  }

  // 5. Material notes.
  if (!d.material_notes.empty()) {
    auto st = Statement::prepare(
        c, "INSERT OR IGNORE INTO material_notes (material_id, mode) VALUES (?1, ?2)");
    if (!st) return Err(st.take_error());
    for (const auto& n : d.material_notes) {
      st->reset();
      OV_TRY(st->bind_text(1, n.material_id));
      OV_TRY(st->bind_text(2, n.mode));
      OV_TRY(st->run());
      if (pieces) OV_TRY(pieces->row());
    }
  }

  // 6. Card progress. A row still pending holds a grade the service has not seen yet: the
  // service's older values must not replace it.
  if (!d.card_progress.empty()) {
    auto st = Statement::prepare(
        c,
        "INSERT INTO card_progress (card_id, set_id, mastered, ease_factor, interval_days, "
        "repetitions, due_at, fsrs, pending)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0)\n"
        "ON CONFLICT(card_id) DO UPDATE SET\n"
        "mastered = excluded.mastered, set_id = excluded.set_id, ease_factor = "
        "excluded.ease_factor,\n"
        "interval_days = excluded.interval_days, repetitions = excluded.repetitions, due_at = "
        "excluded.due_at,\n"
        "fsrs = COALESCE(excluded.fsrs, card_progress.fsrs)\n"
        "WHERE card_progress.pending = 0");
    if (!st) return Err(st.take_error());
    for (const auto& p : d.card_progress) {
      double ease = p.ease_factor > 0 ? p.ease_factor : 2.5;
      st->reset();
      OV_TRY(st->bind_text(1, p.card_id));
      OV_TRY(st->bind_text(2, p.set_id));
      OV_TRY(st->bind_int64(3, p.mastered ? 1 : 0));
      OV_TRY(st->bind_double(4, ease));
      OV_TRY(st->bind_int64(5, p.interval_days));
      OV_TRY(st->bind_int64(6, p.repetitions));
      OV_TRY(st->bind_int64(7, p.due_at));
      if (p.fsrs && p.fsrs->is_object()) {
        OV_TRY(st->bind_text(8, json_compact_text(*p.fsrs)));
      } else {
        OV_TRY(st->bind_null(8));
      }
      OV_TRY(st->run());
      if (pieces) OV_TRY(pieces->row());
    }
  }

  // 7. Quiz scores.
  if (!d.quiz_scores.empty()) {
    auto st = Statement::prepare(
        c,
        "INSERT INTO quiz_scores (set_id, module_id, best_pct, taken_at, pending)\n"
        "VALUES (?1, ?2, ?3, CASE WHEN ?4 > 0 THEN datetime(?4 / 1000, 'unixepoch') END, 0)\n"
        "ON CONFLICT(set_id) DO UPDATE SET\n"
        "best_pct = MAX(quiz_scores.best_pct, excluded.best_pct),\n"
        "module_id = CASE WHEN excluded.module_id <> '' THEN excluded.module_id ELSE "
        "quiz_scores.module_id END,\n"
        "taken_at = CASE WHEN quiz_scores.taken_at IS NULL OR excluded.taken_at > "
        "quiz_scores.taken_at\n"
        "THEN COALESCE(excluded.taken_at, quiz_scores.taken_at) ELSE quiz_scores.taken_at END");
    if (!st) return Err(st.take_error());
    for (const auto& q : d.quiz_scores) {
      if (q.set_id.empty()) continue;
      std::int64_t pct = q.best_pct < 0 ? 0 : q.best_pct > 100 ? 100 : q.best_pct;
      st->reset();
      OV_TRY(st->bind_text(1, q.set_id));
      OV_TRY(st->bind_text(2, q.module_id));
      OV_TRY(st->bind_int64(3, pct));
      OV_TRY(st->bind_int64(4, q.attempted_at));
      OV_TRY(st->run());
      if (pieces) OV_TRY(pieces->row());
    }
  }

  // 8. The cursor, last. A delta without one keeps the stored cursor: an empty cursor would
  // ask for everything again next time.
  if (!d.cursor.empty()) {
    auto st = Statement::prepare(
        c,
        "INSERT INTO kv (key, value) VALUES ('sync.cursor', ?1) ON CONFLICT(key) DO UPDATE SET "
        "value = excluded.value");
    if (!st) return Err(st.take_error());
    OV_TRY(st->bind_text(1, d.cursor));
    OV_TRY(st->run());
    if (pieces) OV_TRY(pieces->row());
  }
  return {};
}

SyncPieces::SyncPieces(const sql::Connection& c)
    : c_(c), piece_start_(std::chrono::steady_clock::now()), length_(kSyncPiece) {
  if (const char* v = std::getenv("OV_TEST_SYNC_PIECE_MS"))
    length_ = std::chrono::milliseconds(std::strtoll(v, nullptr, 10));
}

Status SyncPieces::row() {
  // The clock is read every few rows only: a row costs microseconds.
  if (++rows_ % 64 != 0) return {};
  const auto now = std::chrono::steady_clock::now();
  if (now - piece_start_ < length_) return {};
  OV_TRY(c_.exec("COMMIT"));
  std::this_thread::sleep_for(kSyncPause);
  OV_TRY(c_.exec("BEGIN IMMEDIATE"));
  piece_start_ = std::chrono::steady_clock::now();
  return {};
}

Status store_library_sync(const Snapshot* snapshot, const std::string& etag_key,
                          const std::optional<std::string>& etag, const LibDelta* delta) {
  OV_DB_ASSIGN(g, db_lock());
  // Immediate: a piece that began by reading could not become a write once another process
  // has written meanwhile, and would fail at once instead of waiting its turn.
  OV_DB_ASSIGN(tx, sql::Transaction::begin(g.conn(), "BEGIN IMMEDIATE"));
  SyncPieces pieces(g.conn());
  if (snapshot) {
    OV_TRY(apply_snapshot(g.conn(), *snapshot, &pieces));
    if (etag) OV_TRY(kv_put_held(g, etag_key, *etag));
  }
  if (delta) OV_TRY(apply_delta(g.conn(), *delta, &pieces));
  return tx.commit();
}

}  // namespace orvanta::library
