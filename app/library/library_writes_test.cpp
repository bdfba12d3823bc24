/*
 * Feeds snapshot and delta JSON through the parsers and the apply functions, then reads the
 * resulting rows back as text with SQL. Each test seeds rows with exec_sql, calls ApplyTest::apply
 * once or more, and compares query_text results, often joining several columns into one string.
 * Later calls in a test build on the rows earlier calls left, so the order of the steps matters.
 */
#include "app/db/library_writes.h"

#include <gtest/gtest.h>

#include "app/library/lib_records.h"
#include "testing/app/db_fixture.h"

namespace orvanta::library {
namespace {

using testutil::exec_sql;
using testutil::query_text;

class ApplyTest : public testutil::DbTest {
 protected:
  // A null argument skips that half. Both halves share one transaction under the database lock,
  // and the snapshot goes in before the delta. An error in either returns before commit, so what
  // the other half wrote is dropped as well.
  Status apply(const char* snapshot, const char* delta) {
    auto g = db_lock();
    if (!g) return Err(g.take_error());
    auto tx = sql::Transaction::begin(g->conn());
    if (!tx) return Err(tx.take_error());
    if (snapshot) {
      auto s = parse_snapshot(snapshot);
      if (!s) return Err(s.take_error());
      OV_TRY(apply_snapshot(g->conn(), *s));
    }
    if (delta) {
      auto d = parse_lib_delta(delta);
      if (!d) return Err(d.take_error());
      OV_TRY(apply_delta(g->conn(), *d));
    }
    return tx->commit();
  }
};

TEST_F(ApplyTest, SnapshotReplacesDigitCoursesAndKeepsOthers) {
  // The seeded ids cover the shapes that decide who owns a row: all digits ('1', '2'), mixed
  // ('12a'), empty, and plain text ('local-x'). Only the all-digit ones give way to the snapshot.
  exec_sql(
      "INSERT INTO courses (id, title, position, color) VALUES "
      "('1','old',5,'red'),('2','gone',1,NULL),"
      "('12a','mixed',2,NULL),('','empty',3,NULL),('local-x','mine',4,NULL)");
  exec_sql("INSERT INTO kv (key, value) VALUES ('terms.list', '[\"keep\"]')");
  ASSERT_TRUE(apply(R"({"courses":[{"id":"3","title":"C","credits":3,"year":2025,
      "meetings":{"b":[1, 2],"a":"x"},"termId":7},{"id":"1","title":"A"}]})",
                    nullptr));
  // The inner query sorts before group_concat joins. The leading comma is the row with the empty
  // id; '2' is gone because the snapshot does not list it.
  EXPECT_EQ(query_text("SELECT group_concat(id, ',') FROM (SELECT id FROM courses ORDER BY id)"),
            ",1,12a,3,local-x");
  // The position is the index in the snapshot's array: "3" comes first and gets 0, "1" gets 1 in
  // place of its old 5.
  EXPECT_EQ(query_text("SELECT position FROM courses WHERE id='3'"), "0");
  EXPECT_EQ(query_text("SELECT position FROM courses WHERE id='1'"), "1");
  EXPECT_EQ(query_text("SELECT title FROM courses WHERE id='1'"), "A");
  // The row is replaced as a whole, so the old 'red' does not survive a snapshot that gives no
  // color.
  EXPECT_EQ(query_text("SELECT color FROM courses WHERE id='1'"), "<null>");
  // Nested values are stored with sorted keys and no spaces, whatever the order in the input.
  EXPECT_EQ(query_text("SELECT meetings FROM courses WHERE id='3'"), R"({"a":"x","b":[1,2]})");
  EXPECT_EQ(query_text("SELECT credits FROM courses WHERE id='3'"), "3.0");
  EXPECT_EQ(query_text("SELECT term_id FROM courses WHERE id='3'"), "7");
  // The snapshot had no "terms" key, so the stored list stays; the next call shows that a present
  // but empty array overwrites it.
  EXPECT_EQ(query_text("SELECT value FROM kv WHERE key='terms.list'"), "[\"keep\"]");

  // An empty courses array still counts as a replacement: '1' and '3' go, and the three rows with
  // other ids remain.
  ASSERT_TRUE(apply(R"({"courses":[],"terms":[]})", nullptr));
  EXPECT_EQ(query_text("SELECT count(*) FROM courses"), "3");
  EXPECT_EQ(query_text("SELECT value FROM kv WHERE key='terms.list'"), "[]");
  // Elements of the list are kept as they are, the null included; only the spacing changes.
  ASSERT_TRUE(apply(R"({"terms":[{"id":"t1", "name":"Fall"}, null]})", nullptr));
  EXPECT_EQ(query_text("SELECT value FROM kv WHERE key='terms.list'"),
            R"([{"id":"t1","name":"Fall"},null])");
}

