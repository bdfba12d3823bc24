// The account commands end to end: command bodies against the fake service, the in-memory
// keyring and a real database in a temporary data root, joined by the process set-up's hooks.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/api/account.h"
#include "app/api/api_commands.h"
#include "app/api/api_control.h"
#include "app/api/api_request.h"
#include "app/commands/process_state.h"
#include "app/core/paths.h"
#include "app/db/kv.h"
#include "app/db/local_db.h"
#include "testing/app/service_fixture.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testutil::ApiTest;
using testutil::auth_json;
using testutil::CommandCaller;
using testutil::RecordedRequest;
using testutil::Reply;
using testutil::user_json;

// Adds the scope side to ApiTest: the service, keyring, event handle and data root come from the
// base class, while the helpers here read the scope file and the folders under users. Tests
// compare these with the keyring to see that tokens and local data move together.
class AccountCommands : public ApiTest {
 protected:
  // The base class goes first because the hooks and commands work on the environment it prepares.
  // gtest builds a new fixture object for each test, so the binding is repeated each time.
  void SetUp() override {
    ApiTest::SetUp();
    // Connects the account commands to the local data, so that a sign-in also switches the scope.
    // The scope checks below depend on it.
    install_layer_hooks();
    bind_api_commands(cmd);
  }
  // Gives a readable marker when the file cannot be read, so a missing file and an empty one look
  // different in a failed comparison.
  std::string current_scope_file() {
    auto t = read_file(root / "current-scope");
    return t ? *t : std::string("<absent>");
  }
  std::vector<std::string> scopes() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code overload a missing users folder gives an empty list instead of an
    // exception.
    for (auto& e : fs::directory_iterator(root / "users", ec)) out.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted before tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  CommandCaller cmd;
};

// Follows one successful sign-in through its effects: the request, the returned user, both tokens
// in the keyring, and the scope on disk and in memory.
TEST_F(AccountCommands, SignInStoresTheSessionAndSwitchesTheScope) {
  svc.on("POST", "/auth/sign-in", Reply::json(200, auth_json("acc-1", "ref-1", "User-42")));
  auto r = cmd.call("sign_in", {{"identifier", " Ada "}, {"password", "pw"}});
  ASSERT_FALSE(r.is_error()) << r.error_text();
  // The command returns the user record alone. The tokens from the same answer go to the keyring
  // and do not appear in the result.
  EXPECT_EQ(r.json(), Json({{"id", "User-42"},
                            {"email", "ada@example.com"},
                            {"displayName", nullptr},
                            {"avatarUrl", nullptr},
                            {"createdAt", "2024-01-02T03:04:05Z"}}));
  auto req = svc.last("POST", "/auth/sign-in");
  // The identifier keeps its outer spaces: neither identifier nor password is trimmed on the way
  // out.
  EXPECT_EQ(req.body, R"({"identifier":" Ada ","password":"pw"})");
  EXPECT_FALSE(req.has_header("Authorization"));
  EXPECT_EQ(keyring->get("access-token"), "acc-1");
  EXPECT_EQ(keyring->get("refresh-token"), "ref-1");
  EXPECT_EQ(current_scope_file(), scope_id_for_user("User-42"));
  // The scope id is derived from the user id and is not the id itself: the 7 characters of
  // "User-42" give 22.
  EXPECT_EQ(current_scope_file().size(), 22u);
  // The file and the running process must name the same scope; if they differed, the data in use
  // now and the scope recorded on disk would belong to different users.
  EXPECT_EQ(current_scope(), scope_id_for_user("User-42"));

  // The device goes along unchanged when given, and not at all when null.
  cmd.call("sign_in", {{"identifier", "a"}, {"password", "p"}, {"device", {{"os", "linux"}}}});
  EXPECT_EQ(svc.last("POST", "/auth/sign-in").json()["device"], Json({{"os", "linux"}}));
  cmd.call("sign_in", {{"identifier", "a"}, {"password", "p"}, {"device", nullptr}});
  // Asks contains, because reading ["device"] from a mutable json would give null both for an
  // absent key and for a null one.
  EXPECT_FALSE(svc.last("POST", "/auth/sign-in").json().contains("device"));
}

