// Local commands beside a thousand service calls that the service holds: through the real
// command table, the local ones answer at once and every held call has been sent.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "app/api/api_base.h"
#include "testing/app/command_fixture.h"
#include "testing/app/holding_server.h"

namespace orvanta {
namespace {

using Clock = std::chrono::steady_clock;

class SlowService : public cmdtest::ServiceTest {};

TEST_F(SlowService, LocalCommandsAnswerWhileAThousandCallsWaitAndEveryCallIsSent) {
  constexpr int kSlowCalls = 1000;
  testutil::HoldingServer held(std::chrono::seconds(60));
  set_api_base(held.base_url());

  std::vector<std::future<CommandResult>> slow;
  std::vector<std::promise<CommandResult>> answers(kSlowCalls);
  for (int i = 0; i < kSlowCalls; ++i) {
    slow.push_back(answers[i].get_future());
    Invoke inv;
    inv.name = "exams_list";
    inv.webview_label = "main";
    inv.json = std::make_shared<const Json>(Json::object());
    inv.reply = [p = &answers[i]](CommandResult r) { p->set_value(std::move(r)); };
    ASSERT_TRUE(invoke_handler(std::move(inv)));
  }
  // Every call reaches the service while the others are still held.
  EXPECT_TRUE(held.wait_received(kSlowCalls, std::chrono::seconds(20)))
      << held.received() << " of " << kSlowCalls << " calls were sent";

  for (const char* local : {"device_id", "db_courses", "db_terms"}) {
    SCOPED_TRACE(local);
    const auto start = Clock::now();
    CommandResult r = cmdtest::call(local, Json::object());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_FALSE(r.is_error()) << r.error_text();
    // Far below the service's hold; the figure itself is the benchmark's.
    EXPECT_LT(took.count(), 5000);
  }
  for (auto& f : slow) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  held.release();
  for (auto& f : slow) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    CommandResult r = f.get();
    EXPECT_FALSE(r.is_error()) << r.error_text();
  }
}

}  // namespace
}  // namespace orvanta
