/*
 * Runs a scripted HTTP server on a loopback port inside the test process. A request is recorded
 * first, then matched to a route, and the chosen reply decides whether it is answered, delayed,
 * held, streamed, cut short or dropped. Test threads and server workers meet in one shared state,
 * whose mutex guards the routes, the log and the stop and release flags, and whose condition
 * variable wakes waiters on either side. Stopping first wakes the held replies and then joins the
 * listener.
 */
#include "testing/fake_service/fake_service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace orvanta::testing {
namespace {

// The sizes are compared first because std::equal reads as many characters of `b` as `a` has. The
// casts matter since std::tolower is undefined for negative values.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape is decoded only when two hex digits follow; otherwise the percent sign stays as it is.
// `a%2Bb+c` becomes `a+b c`, while `%4` is left unchanged.
std::string form_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splitting comes before decoding, so an encoded `&` or `=` stays inside its value. Empty parts
// are skipped and only the first `=` divides: `a=1&&b&c=2=3` gives a with `1`, b with an empty
// value and c with `2=3`.
std::vector<std::pair<std::string, std::string>> split_form(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string::npos) {
        out.emplace_back(form_decode(part), "");
      } else {
        out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return out;
}

// Other socket families give -1, which matches no real port.
int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// Ends the service's side of the connection from `remote_port` to `local_port` at once: the
// server library keeps the descriptor (and closes it later), the client sees the end of the
// stream before any answer.
void drop_connection(int local_port, int remote_port) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    // atoi turns `.` and `..` into 0, so this test skips them together with the standard streams;
    // the descriptor being used for the listing is skipped too.
    if (fd <= 2 || fd == dirfd(d)) continue;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage self{}, peer{};
    socklen_t sl = sizeof self, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0) continue;
    // A listening socket has no peer, so it drops out here and is never shut down.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // Both ports must match in this order. A client in the same process owns a socket with the two
    // ports swapped, and that end must be left alone.
    if (port_of(self) == local_port && port_of(peer) == remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  closedir(d);
}

// What one route answers: the handler when it is set, otherwise the replies in turn, with `next`
// as the index of the one due.
struct Script {
  std::vector<Reply> replies;
  size_t next = 0;
  Handler handler;
};

}  // namespace

// Held jointly by the service object, the listening thread and the request handlers. `keep_alive`
// is written before the listener starts and only read afterwards, so it needs no lock.
struct FakeService::State {
  httplib::Server server;
  std::thread thread;
  // Lets the wait in start() end even if listening fails at once.
  std::atomic<bool> listen_returned{false};

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // request arrivals, releases, stop
  // Keyed by method and path; a path ending in `*` stands for every path with that prefix.
  std::map<std::pair<std::string, std::string>, Script> routes;
  std::vector<RecordedRequest> log;
  // Stays set once release_hangs() has run, so later hanging replies no longer wait.
  bool released = false;
  bool stopping = false;
  bool keep_alive = false;

