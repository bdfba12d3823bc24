/*
 * Runs the import commands against a fake service and checks what is sent, what is refused and how
 * replies come back. One table covers request bodies and paths, another covers arguments that must
 * stop a command before any request, and the last test covers service errors and time limits. The
 * limits belong to the whole process, so the test that changes them also restores them.
 */
#include "app/imports/server_imports.h"

#include <gtest/gtest.h>

#include "app/imports/imports_control.h"
#include "testing/app/command_fixture.h"

namespace orvanta::imports {
namespace {

using orvanta::testing::Reply;

class ServerImports : public cmdtest::ServiceTest {};

TEST_F(ServerImports, BodiesAndPaths) {
  // Each row gives a command and its arguments, the request expected at the service, the service's
  // reply and the command's result. The web rows expect trimmed values and a normalised link; the
  // other rows expect spaces, an empty title and even "not a url" to pass through as given.
  const cmdtest::ThinCommandCase cases[] = {
      {"import_web",
       R"({"url":"  HTTPS://EXAMPLE.COM/a b ","moduleId":"m1","title":" T ","language":" fr "})",
       "POST", "/documents/import/web", "",
       R"({"language":"fr","moduleId":"m1","title":"T","url":"https://example.com/a%20b"})",
       R"({"id":"d1"})", R"({"id":"d1"})"},
      {"import_web", R"({"url":"http://a.example","moduleId":"m","title":"  ","language":null})",
       "POST", "/documents/import/web", "", R"({"moduleId":"m","url":"http://a.example/"})", "",
       "null"},
      {"import_quizlet", R"({"url":" q ","moduleId":"m","materialTitle":""})", "POST", "/quizlet",
       "", R"({"materialTitle":"","moduleId":"m","url":" q "})", "[1]", "[1]"},
      {"import_quizlet", R"({"url":"q","moduleId":"m","materialTitle":" A "})", "POST", "/quizlet",
       "", R"({"materialTitle":" A ","moduleId":"m","url":"q"})", "{}", "{}"},
      {"import_google_doc", R"({"url":"g","moduleId":"m","filename":null})", "POST",
       "/documents/import/google", "", R"({"moduleId":"m","url":"g"})", "{}", "{}"},
      {"import_google_doc", R"({"url":"g","moduleId":"m","filename":" f "})", "POST",
       "/documents/import/google", "", R"({"filename":" f ","moduleId":"m","url":"g"})", "{}",
       "{}"},
      {"import_youtube", R"({"url":"not a url","moduleId":"m"})", "POST", "/youtube", "",
       R"({"moduleId":"m","url":"not a url"})", R"({"ok":true})", R"({"ok":true})"},
  };
  cmdtest::expect_thin_commands(cases);
}

TEST_F(ServerImports, RefusalsSendNothing) {
  struct Case {
    const char* command;
    const char* args;
    std::string error;
  } cases[] = {
      {"import_web", R"({"url":"ftp://x","moduleId":"m"})",
       "[web_invalid_url] only http(s) links can be imported"},
      {"import_web", R"({"url":"http://","moduleId":"m"})", "[web_invalid_url] invalid link"},
      {"import_web", R"({"url":"https://a.example","moduleId":5})",
       "invalid args `moduleId` for command `import_web`: invalid type: integer `5`, expected a "
       "string"},
      {"import_youtube", R"({"moduleId":"m"})",
       "invalid args `url` for command `import_youtube`: command import_youtube missing required "
       "key "
       "url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Dropping earlier requests makes the emptiness check below speak for this case alone.
    svc_.clear_requests();
    EXPECT_EQ(text_of(cmdtest::call(c.command, Json::parse(c.args))), "error: " + c.error);
    EXPECT_TRUE(svc_.requests().empty());
  }
}

TEST_F(ServerImports, ServiceErrorsAndTimeLimitsComeBackUnchanged) {
  // The expected text joins the service's code, message and HTTP status.
  svc_.on("POST", "/youtube",
          Reply::json(422, {{"error", {{"code", "bad_video"}, {"message", "no such video"}}}}));
  EXPECT_EQ(text_of(cmdtest::call("import_youtube", {{"url", "y"}, {"moduleId", "m"}})),
            "error: [bad_video] no such video (422)");

  // Each import waits for its own limit, longer than the client's idle limit.
  svc_.on("POST", "/documents/import/web", Reply::json(200, {{"id", 1}}).after_ms(1500));
  svc_.on("POST", "/quizlet", Reply::json(200, {{"id", 2}}).after_ms(1500));
  // With replies delayed by 1.5 seconds, the web limit of 1 second must expire while the other
  // limit of 3 seconds must not. Reading the wrong field would flip both results.
  control::set_server_import_limits({1, 3});
  EXPECT_EQ(text_of(cmdtest::call("import_web", {{"url", "http://a.example"}, {"moduleId", "m"}})),
            std::string("error: ") + cmdtest::kNetworkText);
  EXPECT_EQ(text_of(cmdtest::call("import_quizlet", {{"url", "q"}, {"moduleId", "m"}})),
            R"({"id":2})");
  // Swapping the limits shows that the failure follows the limit and not the command.
  control::set_server_import_limits({3, 1});
  EXPECT_EQ(text_of(cmdtest::call("import_web", {{"url", "http://a.example"}, {"moduleId", "m"}})),
            R"({"id":1})");
  EXPECT_EQ(text_of(cmdtest::call("import_quizlet", {{"url", "q"}, {"moduleId", "m"}})),
            std::string("error: ") + cmdtest::kNetworkText);
  // An empty initialiser brings back the defaults of 180 and 300 seconds. EXPECT checks do not
  // stop the test, so this line still runs after one fails.
  control::set_server_import_limits({});
}

}  // namespace
}  // namespace orvanta::imports
