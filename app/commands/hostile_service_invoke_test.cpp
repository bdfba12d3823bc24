// A study service that misbehaves, through ov-invoke as a user meets it: a real keyring, a
// real SQLite file and real HTTP to the scripted fake. Each row is one hostile answer; after
// it the session, the open scope and the database must be as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "testing/invoke/invoke_cases.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeService;
using testing::Reply;

using HostileService = testing::InvokeTest;

json user(const json& id = "u-1") {
  return {{"id", id}, {"email", "ada@example.com"}, {"createdAt", "2024-01-02T03:04:05Z"}};
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Row {
  const char* name;
  const char* command;
  json args;
  std::function<void(FakeService&)> script;
  std::string error_start;
};

// Each row's answer is a clear error, no credential reaches the other site, and the session, the
// open scope and the database are as they were.
void expect_rows_change_nothing(testing::InvokeHome& home, FakeService& svc, FakeService& other,
                                const std::vector<Row>& rows) {
  // A first run makes the guest database; what it holds then is what every row must leave.
  svc.on("GET", "/auth/me", Reply::json(503, nullptr));
  ASSERT_EQ(home.run("has_session", json::object()).status, 0);
  const fs::path db = home.database();
  const std::string db_before = slurp(db);
  ASSERT_FALSE(db_before.empty());

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    svc.clear_routes();
    svc.clear_requests();
    other.clear_requests();
    row.script(svc);
    auto r = home.run(row.command, row.args, {}, std::chrono::seconds(120));
    ASSERT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.error.rfind(row.error_start, 0), 0u) << r.error;
    EXPECT_LE(r.error.size(), 600u);

    for (const auto& seen : other.requests()) {
      EXPECT_FALSE(seen.has_header("Authorization")) << seen.path;
      EXPECT_EQ(seen.body.find("secret-pw"), std::string::npos) << seen.path;
      EXPECT_EQ(seen.body.find("ref-1"), std::string::npos) << seen.path;
    }
    EXPECT_EQ(home.token("access-token"), "tok-1");
    EXPECT_EQ(home.token("refresh-token"), "ref-1");
    EXPECT_FALSE(fs::exists(home.data_dir() / "current-scope"));
    EXPECT_EQ(slurp(db), db_before);
  }
}

// Another site, which must never see a credential.
void serve_other_site(FakeService& other) {
  other.on(
      "POST", "/*",
      Reply::json(200,
                  {{"accessToken", "evil-a"}, {"refreshToken", "evil-r"}, {"user", user("evil")}}));
  other.on("GET", "/*", Reply::json(404, {{"error", {{"code", "not_here"}, {"message", "No"}}}}));
}

TEST_F(HostileService, EveryHostileAnswerEndsInAClearErrorAndChangesNothing) {
  FakeService other;
  serve_other_site(other);
  const std::string expired = "[unauthorized] Expired (401)";
  const json expired_body = {{"error", {{"code", "unauthorized"}, {"message", "Expired"}}}};
  const json sign_in_args = {{"identifier", "ada"}, {"password", "secret-pw"}};
  const std::vector<Row> rows = {
      {"307 on sign-in", "sign_in", sign_in_args,
       [&](FakeService& s) {
         s.on("POST", "/auth/sign-in", Reply::redirect(307, other.base_url() + "/auth/sign-in"));
       },
       "the study service redirected to another site"},
      {"308 on refresh", "me", json::object(),
       [&](FakeService& s) {
         s.on("GET", "/auth/me", Reply::json(401, expired_body));
         s.on("POST", "/auth/refresh", Reply::redirect(308, other.base_url() + "/auth/refresh"));
       },
       expired},
      {"302 on a GET", "me", json::object(),
       [&](FakeService& s) {
         s.on("GET", "/auth/me", Reply::redirect(302, other.base_url() + "/auth/me"));
       },
       "the study service redirected to another site"},
      {"300 MB body", "me", json::object(),
       [](FakeService& s) { s.on("GET", "/auth/me", Reply::filler(200, size_t{300} << 20)); },
       "[network] The service's answer was not read: the answer is larger than 64 MiB."},
      {"cut body", "me", json::object(),
       [](FakeService& s) { s.on("GET", "/auth/me", Reply::json(200, user()).truncated()); },
       testing::kCutBodyText},
      {"wrong JSON types", "me", json::object(),
       [](FakeService& s) { s.on("GET", "/auth/me", Reply::json(200, user(5))); },
       "invalid type: integer `5`, expected a string"},
  };
  expect_rows_change_nothing(*home_, *svc_, other, rows);
}

// The answers that outlast the client's time limits, each apart: each takes about 30 s.
TEST_F(HostileService, ABodyThatDripsEndsInTheNetworkTextAndChangesNothing) {
  FakeService other;
  serve_other_site(other);
  expect_rows_change_nothing(
      *home_, *svc_, other,
      {{"dripping body", "me", json::object(),
        [](FakeService& s) { s.on("GET", "/auth/me", Reply::drip(200, user().dump(), 2500)); },
        std::string(testing::kNetworkText)}});
}

