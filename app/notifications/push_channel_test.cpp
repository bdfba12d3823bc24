#include "app/notifications/push_channel.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "testing/app/notifier.h"
#include "testing/app/service_fixture.h"

namespace orvanta::notifications {
namespace {

using testutil::fresh_id;
using testutil::RecordingNotifier;

// One frame the peer sends: text, or binary when `binary` is set.
struct Frame {
  std::string data;
  bool binary = false;
};

// A websocket peer on 127.0.0.1 serving "/notifications/ws" from its own thread and context.
// Each connection gets the frames of its turn (the last turn repeats), then is closed.
class WsPeer {
 public:
  explicit WsPeer(std::vector<std::vector<Frame>> turns) : turns_(std::move(turns)) {
    std::promise<int> port;
    auto ready = port.get_future();
    thread_ = std::thread([this, &port] { run(port); });
    port_ = ready.get();
  }
  ~WsPeer() {
    g_main_context_invoke(ctx_, +[](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<std::string> authorizations() {
    std::lock_guard l(m_);
    return auths_;
  }

 private:
  void run(std::promise<int>& port) {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    SoupServer* server = soup_server_new(nullptr, nullptr);
    soup_server_add_websocket_handler(server, "/notifications/ws", nullptr, nullptr, &on_ws, this,
                                      nullptr);
    GError* err = nullptr;
    soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err);
    GSList* uris = soup_server_get_uris(server);
    port.set_value(uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0);
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    g_main_loop_run(loop_);
    for (auto* c : conns_) g_object_unref(c);
    soup_server_disconnect(server);
    g_object_unref(server);
    while (g_main_context_pending(ctx_)) g_main_context_iteration(ctx_, FALSE);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  static void on_ws(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn,
                    gpointer user) {
    auto* self = static_cast<WsPeer*>(user);
    const char* auth =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
    std::size_t turn;
    {
      std::lock_guard l(self->m_);
      self->auths_.push_back(auth ? auth : "");
      turn = std::min(self->auths_.size() - 1, self->turns_.size() - 1);
    }
    self->conns_.push_back(static_cast<SoupWebsocketConnection*>(g_object_ref(conn)));
    for (const auto& f : self->turns_[turn]) {
      if (f.binary) {
        soup_websocket_connection_send_binary(conn, f.data.data(), f.data.size());
      } else {
        soup_websocket_connection_send_text(conn, f.data.c_str());
      }
    }
    soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  }

  std::vector<std::vector<Frame>> turns_;
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  int port_ = 0;
  std::mutex m_;
  std::vector<std::string> auths_;
  std::vector<SoupWebsocketConnection*> conns_;
};

TEST(PushChannelUrl, SchemesAndFinalSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/notifications/ws"},
      {"https://api.example.com/v1/", "wss://api.example.com/v1/notifications/ws"},
      {"https://api.example.com///", "wss://api.example.com/notifications/ws"},
      {"HTTPS://api.example.com", "HTTPS://api.example.com/notifications/ws"},
      {"api.example.com", "api.example.com/notifications/ws"},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(push_channel_url(base), url) << base;
}

TEST(PushChannelDelay, DoublesToTheCapAndResetsAfterALongAttempt) {
  struct Case {
    std::uint32_t delay;
    std::int64_t elapsed;
    std::uint32_t next;
  };
  const Case cases[] = {{5, 0, 10}, {10, 29, 20}, {80, 3, 160}, {149, 0, 298},
                        {150, 0, 300}, {300, 0, 300}, {300, 30, 5}, {40, 45, 5}};
  for (const auto& c : cases)
    EXPECT_EQ(next_push_delay(c.delay, c.elapsed), c.next) << c.delay << " after " << c.elapsed;
}

TEST(PushChannelHeader, ControlCharactersOtherThanTabAreRefused) {
  EXPECT_TRUE(valid_header_value("abc.def\tghi"));
  EXPECT_FALSE(valid_header_value("abc\ndef"));
  EXPECT_FALSE(valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(valid_header_value("a\x7f"));
}

TEST(PushFrame, DismissFramesRepeatButDismissMessagesCountOncePerId) {
  auto handle = std::make_shared<orvanta::testutil::RecordingHandle>();
  auto notifier = std::make_shared<RecordingNotifier>();
  set_desktop_notifier(notifier);
  auto id = fresh_id();
  Json message = {{"id", id}, {"title", "t"}, {"body", "b"},
                  {"data", {{"kind", "dismiss"}, {"questionId", "q9"}}}};
  for (int i = 0; i < 2; ++i) {
    handle_push_frame(handle, R"({"kind":"dismiss","notificationIds":[3]})");
    handle_push_frame(handle, message.dump());
    handle_push_frame(handle, R"([)" + std::to_string(fresh_id()) + R"(,"t"])");  // too short
  }
  EXPECT_EQ(handle->count("notification:dismiss"), 3u);
  EXPECT_EQ(handle->count("notification:new"), 0u);
  EXPECT_TRUE(notifier->shown().empty());
  EXPECT_EQ(handle->events[1].second, Json::parse(R"({"questionId":"q9","notificationIds":[]})"));
  set_desktop_notifier(nullptr);
}

class PushLoopTest : public orvanta::testutil::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    notifier = std::make_shared<RecordingNotifier>();
    set_desktop_notifier(notifier);
  }
  void TearDown() override {
    set_desktop_notifier(nullptr);
    ApiTest::TearDown();
  }
  // Real clock; sleeps are recorded, not slept, and the loop ends after `limit` of them.
  PushLoopHooks hooks(std::size_t limit) {
    PushLoopHooks h;
    h.now = [] { return std::chrono::steady_clock::now(); };
    h.sleep = [this, limit](std::chrono::seconds d) {
      sleeps.push_back(static_cast<int>(d.count()));
      return sleeps.size() < limit;
    };
    return h;
  }
  std::shared_ptr<RecordingNotifier> notifier;
  std::vector<int> sleeps;
};

TEST_F(PushLoopTest, FramesBecomeEventsAndAClosedConnectionIsRetried) {
  stored_session("tok-1", "r1");
  auto id = fresh_id();
  Json msg = {{"id", id}, {"title", "New quiz"}, {"body", "Ready"},
              {"data", {{"kind", "quiz"}, {"moduleId", "m1"}}}};
  WsPeer peer({{
      {"not json"},
      {"binary", true},
      {msg.dump() + " x"},
      {R"({"kind":"dismiss","questionId":"q1"})"},
      {" " + msg.dump() + "\n"},
      {msg.dump()},
  }});
  set_api_base(peer.base_url());
  run_push_loop(handle, hooks(2));

  ASSERT_EQ(peer.authorizations().size(), 2u);
  EXPECT_EQ(peer.authorizations()[0], "Bearer tok-1");
  EXPECT_EQ(sleeps, (std::vector<int>{10, 20}));
  ASSERT_EQ(notifier->shown().size(), 1u);
  EXPECT_EQ(notifier->shown()[0].first, "New quiz");
  // Both connections carry the dismiss frame; it has no id, so it reaches the UI every time.
  EXPECT_EQ(handle->count("notification:dismiss"), 2u);
  ASSERT_EQ(handle->count("notification:new"), 1u);
  ASSERT_GE(handle->events.size(), 2u);
  EXPECT_EQ(handle->events[0].first, "notification:dismiss");
  EXPECT_EQ(handle->events[0].second, Json::parse(R"({"questionId":"q1","notificationIds":[]})"));
  EXPECT_EQ(handle->events[1].second,
            Json({{"id", id}, {"route", "/modules/m1/quiz"}, {"kind", "quiz"}, {"notificationId", nullptr}}));
}

TEST_F(PushLoopTest, RefusedConnectionsBackOffToTheCap) {
  stored_session("tok-1", "r1");
  int closed_port;
  {
    WsPeer gone(std::vector<std::vector<Frame>>(1));
    closed_port = std::stoi(gone.base_url().substr(17));
  }
  set_api_base("http://127.0.0.1:" + std::to_string(closed_port));
  run_push_loop(handle, hooks(8));
  EXPECT_EQ(sleeps, (std::vector<int>{10, 20, 40, 80, 160, 300, 300, 300}));
}

TEST_F(PushLoopTest, AnAttemptLasting30SecondsOrMoreResetsTheDelay) {
  stored_session("tok-1", "r1");
  set_api_base("http://127.0.0.1:1");
  auto h = hooks(3);
  auto t = std::make_shared<std::chrono::steady_clock::time_point>();
  h.now = [t] { return *t += std::chrono::seconds(45); };
  run_push_loop(handle, h);
  EXPECT_EQ(sleeps, (std::vector<int>{5, 5, 5}));
}

TEST_F(PushLoopTest, SignedOutWaitsWithoutConnecting) {
  WsPeer peer(std::vector<std::vector<Frame>>(1));
  set_api_base(peer.base_url());
  run_push_loop(handle, hooks(3));
  EXPECT_EQ(sleeps, (std::vector<int>{15, 15, 15}));
  EXPECT_TRUE(peer.authorizations().empty());
  // Signed in at the next check: it connects.
  sleeps.clear();
  stored_session("tok-2", "r2");
  run_push_loop(handle, hooks(1));
  ASSERT_EQ(peer.authorizations().size(), 1u);
  EXPECT_EQ(peer.authorizations()[0], "Bearer tok-2");
}

}  // namespace
}  // namespace orvanta::notifications
