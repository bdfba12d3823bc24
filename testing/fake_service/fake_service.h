#pragma once
// A scripted stand-in for the study service (and for the sign-in providers' endpoints), serving
// plain HTTP on 127.0.0.1 at a free port. Every request is recorded before it is answered.
//
// Typical use in a test:
//
//   orvanta::testing::FakeService svc;                        // listening once constructed
//   orvanta::set_api_base(svc.base_url());                    // "http://127.0.0.1:PORT"
//   svc.on("POST", "/auth/sign-in", Reply::json(200, {{"accessToken", "a1"}, ...}));
//   svc.on("GET", "/auth/me", {Reply::json(401, {...}), Reply::json(200, {...})});  // in order,
//                                                                                // last repeats
//   svc.on("GET", "/items/*", [](const RecordedRequest& r) { return Reply::text(200, r.path); });
//   svc.on("GET", "/stream", Reply::sse({{sse_event("delta", "{\"t\":1}"), 50}, ...}));
//   svc.on("GET", "/slow", Reply::json(200, {}).after_ms(3000));   // head after 3 s
//   svc.on("GET", "/never", Reply::hang_forever());               // head never comes
//   ... run the code under test ...
//   ASSERT_EQ(svc.count("POST", "/auth/sign-in"), 1u);
//   auto req = svc.last("POST", "/auth/sign-in");
//   EXPECT_EQ(req.header("authorization"), "");                   // header names: any case
//   EXPECT_EQ(req.json()["email"], "a@b.c");
//
// Paths match exactly as sent (escapes such as %2F are not decoded; the query is not part of
// the path); a path ending in "*" matches every
// path with that prefix. A later `on` for the same method and path replaces the earlier script.
// An unscripted request is answered 404 with {"code":"not_scripted","message":"METHOD PATH"}.
// For trying commands by hand, build/testing/fake_service/fake-serve SCRIPT.json runs one as a
// process (see serve/fake_serve.cpp for the script form) and prints its base URL.
//
// Every answer closes its connection (no keep-alive), so the service stops at once; a service
// made with FakeService::KeepAlive{} keeps a connection open after the answers marked
// `kept_open()`, for the client to send its next request on.
// Hanging replies are released when the service is destroyed (or by `release_hangs`).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::testing {

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, percent-escapes kept, without the query
  std::string query;  // raw text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> params;   // decoded query parameters
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // First value of a header (name compared without case), "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
  // First value of a query parameter, "" when absent.
  std::string param(const std::string& name) const;
  // The body parsed as JSON; a discarded value when it is not JSON.
  nlohmann::json json() const;
  // The body parsed as application/x-www-form-urlencoded.
  std::vector<std::pair<std::string, std::string>> form() const;
  std::string form_value(const std::string& name) const;
};

// One piece of a streamed body: the bytes, written at once, then a pause before the next piece.
struct StreamPiece {
  std::string data;
  int pause_ms = 0;
  // Runs on the service's thread just before the piece is written: a test's gate that holds
  // the piece back until the client has shown what it did with the earlier ones.
  std::function<void()> before = nullptr;
};

// "event: NAME\ndata: DATA\n\n" (no "event:" line when name is empty); DATA lines split on "\n".
std::string sse_event(const std::string& name, const std::string& data);

// A loopback port on which nothing listens: connections to it are refused.
int closed_port();

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
  std::string body;
  int delay_ms = 0;       // before the head is written
  bool hang = false;      // the head never comes (until released)
  bool streamed = false;  // body written chunked, piece by piece, with the pauses
  std::vector<StreamPiece> pieces;
  bool truncate = false;    // announce the body's full length, send half of it, drop the line
  size_t filler_bytes = 0;  // a body of this many bytes made while it is sent, never held
  int drip_ms = 0;          // the body written one byte at a time, this long between bytes
  bool drop = false;        // the request is read, then the connection closed without a word
  bool keep_open = false;   // the connection stays open for another request (KeepAlive only)

  static Reply json(int status, const nlohmann::json& value);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply empty(int status);  // no body at all (e.g. 204)
  static Reply redirect(int status, const std::string& location);
  static Reply hang_forever();
  static Reply sse(std::vector<StreamPiece> pieces);
  // A JSON text {"pad":"xxx..."} of exactly `bytes` bytes (at least 10) with its length
  // announced: a huge answer that costs the service no memory.
  static Reply filler(int status, size_t bytes);
  // `body` with its length announced, written a byte at a time, `ms` apart.
  static Reply drip(int status, std::string body, int ms);
  // Reads the whole request and closes the connection without answering: to the client it
  // looks like a service that worked on the request and went away.
  static Reply dropped();

  Reply& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Reply& after_ms(int ms) {
    delay_ms = ms;
    return *this;
  }
  Reply& truncated() {
    truncate = true;
    return *this;
  }
  Reply& kept_open() {
    keep_open = true;
    return *this;
  }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeService {
 public:
  FakeService();  // binds 127.0.0.1:0 and serves on its own threads; aborts the test on failure
  // A service whose `kept_open()` answers leave their connection open (for up to a second
  // without a new request, which is as long as stop() may then wait).
  struct KeepAlive {};
  explicit FakeService(KeepAlive);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  void on(const std::string& method, const std::string& path, Reply reply);
  void on(const std::string& method, const std::string& path, std::vector<Reply> replies);
  void on(const std::string& method, const std::string& path, Handler handler);
  void clear_routes();

  // The account routes of the service (method, path): signing in and up, the refresh, "me" and
  // signing out.
  static const std::vector<std::pair<std::string, std::string>>& account_routes();
  // Scripts every account route to answer `status` with a Location of the same path at `base`
  // (another origin: another service's base_url()).
  void redirect_account_routes(int status, const std::string& base);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
  size_t count(const std::string& method, const std::string& path) const;
  // The latest request to method + path; an empty record when there is none.
  RecordedRequest last(const std::string& method, const std::string& path) const;
  // Waits until `n` requests to method + path were received (recorded at arrival).
  bool wait_for(const std::string& method, const std::string& path, size_t n,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear_requests();

  // Lets every hanging reply go (answered 503) and makes later hangs answer at once.
  void release_hangs();
  // Stops listening; later connection attempts are refused. Called by the destructor.
  void stop();

 private:
  struct State;
  void start(bool keep_alive);
  std::shared_ptr<State> state_;
  int port_ = 0;
};

}  // namespace orvanta::testing
