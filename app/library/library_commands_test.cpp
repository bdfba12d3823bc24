/*
 * Calls the library commands by name, as a client would, against local test servers. It checks
 * what the handlers add to the library functions: argument checks, raw answers and JSON values.
 */
#include "app/library/library_commands.h"

#include <gtest/gtest.h>

#include "testing/app/raw_server.h"
#include "testing/app/service_fixture.h"

namespace orvanta {
namespace {

// SetUp binds the commands after the base fixture is ready.
class LibraryCommandsTest : public testutil::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    bind_library_commands(caller);
  }
  testutil::CommandCaller caller;
};

TEST_F(LibraryCommandsTest, RangesAnswerRawBytesAndOffsetsMustBeWholeUnsignedNumbers) {
  testutil::RawServer srv([](const std::string&) {
    return std::string(
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2-4/10\r\n"
        "Content-Length: 3\r\nConnection: close\r\n\r\nabc");
  });
  // Bytes 2 to 4 of a 10-byte file are asked for. The raw answer holds the total, 10, as eight
  // bytes with the lowest first, then the three bytes of content.
  auto r = caller.call("fetch_range", {{"url", srv.url("/f")}, {"start", 2}, {"len", 3}});
  ASSERT_TRUE(r.is_bytes()) << r.error_text();
  EXPECT_EQ(r.raw(), (Bytes{10, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'}));
  struct Case {
    Json start;
    const char* error;
  } cases[] = {
      {-1,
       "invalid args `start` for command `fetch_range`: invalid value: integer `-1`, expected u64"},
      {1.5,
       "invalid args `start` for command `fetch_range`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"3",
       "invalid args `start` for command `fetch_range`: invalid type: string \"3\", expected u64"},
  };
  for (const auto& c : cases) {
    auto bad = caller.call("fetch_range", {{"url", srv.url("/f")}, {"start", c.start}, {"len", 3}});
    ASSERT_TRUE(bad.is_error());
    EXPECT_EQ(bad.error_text(), c.error);
  }
  // One request in all: the three refused calls never reached the server.
  EXPECT_EQ(srv.heads().size(), 1u);
  // An uncached URL is answered with null, not with an error.
  auto none = caller.call("textbook_cached", {{"url", srv.url("/never")}});
  ASSERT_FALSE(none.is_error()) << none.error_text();
  EXPECT_TRUE(none.json().is_null());
}

TEST_F(LibraryCommandsTest, SyncAnswersWhetherAnythingChanged) {
  // The snapshot is unchanged, so the delta alone makes the answer true.
  svc.on("GET", "/onboarding/sync", testutil::Reply::empty(304));
  svc.on("GET", "/sync/delta", testutil::Reply::text(200, R"({"cursor":"c"})"));
  auto r = caller.call("sync_library");
  ASSERT_FALSE(r.is_error()) << r.error_text();
  EXPECT_EQ(r.json(), true);
}

}  // namespace
}  // namespace orvanta