// The onboarding fields are optional in the user record: a null step and a set completion time are
// both expected back as sent. Unknown members are tolerated but not passed on, whether beside the
// user ("more") or inside it ("extra").
TEST_F(AccountCommands, UserRecordKeepsOnboardingStates) {
  Json user = user_json();
  user["displayName"] = "Ada";
  user["onboardingStep"] = nullptr;
  user["onboardingCompletedAt"] = "2024-02-02";
  user["extra"] = {{"ignored", true}};
  Json answer = {{"accessToken", "a"}, {"refreshToken", "r"}, {"user", user}, {"more", 1}};
  svc.on("POST", "/auth/verify-email", Reply::json(200, answer));
  auto r = cmd.call("verify_email", {{"email", "ada@example.com"}, {"code", "123456"}});
  ASSERT_FALSE(r.is_error()) << r.error_text();
  EXPECT_EQ(r.json()["onboardingStep"], Json(nullptr));
  EXPECT_EQ(r.json()["onboardingCompletedAt"], "2024-02-02");
  EXPECT_EQ(r.json()["displayName"], "Ada");
  EXPECT_FALSE(r.json().contains("extra"));
  EXPECT_EQ(svc.last("POST", "/auth/verify-email").body,
            R"({"code":"123456","email":"ada@example.com"})");
}