  // Sleeps up to `ms`, cut short by stop (true when the full time passed).
  bool pause(int ms) {
    std::unique_lock lk(mu);
    // wait_for returns the predicate's value, so true from it means a stop. Wake-ups for arriving
    // requests only test the predicate again and do not shorten the sleep.
    return !cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping; });
  }

  // Chooses the reply for a request: an exact route wins, then the wildcard with the longest
  // prefix. False means no route matched or its list of replies is empty, which serve() turns into
  // a 404.
  bool pick(const RecordedRequest& req, Reply& out) {
    Handler handler;
    {
      std::lock_guard lk(mu);
      auto it = routes.find({req.method, req.path});
      if (it == routes.end()) {
        size_t best = 0;
        for (auto r = routes.begin(); r != routes.end(); ++r) {
          const auto& [m, p] = r->first;
          if (m != req.method || p.empty() || p.back() != '*') continue;
          std::string prefix = p.substr(0, p.size() - 1);
          if (req.path.compare(0, prefix.size(), prefix) == 0 && prefix.size() + 1 > best) {
            best = prefix.size() + 1;
            it = r;
          }
        }
      }
      if (it == routes.end()) return false;
      Script& s = it->second;
      if (s.handler) {
        handler = s.handler;
      } else {
        if (s.replies.empty()) return false;
        // The last reply repeats for good: with two replies, successive requests get index 0, 1, 1
        // and so on.
        out = s.replies[std::min(s.next, s.replies.size() - 1)];
        if (s.next < s.replies.size()) ++s.next;
        return true;
      }
    }
    // The handler runs on a copy and without the lock, so it may take its time or call back into
    // the service, for instance to change routes, without a deadlock.
    out = handler(req);
    return true;
  }

  // Runs on a server worker. The checks below are ordered, and the first body form that applies
  // wins: streamed, filler, drip, truncated, then plain.
  void serve(const httplib::Request& hreq, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = hreq.method;
    // Path and query are cut from the raw target, so they are recorded still percent-encoded, as
    // the client sent them.
    size_t q = hreq.target.find('?');
    rec.path = hreq.target.substr(0, q);
    if (q != std::string::npos) rec.query = hreq.target.substr(q + 1);
    for (const auto& [k, v] : hreq.params) rec.params.emplace_back(k, v);
    for (const auto& [k, v] : hreq.headers) rec.headers.emplace_back(k, v);
    rec.body = hreq.body;
    {
      std::lock_guard lk(mu);
      // Logging comes before any answer, so wait_for() can see a request whose reply is still held
      // back.
      log.push_back(rec);
    }
    cv.notify_all();

    Reply reply;
    if (!pick(rec, reply)) {
      // The message names the method and path, so a test that forgot a route can see which one was
      // asked for.
      nlohmann::json err = {{"code", "not_scripted"}, {"message", rec.method + " " + rec.path}};
      res.status = 404;
      res.set_content(err.dump(), "application/json");
      return;
    }
    if (reply.drop) {
      drop_connection(hreq.local_port, hreq.remote_port);
      res.status = 503;  // written into a closed connection: never read
      res.set_header("Connection", "close");
      return;
    }
    if (keep_alive && !reply.keep_open) res.set_header("Connection", "close");
    if (reply.hang) {
      std::unique_lock lk(mu);
      // The worker thread is occupied until a release or a stop; then the client gets a 503.
      cv.wait(lk, [&] { return released || stopping; });
      res.status = 503;
      return;
    }
    if (reply.delay_ms > 0 && !pause(reply.delay_ms)) {
      res.status = 503;
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.streamed) {
      // The library calls the provider after this function has returned, when `reply` is gone, so
      // the pieces move to shared storage that the lambda keeps alive.
      auto pieces = std::make_shared<std::vector<StreamPiece>>(reply.pieces);
      res.set_chunked_content_provider(
          reply.content_type, [this, pieces](size_t, httplib::DataSink& sink) {
            for (const auto& piece : *pieces) {
              if (piece.before) piece.before();
              if (!piece.data.empty() && !sink.write(piece.data.data(), piece.data.size())) {
                return false;
              }
              // Returning false on a stop ends the stream without its proper close, so a long
              // script cannot hold up the shutdown.
              if (piece.pause_ms > 0 && !pause(piece.pause_ms)) return false;
            }
            sink.done();
            return true;
          });
      return;
    }
    if (reply.filler_bytes > 0) {
      const size_t total = reply.filler_bytes;
      // The body is computed from the offset, at most 64 KiB per call, so a huge reply never sits
      // in memory whole. It is valid JSON of exactly `total` bytes: 8 for the head, `total` - 10
      // of filler and 2 for the closing quote and brace.
      res.set_content_provider(total, reply.content_type,
                               [total](size_t offset, size_t length, httplib::DataSink& sink) {
                                 static const std::string kHead = "{\"pad\":\"";
                                 std::string chunk;
                                 chunk.reserve(std::min<size_t>(length, 1 << 16));
                                 for (size_t i = offset; i < total && chunk.size() < (1 << 16);
                                      ++i) {
                                   if (i < kHead.size()) {
                                     chunk += kHead[i];
                                   } else if (i == total - 2) {
                                     chunk += '"';
                                   } else if (i == total - 1) {
                                     chunk += '}';
                                   } else {
                                     chunk += 'x';
                                   }
                                 }
                                 return sink.write(chunk.data(), chunk.size());
                               });
      return;
    }
    if (reply.drip_ms > 0) {
      auto body = std::make_shared<std::string>(reply.body);
      const int ms = reply.drip_ms;
      res.set_content_provider(body->size(), reply.content_type,
                               [this, body, ms](size_t offset, size_t, httplib::DataSink& sink) {
                                 // One byte goes out per call, with a pause before each but the
                                 // first: five bytes at 10 ms take four pauses, about 40 ms.
                                 if (offset > 0 && !pause(ms)) return false;
                                 return sink.write(body->data() + offset, 1);
                               });
      return;
    }
    if (reply.truncate) {
      auto body = std::make_shared<std::string>(reply.body);
      // The full size is announced but only half is sent, so the client sees a body that ends
      // early: 2 bytes out of 5, for example.
      res.set_content_provider(body->size(), reply.content_type,
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write(body->data(), body->size() / 2);
                                 return false;  // drops the connection mid-body
                               });
      return;
    }
    // With both empty no content is set at all, which is how Reply::empty() gets an answer without
    // a content type.
    if (!reply.body.empty() || !reply.content_type.empty()) {
      res.set_content(reply.body, reply.content_type);
    }
  }
};

