// The offline copy of a read view against the fake service and a real kv table.
#include "app/library/kv_cache.h"

#include <gtest/gtest.h>

#include "app/db/kv.h"
#include "testing/app/service_fixture.h"

namespace orvanta::library {
namespace {

using testutil::Reply;
using KvCache = testutil::ApiTest;

TEST_F(KvCache, AnswersWhenOffline) {
  svc.on("GET", "/streak", {Reply::json(200, {{"days", 4}}), Reply::json(503, nullptr)});
  stored_session("tok", "r");
  EXPECT_EQ(*fetch_json_with_kv_cache("/streak", "activity_streak"), Json({{"days", 4}}));
  EXPECT_EQ(*kv_get("activity_streak"), std::optional<std::string>(R"({"days":4})"));
  // The service fails now: the stored answer stands in.
  EXPECT_EQ(*fetch_json_with_kv_cache("/streak", "activity_streak"), Json({{"days", 4}}));

  // Without a stored answer the request's error comes through.
  auto none = fetch_json_with_kv_cache("/streak", "other_key");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "request failed (503)");

  // A stored text that no longer reads as JSON gives the reader's error.
  ASSERT_TRUE(kv_put("broken", "{oops"));
  auto broken = fetch_json_with_kv_cache("/streak", "broken");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find(" at line 1 column "), std::string::npos);
}

}  // namespace
}  // namespace orvanta::library
