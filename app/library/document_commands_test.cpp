// The document commands through the real command table against the fake service.
#include "app/library/document_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/app/command_fixture.h"

namespace orvanta {
namespace {

using cmdtest::call;
using orvanta::testing::Reply;

class DocumentCommandTest : public cmdtest::ServiceTest {};

TEST_F(DocumentCommandTest, ThinCommandsSendTheirRequests) {
  // A row reads from command and arguments to the expected method and path, and ends with the
  // service's reply and the text the command must return. The ids with slashes show that the path
  // is escaped while the JSON body keeps "m/2" as it is.
  const cmdtest::ThinCommandCase cases[] = {
      {"list_documents", "{}", "GET", "/documents", "", "", "[]", "[]"},
      {"list_my_files", "{}", "GET", "/documents/my-files", "", "", "[2]", "[2]"},
      {"get_library", "{}", "GET", "/library", "", "", R"({"l":1})", R"({"l":1})"},
      {"move_document", R"({"id":"d/1","moduleId":"m/2"})", "POST", "/documents/d%2F1/move", "",
       R"({"moduleId":"m/2"})", "{}", "{}"},
      {"retry_document", R"({"id":"d1"})", "POST", "/documents/d1/retry", "", "", "", "null"},
      {"delete_document", R"({"id":"d1"})", "DELETE", "/documents/d1", "", "", "{}", "null"},
  };
  cmdtest::expect_thin_commands(cases);
}

TEST_F(DocumentCommandTest, ErrorsAndRefusedArguments) {
  // A 200 status with a broken body must still come back as an error.
  svc_.on("GET", "/library", Reply::text(200, "{oops", "application/json"));
  EXPECT_EQ(text_of(call("get_library", Json::object())).rfind("error: ", 0), 0u);
  // Counted here because get_library has already made a request; the refused move must add none.
  size_t before = svc_.requests().size();
  EXPECT_EQ(text_of(call("move_document", {{"id", "d"}})),
            "error: invalid args `moduleId` for command `move_document`: command move_document "
            "missing required key moduleId");
  EXPECT_EQ(svc_.requests().size(), before);
  // Nothing is expected to listen on this port, so the connection itself fails.
  set_api_base("http://127.0.0.1:1");
  EXPECT_EQ(text_of(call("list_documents", Json::object())),
            std::string("error: ") + cmdtest::kNetworkText);
}

}  // namespace
}  // namespace orvanta