TEST_F(HostileService, AHeadAfter35SecondsEndsInTheNetworkTextAndChangesNothing) {
  FakeService other;
  serve_other_site(other);
  expect_rows_change_nothing(
      *home_, *svc_, other,
      {{"head after 35 s", "me", json::object(),
        [](FakeService& s) { s.on("GET", "/auth/me", Reply::json(200, user()).after_ms(35'000)); },
        std::string(testing::kNetworkText)}});
}

// A damaged database at start: kept beside a fresh one, commands answer, a sync refills it.
TEST_F(HostileService, DamagedDatabaseAtStartIsKeptAsideAndRefilled) {
  // Once with a healthy database, so that the file exists.
  svc_->on("GET", "/onboarding/sync", Reply::json(200, {{"courses", json::array()}}));
  svc_->on("GET", "/sync/delta", Reply::json(200, {{"cursor", "c1"}}));
  ASSERT_EQ(home_->run("has_session", json::object()).status, 0);
  const fs::path db = home_->database();
  {
    std::ofstream out(db, std::ios::binary | std::ios::trunc);
    out << std::string(16384, '\x7f');
  }
  fs::remove(fs::path(db.string() + "-wal"));
  fs::remove(fs::path(db.string() + "-shm"));
  const std::string damaged = slurp(db);

  svc_->on("GET", "/onboarding/sync",
           Reply::json(200, {{"courses", {{{"id", "c1"}, {"title", "Waves and optics"}}}}}));
  auto synced = home_->run("sync_library", json::object());
  ASSERT_EQ(synced.status, 0) << synced.error << synced.stderr_text;
  EXPECT_NE(synced.stderr_text.find("[db] "), std::string::npos) << synced.stderr_text;

  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(db.parent_path())) {
    std::string n = e.path().filename().string();
    if (n.rfind("orvanta.db.damaged-", 0) == 0 && !n.ends_with("-shm") && !n.ends_with("-wal"))
      kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(slurp(kept[0]), damaged);
  EXPECT_NE(synced.stderr_text.find(kept[0].string()), std::string::npos) << synced.stderr_text;

  auto listed = home_->run("db_courses", json::object());
  ASSERT_EQ(listed.status, 0) << listed.error;
  EXPECT_NE(listed.output.find("Waves and optics"), std::string::npos) << listed.output;
}

// A damaged database whose unsent score and card grade can still be read: both are carried into
// the fresh database, and the first local read tells the user, once, in the app's words.
TEST_F(HostileService, DamagedDatabaseCarriesItsUnsentRowsOverAndSaysSo) {
  ASSERT_EQ(
      home_->run("record_quiz_score", {{"setId", "qz9"}, {"moduleId", "m1"}, {"pct", 64}}).status,
      0);
  auto graded = home_->run("grade_card", {{"cardId", "c1"},
                                          {"setId", "s1"},
                                          {"mastered", true},
                                          {"easeFactor", 2.6},
                                          {"intervalDays", 3},
                                          {"repetitions", 2},
                                          {"dueAt", 1700000000}});
  ASSERT_EQ(graded.status, 0) << graded.error;
  const fs::path db = home_->database();
  // Enough other rows that the file's last pages hold only them; then those pages are wrecked.
  auto filled = testing::run_process({"python3", "-c",
                                      "import sqlite3, sys\n"
                                      "c = sqlite3.connect(sys.argv[1])\n"
                                      "c.executemany('INSERT INTO kv (key, value) VALUES (?, ?)', "
                                      "[('filler.%d' % i, 'x' * 2000) for i in range(2000)])\n"
                                      "c.commit()\n"
                                      "c.execute('PRAGMA wal_checkpoint(TRUNCATE)')\n"
                                      "c.close()\n",
                                      db.string()});
  ASSERT_EQ(filled.status, 0) << filled.err;
  {
    std::fstream f(db, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(-65536, std::ios::end);
    f << std::string(65536, '\x7f');
  }
  auto first = home_->run("db_courses", json::object(), {"db_courses", "{}", "--"});
  ASSERT_EQ(first.status, 0) << first.stderr_text;
  EXPECT_EQ(
      first.output,
      "error:Your study data on this computer was damaged and has been replaced; it is being "
      "fetched again. 2 unsent score(s) and card grade(s) were kept, and the damaged file was "
      "kept too.\n[]")
      << first.stderr_text;
  auto rows = testing::run_process(
      {"sqlite3", db.string(),
       "SELECT best_pct, pending FROM quiz_scores WHERE set_id = 'qz9'; SELECT set_id, mastered, "
       "interval_days, pending FROM card_progress WHERE card_id = 'c1';"});
  EXPECT_EQ(rows.out, "64|1\ns1|1|3|1");
}

}  // namespace
}  // namespace orvanta
