#pragma once
// A websocket peer on 127.0.0.1 serving one path from its own thread and GMainContext. Each
// connection plays its turn (the last turn repeats for later connections): it sends the turn's
// frames, then closes with the turn's code or stays open. Everything a connection receives is
// recorded: the handshake's path, query and Authorization header, the texts in order, and how
// the connection ended.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvanta::testing {

struct WsFrame {
  std::string data;
  bool binary = false;
};

struct WsTurn {
  std::vector<WsFrame> frames;
  // Closed by the peer with this code after the frames; none: the connection stays open.
  std::optional<int> close_code = 1000;
};

struct WsConnection {
  std::string path, query, authorization;
  std::vector<std::string> texts;
  bool closed = false;
  // The close code as the peer's side saw it at the end (1005: the close frame had none).
  int close_code = 0;
  // The client sent its close frame before the peer had begun to close.
  bool closed_by_client = false;
};

class WsPeer {
 public:
  WsPeer(std::string path, std::vector<WsTurn> turns);
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/".
  std::string base_url() const;
  std::vector<WsConnection> connections();
  std::vector<std::string> authorizations();
  // Waits until pred holds over the connections (false when the time is up).
  bool wait(const std::function<bool(const std::vector<WsConnection>&)>& pred,
            std::chrono::milliseconds limit = std::chrono::seconds(20));

  // On the newest open connection, from the peer's thread.
  void send_text(const std::string& text);
  void close(int code);
  // Stops and restarts the peer's loop: while stopped it reads nothing, so the client's frames
  // pile up in the socket buffers.
  void stop_reading();
  void resume_reading();

  struct Impl;

 private:
  void run(std::promise<int>* port);

  std::string path_;
  std::vector<WsTurn> turns_;
  Impl* impl_ = nullptr;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace orvanta::testing