// Names compare without regard to case and the first match is returned. An absent header and an
// empty one both give an empty string; has_header() tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& kv) { return iequals(kv.first, name); });
}

std::string RecordedRequest::param(const std::string& name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

nlohmann::json RecordedRequest::json() const {
  // A body that is not JSON gives a discarded value instead of an exception.
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

// Parses the recorded body afresh on each call, whatever content type the request declared.
std::vector<std::pair<std::string, std::string>> RecordedRequest::form() const {
  return split_form(body);
}

std::string RecordedRequest::form_value(const std::string& name) const {
  for (const auto& [k, v] : form()) {
    if (k == name) return v;
  }
  return "";
}

// Each line of the data needs its own data field, and a blank line ends the event: `a` and `b` on
// two lines become `data: a`, `data: b` and an empty line. Empty data still yields one data field.
std::string sse_event(const std::string& name, const std::string& data) {
  std::string out;
  if (!name.empty()) out += "event: " + name + "\n";
  size_t start = 0;
  while (true) {
    size_t nl = data.find('\n', start);
    out += "data: " + data.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    out += "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  out += "\n";
  return out;
}

Reply Reply::json(int status, const nlohmann::json& value) {
  Reply r;
  r.status = status;
  r.body = value.dump();
  return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  r.content_type.clear();
  return r;
}

Reply Reply::redirect(int status, const std::string& location) {
  Reply r = empty(status);
  r.headers.emplace_back("Location", location);
  return r;
}

// Despite the name the wait ends at release_hangs() or stop(), with status 503.
Reply Reply::hang_forever() {
  Reply r;
  r.hang = true;
  return r;
}

Reply Reply::sse(std::vector<StreamPiece> pieces) {
  Reply r;
  r.content_type = "text/event-stream";
  r.streamed = true;
  r.pieces = std::move(pieces);
  return r;
}

Reply Reply::filler(int status, size_t bytes) {
  Reply r;
  r.status = status;
  // Ten bytes is the shortest body the generator can form, `{"pad":""}`; smaller requests are
  // raised to that.
  r.filler_bytes = std::max<size_t>(bytes, 10);
  return r;
}

Reply Reply::dropped() {
  Reply r;
  r.drop = true;
  return r;
}

Reply Reply::drip(int status, std::string body, int ms) {
  Reply r = text(status, std::move(body), "application/json");
  r.drip_ms = ms;
  return r;
}

FakeService::FakeService() : state_(std::make_shared<State>()) { start(false); }

FakeService::FakeService(KeepAlive) : state_(std::make_shared<State>()) { start(true); }

void FakeService::start(bool keep_alive) {
  // A client that went away must not end the test process while an answer is written to it.
  std::signal(SIGPIPE, SIG_IGN);
  // The thread and the handlers capture this shared pointer rather than the service object, so the
  // state lives as long as they need it.
  auto st = state_;
  st->keep_alive = keep_alive;
  // Enough workers for many concurrent requests and a few hanging ones.
  st->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  if (keep_alive) {
    // Answers close their connection unless kept open; an idle one is held for a second.
    st->server.set_keep_alive_max_count(100);
    st->server.set_keep_alive_timeout(1);
  } else {
    // One request per connection: an idle kept-alive connection would hold stop() for its
    // whole keep-alive time.
    st->server.set_keep_alive_max_count(1);
  }
  // Without this, small writes such as dripped bytes or short events could be held back and
  // merged, upsetting the timing a test relies on.
  st->server.set_tcp_nodelay(true);
  auto h = [st](const httplib::Request& req, httplib::Response& res) { st->serve(req, res); };
  st->server.Get(".*", h);
  st->server.Post(".*", h);
  st->server.Put(".*", h);
  st->server.Patch(".*", h);
  st->server.Delete(".*", h);
  st->server.Options(".*", h);
  // Binding happens here and not in the thread, so the port is known and base_url() valid once the
  // constructor returns.
  port_ = st->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "[fake_service] cannot bind 127.0.0.1\n");
    std::abort();
  }
  st->thread = std::thread([st] {
    st->server.listen_after_bind();
    st->listen_returned = true;
  });
  // A stop before the listener runs would be lost and leave it in accept() for good: a service
  // that no test calls is torn down at once, so wait until it listens.
  while (!st->server.is_running() && !st->listen_returned) std::this_thread::yield();
}

FakeService::~FakeService() { stop(); }

void FakeService::stop() {
  // A second call finds the thread already joined and does nothing, so the destructor may follow
  // an explicit stop.
  if (!state_->thread.joinable()) return;
  {
    std::lock_guard lk(state_->mu);
    // Set before the server is stopped: workers in a hang or a pause must return first, or the
    // join below would wait on them. Taking the lock keeps a worker that is about to wait from
    // missing the change.
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->server.stop();
  state_->thread.join();
}

std::string FakeService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeService::on(const std::string& method, const std::string& path, Reply reply) {
  // A list of one, so the same reply serves every request to the route.
  on(method, path, std::vector<Reply>{std::move(reply)});
}

void FakeService::on(const std::string& method, const std::string& path,
                     std::vector<Reply> replies) {
  std::lock_guard lk(state_->mu);
  Script s;
  s.replies = std::move(replies);
  // Scripting a route again replaces it whole and starts from its first reply.
  state_->routes[{method, path}] = std::move(s);
}

void FakeService::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lk(state_->mu);
  Script s;
  s.handler = std::move(handler);
  state_->routes[{method, path}] = std::move(s);
}

const std::vector<std::pair<std::string, std::string>>& FakeService::account_routes() {
  static const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/auth/sign-in"}, {"POST", "/auth/sign-up"},  {"POST", "/auth/refresh"},
      {"GET", "/auth/me"},       {"POST", "/auth/sign-out"},
  };
  return routes;
}

