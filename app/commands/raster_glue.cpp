#include "app/commands/raster_glue.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/viewer/raster_registry.h"
#include "app/viewer/raster_uri.h"

namespace orvanta {
namespace {

shell::SchemeResponse to_scheme_response(RasterResponse r) {
  shell::SchemeResponse out;
  out.status = r.status;
  out.headers = std::move(r.headers);
  out.body_owner = r.body.owner();
  out.body_data = r.body.data();
  out.body_size = r.body.size();
  return out;
}

}  // namespace

void raster_serve_request(shell::SchemeRequest request, shell::Responder responder,
                          bool from_main) {
  responder.respond(to_scheme_response(raster_serve(request.uri, from_main)));
}

namespace {

// The threads that serve page-raster requests: at most kThreads, started as requests come and
// kept. A request may wait up to 20 s for its render on one of them; requests beyond that
// queue here, holding nothing, instead of each taking a thread (and its stack) of its own.
class RasterRequestThreads {
 public:
  static RasterRequestThreads& get() {
    // Never destroyed: a request may still be served while the process exits.
    static RasterRequestThreads* t = new RasterRequestThreads();
    return *t;
  }
  // False when no thread serves the queue and none could be started.
  bool post(std::function<void()> fn) {
    std::unique_lock l(m_);
    q_.push_back(std::move(fn));
    if (idle_ >= q_.size() || threads_ >= kThreads) {
      cv_.notify_one();
      return true;
    }
    ++threads_;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      --threads_;
      if (threads_ == 0) {
        q_.pop_back();
        return false;
      }
    }
    cv_.notify_one();
    return true;
  }

 private:
  static constexpr std::size_t kThreads = 16;
  void run() {
    std::unique_lock l(m_);
    for (;;) {
      ++idle_;
      cv_.wait(l, [this] { return !q_.empty(); });
      --idle_;
      auto fn = std::move(q_.front());
      q_.pop_front();
      l.unlock();
      fn();
      fn = nullptr;
      l.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::size_t threads_ = 0, idle_ = 0;
};

}  // namespace

void serve_page_raster_request(shell::SchemeRequest request, shell::Responder responder,
                               bool from_main) {
  auto shared = std::make_shared<shell::SchemeRequest>(std::move(request));
  if (!RasterRequestThreads::get().post([shared, responder, from_main] {
        raster_serve_request(std::move(*shared), responder, from_main);
      })) {
    // No thread for this request: it is answered here instead of ending the process.
    responder.respond(to_scheme_response(raster_respond_text(500, "no thread for the request")));
  }
}

void raster_protocol_handler(shell::SchemeRequest request, shell::Responder responder) {
  const bool from_main = request.webview_label == "main";
  serve_page_raster_request(std::move(request), std::move(responder), from_main);
}

void close_raster_sessions_on_load(const std::string& webview_label, shell::PageLoadKind kind) {
  if (webview_label != "main" || kind != shell::PageLoadKind::Started) return;
  // The ids are copied under the lock; each close takes the lock again by itself.
  for (auto id : raster_session_ids()) raster_session_close(id);
}

void on_main_page_load(shell::App&, const std::string& webview_label, const std::string&,
                       shell::PageLoadKind kind) {
  close_raster_sessions_on_load(webview_label, kind);
}

}  // namespace orvanta
