#pragma once
// Test helpers for command bodies that talk to the study service: a fresh data root with the
// guest scope open, an in-memory keyring holding an access token, the fake service as the API
// base, and calls through the real command table.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "app/api/api_base.h"
#include "app/api/api_control.h"
#include "app/api/token_store.h"
#include "app/commands/dispatch.h"
#include "app/core/app_handle.h"
#include "testing/app/api_fixture.h"
#include "testing/app/db_fixture.h"
#include "testing/fake_service/fake_service.h"

namespace orvanta::cmdtest {

using testutil::DbTest;

using testutil::MemoryKeyring;

// Records the events a command emits through its application handle.
class EventLog final : public AppHandle {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard<std::mutex> l(m_);
    events_.emplace_back(std::string(event), payload);
  }
  void emit_to(std::string_view, std::string_view event, const Json& payload) override {
    emit(event, payload);
  }
  std::vector<Json> payloads(const std::string& name) {
    std::lock_guard<std::mutex> l(m_);
    std::vector<Json> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }

 private:
  std::mutex m_;
  std::vector<std::pair<std::string, Json>> events_;
};

inline CommandResult call(const std::string& name, const Json& args,
                          std::shared_ptr<AppHandle> app = nullptr) {
  std::promise<CommandResult> done;
  auto fut = done.get_future();
  Invoke inv;
  inv.app = std::move(app);
  inv.webview_label = "main";
  inv.name = name;
  inv.json = std::make_shared<const Json>(args);
  inv.reply = [&done](CommandResult r) { done.set_value(std::move(r)); };
  if (!invoke_handler(std::move(inv))) return CommandResult::error("no such command " + name);
  return fut.get();
}

// One fake service per process, never destroyed: its server would otherwise wait out the
// keep-alive of the client's pooled connection at every teardown.
inline orvanta::testing::FakeService& shared_service() {
  static auto* svc = new orvanta::testing::FakeService();
  return *svc;
}

// The answer as JSON text, or "error: TEXT".
inline std::string answer_text(const CommandResult& r) {
  return r.is_error() ? "error: " + r.error_text() : r.json().dump();
}

class ServiceTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    svc_.clear_routes();
    svc_.clear_requests();
    auto keyring = std::make_shared<MemoryKeyring>();
    (void)keyring->write(kAccessTokenEntry, "tok-1");
    set_keyring_backend(keyring);
    control::reset_token_cache();
    set_api_base(svc_.base_url());
  }
  static std::string text_of(const CommandResult& r) { return answer_text(r); }
  orvanta::testing::FakeService& svc_ = shared_service();
};

// One thin command: a call, the one request it must send with the access token, and the answer
// it gives for the service's 200 reply.
struct ThinCommandCase {
  const char* command;
  const char* args;
  const char* method;
  const char* path;  // as sent, without the query
  const char* query;
  const char* body;    // the request's JSON, "" for no body
  const char* reply;   // the service's body
  const char* answer;  // the command's answer as JSON text, or "error: TEXT"
};

// Runs every case against the shared service and checks its answer and its one request.
inline void expect_thin_commands(std::span<const ThinCommandCase> cases) {
  auto& svc = shared_service();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    svc.clear_routes();
    svc.clear_requests();
    const std::string path = c.path;
    svc.on(c.method, path, orvanta::testing::Reply::text(200, c.reply, "application/json"));
    EXPECT_EQ(answer_text(call(c.command, Json::parse(c.args))), c.answer);
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].path, path);
    EXPECT_EQ(reqs[0].query, c.query);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-1");
    if (*c.body)
      EXPECT_EQ(reqs[0].json().dump(), c.body);
    else
      EXPECT_EQ(reqs[0].body, "");
  }
}

inline constexpr const char* kNetworkText =
    "[network] No internet connection. Please check your connection and try again.";

}  // namespace orvanta::cmdtest
