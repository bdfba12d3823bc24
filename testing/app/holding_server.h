#pragma once
// A study service that is slow to answer: every request is read and counted at once, then held
// (for `hold`, or until release()) before it gets 200 {}. One thread polls every connection, so
// thousands can be held at a time, which the thread-per-request fake service cannot do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace orvanta::testutil {

class HoldingServer {
 public:
  explicit HoldingServer(std::chrono::milliseconds hold) : hold_(hold) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_fd_, 4096);
    ::pipe2(wake_, O_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
  }
  ~HoldingServer() {
    stop_ = true;
    wake();
    thread_.join();
    for (auto& c : conns_) ::close(c.fd);
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  HoldingServer(const HoldingServer&) = delete;
  HoldingServer& operator=(const HoldingServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Requests whose head and body have arrived.
  std::size_t received() const { return received_; }
  // Answers every held request now, and later ones at once.
  void release() {
    released_ = true;
    wake();
  }
  // Holds later requests again (after a release), counting afresh.
  void hold_again() {
    released_ = false;
    received_ = 0;
  }
  bool wait_received(std::size_t n, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (received_ < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Conn {
    int fd;
    std::string in;
    bool complete = false;
    Clock::time_point answer_at{};
  };

  void wake() {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }

  // True once `in` holds a whole request: its head and as many body bytes as it announces.
  static bool whole_request(const std::string& in) {
    const auto head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::size_t length = 0;
    std::string lower(in.begin(), in.begin() + static_cast<long>(head_end));
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto at = lower.find("\ncontent-length:");
    if (at != std::string::npos) length = std::stoul(lower.substr(at + 16));
    return in.size() >= head_end + 4 + length;
  }

  void answer(Conn& c) {
    static const std::string kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
        "Connection: close\r\n\r\n{}";
    (void)!::send(c.fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    ::close(c.fd);
    c.fd = -1;
  }

  void loop() {
    std::vector<pollfd> fds;
    while (!stop_) {
      fds.clear();
      fds.push_back({wake_[0], POLLIN, 0});
      fds.push_back({listen_fd_, POLLIN, 0});
      for (const auto& c : conns_)
        fds.push_back({c.fd, static_cast<short>(c.complete ? 0 : POLLIN), 0});
      ::poll(fds.data(), fds.size(), 20);
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
      for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK);
        if (fd < 0) break;
        conns_.push_back({fd, {}, false, {}});
      }
      const auto now = Clock::now();
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (!c.complete && i + 2 < fds.size() && (fds[i + 2].revents & (POLLIN | POLLHUP))) {
          char buf[16384];
          ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          if (n <= 0) {
            ::close(c.fd);
            c.fd = -1;
            continue;
          }
          c.in.append(buf, static_cast<std::size_t>(n));
          if (whole_request(c.in)) {
            c.complete = true;
            c.answer_at = now + hold_;
            ++received_;
          }
        }
        if (c.complete && (released_ || now >= c.answer_at)) answer(c);
      }
      std::erase_if(conns_, [](const Conn& c) { return c.fd < 0; });
    }
  }

  std::chrono::milliseconds hold_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::atomic<std::size_t> received_{0};
};

}  // namespace orvanta::testutil
