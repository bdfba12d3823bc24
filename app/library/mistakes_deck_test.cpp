/*
 * Runs the deck upload and the migration against the fake service with a stored session. One test
 * checks that two migrations of a module at once upload its deck a single time, the other how odd
 * replies are counted.
 */
#include "app/library/mistakes_deck.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/db/kv.h"
#include "testing/app/service_fixture.h"

namespace orvanta::library {
namespace {

using testing::Reply;
using testutil::ApiTest;

class MistakesDeck : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    stored_session("tok-1", "ref-1");
  }
};

TEST_F(MistakesDeck, OverlappingMigrationsOfAModuleUploadItsDeckOnce) {
  ASSERT_TRUE(kv_put("mistakes_deck:m1", R"({"name":"Old","cards":[{"front":"Q","back":"A"}]})"));
  // The first upload is answered only once a second one arrives, or after a while: migrations
  // that both read the row would both upload.
  svc.on("POST", "/modules/m1/flashcards/mistakes", [this](const testing::RecordedRequest&) {
    (void)svc.wait_for("POST", "/modules/m1/flashcards/mistakes", 2, std::chrono::seconds(2));
    return Reply::json(200, {{"added", 1}});
  });
  // With the module lock in place no second upload arrives, so the handler replies only after its
  // two-second wait. The thread that lost the race then finds the row gone and sends nothing.
  std::thread a([] { migrate_local_mistakes_deck("m1"); });
  std::thread b([] { migrate_local_mistakes_deck("m1"); });
  a.join();
  b.join();
  EXPECT_EQ(svc.count("POST", "/modules/m1/flashcards/mistakes"), 1u);
  EXPECT_EQ(kv_get("mistakes_deck:m1").value(), std::nullopt);
}

TEST_F(MistakesDeck, RepliesThatAreNotACountAddNothing) {
  std::vector<MistakeCard> cards(5, MistakeCard{"Q", "A", {}, false, std::nullopt});
  // All of these come with status 200, so the push succeeds and only the count falls back to 0.
  for (const char* reply :
       {R"({"added":"3"})", R"({"added":-1})", R"({"added":2.0})", "{}", "", "[3]"}) {
    svc.on("POST", "/modules/m/flashcards/mistakes", Reply::text(200, reply, "application/json"));
    auto r = push_mistake_cards("m", "d", cards);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 0u) << reply;
  }
  // An empty list makes no request, so the total stays at six: one per reply, as five cards fit in
  // one batch.
  EXPECT_EQ(push_mistake_cards("m", "d", {}).value(), 0u);
  EXPECT_EQ(svc.count("POST", "/modules/m/flashcards/mistakes"), 6u);
}

}  // namespace
}  // namespace orvanta::library