TEST_F(ApplyTest, DeltaTombstonesSetsAndCursor) {
  exec_sql(
      "INSERT INTO courses (id, title) VALUES ('9','c');"
      "INSERT INTO modules (id, course_id, title) VALUES ('m1','9','M1'),('m2','9','M2');"
      "INSERT INTO set_meta (set_id, module_id, kind) VALUES ('q1','m1','quiz'),('s2','m1','set');"
      "INSERT INTO artifact_cache (kind, set_id, module_id, content) VALUES "
      "('quiz','q1','m1','{}');"
      "INSERT OR REPLACE INTO kv (key, value) VALUES ('sync.cursor','c0')");
  // The tombstones mix known kinds with "Quiz" in the wrong case and "nothing", which must not
  // make the delta fail.
  ASSERT_TRUE(apply(nullptr, R"({"deleted":[["module","m1"],["Quiz","q1"],["set","s2"],
      ["quiz","q1"],["nothing","x"],["course","9"]],
    "animVideos":[{"moduleId":"m2","id":"v1"},{"moduleId":"m2","id":"v2","kind":"animVideo"}],
    "quizzes":[{"moduleId":"m2","id":"q3"}],
    "podcasts":[{"moduleId":"m2","id":"p1","cardCount":9},{"id":"orphan"},{"moduleId":"m3"}],
    "flashcards":[{"moduleId":"m2","id":"f1","cardCount":12,"name":"Deck"}]})"));
  // Module m2 outlives the deletion of its course '9', so a course tombstone does not reach down
  // to modules.
  EXPECT_EQ(query_text("SELECT group_concat(id) FROM modules"), "m2");
  EXPECT_EQ(query_text("SELECT count(*) FROM courses"), "0");
  EXPECT_EQ(query_text("SELECT count(*) FROM artifact_cache"), "0");
  // The s2 row survives both its own "set" tombstone and the removal of its module m1.
  EXPECT_EQ(query_text("SELECT kind FROM set_meta WHERE set_id='s2'"), "set");
  // An animVideos entry without a kind becomes "video"; v2 keeps the kind it names.
  EXPECT_EQ(query_text("SELECT kind FROM set_meta WHERE set_id='v1'"), "video");
  EXPECT_EQ(query_text("SELECT kind FROM set_meta WHERE set_id='v2'"), "animVideo");
  // The count is 0 when none is given, and also for the podcast p1 although it sends cardCount 9.
  // The flashcards entry keeps its 12.
  EXPECT_EQ(query_text("SELECT item_count FROM set_meta WHERE set_id='q3'"), "0");
  EXPECT_EQ(query_text("SELECT item_count FROM set_meta WHERE set_id='p1'"), "0");
  EXPECT_EQ(query_text("SELECT item_count || name FROM set_meta WHERE set_id='f1'"), "12Deck");
  // Without a moduleId no set row is written. The reverse case, a moduleId without an id, still
  // records an artifact for m3.
  EXPECT_EQ(query_text("SELECT count(*) FROM set_meta WHERE set_id='orphan'"), "0");
  EXPECT_EQ(query_text("SELECT count(*) FROM artifacts WHERE module_id='m3'"), "1");
  EXPECT_EQ(query_text("SELECT group_concat(kind) FROM (SELECT kind FROM artifacts WHERE "
                       "module_id='m2' ORDER BY kind)"),
            "animVideo,flashcards,podcast,quiz,video");
  // No cursor in the answer: the stored one stays.
  EXPECT_EQ(query_text("SELECT value FROM kv WHERE key='sync.cursor'"), "c0");

  // "full" empties what was stored before the delta's own rows go in: m2 and all the set rows
  // vanish, and m9 is the only module left. Its course '9' no longer exists, which does not stop
  // the insert.
  ASSERT_TRUE(apply(nullptr, R"({"cursor":"c1","full":true,"deleted":[["course","x"]],
      "modules":[{"id":"m9","courseId":"9","title":"N","position":2}],
      "documents":[{"id":"d1","moduleId":"m9","mime":"application/pdf","sizeBytes":5}]})"));
  EXPECT_EQ(query_text("SELECT group_concat(id) FROM modules"), "m9");
  EXPECT_EQ(query_text("SELECT count(*) FROM set_meta"), "0");
  // Reads as mime "application/pdf", size 5 and material_pos 0, the value when the document gives
  // none.
  EXPECT_EQ(query_text("SELECT mime || size_bytes || material_pos FROM documents"),
            "application/pdf50");
  EXPECT_EQ(query_text("SELECT value FROM kv WHERE key='sync.cursor'"), "c1");
}

