// A second process holds the study data for a long write while the user records a quiz score
// through ov-invoke: the score waits and is saved, or, past the wait's limit, is kept and saved
// by the next run; no SQLite text reaches the answer. The same for every command that writes,
// and for the library sync, which a kill at any point leaves with the old library or the new one.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/invoke/invoke_cases.h"
#include "testing/process/process.h"

namespace orvanta {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using BusyDatabase = testing::InvokeTest;

// Another process on the same database file: takes the write lock, says so in `ready`, holds it
// for `seconds` and lets it go.
class LongWriter {
 public:
  LongWriter(const fs::path& db, double seconds, const fs::path& dir) : ready_(dir / "held") {
    fs::remove(ready_);
    const std::string script =
        "import sqlite3, sys, time\n"
        "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "c.execute('BEGIN IMMEDIATE')\n"
        "c.execute(\"INSERT OR REPLACE INTO kv (key, value) VALUES ('sync.other', 'busy')\")\n"
        "open(sys.argv[2], 'w').close()\n"
        "time.sleep(float(sys.argv[3]))\n"
        "c.execute('COMMIT')\n";
    started_ = child_.start(
        {"python3", "-c", script, db.string(), ready_.string(), std::to_string(seconds)}, {},
        dir.string(), "long-writer");
  }
  bool holding() {
    return started_ && testing::wait_until([&] { return fs::exists(ready_); }, 10s,
                                           std::chrono::milliseconds(10));
  }
  bool done() { return child_.wait(60s) == 0; }

 private:
  fs::path ready_;
  testing::Child child_;
  bool started_ = false;
};

std::string sqlite_value(const fs::path& db, const std::string& query) {
  auto r = testing::run_process({"sqlite3", db.string(), query});
  return r.out;
}

TEST_F(BusyDatabase, AScoreWaitsForAnotherProcesssLongWriteAndIsSaved) {
  if (!testing::program_exists("python3")) GTEST_SKIP() << "python3 is not installed";
  ASSERT_EQ(home_->run("db_courses", json::object()).status, 0);
  LongWriter other(home_->database(), 7, home_->home());
  ASSERT_TRUE(other.holding());
  // Longer than SQLite's own five-second wait, well inside the app's limit.
  auto r = home_->run("record_quiz_score", {{"setId", "qz1"}, {"moduleId", "m1"}, {"pct", 70}});
  EXPECT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.output, "null");
  ASSERT_TRUE(other.done());
  EXPECT_EQ(sqlite_value(home_->database(),
                         "SELECT best_pct, pending FROM quiz_scores WHERE set_id = 'qz1'"),
            "70|1");
}