// Whatever is wrong with the answer, the old tokens and the scope must stay as they were, so an
// answer has to be read and checked in full before anything is stored.
TEST_F(AccountCommands, BadSignInAnswersStoreNothing) {
  stored_session("old-a", "old-r");
  struct Case {
    const char* name;
    Reply reply;
    // Compared as a prefix, since the rest may hold a column that depends on the body. An empty
    // start accepts any text, so the "not json" row just requires failure. The empty body is read
    // as the JSON word null, whose four characters explain "column 4".
    std::string error_start;
  } cases[] = {
      {"refused",
       Reply::json(401,
                   {{"error", {{"code", "invalid_credentials"}, {"message", "Wrong password"}}}}),
       "[invalid_credentials] Wrong password (401)"},
      {"empty", Reply::empty(200),
       "invalid type: null, expected struct AuthResponse at line 1 column 4"},
      {"twice", Reply::text(200, R"({"accessToken":"a","accessToken":"b"})", "application/json"),
       "duplicate field `accessToken` at line 1 column "},
      {"no user id",
       Reply::json(200, {{"accessToken", "a"},
                         {"refreshToken", "r"},
                         {"user", {{"email", "e"}, {"createdAt", "c"}}}}),
       "missing field `id` at line 1 column "},
      {"not json", Reply::text(200, "<html>"), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.on("POST", "/auth/sign-in", c.reply);
    auto r = cmd.call("sign_in", {{"identifier", "a"}, {"password", "p"}});
    ASSERT_TRUE(r.is_error());
    // rfind with position 0 can match at the very start or not at all, which makes it a prefix
    // test.
    EXPECT_EQ(r.error_text().rfind(c.error_start, 0), 0u) << r.error_text();
    EXPECT_EQ(keyring->get("access-token"), "old-a");
    EXPECT_EQ(keyring->get("refresh-token"), "old-r");
    // stored_session sets tokens without writing a scope file, so the file would exist here only
    // if the failed sign-in had switched the scope.
    EXPECT_EQ(current_scope_file(), "<absent>");
  }
  EXPECT_EQ(svc.count("POST", "/auth/refresh"), 0u);  // a 401 to a sign-in never refreshes
}

// Storing a session takes two keyring writes, and the second token failing must not leave a new
// access token beside an old refresh token.
TEST_F(AccountCommands, FailedRefreshTokenWriteKeepsThePreviousSession) {
  stored_session("old-a", "old-r");
  // Just this key is refused, so a write of the access token would still succeed and would have to
  // be taken back.
  keyring->fail_writes_for = "refresh-token";
  svc.on("POST", "/auth/sign-in", Reply::json(200, auth_json("new-a", "new-r", "u9")));
  auto r = cmd.call("sign_in", {{"identifier", "a"}, {"password", "p"}});
  ASSERT_TRUE(r.is_error());
  EXPECT_EQ(r.error_text(), "keyring write refused");
  EXPECT_EQ(keyring->get("access-token"), "old-a");
  // Checked apart from the keyring because tokens are also cached in the process. A cache left at
  // "new-a" would go out with the next request even though the keyring holds "old-a".
  EXPECT_EQ(access_token(), "old-a");
  EXPECT_EQ(current_scope_file(), "<absent>");  // and no scope switch
}

// Here the tokens can be stored but the user's database cannot be opened. The command must then
// put back what was there before, either the old session or no session, and stay in the guest
// scope.
TEST_F(AccountCommands, FailedScopeSwitchUndoesTheSignIn) {
  // Written to the guest database before the failure and read back at the end, to show that this
  // database is open and intact again.
  ASSERT_TRUE(kv_put("guest.key", "kept"));
  // The new user's database cannot be opened: a directory stands where the file belongs.
  fs::create_directories(root / "users" / scope_id_for_user("u-locked") / "orvanta.db");
  // The user id has to be the one used for the blocking directory above, as the path of the
  // database follows from it.
  svc.on("POST", "/auth/sign-in", Reply::json(200, auth_json("new-a", "new-r", "u-locked")));
  struct Case {
    const char* name;
    bool had_session;
  } cases[] = {{"over a session", true}, {"signed out", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.had_session) {
      stored_session("old-a", "old-r");
    } else {
      // The row before ends with the old session restored, so the tokens have to be removed to
      // begin signed out.
      ASSERT_TRUE(clear_tokens());
    }
    auto r = cmd.call("sign_in", {{"identifier", "a"}, {"password", "p"}});
    ASSERT_TRUE(r.is_error());
    // Compared up to the opening bracket, as the database's own reason follows and its wording is
    // not fixed here.
    EXPECT_EQ(r.error_text().rfind("[db] The sign-in was undone: this account's local data could "
                                   "not be opened (",
                                   0),
              0u)
        << r.error_text();
    // Expected value after the undo: the old token if there was a session, otherwise no entry at
    // all, which differs from an entry holding "".
    auto held = [&](const char* v) {
      return c.had_session ? std::optional<std::string>(v) : std::nullopt;
    };
    EXPECT_EQ(keyring->get("access-token"), held("old-a"));
    EXPECT_EQ(keyring->get("refresh-token"), held("old-r"));
    EXPECT_EQ(access_token(), held("old-a"));
    EXPECT_EQ(current_scope(), "_guest");
    EXPECT_EQ(current_scope_file(), "<absent>");
    // The star unwraps the outer result of kv_get; the optional inside tells whether the key
    // exists.
    EXPECT_EQ(*kv_get("guest.key"), std::optional<std::string>("kept"));
  }
}

// The notice is sent once per ended session, however many calls fail afterwards. A new sign-in
// arms it again, so the count goes 1, 1, 2 over the three failing calls.
TEST_F(AccountCommands, SignInRearmsTheSessionEndedNotice) {
  stored_session("a", "r");
  // Both /auth/me and the refresh answer 401, so the session cannot be renewed and counts as
  // ended.
  svc.on("GET", "/auth/me", Reply::json(401, nullptr));
  svc.on("POST", "/auth/refresh", Reply::json(401, nullptr));
  svc.on("POST", "/auth/sign-in", Reply::json(200, auth_json("a2", "r2")));
  EXPECT_TRUE(cmd.call("me").is_error());
  EXPECT_TRUE(cmd.call("me").is_error());
  EXPECT_EQ(handle->count("session-ended"), 1u);
  ASSERT_FALSE(cmd.call("sign_in", {{"identifier", "a"}, {"password", "p"}}).is_error());
  EXPECT_TRUE(cmd.call("me").is_error());
  EXPECT_EQ(handle->count("session-ended"), 2u);
}

// Neither command signs anyone in: the answer is handed on, an empty one as null, and a session
// already stored stays in place.
TEST_F(AccountCommands, SignUpAndUsernameRelayTheAnswer) {
  stored_session("keep-a", "keep-r");
  svc.on("POST", "/auth/sign-up", Reply::empty(201));
  svc.on("POST", "/auth/username-available", Reply::json(200, {{"available", false}}));
  auto up = cmd.call("sign_up", {{"username", ""}, {"email", "E@x.io "}, {"password", "pw"}});
  ASSERT_FALSE(up.is_error()) << up.error_text();
  EXPECT_EQ(up.json(), Json(nullptr));
  // The command adds onboardingFlow and attribution to its three arguments. The empty username and
  // the space after the address go out unchanged, leaving their judgement to the service.
  EXPECT_EQ(svc.last("POST", "/auth/sign-up").json(),
            Json({{"username", ""},
                  {"email", "E@x.io "},
                  {"password", "pw"},
                  {"onboardingFlow", "email_first"},
                  {"attribution", {{"platform", "desktop"}}}}));
  EXPECT_FALSE(svc.last("POST", "/auth/sign-up").has_header("Authorization"));
  // The name travels in a JSON body and not in a query, so the space, the & and the two UTF-8
  // bytes of é need no percent-encoding.
  auto name = cmd.call("check_username", {{"username", "a b&\xC3\xA9"}});
  EXPECT_EQ(name.json(), Json({{"available", false}}));
  EXPECT_EQ(svc.last("POST", "/auth/username-available").json()["username"], "a b&\xC3\xA9");
  EXPECT_EQ(keyring->get("access-token"), "keep-a");

  // Argument errors come before any request.
  size_t before = svc.requests().size();
  EXPECT_TRUE(cmd.call("sign_up", {{"username", "u"}, {"email", 5}, {"password", "p"}}).is_error());
  EXPECT_TRUE(cmd.call("check_username", Json::object()).is_error());
  EXPECT_EQ(svc.requests().size(), before);
}

// Of these four commands just reset_password signs in. It stores the tokens and switches the scope
// as sign_in does, while the others leave the session alone.
TEST_F(AccountCommands, ResetAndCodeCommands) {
  stored_session("a", "r");
  // The body is not JSON and the command still succeeds with null, so a 2xx status is enough for
  // this request.
  svc.on("POST", "/auth/password/forgot", Reply::text(200, "not json"));
  svc.on("POST", "/auth/resend-code",
         Reply::json(429, {{"error", {{"code", "too_many"}, {"message", "Wait"}}}}));
  svc.on("POST", "/auth/password/verify-code", Reply::json(200, {{"resetToken", "rt"}}));
  svc.on("POST", "/auth/password/reset", Reply::json(200, auth_json("a2", "r2", "u2")));

  EXPECT_EQ(cmd.call("request_password_reset", {{"email", " A@B.c"}}).json(), Json(nullptr));
  EXPECT_EQ(svc.last("POST", "/auth/password/forgot").body, R"({"email":" A@B.c"})");
  auto resend = cmd.call("resend_code", {{"email", "a@b.c"}});
  // Service errors read "[code] message (status)" for the account commands, unlike the
  // "api_error:" JSON of the circles commands.
  EXPECT_EQ(resend.error_text(), "[too_many] Wait (429)");
  EXPECT_EQ(cmd.call("verify_reset_code", {{"email", "a@b.c"}, {"code", "1"}}).json(),
            Json({{"resetToken", "rt"}}));
  auto reset =
      cmd.call("reset_password", {{"email", "a@b.c"}, {"resetToken", "rt"}, {"newPassword", "n"}});
  ASSERT_FALSE(reset.is_error()) << reset.error_text();
  EXPECT_EQ(reset.json()["id"], "u2");
  EXPECT_EQ(svc.last("POST", "/auth/password/reset").body,
            R"({"email":"a@b.c","newPassword":"n","resetToken":"rt"})");
  EXPECT_EQ(keyring->get("access-token"), "a2");
  EXPECT_EQ(current_scope_file(), scope_id_for_user("u2"));
  // A session was stored throughout, so the missing header shows that these requests leave the
  // token out on purpose. The loop comes last because it looks up requests already recorded.
  for (const char* p : {"/auth/password/forgot", "/auth/resend-code", "/auth/password/verify-code",
                        "/auth/password/reset"}) {
    EXPECT_FALSE(svc.last("POST", p).has_header("Authorization")) << p;
  }
}

TEST_F(AccountCommands, SessionStatus) {
  EXPECT_EQ(cmd.call("has_session").json(), Json(false));
  EXPECT_EQ(svc.requests().size(), 0u);
  keyring->put("refresh-token", "r");
  // The put above goes straight to the keyring, past the token cache. Without the reset,
  // has_session could still answer from the cached absence. A refresh token alone is enough for
  // true.
  control::reset_token_cache();
  EXPECT_EQ(cmd.call("has_session").json(), Json(true));

  stored_session("a", "r");
  svc.on("GET", "/auth/me", Reply::json(200, user_json("me-1")));
  auto me = cmd.call("me");
  ASSERT_FALSE(me.is_error()) << me.error_text();
  EXPECT_EQ(me.json()["id"], "me-1");
  EXPECT_EQ(svc.last("GET", "/auth/me").header("Authorization"), "Bearer a");
  // me switches the scope too, so local data follows the user the service names, even when no
  // sign-in came first.
  EXPECT_EQ(current_scope(), scope_id_for_user("me-1"));
  ASSERT_TRUE(kv_put("marker", "1"));  // the same scope is not reopened
  ASSERT_FALSE(cmd.call("me").is_error());
  EXPECT_EQ(*kv_get("marker"), std::optional<std::string>("1"));

  // The first value is a complete user, yet the [] after it spoils the answer: the body must hold
  // one JSON value and nothing more.
  svc.on("GET", "/auth/me", Reply::text(200, R"({"id":"x","email":"e","createdAt":"c"} [])"));
  EXPECT_EQ(cmd.call("me").error_text().rfind("trailing characters at line 1 column", 0), 0u);
  svc.on("GET", "/auth/me", Reply::empty(200));
  EXPECT_EQ(cmd.call("me").error_text(),
            "invalid type: null, expected struct ApiUser at line 1 column 4");
}

// The service's reply has no say in the outcome: success, a 500 and a cut-off body all end with no
// tokens, no scope file and the guest scope.
TEST_F(AccountCommands, SignOutAlwaysSignsOutLocally) {
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"ok", Reply::empty(204)},
      {"server error", Reply::json(500, nullptr)},
      {"offline", Reply::text(200, std::string(100, 'x')).truncated()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before wiped the session and the user's folder, so each row signs in afresh.
    svc.on("POST", "/auth/sign-in", Reply::json(200, auth_json("a", "r", "u1")));
    ASSERT_FALSE(cmd.call("sign_in", {{"identifier", "a"}, {"password", "p"}}).is_error());
    ASSERT_TRUE(kv_put("user-data", "x"));
    svc.on("POST", "/auth/sign-out", c.reply);
    auto r = cmd.call("sign_out");
    ASSERT_FALSE(r.is_error());
    EXPECT_EQ(r.json(), Json(nullptr));
    // The token is still attached, so the request has to be made before the keyring is emptied.
    EXPECT_EQ(svc.last("POST", "/auth/sign-out").header("Authorization"), "Bearer a");
    EXPECT_TRUE(keyring->entries.empty());
    EXPECT_EQ(current_scope_file(), "<absent>");
    // The user's folder is removed from disk, not merely left behind, and a guest scope is open in
    // its place.
    EXPECT_EQ(scopes(), std::vector<std::string>{"_guest"});
    EXPECT_EQ(current_scope(), "_guest");
    EXPECT_EQ(*kv_get("user-data"), std::nullopt);
  }
  // With no session at all it still goes out bare and signs out.
  svc.on("POST", "/auth/sign-out", Reply::json(401, nullptr));
  EXPECT_FALSE(cmd.call("sign_out").is_error());
  EXPECT_FALSE(svc.last("POST", "/auth/sign-out").has_header("Authorization"));
  // A 401 to a sign-out is no ended session, so no notice may have been sent in any of the calls
  // above.
  EXPECT_EQ(handle->count("session-ended"), 0u);
}