TEST_F(ApplyTest, CardProgressAndQuizScoresRespectPendingLocalWork) {
  // 'pend' and q1 hold local work not yet sent; 'clean' is free to take the service's values.
  exec_sql(
      "INSERT INTO card_progress (card_id, set_id, mastered, pending, ease_factor, repetitions, "
      "fsrs) "
      "VALUES ('pend','s',1,1,2.0,7,'{\"local\":1}'),('clean','s',0,0,2.0,1,'{\"keep\":1}');"
      "INSERT INTO quiz_scores (set_id, module_id, best_pct, taken_at, pending) VALUES "
      "('q1','m1',80,'2023-11-14 22:13:20',1)");
  ASSERT_TRUE(apply(nullptr, R"({"cursor":"c2","cardProgress":[
      {"cardId":"pend","setId":"s","mastered":false,"easeFactor":3.1,"repetitions":1},
      {"cardId":"clean","setId":"s2","mastered":true,"easeFactor":0,"repetitions":4,"fsrs":[1]},
      {"cardId":"new","setId":"s","mastered":true,"easeFactor":-1,"fsrs":{"d":2}}],
    "quizScores":[{"setId":"q1","moduleId":"","bestPct":70,"attemptedAt":0},
      {"setId":"q2","moduleId":"m2","bestPct":120,"attemptedAt":1700000000000},
      {"setId":"q3","moduleId":"m3","bestPct":-5},{"setId":"","moduleId":"m","bestPct":5}]})"));
  // The pending row keeps the grade that has not reached the service.
  EXPECT_EQ(query_text("SELECT mastered || repetitions || pending || fsrs FROM card_progress "
                       "WHERE card_id='pend'"),
            "171{\"local\":1}");
  // Reads as s2, mastered 1, ease 2.5, repetitions 4. An easeFactor of 0 falls back to 2.5, and an
  // fsrs that is not an object leaves the stored one in place.
  EXPECT_EQ(query_text("SELECT set_id || mastered || ease_factor || repetitions || fsrs FROM "
                       "card_progress WHERE card_id='clean'"),
            "s212.54{\"keep\":1}");
  // A negative easeFactor also becomes 2.5, and a card that came from the service starts with
  // pending 0.
  EXPECT_EQ(
      query_text("SELECT ease_factor || pending || fsrs FROM card_progress WHERE card_id='new'"),
      "2.50{\"d\":2}");
  // The better local 80 beats 70, an empty moduleId does not wipe m1, an attemptedAt of 0 does not
  // wipe the time, and the row stays pending.
  EXPECT_EQ(query_text("SELECT best_pct || module_id || taken_at || pending FROM quiz_scores "
                       "WHERE set_id='q1'"),
            "80m12023-11-14 22:13:201");
  // 120 is clamped to 100, and 1700000000000 milliseconds is stored as UTC text.
  EXPECT_EQ(query_text("SELECT best_pct || taken_at FROM quiz_scores WHERE set_id='q2'"),
            "1002023-11-14 22:13:20");
  // -5 is clamped to 0, and a missing attemptedAt leaves taken_at NULL.
  EXPECT_EQ(query_text(
                "SELECT best_pct || coalesce(taken_at, 'none') FROM quiz_scores WHERE set_id='q3'"),
            "0none");
  // The entry with an empty setId is skipped, so only q1, q2 and q3 exist.
  EXPECT_EQ(query_text("SELECT count(*) FROM quiz_scores"), "3");
}

TEST_F(ApplyTest, AFailingStatementAbortsAndNothingIsLeft) {
  exec_sql("INSERT OR REPLACE INTO kv (key, value) VALUES ('sync.cursor','c0')");
  // set_meta.module_id is NOT NULL in the schema; the modules row needs a title.
  auto s = apply(R"({"courses":[{"id":"5","title":"T"}]})",
                 R"({"cursor":"c9","modules":[{"id":"m","courseId":"c","title":"t"}],
                     "documents":[{"id":"d"}]})");
  ASSERT_TRUE(s) << s.error();
  // The trigger is added after the first apply succeeded, so only the second one fails, and it
  // does so after its snapshot half has written course '6'. RAISE(ABORT) undoes just the failing
  // statement; the rest must go with the transaction.
  exec_sql(
      "CREATE TRIGGER boom BEFORE INSERT ON documents BEGIN SELECT RAISE(ABORT, 'no docs'); END");
  auto f = apply(R"({"courses":[{"id":"6","title":"U"}]})",
                 R"({"cursor":"c10","documents":[{"id":"e"}]})");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "no docs");
  // Course '5' is back although the second snapshot would have replaced it, and the cursor is c9,
  // not c10.
  EXPECT_EQ(query_text("SELECT group_concat(id) FROM courses"), "5");
  EXPECT_EQ(query_text("SELECT value FROM kv WHERE key='sync.cursor'"), "c9");
}

}  // namespace
}  // namespace orvanta::library