TEST_F(BusyDatabase, AScoreThatCannotWaitLongEnoughIsKeptAndSavedByTheNextRun) {
  if (!testing::program_exists("python3")) GTEST_SKIP() << "python3 is not installed";
  // The wait cut short, so that the other process outlasts it.
  ::setenv("OV_TEST_DB_BUSY_LIMIT_MS", "1000", 1);
  ASSERT_EQ(home_->run("db_courses", json::object()).status, 0);
  LongWriter other(home_->database(), 6, home_->home());
  ASSERT_TRUE(other.holding());
  auto r = home_->run("record_quiz_score", {{"setId", "qz2"}, {"moduleId", "m1"}, {"pct", 85}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.error,
      "Your quiz score is not saved yet: another Orvanta window is busy with your study data. "
      "The score is kept and will be saved the next time Orvanta writes your study data.");
  EXPECT_EQ(r.error.find("locked"), std::string::npos);
  ASSERT_TRUE(other.done());
  // The next run opens the database and writes the kept score first.
  ASSERT_EQ(home_->run("db_courses", json::object()).status, 0);
  EXPECT_EQ(sqlite_value(home_->database(),
                         "SELECT best_pct, pending FROM quiz_scores WHERE set_id = 'qz2'"),
            "85|1");
  EXPECT_FALSE(fs::exists(home_->database().parent_path() / "unsaved-rows.jsonl"));
}

// The other way round: this app syncs a large library while another process writes now and then
// with SQLite's usual five-second wait. The sync stages its rows off the database file and writes
// the library in one short transaction (about 0.4 s of a 1.5 s sync for these 200,000 documents
// on an idle machine), so every one of those writes gets in, and none waits anywhere near the
// whole sync: the longest wait is under half of it, on a loaded machine too, where the final
// transaction and the rest of the sync slow down together.
TEST_F(BusyDatabase, ALongSyncLetsAnotherProcesssWritesIn) {
  if (!testing::program_exists("python3")) GTEST_SKIP() << "python3 is not installed";
  ASSERT_EQ(home_->run("db_courses", json::object()).status, 0);
  json documents = json::array();
  for (int i = 0; i < 200000; ++i)
    documents.push_back(
        {{"id", "d" + std::to_string(i)}, {"moduleId", "m1"}, {"filename", "a.pdf"}});
  svc_->on("GET", "/onboarding/sync", testing::Reply::json(200, {{"courses", json::array()}}));
  svc_->on("GET", "/sync/delta",
           testing::Reply::json(200, {{"cursor", "c9"}, {"documents", std::move(documents)}}));
  const fs::path stop = home_->home() / "stop-writing";
  fs::remove(stop);
  const std::string script =
      "import os, sqlite3, sys, time\n"
      "c = sqlite3.connect(sys.argv[1], timeout=5.0, isolation_level=None)\n"
      "ok = failed = 0\n"
      "longest = 0.0\n"
      "i = 0\n"
      "while not os.path.exists(sys.argv[2]):\n"
      "    i += 1\n"
      "    t = time.monotonic()\n"
      "    try:\n"
      "        c.execute('BEGIN IMMEDIATE')\n"
      "        c.execute('INSERT OR REPLACE INTO kv (key, value) VALUES (?, ?)', ('other', "
      "str(i)))\n"
      "        c.execute('COMMIT')\n"
      "        ok += 1\n"
      "    except sqlite3.OperationalError as e:\n"
      "        failed += 1\n"
      "        print(e, file=sys.stderr)\n"
      "    longest = max(longest, time.monotonic() - t)\n"
      "    time.sleep(0.02)\n"
      "print(ok, failed, int(longest * 1000))\n";
  testing::Child writer;
  ASSERT_TRUE(writer.start({"python3", "-c", script, home_->database().string(), stop.string()}, {},
                           home_->home().string(), "writer"));
  const auto t0 = std::chrono::steady_clock::now();
  auto synced = home_->run("sync_library", json::object());
  const auto sync_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  std::ofstream(stop).put('x');
  ASSERT_EQ(writer.wait(20s), 0) << writer.stderr_text();
  ASSERT_EQ(synced.status, 0) << synced.error << synced.stderr_text;
  long ok = 0, failed = -1, longest_ms = -1;
  std::istringstream(writer.stdout_text()) >> ok >> failed >> longest_ms;
  EXPECT_GT(ok, 0);
  EXPECT_EQ(failed, 0) << "writes of the other process that found the database busy: "
                       << writer.stderr_text();
  EXPECT_LT(longest_ms, sync_ms / 2)
      << "the other process waited " << longest_ms << " ms during a sync of " << sync_ms << " ms";
  EXPECT_EQ(sqlite_value(home_->database(), "SELECT COUNT(*) FROM documents"), "200000");
  EXPECT_EQ(sqlite_value(home_->database(), "SELECT value FROM kv WHERE key = 'sync.cursor'"),
            "c9");
}

// New modules, old modules, the cursor.
constexpr const char* kLibraryState =
    "SELECT (SELECT COUNT(*) FROM modules WHERE id LIKE 'n%'), (SELECT COUNT(*) FROM modules "
    "WHERE id LIKE 'o%'), (SELECT value FROM kv WHERE key = 'sync.cursor')";
// The pending score's best and flag, the pending grade's flag.
constexpr const char* kPendingWork =
    "SELECT (SELECT best_pct || '|' || pending FROM quiz_scores WHERE set_id = 'qz_pending') || "
    "'|' || (SELECT pending FROM card_progress WHERE card_id = 'card_pending')";

// The library as the service sends it: `modules` new modules, into an empty library (a first
// sync) or over a library of as many old ones (a full re-sync), beside a quiz score and a card
// grade the service has not seen.
struct Library {
  int modules;
  bool full;

  std::string old_state() const { return full ? "0|" + std::to_string(modules) + "|c1" : "0|0|0"; }
  std::string new_state() const { return std::to_string(modules) + "|0|c9"; }

  void serve(testing::FakeService& svc) const {
    json list = json::array();
    for (int i = 0; i < modules; ++i)
      list.push_back({{"id", "n" + std::to_string(i)},
                      {"courseId", "c" + std::to_string(i % 50)},
                      {"title", "Module " + std::to_string(i)},
                      {"position", i}});
    svc.on("GET", "/onboarding/sync", testing::Reply::json(200, {{"courses", json::array()}}));
    svc.on("GET", "/sync/delta",
           testing::Reply::json(200, {{"cursor", "c9"}, {"full", full}, {"modules", list}}));
  }

  void reset(const fs::path& db) const {
    const std::string old_rows =
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " +
        std::to_string(modules - 1) +
        ") INSERT INTO modules (id, course_id, title, position) SELECT 'o' || i, 'c1', 'Old', i "
        "FROM k;";
    auto r = testing::run_process(
        {"sqlite3", db.string(),
         "BEGIN IMMEDIATE; DELETE FROM modules;" + (full ? old_rows : std::string()) +
             "INSERT OR REPLACE INTO kv (key, value) VALUES ('sync.cursor', '" +
             (full ? "c1" : "0") +
             "');"
             "INSERT OR REPLACE INTO quiz_scores (set_id, module_id, best_pct, taken_at, pending) "
             "VALUES ('qz_pending', 'm1', 77, datetime('now'), 1);"
             "INSERT OR REPLACE INTO card_progress (card_id, set_id, mastered, pending) VALUES "
             "('card_pending', 's1', 1, 1); COMMIT;"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

// Another process reading the library over and over until told to stop: every state it saw.
class LibraryReader {
 public:
  LibraryReader(const fs::path& db, const fs::path& dir) : stop_(dir / "stop-reading") {
    fs::remove(stop_);
    const std::string script =
        "import os, sqlite3, sys\n"
        "c = sqlite3.connect(sys.argv[1], timeout=30)\n"
        "seen = set()\n"
        "while not os.path.exists(sys.argv[2]):\n"
        "    seen.add('|'.join(str(v) for v in c.execute(sys.argv[3]).fetchone()))\n"
        "print('\\n'.join(sorted(seen)))\n";
    started_ = child_.start({"python3", "-c", script, db.string(), stop_.string(), kLibraryState},
                            {}, dir.string(), "library-reader");
  }
  std::set<std::string> stop() {
    std::ofstream(stop_).put('x');
    std::set<std::string> seen;
    if (!started_ || child_.wait(30s) != 0) return seen;
    std::istringstream lines(child_.stdout_text());
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) seen.insert(line);
    return seen;
  }

 private:
  fs::path stop_;
  testing::Child child_;
  bool started_ = false;
};

// A sync killed (SIGKILL) at fractions of its own whole time: after every kill the library is
// the old one or the new one, whole, and the score and grade not yet sent are still there,
// pending. A reader in another process during a whole sync never sees anything else either.
// The library is large enough that the sync's writes take longer than a quarter of a second.
void kill_matrix(testing::InvokeHome& home, testing::FakeService& svc, const Library& library) {
  const fs::path db = home.database();
  library.serve(svc);
  const std::set<std::string> whole = {library.old_state(), library.new_state()};
  library.reset(db);
  LibraryReader reader(db, home.home());
  const auto t0 = std::chrono::steady_clock::now();
  testing::Child sync;
  ASSERT_TRUE(home.start(sync, "sync_library", json::object()));
  ASSERT_EQ(sync.wait(60s), 0) << sync.stderr_text();
  const auto took = std::chrono::steady_clock::now() - t0;
  for (const auto& seen : reader.stop())
    EXPECT_EQ(whole.count(seen), 1u) << "a reader saw " << seen;
  EXPECT_EQ(sqlite_value(db, kLibraryState), library.new_state());
  for (double at : {0.3, 0.5, 0.7, 0.85, 0.95}) {
    library.reset(db);
    testing::Child killed;
    ASSERT_TRUE(home.start(killed, "sync_library", json::object()));
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(took * at));
    ::kill(killed.pid(), SIGKILL);
    killed.wait(10s);
    const std::string state = sqlite_value(db, kLibraryState);
    EXPECT_EQ(whole.count(state), 1u) << "killed at " << at << " of the sync: " << state;
    EXPECT_EQ(sqlite_value(db, kPendingWork), "77|1|1");
  }
}

TEST_F(BusyDatabase, AFirstSyncKilledAnywhereLeavesNoLibraryOrTheWholeNewOne) {
  if (!testing::program_exists("python3")) GTEST_SKIP() << "python3 is not installed";
  ASSERT_EQ(home_->run("db_courses", json::object()).status, 0);
  kill_matrix(*home_, *svc_, {100000, false});
}

TEST_F(BusyDatabase, AFullReSyncKilledAnywhereLeavesTheOldLibraryOrTheNewOneWhole) {
  if (!testing::program_exists("python3")) GTEST_SKIP() << "python3 is not installed";
  ASSERT_EQ(home_->run("db_courses", json::object()).status, 0);
  kill_matrix(*home_, *svc_, {100000, true});
}

// Every command that writes, started together while another process holds a write longer than
// SQLite's own five-second wait: each waits and stores what it was given. With the wait cut
// short, each answers in the app's words, the score and grade are kept, and the sync leaves the
// old library.
struct WriteCase {
  std::string name;
  json args;
  std::string stored_query, stored;
  std::string refused;  // the answer once the wait is over
};

// A sync that adds to the library, so that the module written beside it stays whatever the
// order.
const Library kWriteLibrary{20000, false};

const std::vector<WriteCase>& write_cases() {
  static const std::vector<WriteCase> cases = {
      {"record_quiz_score",
       {{"setId", "qz_w"}, {"moduleId", "m1"}, {"pct", 70}},
       "SELECT best_pct || '|' || pending FROM quiz_scores WHERE set_id = 'qz_w'",
       "70|1",
       "Your quiz score is not saved yet: another Orvanta window is busy with your study data. "
       "The score is kept and will be saved the next time Orvanta writes your study data."},
      {"grade_card",
       {{"cardId", "card_w"},
        {"setId", "s1"},
        {"mastered", true},
        {"easeFactor", 2.5},
        {"intervalDays", 1},
        {"repetitions", 1},
        {"dueAt", 5}},
       "SELECT mastered || '|' || pending FROM card_progress WHERE card_id = 'card_w'",
       "1|1",
       "Your card grade is not saved yet: another Orvanta window is busy with your study data. "
       "The grade is kept and will be saved the next time Orvanta writes your study data."},
      {"db_upsert_modules",
       {{"modules", json::array({{{"id", "m_w"}, {"courseId", "c1"}, {"title", "Written"}}})}},
       "SELECT title FROM modules WHERE id = 'm_w'",
       "Written",
       "Your change could not be saved: another Orvanta window is busy with your study data. "
       "Please try again in a moment."},
      {"upsert_courses_local",
       {{"courses", json::array({{{"id", "c_w"}, {"title", "Course"}}})}},
       "SELECT title FROM courses WHERE id = 'c_w'",
       "Course",
       "Your change could not be saved: another Orvanta window is busy with your study data. "
       "Please try again in a moment."},
      {"sync_library", json::object(), kLibraryState, kWriteLibrary.new_state(),
       "Your library could not be updated: another Orvanta window is busy with your study data. "
       "Your library is as it was; please try again in a moment."},
  };
  return cases;
}

void run_writes_beside(testing::InvokeHome& home, const fs::path& db, double hold_seconds,
                       const std::map<std::string, std::string>& env, bool stored) {
  LongWriter other(db, hold_seconds, home.home());
  ASSERT_TRUE(other.holding());
  std::vector<std::unique_ptr<testing::Child>> runs;
  for (const auto& c : write_cases()) {
    runs.push_back(std::make_unique<testing::Child>());
    ASSERT_TRUE(home.start(*runs.back(), c.name, c.args, env)) << c.name;
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const WriteCase& c = write_cases()[i];
    SCOPED_TRACE(c.name);
    auto status = runs[i]->wait(60s);
    std::string err = runs[i]->stderr_text();
    EXPECT_EQ(err.find("locked"), std::string::npos) << err;
    EXPECT_EQ(err.find("busy in another process"), std::string::npos) << err;
    if (stored) {
      EXPECT_EQ(status, 0) << err;
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_NE(err.find(c.refused), std::string::npos) << err;
    }
  }
  ASSERT_TRUE(other.done());
  for (const auto& c : write_cases()) {
    if (stored || c.name == "sync_library") {
      EXPECT_EQ(sqlite_value(db, c.stored_query), stored ? c.stored : kWriteLibrary.old_state())
          << c.name;
    }
  }
}

TEST_F(BusyDatabase, EveryWriteWaitsForAnotherProcesssLongWriteOrAnswersInTheAppsWords) {
  if (!testing::program_exists("python3")) GTEST_SKIP() << "python3 is not installed";
  ASSERT_EQ(home_->run("db_courses", json::object()).status, 0);
  kWriteLibrary.serve(*svc_);
  kWriteLibrary.reset(home_->database());
  run_writes_beside(*home_, home_->database(), 7, {}, true);
  EXPECT_EQ(sqlite_value(home_->database(), kPendingWork), "77|1|1");

  kWriteLibrary.reset(home_->database());
  for (const char* table : {"quiz_scores WHERE set_id = 'qz_w'", "modules WHERE id = 'm_w'",
                            "courses WHERE id = 'c_w'", "card_progress WHERE card_id = 'card_w'"})
    sqlite_value(home_->database(), std::string("DELETE FROM ") + table);
  run_writes_beside(*home_, home_->database(), 4, {{"OV_TEST_DB_BUSY_LIMIT_MS", "1000"}}, false);
  EXPECT_EQ(sqlite_value(home_->database(), kPendingWork), "77|1|1");
  // The score and the grade kept beside the database are written by the next run.
  ASSERT_EQ(home_->run("db_courses", json::object()).status, 0);
  EXPECT_EQ(sqlite_value(home_->database(), write_cases()[0].stored_query), "70|1");
  EXPECT_EQ(sqlite_value(home_->database(), write_cases()[1].stored_query), "1|1");
}

}  // namespace
}  // namespace orvanta
