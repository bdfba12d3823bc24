// A second process holds the study data for a long write while the user records a quiz score
// through ov-invoke: the score waits and is saved, or, past the wait's limit, is kept and saved
// by the next run; no SQLite text reaches the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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
// with a short wait of its own. The sync commits in pieces, so every one of those writes gets in.
// The wait is four pieces long, so that a loaded machine's slow commit does not read as a fault,
// and still well short of the whole sync.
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
      "c = sqlite3.connect(sys.argv[1], timeout=1.0, isolation_level=None)\n"
      "ok = failed = 0\n"
      "i = 0\n"
      "while not os.path.exists(sys.argv[2]):\n"
      "    i += 1\n"
      "    try:\n"
      "        c.execute('BEGIN IMMEDIATE')\n"
      "        c.execute('INSERT OR REPLACE INTO kv (key, value) VALUES (?, ?)', ('other', "
      "str(i)))\n"
      "        c.execute('COMMIT')\n"
      "        ok += 1\n"
      "    except sqlite3.OperationalError as e:\n"
      "        failed += 1\n"
      "        print(e, file=sys.stderr)\n"
      "    time.sleep(0.02)\n"
      "print(ok, failed)\n";
  testing::Child writer;
  ASSERT_TRUE(writer.start({"python3", "-c", script, home_->database().string(), stop.string()}, {},
                           home_->home().string(), "writer"));
  auto synced = home_->run("sync_library", json::object());
  std::ofstream(stop).put('x');
  ASSERT_EQ(writer.wait(20s), 0) << writer.stderr_text();
  ASSERT_EQ(synced.status, 0) << synced.error << synced.stderr_text;
  std::string counts = writer.stdout_text();
  counts.erase(counts.find_last_not_of('\n') + 1);
  EXPECT_EQ(counts.substr(counts.find(' ') + 1), "0")
      << "writes of the other process that found the database busy: " << writer.stderr_text();
  EXPECT_EQ(sqlite_value(home_->database(), "SELECT COUNT(*) FROM documents"), "200000");
  EXPECT_EQ(sqlite_value(home_->database(), "SELECT value FROM kv WHERE key = 'sync.cursor'"),
            "c9");
}

}  // namespace
}  // namespace orvanta