// The path is appended to `base` as it stands, so `base` must not end in a slash.
void FakeService::redirect_account_routes(int status, const std::string& base) {
  for (const auto& [method, path] : account_routes())
    on(method, path, Reply::redirect(status, base + path));
}

void FakeService::clear_routes() {
  std::lock_guard lk(state_->mu);
  state_->routes.clear();
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lk(state_->mu);
  // Returns a copy, so the caller can read it while further requests arrive.
  return state_->log;
}

std::vector<RecordedRequest> FakeService::requests(const std::string& method,
                                                   const std::string& path) const {
  std::lock_guard lk(state_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->log) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakeService::count(const std::string& method, const std::string& path) const {
  return requests(method, path).size();
}

RecordedRequest FakeService::last(const std::string& method, const std::string& path) const {
  auto all = requests(method, path);
  // With no match the result is a default record, whose empty method tells it from a real one.
  return all.empty() ? RecordedRequest{} : all.back();
}

// Counts from the last clear_requests(), not from this call, so requests already logged count and
// `n` of 0 succeeds at once. The result is false if the time runs out first.
bool FakeService::wait_for(const std::string& method, const std::string& path, size_t n,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] {
    size_t c = 0;
    for (const auto& r : state_->log) {
      if (r.method == method && r.path == path) ++c;
    }
    return c >= n;
  });
}

void FakeService::clear_requests() {
  std::lock_guard lk(state_->mu);
  state_->log.clear();
}

void FakeService::release_hangs() {
  {
    std::lock_guard lk(state_->mu);
    state_->released = true;
  }
  state_->cv.notify_all();
}

// Finds a port that refuses connections: port 0 lets the system choose a free one, which is read
// back and released without ever listening. It stays closed only until some other socket takes it.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace orvanta::testing