// Unlike sign_out, these commands wipe nothing unless the service agrees. For sign_out_all that
// takes a success status and a complete body. delete_account also accepts a 404, and a 403 if
// confirmedOnWeb is true; false, null and absent do not turn a refusal into agreement.
TEST_F(AccountCommands, SignOutEverywhereAndDeletionNeedTheServiceToAgree) {
  // Repeated for each row because an agreed one removes the session. The lambda returns nothing,
  // as the ASSERT macros require.
  auto sign_in = [&] {
    svc.on("POST", "/auth/sign-in", Reply::json(200, auth_json("a", "r", "u1")));
    ASSERT_FALSE(cmd.call("sign_in", {{"identifier", "a"}, {"password", "p"}}).is_error());
  };
  struct Case {
    const char* command;
    Json args;
    Reply reply;
    const char* error;  // nullptr: agreed
  } cases[] = {
      {"sign_out_all", Json::object(), Reply::text(200, "not json"), nullptr},
      {"sign_out_all", Json::object(), Reply::json(404, nullptr), "request failed (404)"},
      {"sign_out_all", Json::object(), Reply::text(200, "x").truncated(), kCutBodyErrorText.data()},
      {"delete_account", Json::object(), Reply::empty(204), nullptr},
      {"delete_account", Json::object(), Reply::json(404, nullptr), nullptr},
      {"delete_account", {{"confirmedOnWeb", true}}, Reply::json(403, nullptr), nullptr},
      {"delete_account",
       {{"confirmedOnWeb", false}},
       Reply::json(403, nullptr),
       "request failed (403)"},
      {"delete_account",
       {{"confirmedOnWeb", nullptr}},
       Reply::json(403, nullptr),
       "request failed (403)"},
      {"delete_account", Json::object(), Reply::json(500, {{"error", {{"message", "later"}}}}),
       "later (500)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    sign_in();
    // The comparison goes through std::string, since == on two const char* would compare addresses
    // and not text.
    svc.on(c.command == std::string("sign_out_all") ? "POST" : "DELETE",
           c.command == std::string("sign_out_all") ? "/auth/sign-out-all" : "/auth/account",
           c.reply);
    auto r = cmd.call(c.command, c.args);
    // A refusal must leave the token and the user's scope in place, so the user can try again.
    // Agreement leaves the same state as sign_out.
    if (c.error) {
      ASSERT_TRUE(r.is_error());
      EXPECT_EQ(r.error_text(), c.error);
      EXPECT_EQ(keyring->get("access-token"), "a");
      EXPECT_EQ(current_scope_file(), scope_id_for_user("u1"));
    } else {
      ASSERT_FALSE(r.is_error()) << r.error_text();
      EXPECT_TRUE(keyring->entries.empty());
      EXPECT_EQ(current_scope_file(), "<absent>");
      EXPECT_EQ(scopes(), std::vector<std::string>{"_guest"});
    }
  }
  EXPECT_EQ(svc.last("DELETE", "/auth/account").body, "");
  // The flag has to be a JSON boolean; the text "yes" is an argument error and not taken as true.
  EXPECT_TRUE(cmd.call("delete_account", {{"confirmedOnWeb", "yes"}}).is_error());
}

// Forgets the tokens without telling the service and without leaving the user's scope, so the
// local data stays, unlike after sign_out.
TEST_F(AccountCommands, ClearSessionOnlyForgetsTheTokens) {
  svc.on("POST", "/auth/sign-in", Reply::json(200, auth_json("a", "r", "u1")));
  ASSERT_FALSE(cmd.call("sign_in", {{"identifier", "a"}, {"password", "p"}}).is_error());
  size_t before = svc.requests().size();
  EXPECT_EQ(cmd.call("clear_session").json(), Json(nullptr));
  // The second call finds no tokens and succeeds all the same, so callers need not check for a
  // session first.
  EXPECT_EQ(cmd.call("clear_session").json(), Json(nullptr));
  EXPECT_EQ(svc.requests().size(), before);
  EXPECT_TRUE(keyring->entries.empty());
  EXPECT_EQ(current_scope_file(), scope_id_for_user("u1"));
}

// The fixed members win over the caller's: onboardingFlow "other" comes back as "email_first",
// while idToken, which has no fixed counterpart, is kept.
TEST(AuthBodyExtras, ReplacesMembersOfTheSameName) {
  Json b = auth_body_extras({{"onboardingFlow", "other"}, {"idToken", "t"}});
  EXPECT_EQ(b, Json({{"onboardingFlow", "email_first"},
                     {"attribution", {{"platform", "desktop"}}},
                     {"idToken", "t"}}));
}

}  // namespace
}  // namespace orvanta
