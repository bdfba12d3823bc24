// Every circles command through ov-invoke against the fake service, with the tokens in a real
// keyring: the one request each sends (method, path with encoded ids and query, exact body), its
// answer, its "api_error:" text, and the calls refused before any request.
#include <gtest/gtest.h>

#include "testing/invoke/invoke_cases.h"

namespace orvanta::circles {
namespace {

using nlohmann::json;
using testing::CommandCase;
using testing::RefusedCase;
using testing::Reply;

using CirclesInvoke = testing::InvokeTest;

// Takes the case by value, so a braced row can be wrapped in place inside the table, and swaps its
// default answer for the JSON text null. The wrapped rows are deletions, leaving, removals,
// nudges, reports and hides; the other rows keep the answer CommandCase starts with.
CommandCase null_answer(CommandCase c) {
  c.answer = "null";
  return c;
}

// Each row holds command, arguments, method, path and, where one is given, the exact body text.
// nlohmann::json sorts object keys, so expected bodies are written in alphabetical order whatever
// order the arguments have. Ids are percent-encoded in paths, so "a/b c" becomes a%2Fb%20c and
// stays one segment, while in a body "q/1" goes out raw. An empty id is not refused: it leaves an
// empty segment, as in sessions//map.
TEST_F(CirclesInvoke, EveryCommandSendsItsOneRequest) {
  // An explicit empty object, because a default-constructed json is null and the commands without
  // arguments are called with {}.
  const json none = json::object();
  // Empty values are treated per command, so a shared rule would break rows. circles_create drops
  // an empty courseCode and a null courseId but keeps an empty courseLabel, and turns an empty
  // timezone into UTC while " " passes as it is. circles_join drops an empty courseId, yet
  // circles_update_me sends it. Trimming differs too: names, message bodies and report reasons
  // lose outer white space, including U+3000, but typedAnswer " a " stays whole. A patch keeps
  // known keys, even null ones, and drops "Name" and "extra"; a patch that is no object becomes
  // {}.
  const std::vector<CommandCase> cases = {
      // circle records
      {"circles_list", none, "GET", "/circles"},
      {"circles_create",
       {{"clientId", "c1"},
        {"name", " \u3000Study  Group \n"},
        {"courseLabel", ""},
        {"courseCode", ""},
        {"courseId", nullptr},
        {"timezone", ""}},
       "POST",
       "/circles",
       R"({"clientId":"c1","courseLabel":"","name":"Study  Group","timezone":"UTC"})"},
      {"circles_create",
       {{"clientId", ""},
        {"name", "   "},
        {"courseLabel", "L"},
        {"courseCode", "CS1"},
        {"courseId", "x"},
        {"targetSize", -3},
        {"timezone", " "}},
       "POST",
       "/circles",
       R"({"clientId":"","courseCode":"CS1","courseId":"x","courseLabel":"L","name":"","targetSize":-3,"timezone":" "})"},
      {"circles_get", {{"circleId", "a/b c"}}, "GET", "/circles/a%2Fb%20c"},
      {"circles_update",
       {{"circleId", "c"},
        {"patch",
         {{"name", "N"},
          {"Name", "n"},
          {"extra", 1},
          {"timezone", "T"},
          {"weeklyOpenDow", nullptr},
          {"sponsorMemberId", {1}}}}},
       "PATCH",
       "/circles/c",
       R"({"name":"N","sponsorMemberId":[1],"timezone":"T","weeklyOpenDow":null})"},
      {"circles_update", {{"circleId", "c"}, {"patch", nullptr}}, "PATCH", "/circles/c", "{}"},
      {"circles_update", {{"circleId", "c"}, {"patch", {"name"}}}, "PATCH", "/circles/c", "{}"},
      null_answer({"circles_delete", {{"circleId", "c"}}, "DELETE", "/circles/c"}),
      // invites and membership
      {"circles_create_invite", {{"circleId", "c"}}, "POST", "/circles/c/invites", "{}"},
      {"circles_create_invite",
       {{"circleId", "c"}, {"maxUses", 0}, {"ttlDays", -1}},
       "POST",
       "/circles/c/invites",
       R"({"maxUses":0,"ttlDays":-1})"},
      {"circles_join",
       {{"code", "K/1"}, {"courseId", ""}},
       "POST",
       "/circles/join",
       R"({"code":"K/1"})"},
      {"circles_join",
       {{"code", "K"}, {"courseId", "m"}},
       "POST",
       "/circles/join",
       R"({"code":"K","courseId":"m"})"},
      {"circles_update_me",
       {{"circleId", "c"}, {"courseId", ""}, {"displayName", " \t "}},
       "PATCH",
       "/circles/c/me",
       R"({"courseId":"","displayName":""})"},
      {"circles_update_me",
       {{"circleId", "c"}, {"displayName", " Ann "}},
       "PATCH",
       "/circles/c/me",
       R"({"displayName":"Ann"})"},
      {"circles_update_me", {{"circleId", "c"}}, "PATCH", "/circles/c/me", "{}"},
      null_answer({"circles_leave", {{"circleId", "c"}}, "POST", "/circles/c/leave"}),
      null_answer({"circles_remove_member",
                   {{"circleId", "c"}, {"memberId", ""}},
                   "DELETE",
                   "/circles/c/members/"}),
      // library
      {"circles_library_add",
       {{"circleId", "c"}, {"clientId", "k"}, {"kind", "flashcard_set"}, {"refId", ""}},
       "POST",
       "/circles/c/library",
       R"({"clientId":"k","kind":"flashcard_set","refId":""})"},
      {"circles_library_add",
       {{"circleId", "c"}, {"clientId", "k"}, {"kind", "quiz_set"}, {"refId", "r"}},
       "POST",
       "/circles/c/library",
       R"({"clientId":"k","kind":"quiz_set","refId":"r"})"},
      null_answer({"circles_library_remove",
                   {{"circleId", "c"}, {"itemId", "i"}},
                   "DELETE",
                   "/circles/c/library/i"}),
      {"circles_library_open",
       {{"circleId", "c"}, {"itemId", "i/1"}},
       "GET",
       "/circles/c/library/i%2F1/open"},
      {"circles_library_save",
       {{"circleId", "c"}, {"itemId", "i"}, {"moduleId", ""}},
       "POST",
       "/circles/c/library/i/save",
       "{}"},
      {"circles_library_save",
       {{"circleId", "c"}, {"itemId", "i"}, {"moduleId", "m 1"}},
       "POST",
       "/circles/c/library/i/save",
       R"({"moduleId":"m 1"})"},
      // sessions
      {"circles_session_start",
       {{"circleId", "a/b c"}, {"kind", "exam_review"}},
       "POST",
       "/circles/a%2Fb%20c/sessions",
       R"({"kind":"exam_review"})"},
      {"circles_sessions", {{"circleId", "c"}}, "GET", "/circles/c/sessions"},
      {"circles_session_get",
       {{"circleId", "c"}, {"sessionId", "\u00e9"}},
       "GET",
       "/circles/c/sessions/%C3%A9"},
      {"circles_lock",
       {{"circleId", "c"}, {"sessionId", "s"}},
       "POST",
       "/circles/c/sessions/s/lock"},
      null_answer({"circles_nudge",
                   {{"circleId", "c"}, {"sessionId", "s"}},
                   "POST",
                   "/circles/c/sessions/s/nudge"}),
      {"circles_map", {{"circleId", "c"}, {"sessionId", ""}}, "GET", "/circles/c/sessions//map"},
      {"circles_summary",
       {{"circleId", "c"}, {"sessionId", "s"}},
       "GET",
       "/circles/c/sessions/s/summary"},
      // session items and answers
      {"circles_item",
       {{"circleId", "c"}, {"sessionId", "s"}, {"questionId", "q/1"}},
       "GET",
       "/circles/c/sessions/s/items/q%2F1"},
      {"circles_item_step",
       {{"circleId", "c"},
        {"sessionId", "s"},
        {"questionId", "q/1"},
        {"action", "whycheck"},
        {"body", " why \n"},
        {"reply", "ignored"}},
       "POST",
       "/circles/c/sessions/s/items/q%2F1/whycheck",
       R"({"body":"why","clientId":""})"},
      {"circles_item_step",
       {{"circleId", "c"},
        {"sessionId", "s"},
        {"questionId", "q"},
        {"action", "rationale"},
        {"clientId", "k"},
        {"body", "because"}},
       "POST",
       "/circles/c/sessions/s/items/q/rationale",
       R"({"body":"because","clientId":"k"})"},
      {"circles_item_step",
       {{"circleId", "c"}, {"sessionId", "s"}, {"questionId", "q"}, {"action", "prompt-reply"}},
       "POST",
       "/circles/c/sessions/s/items/q/prompt-reply",
       R"({"reply":""})"},
      {"circles_item_step",
       {{"circleId", "c"},
        {"sessionId", "s"},
        {"questionId", "q"},
        {"action", "hint-seen"},
        {"body", "x"}},
       "POST",
       "/circles/c/sessions/s/items/q/hint-seen",
       "{}"},
      {"circles_answer",
       {{"circleId", "c"},
        {"sessionId", "s"},
        {"clientId", "k"},
        {"questionId", "q/1"},
        {"phase", "revote"},
        {"answeredAt", "t"}},
       "POST",
       "/circles/c/sessions/s/answers",
       R"({"answeredAt":"t","clientId":"k","phase":"revote","questionId":"q/1"})"},
      {"circles_answer",
       {{"circleId", "c"},
        {"sessionId", "s"},
        {"clientId", "k"},
        {"questionId", "q"},
        {"phase", "pre"},
        {"choiceIndex", -1},
        {"typedAnswer", " a "},
        {"confidence", nullptr},
        {"latencyMs", 5},
        {"answeredAt", "t"}},
       "POST",
       "/circles/c/sessions/s/answers",
       R"({"answeredAt":"t","choiceIndex":-1,"clientId":"k","latencyMs":5,"phase":"pre","questionId":"q","typedAnswer":" a "})"},
      // messages
      {"circles_messages", {{"circleId", "c"}}, "GET", "/circles/c/messages?limit=50"},
      {"circles_messages",
       {{"circleId", "c"}, {"limit", 0}, {"before", ""}},
       "GET",
       "/circles/c/messages?limit=1"},
      {"circles_messages",
       {{"circleId", "c"}, {"limit", 1000}, {"before", "x y"}},
       "GET",
       "/circles/c/messages?limit=200&before=x%20y"},
      {"circles_messages",
       {{"circleId", "c"}, {"limit", -5}},
       "GET",
       "/circles/c/messages?limit=1"},
      {"circles_message_send",
       {{"circleId", "c"}, {"body", "  "}, {"clientId", ""}},
       "POST",
       "/circles/c/messages",
       R"({"body":"","clientId":""})"},
      // moderation, follow-ups, goals and practice
      null_answer(
          {"circles_report",
           {{"circleId", "c"}, {"targetKind", "member"}, {"targetId", "t"}, {"reason", " spam \n"}},
           "POST",
           "/circles/c/reports",
           R"({"reason":"spam","targetId":"t","targetKind":"member"})"}),
      null_answer(
          {"circles_report",
           {{"circleId", "c"}, {"targetKind", "rationale"}, {"targetId", "t"}, {"reason", "  "}},
           "POST",
           "/circles/c/reports",
           R"({"reason":"","targetId":"t","targetKind":"rationale"})"}),
      null_answer({"circles_hide",
                   {{"circleId", "c"}, {"targetKind", "message"}, {"targetId", "m"}},
                   "POST",
                   "/circles/c/hide",
                   R"({"targetId":"m","targetKind":"message"})"}),
      {"circles_followups", {{"dueOnly", true}}, "GET", "/circles/followups?due=1"},
      {"circles_followups", {{"dueOnly", false}}, "GET", "/circles/followups?due=0"},
      {"circles_followup_answer",
       {{"followupId", "f 1/2"}, {"clientId", "k"}},
       "POST",
       "/circles/followups/f%201%2F2/answer",
       R"({"clientId":"k"})"},
      {"circles_followup_answer",
       {{"followupId", "f"}, {"clientId", "k"}, {"choiceIndex", 2}, {"typedAnswer", ""}},
       "POST",
       "/circles/followups/f/answer",
       R"({"choiceIndex":2,"clientId":"k","typedAnswer":""})"},
      {"circles_goals", {{"circleId", "c"}}, "GET", "/circles/c/goals?weeks=8"},
      {"circles_goals", {{"circleId", "c"}, {"weeks", 100}}, "GET", "/circles/c/goals?weeks=52"},
      {"circles_goals", {{"circleId", "c"}, {"weeks", -3}}, "GET", "/circles/c/goals?weeks=1"},
      {"circles_goals", {{"circleId", "c"}, {"weeks", 12}}, "GET", "/circles/c/goals?weeks=12"},
      {"circles_practice_start",
       {{"courseId", "c"}, {"moduleIds", json::array()}},
       "POST",
       "/circles/practice",
       R"({"courseId":"c"})"},
      {"circles_practice_start",
       {{"courseId", "c"}, {"moduleIds", {"a", ""}}},
       "POST",
       "/circles/practice",
       R"({"courseId":"c","moduleIds":["a",""]})"},
      {"circles_practice_list", none, "GET", "/circles/practice"},
  };
  // Out-of-range numbers in queries are clamped, not refused. limit is 50 when absent, 0 and -5
  // give 1, and 1000 gives 200; weeks is 8 when absent, -3 gives 1, 100 gives 52 and 12 passes
  // through. Numbers in bodies are not clamped: targetSize -3 and ttlDays -1 reach the service
  // unchanged.
  for (const auto& c : cases) testing::expect_case(*home_, *svc_, c);
}

// Two kinds of refusal meet here: arguments that are missing or of the wrong type, and text
// outside a closed set of values. The first kind wins when a call has both, so a bad kind without
// refId reports refId.
TEST_F(CirclesInvoke, ClosedValuesAndBadArgumentsAreRefusedBeforeAnyRequest) {
  // Builds the whole text for an absent key. For refId and circles_library_add it gives "invalid
  // args `refId` for command `circles_library_add`: command circles_library_add missing required
  // key refId", with key and command each named twice.
  auto missing = [](const std::string& key, const std::string& cmd) {
    return "invalid args `" + key + "` for command `" + cmd + "`: command " + cmd +
           " missing required key " + key;
  };
  // For a key that is present with a wrong type. The text ends in `*` where the detail would
  // stand, so these rows fix the key and the command but not the wording of the type error.
  auto refusal = [](const std::string& key, const std::string& cmd) {
    return "invalid args `" + key + "` for command `" + cmd + "`: *";
  };
  // The other arguments are valid, so kind alone can cause the refusal. Kinds match exactly: case,
  // a hyphen in place of the underscore and a leading space all count, and the error repeats the
  // raw text, hence the two spaces before "document" in one row.
  auto lib = [](const std::string& kind) {
    return json{{"circleId", "c"}, {"clientId", "k"}, {"kind", kind}, {"refId", "r"}};
  };
  // The action decides which arguments matter. whycheck and rationale need a body that is not
  // blank after trimming, where a no-break space counts as blank too; prompt-reply sends reply, ""
  // when absent; hint-seen sends {} even if a body is given. extra defaults to an empty object
  // because update throws on a null json.
  auto step = [](const std::string& action, json extra = json::object()) {
    json a = {{"circleId", "c"}, {"sessionId", "s"}, {"questionId", "q"}, {"action", action}};
    // update overwrites keys already present and adds new ones, so a row can supply body or reply
    // on top of the three ids and the action.
    a.update(extra);
    return a;
  };
  // Holds just the required keys of an answer. The optional choiceIndex, typedAnswer, confidence
  // and latencyMs are left out, and rows that need a broken call add or erase one key.
  auto answer = [](const std::string& phase) {
    return json{{"circleId", "c"},   {"sessionId", "s"}, {"clientId", "k"},
                {"questionId", "q"}, {"phase", phase},   {"answeredAt", "t"}};
  };
  // Shared by report and hide, whose accepted targets differ: "member" is fine for a report but
  // refused by hide, which does take "message". The reason is there because a report reads it.
  auto target = [](const std::string& kind) {
    return json{{"circleId", "c"}, {"targetKind", kind}, {"targetId", "t"}, {"reason", "r"}};
  };
  // Each row is a command, its arguments and the expected error. An argument the chosen action has
  // no use for is still checked for type: whycheck ignores a text reply, as the table above shows,
  // but refuses the call when reply is 5. One number inside moduleIds refuses the whole list.
  const std::vector<RefusedCase> cases = {
      {"circles_library_add", lib("Document"), "unknown library kind: Document"},
      {"circles_library_add", lib("quiz-set"), "unknown library kind: quiz-set"},
      {"circles_library_add", lib(" document"), "unknown library kind:  document"},
      {"circles_library_add", lib("flashcard"), "unknown library kind: flashcard"},
      {"circles_library_add", lib(""), "unknown library kind: "},
      // Every argument is read before the kind is tested.
      {"circles_library_add",
       {{"circleId", "c"}, {"clientId", "k"}, {"kind", "bad"}},
       missing("refId", "circles_library_add")},
      {"circles_session_start",
       {{"circleId", "c"}, {"kind", "Manual"}},
       "unknown session kind: Manual"},
      {"circles_session_start",
       {{"circleId", "c"}, {"kind", " manual"}},
       "unknown session kind:  manual"},
      {"circles_session_start", {{"circleId", "c"}, {"kind", ""}}, "unknown session kind: "},
      {"circles_lock", {{"circleId", "c"}}, missing("sessionId", "circles_lock")},
      {"circles_item_step", step("WhyCheck"), "unknown item step: WhyCheck"},
      {"circles_item_step", step("whycheck", {{"body", " \n\t\u00a0"}}), "empty body"},
      {"circles_item_step", step("rationale"), "empty body"},
      {"circles_item_step", step("whycheck", {{"body", "b"}, {"reply", 5}}),
       refusal("reply", "circles_item_step")},
      {"circles_answer", answer("Pre"), "unknown answer phase: Pre"},
      {"circles_answer",
       [&] {
         // The row needs an otherwise valid answer with one spoiled value, so it is built in a
         // lambda that is called on the spot.
         auto a = answer("pre");
         // A fraction is refused rather than cut to 2. The range is left alone: choiceIndex -1 is
         // sent on in the table above.
         a["choiceIndex"] = 2.5;
         return a;
       }(),
       refusal("choiceIndex", "circles_answer")},
      {"circles_answer",
       [&] {
         auto a = answer("pre");
         // The phase stays valid, so the absent answeredAt is the one thing left to complain
         // about.
         a.erase("answeredAt");
         return a;
       }(),
       missing("answeredAt", "circles_answer")},
      {"circles_report", target("Member"), "unknown report target: Member"},
      {"circles_hide", target("member"), "unknown hide target: member"},
      {"circles_hide", target("Message"), "unknown hide target: Message"},
      {"circles_create",
       {{"clientId", "c"},
        {"name", "n"},
        {"courseLabel", ""},
        {"targetSize", 1.5},
        {"timezone", ""}},
       refusal("targetSize", "circles_create")},
      {"circles_create",
       {{"clientId", "c"}, {"name", "n"}, {"courseLabel", ""}},
       missing("timezone", "circles_create")},
      {"circles_create_invite",
       {{"circleId", "c"}, {"ttlDays", 0.5}},
       refusal("ttlDays", "circles_create_invite")},
      {"circles_followups", json::object(), missing("dueOnly", "circles_followups")},
      {"circles_messages",
       {{"circleId", "c"}, {"limit", 2.5}},
       refusal("limit", "circles_messages")},
      {"circles_practice_start",
       {{"courseId", "c"}, {"moduleIds", {"a", 1}}},
       refusal("moduleIds", "circles_practice_start")},
  };
  for (const auto& c : cases) testing::expect_refused(*home_, *svc_, c);
}

// A service error reaches the caller as "api_error:" followed by JSON with the same four keys,
// code, details, message and status, whatever the service left out. Callers can therefore parse it
// without checking which keys exist.
TEST_F(CirclesInvoke, ServiceRefusalsBecomeTheirApiErrorText) {
  struct Case {
    Reply reply;
    std::string error;
  };
  // The rows walk through the fallbacks. A message is trimmed, so "  gone \n" becomes "gone", and
  // absent details become null. A code that is not text, here 7, becomes "", while a blank message
  // gives way to "request failed (409)" and the details object passes through. An empty 500 body
  // takes all the fallbacks at once.
  const std::vector<Case> cases = {
      {Reply::json(404, {{"error", {{"code", "not_found"}, {"message", "  gone \n"}}}}),
       R"(api_error:{"code":"not_found","details":null,"message":"gone","status":404})"},
      {Reply::json(409, {{"error", {{"code", 7}, {"message", " "}, {"details", {{"n", 1}}}}}}),
       R"x(api_error:{"code":"","details":{"n":1},"message":"request failed (409)","status":409})x"},
      {Reply::text(500, "", "application/json"),
       R"x(api_error:{"code":"","details":null,"message":"request failed (500)","status":500})x"},
  };
  for (const auto& c : cases) {
    // The rows share one method and path, so the reply of the row before is removed before the
    // next is set.
    svc_->clear_routes();
    // The route is written in encoded form because the fake service matches the path as sent,
    // while the command below gets the plain id "a/b".
    svc_->on("GET", "/circles/a%2Fb", c.reply);
    auto run = home_->run("circles_get", {{"circleId", "a/b"}});
    EXPECT_EQ(run.status, 1) << run.stderr_text;
    // The whole text is compared, so a change in key order or spacing of the error JSON fails here
    // as well.
    EXPECT_EQ(run.error, c.error);
  }
  // A 2xx answer that is not JSON fails with the reader's place of the fault.
  svc_->clear_routes();
  // The body opens an object and then breaks off at x. The 200 status does not rescue it: a
  // successful answer still has to parse.
  svc_->on("GET", "/circles", Reply::text(200, "{x", "application/json"));
  auto run = home_->run("circles_list", json::object());
  EXPECT_EQ(run.status, 1);
  // Looks just for the position fragment, which leaves the parser's wording and the exact column
  // free to change.
  EXPECT_NE(run.error.find(" at line 1 column "), std::string::npos) << run.error;
  // Empty and white-space answers are null.
  svc_->on("GET", "/circles", Reply::text(200, " \n", "application/json"));
  // The reply set just above takes over from "{x" without clear_routes, since a later route for
  // the same method and path replaces the earlier one.
  run = home_->run("circles_list", json::object());
  // The output is JSON text, so this is the word null and not an empty string.
  EXPECT_EQ(run.output, "null") << run.stderr_text;
}

TEST_F(CirclesInvoke, InvitePreviewGoesWithoutTheTokenAndNeverRenews) {
  // The # has to be sent as %23: left raw it would start a URL fragment, and the service would see
  // the code cut to "a/b".
  svc_->on("GET", "/circles/invites/a%2Fb%23c", Reply::json(200, {{"circle", "C"}}));
  auto run = home_->run("circles_invite_preview", {{"code", "a/b#c"}});
  EXPECT_EQ(run.status, 0) << run.stderr_text;
  EXPECT_EQ(run.output, R"({"circle":"C"})");
  // ASSERT and not EXPECT, because the next line indexes the first request and must not run on an
  // empty list.
  ASSERT_EQ(svc_->requests().size(), 1u);
  // The home does hold a session, as the refresh token read at the end shows, so the missing
  // header comes from the command and not from a lack of tokens.
  EXPECT_FALSE(svc_->requests()[0].has_header("authorization"));

  // Drops the recorded first call, so that the count of one further down speaks for the 401 call
  // alone.
  svc_->clear_requests();
  svc_->on("GET", "/circles/invites/k",
           Reply::json(401, {{"error", {{"code", "expired"}, {"message", "Expired"}}}}));
  // A 401 with a stored session is the situation in which renewing would be tempting. This command
  // has to hand the refusal straight to the caller.
  run = home_->run("circles_invite_preview", {{"code", "k"}});
  EXPECT_EQ(run.error,
            R"(api_error:{"code":"expired","details":null,"message":"Expired","status":401})");
  // One request: no refresh, no resend, and the stored session is untouched.
  ASSERT_EQ(svc_->requests().size(), 1u);
  // value_or turns a deleted token into "", which fails the comparison cleanly instead of reading
  // an empty optional. An unchanged "ref-1" rules out both a renewal and a wipe.
  EXPECT_EQ(home_->token("refresh-token").value_or(""), "ref-1");
}

}  // namespace
}  // namespace orvanta::circles
