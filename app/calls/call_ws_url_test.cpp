/*
 * Checks call_ws_url without a network: a table of bases and targets runs through it, and each
 * result is compared with a whole URL or with the start of an error text. The refused rows pin the
 * rules that keep the token on the API host.
 */
#include <gtest/gtest.h>

#include "app/calls/call_socket.h"

namespace orvanta::calls {
namespace {

// The optional parts default to none, so a row spells out what it needs. An empty string is a
// different input from none, though both leave the part out of the query.
CallWsTarget target(std::string path, std::vector<std::string> docs,
                    std::optional<std::string> plan = std::nullopt,
                    std::optional<std::string> language = std::nullopt,
                    std::optional<bool> resume = std::nullopt,
                    std::optional<std::uint32_t> slide = std::nullopt) {
  CallWsTarget t;
  t.ws_path = std::move(path);
  t.docs = std::move(docs);
  t.lesson_plan_id = std::move(plan);
  t.language = std::move(language);
  t.resume = resume;
  t.slide = slide;
  return t;
}

TEST(CallWsUrl, QueryPartsInOrderAndOnlyTheApiHost) {
  struct Case {
    const char* base;
    CallWsTarget target;
    const char* url;  // the URL, or the start of the error text after "!"
  };
  // Slide 0 is kept because resume is true, while slide 3 is dropped where resume is false or
  // absent. A comma inside an id becomes %2C, so it cannot be taken for the bare comma between
  // ids.
  const Case cases[] = {
      {"http://127.0.0.1:8080", target("/ws/c", {"a", "b"}, "p 1", std::nullopt, true, 0),
       "ws://127.0.0.1:8080/ws/c?docs=a,b&lessonPlanId=p%201&resume=1&slide=0"},
      {"https://api.example.com/", target("/ws", {}, std::nullopt, std::nullopt, std::nullopt, 3),
       "wss://api.example.com/ws"},
      {"https://api.example.com/v1", target("/ws", {"a,b", "c d/e"}, "", "en US", false, 3),
       "wss://api.example.com/v1/ws?docs=a%2Cb,c%20d%2Fe&language=en%20US"},
      {"http://h", target("/ws", {"d"}, "p", "fr", true, std::nullopt),
       "ws://h/ws?docs=d&lessonPlanId=p&language=fr&resume=1"},
      // The token must not leave the API host.
      {"http://h", target("ws/c", {}), "!invalid call websocket path"},
      {"http://h", target("", {}), "!invalid call websocket path"},
      {"http://h", target("//evil.example/x", {}), "!invalid call websocket path"},
      {"http://h", target("/x@evil.example", {}), "!invalid call websocket path"},
      {"http://h", target("/x\\y", {}), "!invalid call websocket path"},
      {"http://h", target("/x#y", {}), "!invalid call websocket path"},
      {"http://h", target("/x\ny", {}), "!invalid call websocket path"},
      {"http://h", target("/x\x7f", {}), "!invalid call websocket path"},
      {"ftp://h", target("/ws", {}), "!the API base URL is not an http or https URL"},
      {"h.example", target("/ws", {}), "!the API base URL is not an http or https URL"},
      {"http://user@h", target("/ws", {}),
       "!the call websocket must go to the API base URL's own host"},
  };
  for (const auto& c : cases) {
    auto got = call_ws_url(c.base, c.target);
    std::string want = c.url;
    if (want[0] == '!') {
      ASSERT_FALSE(got) << c.base << c.target.ws_path << " gave " << *got;
      // Compares as many characters as follow the "!", so one prefix covers both path errors,
      // whatever reason comes after it.
      EXPECT_EQ(got.error().substr(0, want.size() - 1), want.substr(1));
    } else {
      ASSERT_TRUE(got) << c.base << c.target.ws_path << ": " << got.error();
      EXPECT_EQ(*got, want);
    }
  }
}

}  // namespace
}  // namespace orvanta::calls
