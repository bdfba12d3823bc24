// The profile's commands through ov-invoke against the fake service: the request each sends,
// what it answers, the stored read views, the time-zone skip and the searches without a token.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testing/invoke/invoke_cases.h"

namespace orvanta::profile {
namespace {

using nlohmann::json;
using testing::CommandCase;
using testing::kPlainError;
using testing::RefusedCase;
using testing::Reply;

using ProfileInvoke = testing::InvokeTest;

// Table-driven: one row per call, pairing a command and its arguments with the request expected
// from it and the answer expected back. set_user_timezone and the two searches are left to their
// own tests below, since they need several calls or a look at the headers.
TEST_F(ProfileInvoke, EveryCommandSendsItsRequestAndAnswers) {
  // Expected bodies are compact text with their keys in alphabetical order, because the JSON
  // library sorts object keys: tandrilIcon comes before tandrilId although the command adds the id
  // first. Rows whose reply is "not json" or "x" belong to commands that drop the body, hence
  // their answer of "null". An empty or blank reply to a command that does read it gives "null"
  // too. The stored reads carry one more value at the end, the copy they answer with when the
  // service fails.
  const std::vector<CommandCase> cases = {
      // onboarding and persona
      {"set_tandril",
       {{"tandrilId", "t1"}, {"tandrilName", " Nia "}, {"tandrilIcon", ""}},
       "POST",
       "/onboarding/tandril",
       R"({"tandrilIcon":"","tandrilId":"t1","tandrilName":" Nia "})",
       std::nullopt,
       "not json",
       "null",
       kPlainError},
      {"get_tandril",
       {},
       "GET",
       "/onboarding/tandril",
       std::nullopt,
       std::nullopt,
       "",
       "null",
       kPlainError},
      {"save_term_dates",
       {{"termStart", "2025-03-01"}, {"termEnd", "soon"}},
       "POST",
       "/onboarding/term-dates",
       R"({"termEnd":"soon","termStart":"2025-03-01"})",
       std::nullopt,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
      {"advance_term",
       {{"payload", nullptr}},
       "POST",
       "/onboarding/term",
       "null",
       std::nullopt,
       R"([1])",
       std::nullopt,
       kPlainError},
      {"heard_from_save",
       {{"source", " friend "}, {"detail", " x \n"}},
       "PUT",
       "/me/heard-from",
       R"({"detail":"x","source":" friend "})",
       std::nullopt,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
      {"heard_from_save",
       {{"source", "ad"}, {"detail", " \u00a0\t"}},
       "PUT",
       "/me/heard-from",
       R"({"source":"ad"})",
       std::nullopt,
       "  ",
       "null",
       kPlainError},
      {"heard_from_save",
       {{"source", "ad"}, {"detail", nullptr}},
       "PUT",
       "/me/heard-from",
       R"({"source":"ad"})",
       std::nullopt,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
      {"onboarding_sync",
       {{"profile", {{"major", {"cs"}}}}},
       "POST",
       "/onboarding/sync",
       R"({"major":["cs"]})",
       std::nullopt,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
      {"onboarding_pull",
       {},
       "GET",
       "/onboarding/sync",
       std::nullopt,
       std::nullopt,
       R"({"major":["cs"]})",
       std::nullopt,
       kPlainError},
      {"onboarding_events",
       {{"events", json::array()}},
       "POST",
       "/onboarding/events",
       R"({"events":[]})",
       std::nullopt,
       "not json",
       "null",
       kPlainError},
      {"onboarding_events",
       {{"events", nullptr}},
       "POST",
       "/onboarding/events",
       R"({"events":null})",
       std::nullopt,
       R"({"ok":1})",
       "null",
       kPlainError},
      {"onboarding_complete",
       {},
       "POST",
       "/onboarding/complete",
       std::nullopt,
       std::nullopt,
       R"({"ok":1})",
       "null",
       kPlainError},
      // profile settings
      {"set_grading",
       {},
       "PUT",
       "/me/grading",
       R"({"gradingScale":null,"gradingSystem":null})",
       std::nullopt,
       R"({"ok":1})",
       "null",
       kPlainError},
      {"set_grading",
       {{"gradingSystem", ""}, {"gradingScale", {{{"min", 1}}}}},
       "PUT",
       "/me/grading",
       R"({"gradingScale":[{"min":1}],"gradingSystem":""})",
       std::nullopt,
       "x",
       "null",
       kPlainError},
      {"set_user_language",
       {{"language", "de"}},
       "PUT",
       "/me/language",
       R"({"language":"de"})",
       std::nullopt,
       R"({"ok":1})",
       "null",
       kPlainError},
      {"set_leaderboard_anonymous",
       {{"anonymous", false}},
       "POST",
       "/leaderboard/anonymous",
       R"({"anonymous":false})",
       std::nullopt,
       "",
       "null",
       kPlainError},
      // activity, streaks, leaderboard and progress; the reads answer their copy to the 500
      {"activity_study_time",
       {{"seconds", -30}},
       "POST",
       "/activity/study-time",
       R"({"seconds":-30})",
       std::nullopt,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
      {"activity_check_in",
       {},
       "POST",
       "/activity/check-in",
       "{}",
       std::nullopt,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
      {"activity_streak",
       {},
       "GET",
       "/activity/streak",
       std::nullopt,
       std::nullopt,
       R"({"days":3})",
       std::nullopt,
       kPlainError,
       R"({"days":3})"},
      {"get_leaderboard",
       {{"metric", "streak"}},
       "GET",
       "/leaderboard?metric=streak",
       std::nullopt,
       std::nullopt,
       R"({"rows":["s"]})",
       std::nullopt,
       kPlainError,
       R"({"rows":["s"]})"},
      {"get_leaderboard",
       {{"metric", "Streak"}},
       "GET",
       "/leaderboard",
       std::nullopt,
       std::nullopt,
       R"({"rows":["d"]})",
       std::nullopt,
       kPlainError,
       R"({"rows":["d"]})"},
      {"get_progress",
       {},
       "GET",
       "/progress",
       std::nullopt,
       std::nullopt,
       "",
       "null",
       kPlainError,
       "null"},
      {"record_activity",
       {{"entry", nullptr}},
       "POST",
       "/activity",
       "null",
       std::nullopt,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
      {"list_activity",
       {},
       "GET",
       "/activity",
       std::nullopt,
       std::nullopt,
       "[]",
       std::nullopt,
       kPlainError},
      // telemetry and study events
      {"track_events",
       {{"clientId", "c-1"}, {"events", nullptr}},
       "POST",
       "/telemetry/events",
       R"({"clientId":"c-1","events":null})",
       std::nullopt,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
      {"record_study_event",
       {{"event", {{"kind", "card"}}}},
       "POST",
       "/study-events",
       R"({"kind":"card"})",
       std::nullopt,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
  };
  // The rows share one home and one fake service and run in order, so a row must not count on an
  // untouched store.
  for (const auto& c : cases) testing::expect_case(*home_, *svc_, c);
}

TEST_F(ProfileInvoke, BadArgumentsAreRefusedBeforeAnyRequest) {
  // Builds the expected refusal up to the reason and ends it with *. For "detail" and
  // "heard_from_save" it gives "invalid args `detail` for command `heard_from_save`: *". The first
  // row of the table spells one message out in full.
  auto refusal = [](const char* key, const char* cmd) {
    // The std::string is needed at the front: two character pointers cannot be joined with +.
    return std::string("invalid args `") + key + "` for command `" + cmd + "`: *";
  };
  // Where several arguments are missing, the row expects the first one the command reads: an empty
  // object for set_tandril names tandrilId. Null is refused for a required string, though the
  // table above shows it passing for a required Json. A flag must be a real boolean, so 1 and
  // "true" both fail. 9223372036854775808 is one above the largest signed 64-bit value and is
  // written unsigned because no signed type here could hold it.
  const std::vector<RefusedCase> cases = {
      {"set_tandril",
       {{"tandrilId", "a"}},
       "invalid args `tandrilName` for command `set_tandril`: command set_tandril missing "
       "required key tandrilName"},
      {"set_tandril", json::object(), refusal("tandrilId", "set_tandril")},
      {"set_tandril",
       {{"tandrilId", "a"}, {"tandrilName", "b"}, {"tandrilIcon", nullptr}},
       refusal("tandrilIcon", "set_tandril")},
      {"heard_from_save", {{"source", "a"}, {"detail", 5}}, refusal("detail", "heard_from_save")},
      {"onboarding_events", json::object(), refusal("events", "onboarding_events")},
      {"set_grading", {{"gradingSystem", 3}}, refusal("gradingSystem", "set_grading")},
      {"set_user_timezone", {{"timezone", nullptr}}, refusal("timezone", "set_user_timezone")},
      {"set_leaderboard_anonymous",
       {{"anonymous", 1}},
       refusal("anonymous", "set_leaderboard_anonymous")},
      {"set_leaderboard_anonymous",
       {{"anonymous", "true"}},
       refusal("anonymous", "set_leaderboard_anonymous")},
      {"activity_study_time", {{"seconds", 12.5}}, refusal("seconds", "activity_study_time")},
      {"activity_study_time", {{"seconds", "30"}}, refusal("seconds", "activity_study_time")},
      {"activity_study_time",
       {{"seconds", 9223372036854775808ull}},
       refusal("seconds", "activity_study_time")},
      {"get_leaderboard", {{"metric", 5}}, refusal("metric", "get_leaderboard")},
      {"record_activity", json::object(), refusal("entry", "record_activity")},
      {"track_events", {{"events", json::array()}}, refusal("clientId", "track_events")},
      {"track_events",
       {{"clientId", 5}, {"events", json::array()}},
       refusal("clientId", "track_events")},
      {"record_study_event", json::object(), refusal("event", "record_study_event")},
      {"search_majors", {{"query", nullptr}}, refusal("query", "search_majors")},
      {"search_universities", json::object(), refusal("query", "search_universities")},
  };
  for (const auto& c : cases) testing::expect_refused(*home_, *svc_, c);
}

// The kv table of the guest scope's database file, read as the app left it.
std::optional<std::string> stored_kv(const std::filesystem::path& db, const std::string& key) {
  // Starts as null so that the close at the end is harmless even if no handle is ever set.
  sqlite3* h = nullptr;
  std::optional<std::string> out;
  // Read-only opening does not create a missing file, so a wrong path gives no value instead of
  // leaving an empty database behind.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // Stays null if the statement cannot be prepared, for instance when the kv table does not
    // exist; finalizing null does nothing.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT value FROM kv WHERE key = ?1", -1, &st, nullptr) ==
        SQLITE_OK) {
      // Parameters count from 1, while the result column read below counts from 0.
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      // Any result other than a row, such as the end of an empty result, leaves the answer unset.
      // The text belongs to the statement and is copied into the string before the statement is
      // finalized.
      if (sqlite3_step(st) == SQLITE_ROW)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    // Must come before the close: sqlite3_close refuses to close a connection that still has an
    // open statement.
    sqlite3_finalize(st);
  }
  // Runs after a failed open as well, since SQLite usually hands out a handle even then and it has
  // to be released.
  sqlite3_close(h);
  // None stands for an unreadable file, a missing table and a missing key alike; a comparison with
  // an expected string fails for each of them.
  return out;
}

// Follows one store through a first send, a repeat, a change of case, a refusal and a retry. The
// steps build on each other, so their order matters.
TEST_F(ProfileInvoke, TimeZoneIsSentOnlyWhenItDiffersFromTheLastOneAccepted) {
  // An empty 204 is enough, because the command looks only at the status.
  svc_->on("PUT", "/me/timezone", Reply::empty(204));
  auto set = [&](const std::string& zone) {
    return home_->run("set_user_timezone", {{"timezone", zone}});
  };

  auto first = set("Europe/Berlin");
  EXPECT_EQ(first.output, "true") << first.stderr_text;
  auto again = set("Europe/Berlin");
  EXPECT_EQ(again.output, "false") << again.stderr_text;
  // The answer "false" alone would not prove that nothing was sent; the count staying at one does.
  EXPECT_EQ(svc_->count("PUT", "/me/timezone"), 1u);
  EXPECT_EQ(svc_->last("PUT", "/me/timezone").body, R"({"timezone":"Europe/Berlin"})");
  // The comparison is exact.
  EXPECT_EQ(set("europe/berlin").output, "true");
  // The zone in lower case was sent as a new one, and from here on it is the stored value.
  EXPECT_EQ(svc_->count("PUT", "/me/timezone"), 2u);

  // A refused send stores nothing: the next call with that zone sends again.
  svc_->on("PUT", "/me/timezone", Reply::json(500, testing::failing_body()));
  // This zone differs from the stored one, so the command does send it and meets the 500.
  auto failed = set("Asia/Tokyo");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.error, kPlainError);
  // Still the zone accepted before, not the refused Asia/Tokyo. Had the store been written ahead
  // of the send, the retry below would answer "false".
  EXPECT_EQ(stored_kv(home_->database(), "me.timezone.sent"), "europe/berlin");
  svc_->on("PUT", "/me/timezone", Reply::empty(204));
  EXPECT_EQ(set("Asia/Tokyo").output, "true");
  // Four requests: Berlin in both spellings, the refused Tokyo and the accepted one. The skipped
  // repeat is not among them.
  EXPECT_EQ(svc_->count("PUT", "/me/timezone"), 4u);
  EXPECT_EQ(stored_kv(home_->database(), "me.timezone.sent"), "Asia/Tokyo");
}

TEST_F(ProfileInvoke, ProgressAnswersItsStoredCopyWhenTheServiceCannot) {
  // Compact and with sorted keys, so the text stays the same when it is parsed and written out
  // again, and the comparisons below can be made on plain strings.
  const std::string progress = R"({"done":[1,2],"level":"b"})";
  svc_->on("GET", "/progress", Reply::text(200, progress, "application/json"));
  // This successful read is what fills the stored copy; the rest of the test depends on it.
  auto online = home_->run("get_progress", json::object());
  // An ASSERT, not an EXPECT: without a copy the later steps would fail for the wrong reason.
  ASSERT_EQ(online.status, 0) << online.stderr_text;
  EXPECT_EQ(online.output, progress);

  // Nothing listens on the discard port: the service is out of reach.
  home_->set_api_base("http://127.0.0.1:9");
  auto offline = home_->run("get_progress", json::object());
  // Points back at the fake service before the checks, since the next part needs it to answer
  // again.
  home_->set_api_base(svc_->base_url());
  EXPECT_EQ(offline.status, 0) << offline.stderr_text;
  EXPECT_EQ(offline.output, progress);

  // An answer that breaks off is no answer: the copy stays and is served.
  svc_->on("GET", "/progress", Reply::json(200, {{"done", json::array()}}).truncated());
  // The cut-off reply has status 200 and an empty "done" list, which differs from the copy, so it
  // would show if it were served.
  auto broken = home_->run("get_progress", json::object());
  EXPECT_EQ(broken.output, progress) << broken.stderr_text;
  // Looks at the store itself: the output could be right once while the copy had already been
  // replaced.
  EXPECT_EQ(stored_kv(home_->database(), "progress"), progress);
}

TEST_F(ProfileInvoke, TheTwoLeaderboardsKeepTheirOwnCopies) {
  const std::string board = R"({"rows":["by points only"]})";
  svc_->on("GET", "/leaderboard", Reply::text(200, board, "application/json"));
  // An empty metric reads the default board, so this run fills the copy under "leaderboard" only.
  ASSERT_EQ(home_->run("get_leaderboard", {{"metric", ""}}).output, board);
  home_->set_api_base("http://127.0.0.1:9");
  auto by_default = home_->run("get_leaderboard", json::object());
  // No streak board has been fetched in this test, so there is no copy of its own to fall back on.
  auto by_streak = home_->run("get_leaderboard", {{"metric", "streak"}});
  home_->set_api_base(svc_->base_url());
  EXPECT_EQ(by_default.output, board);
  // Asks only that the wrong board is not shown; what the command answers instead is left open.
  EXPECT_NE(by_streak.output, board) << "the default board is never served for the streak one";
  EXPECT_EQ(stored_kv(home_->database(), "leaderboard"), board);
}

TEST_F(ProfileInvoke, SearchesEncodeTheQueryAndGoWithoutTheToken) {
  // The path and the query string are kept apart because the service is set up by path alone,
  // while the query is checked on the request it received.
  struct Search {
    const char* command;
    const char* query;
    const char* path;
    const char* sent;
  };
  // A space becomes %20 and not a plus, and é becomes two escapes, one for each of its UTF-8
  // bytes. The second row holds characters that would otherwise end the value or change its
  // meaning, and a literal plus goes out as %2B. The last row shows that an empty query is sent
  // and not refused.
  const Search cases[] = {
      {"search_majors", "a&b \u00e9", "/majors", "q=a%26b%20%C3%A9"},
      {"search_universities", "x=1/?#+", "/universities", "q=x%3D1%2F%3F%23%2B"},
      {"search_majors", "", "/majors", "q="},
  };
  for (const auto& c : cases) {
    // Names the query in a failure message, as the checks are the same for each row.
    SCOPED_TRACE(c.query);
    // Drops the requests of the row before, so that the count of one below speaks of this run
    // alone.
    svc_->clear_requests();
    svc_->on("GET", c.path, Reply::text(200, R"({"items":["m"]})", "application/json"));
    auto run = home_->run(c.command, {{"query", c.query}});
    EXPECT_EQ(run.output, R"({"items":["m"]})") << run.stderr_text;
    auto got = svc_->requests();
    // Stops here if the count is wrong, because the next lines index the first request.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].query, c.sent);
    EXPECT_FALSE(got[0].has_header("authorization")) << "signed in, yet no token goes";
  }
  // A 401 is an answer like any other: no renewal follows.
  svc_->clear_requests();
  // Replaces the 200 set for this path in the loop.
  svc_->on("GET", "/majors", Reply::json(401, {{"error", {{"message", "who"}}}}));
  auto refused = home_->run("search_majors", {{"query", "a"}});
  // The message from the service's error object, followed by the status in brackets.
  EXPECT_EQ(refused.error, "who (401)");
  // A renewal would show up as a request to this path. The list was cleared just before, so zero
  // covers exactly this search.
  EXPECT_EQ(svc_->count("POST", "/auth/refresh"), 0u);
}

}  // namespace
}  // namespace orvanta::profile
