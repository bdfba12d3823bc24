#pragma once
// One row per command for the table tests over ov-invoke: the request the command must send
// (method, path with its query, exact body, time limit as traced by the tool) for a 200 answer,
// what it answers then, and its error text when the service answers 500 with an error body.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_service/fake_service.h"
#include "testing/invoke/invoke.h"

namespace orvanta::testing {

// A suite over one fake service and one home with a keyring holding "tok-1" and "ref-1".
class InvokeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new FakeService();
    home_ = new InvokeHome();
    std::string why;
    if (!home_->start(why)) {
      skip_ = why;
      return;
    }
    if (!home_->set_tokens("tok-1", "ref-1")) {
      broken_ = "the keyring did not keep the tokens";
      return;
    }
    home_->set_api_base(svc_->base_url());
    home_->set_downloads(home_->home() / "Downloads");
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (!broken_.empty()) FAIL() << broken_;
    svc_->clear_routes();
    svc_->clear_requests();
  }
  // Never destroyed: the service's threads and the keyring's bus live for the process.
  static inline FakeService* svc_ = nullptr;
  static inline InvokeHome* home_ = nullptr;
  static inline std::string skip_;
  static inline std::string broken_;
};

// The error body every row is answered with in its failing run, and its two texts.
inline nlohmann::json failing_body() {
  return {{"error", {{"code", "boom"}, {"message", " Broke "}}}};
}
inline const std::string kTypedError =
    R"(api_error:{"code":"boom","details":null,"message":"Broke","status":500})";
inline const std::string kPlainError = "[boom] Broke (500)";
inline const std::string kNetworkText =
    "[network] No internet connection. Please check your connection and try again.";
// What a command answers when the body breaks off after the head.
inline const std::string kCutBodyText =
    "[network] The service's answer broke off before it was complete. Please try again.";

struct CommandCase {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  std::string method;
  std::string path;                                  // as sent, with the query
  std::optional<std::string> body = std::nullopt;    // exact text; none: sent without a body
  std::optional<int> limit = std::nullopt;           // the request's own time limit
  std::string reply = R"({"ok":1})";                 // the 200 answer's body
  std::optional<std::string> answer = std::nullopt;  // none: the reply as it came
  std::string error = kTypedError;                   // the answer to the 500
  // Reads with a stored copy answer it to the 500 instead of failing.
  std::optional<std::string> stored_answer = std::nullopt;
  std::vector<std::string> options = {};
};

inline std::string path_and_query(const RecordedRequest& r) {
  return r.query.empty() ? r.path : r.path + "?" + r.query;
}

inline std::string route_of(const std::string& path) { return path.substr(0, path.find('?')); }

// Runs the case twice (200, then 500) and checks the one request of each run.
inline void expect_case(InvokeHome& home, FakeService& svc, const CommandCase& c) {
  SCOPED_TRACE(c.name + " " + c.args.dump());
  for (int failing = 0; failing < 2; ++failing) {
    svc.clear_routes();
    svc.clear_requests();
    const std::string route = route_of(c.path);
    if (failing)
      svc.on(c.method, route, Reply::json(500, failing_body()));
    else
      svc.on(c.method, route, Reply::text(200, c.reply, "application/json"));
    InvokeRun run = home.run(c.name, c.args, c.options);
    auto got = svc.requests();
    ASSERT_EQ(got.size(), 1u) << run.stderr_text;
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(path_and_query(got[0]), c.path);
    EXPECT_EQ(got[0].header("authorization"), "Bearer tok-1") << run.stderr_text;
    if (c.body) {
      EXPECT_EQ(got[0].body, *c.body);
      EXPECT_EQ(got[0].header("content-type"), "application/json");
    } else {
      EXPECT_EQ(got[0].body, "") << "a request without a body";
    }
    ASSERT_EQ(run.requests.size(), 1u) << run.stderr_text;
    EXPECT_EQ(run.requests[0].limit_seconds, c.limit);
    if (failing && c.stored_answer) {
      EXPECT_EQ(run.status, 0) << run.stderr_text;
      EXPECT_EQ(run.output, *c.stored_answer);
    } else if (failing) {
      EXPECT_EQ(run.status, 1) << run.stderr_text;
      EXPECT_EQ(run.error, c.error);
    } else {
      EXPECT_EQ(run.status, 0) << run.stderr_text;
      EXPECT_EQ(run.output, c.answer.value_or(c.reply));
    }
  }
}

// A call the command refuses before any request: its error text, and nothing sent.
struct RefusedCase {
  std::string name;
  nlohmann::json args;
  std::string error;  // exact, or a prefix when it ends in "*"
};

inline void expect_refused(InvokeHome& home, FakeService& svc, const RefusedCase& c) {
  SCOPED_TRACE(c.name + " " + c.args.dump());
  svc.clear_requests();
  InvokeRun run = home.run(c.name, c.args);
  EXPECT_EQ(run.status, 1) << run.stderr_text;
  if (!c.error.empty() && c.error.back() == '*')
    EXPECT_EQ(run.error.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1));
  else
    EXPECT_EQ(run.error, c.error);
  EXPECT_TRUE(run.requests.empty());
  EXPECT_TRUE(svc.requests().empty());
}

}  // namespace orvanta::testing
