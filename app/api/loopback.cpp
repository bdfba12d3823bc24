/*
 * Opens sign-in pages in the browser and receives the browser's callback on a local socket.
 * bind_loopback_listener lets the system pick the port, which port() then reports. The listener
 * must be made non-blocking with set_nonblocking() before run_loopback_wait, or the deadline is
 * not looked at while accept blocks. The wait takes one request per connection, turns its query
 * into parameters, answers with the flow's page and asks the flow's `decide` whether to go on. The
 * URL opener is process-wide state behind a mutex.
 */
#include "app/api/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/api/api_request.h"
#include "app/core/app_handle.h"
#include "app/core/base64.h"
#include "app/core/utf8.h"
#include "pdf/base/hex.h"

extern char** environ;

namespace orvanta {
namespace {

// send() may take only part of the data, so the loop goes on from `off`. MSG_NOSIGNAL turns a
// write to a closed connection into an error instead of a SIGPIPE. Errors are dropped, so a
// browser that has gone away does not end the wait.
void write_all(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

std::mutex& opener_mutex() {
  static std::mutex m;
  return m;
}
UrlOpener& opener_slot() {
  static UrlOpener o;
  return o;
}

Status open_with_xdg(const std::string& url) {
  pid_t pid = 0;
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  int rc =
      posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  // posix_spawnp returns the error number itself, so `rc` is reported here, not errno.
  if (rc != 0) return Err(system_error_text(rc));
  int status = 0;
  // Blocks until xdg-open exits and reaps it, so no zombie process stays behind.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Err(system_error_text(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Err("xdg-open exited with status " +
               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return {};
}

}  // namespace

std::string system_error_text(int err) {
  char buf[256];
  // The GNU strerror_r may return a fixed string and leave `buf` untouched, so only the returned
  // pointer is used.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& o) noexcept {
  if (this != &o) {
    // The socket held so far is closed first or it would leak; `o` is then set to -1 so that its
    // destructor does not close the one taken over.
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close() do nothing; the old number may by then belong to another open file.
  fd_ = -1;
}

Result<int> LoopbackListener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Err(system_error_text(errno));
  }
  return static_cast<int>(ntohs(addr.sin_port));
}

Status LoopbackListener::set_nonblocking() {
  int flags = fcntl(fd_, F_GETFL, 0);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    return Err(system_error_text(errno));
  }
  return {};
}

Result<LoopbackListener> bind_loopback_listener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(system_error_text(errno));
  // From here `l` owns the socket, so each early return closes it. The error text is built before
  // that close can change errno.
  LoopbackListener l(fd);
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return Err(system_error_text(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Err(system_error_text(errno));
  }
  if (::listen(fd, 128) != 0) return Err(system_error_text(errno));
  return l;
}

std::string random_urlsafe_token(size_t n) {
  std::string bytes(n, '\0');
  // RAND_bytes answers 1 only on success. 32 bytes give a text of 43 characters.
  if (n > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    // The generator is seeded from the OS; without it no secret may be made at all.
    std::abort();
  }
  return base64url_encode(bytes);
}

std::string decode_query_value(std::string_view text) {
  std::string out = folaria::base::percent_decode(text);
  // A difference means the decoded bytes were not UTF-8: "%FF" comes back as "%FF", while "a%20b"
  // becomes "a b".
  if (utf8_lossy(out) != out) return std::string(text);
  return out;
}

CallbackParams parse_callback_request(std::string_view request_bytes,
                                      const std::vector<std::string>& keys) {
  std::string text = utf8_lossy(request_bytes);
  std::string_view line = text;
  size_t nl = line.find('\n');
  if (nl != std::string_view::npos) {
    line = line.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  // The second white-space separated word is the target.
  auto is_ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  size_t p = 0;
  while (p < line.size() && is_ws(line[p])) ++p;
  while (p < line.size() && !is_ws(line[p])) ++p;
  while (p < line.size() && is_ws(line[p])) ++p;
  size_t e = p;
  while (e < line.size() && !is_ws(line[e])) ++e;
  // For "GET /cb?code=a%20b&state=x HTTP/1.1" this is "/cb?code=a%20b&state=x". A line with fewer
  // than two words gives an empty target and so no parameters.
  std::string_view target = line.substr(p, e - p);

  CallbackParams out;
  size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  size_t q2 = query.find('?');
  if (q2 != std::string_view::npos) query = query.substr(0, q2);
  size_t start = 0;
  // `<=` lets the last piece through; `start` then becomes size + 1 and ends the loop. An empty
  // query gives one empty piece, which is skipped for want of a "=".
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    size_t eq = piece.find('=');
    // Only the first "=" splits, so "code=ab==" keeps "ab==" as its value. Keys are compared as
    // sent, without percent-decoding.
    if (eq != std::string_view::npos) {
      std::string key(piece.substr(0, eq));
      for (const auto& k : keys) {
        if (k == key) {
          out[key] = decode_query_value(piece.substr(eq + 1));
          break;
        }
      }
    }
    start = amp + 1;
  }
  return out;
}

Result<CallbackParams> run_loopback_wait(LoopbackListener& listener, const LoopbackWait& wait) {
  std::string buf(wait.buffer_size, '\0');
  while (true) {
    if (std::chrono::steady_clock::now() >= wait.deadline) return Err(wait.timeout_text);
    int conn = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        // Nobody has connected yet: the pause keeps the loop from spinning, and the deadline is
        // checked again after it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return Err(system_error_text(errno));
    }
    int flags = fcntl(conn, F_GETFL, 0);
    // recv must block for SO_RCVTIMEO to count; on a non-blocking socket it would fail at once if
    // the request had not arrived yet.
    if (flags >= 0) (void)fcntl(conn, F_SETFL, flags & ~O_NONBLOCK);
    // Split into seconds and microseconds: 1500 ms gives 1 and 500000.
    timeval tv{static_cast<time_t>(wait.receive_timeout.count() / 1000),
               static_cast<suseconds_t>((wait.receive_timeout.count() % 1000) * 1000)};
    (void)setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n;
    do {
      n = ::recv(conn, buf.data(), buf.size(), 0);
    } while (n < 0 && errno == EINTR);
    // A connection that closes without sending, or stays silent past the time limit, is dropped
    // and the wait goes on.
    if (n <= 0) {
      ::close(conn);
      continue;
    }
    CallbackParams params =
        parse_callback_request(std::string_view(buf.data(), static_cast<size_t>(n)), wait.keys);
    std::string page = wait.page(params);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
    // The page goes out before `decide` runs, so the browser is answered whatever the verdict,
    // even when the wait continues.
    write_all(conn, answer);
    auto verdict = wait.decide(params);
    ::close(conn);
    if (!verdict) continue;
    if (!*verdict) return Err(verdict->error());
    return params;
  }
}

void show_main_window() {
  if (auto app = global_app_handle()) app->show_main_window();
}

void set_url_opener(UrlOpener opener) {
  std::lock_guard l(opener_mutex());
  opener_slot() = std::move(opener);
}

Status open_url(const std::string& url) {
  UrlOpener o;
  {
    // The opener is copied under the lock and called outside it, so a slow opener blocks no one
    // and may itself call set_url_opener.
    std::lock_guard l(opener_mutex());
    o = opener_slot();
  }
  if (o) return o(url);
  return open_with_xdg(url);
}

}  // namespace orvanta
