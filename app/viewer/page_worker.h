#pragma once
// The PDFium page thread "pdf-pages": one thread that turns page requests into PNG files,
// keeping the last few documents open, and the queue through which every request reaches it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/core/expected.h"

namespace orvanta {

// An unbounded first-in-first-out channel with many senders and one receiver. A send fails once
// the receiver is gone; the receiver learns when every sender is gone.
template <class T>
class Channel {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) { add(); }
    Sender(const Sender& o) : s_(o.s_) { add(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() {
      if (!s_) return;
      std::lock_guard l(s_->m);
      if (--s_->senders == 0) s_->cv.notify_all();
    }
    // The item back when nobody receives any more.
    std::optional<T> send(T item) const {
      if (!s_) return item;
      std::lock_guard l(s_->m);
      if (!s_->receiver) return item;
      s_->items.push_back(std::move(item));
      s_->cv.notify_one();
      return std::nullopt;
    }

   private:
    void add() {
      if (!s_) return;
      std::lock_guard l(s_->m);
      ++s_->senders;
    }
    std::shared_ptr<Shared> s_;
  };

  class Receiver {
   public:
    struct Timeout {};
    struct Disconnected {};
    using Received = std::variant<T, Timeout, Disconnected>;
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() { close(); }
    // Queued items drop with the receiver; later sends fail.
    void close() {
      if (!s_) return;
      std::deque<T> dropped;
      {
        std::lock_guard l(s_->m);
        s_->receiver = false;
        dropped.swap(s_->items);
      }
      s_.reset();
    }
    Received recv_until(std::chrono::steady_clock::time_point deadline) {
      std::unique_lock l(s_->m);
      s_->cv.wait_until(l, deadline, [&] { return !s_->items.empty() || s_->senders == 0; });
      if (!s_->items.empty()) {
        T item = std::move(s_->items.front());
        s_->items.pop_front();
        return Received(std::in_place_index<0>, std::move(item));
      }
      if (s_->senders == 0) return Disconnected{};
      return Timeout{};
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
  }
};

// The PNG bytes of one page, or an error text.
using PdfPageAnswer = Result<std::vector<std::uint8_t>>;

struct PdfPageRequest {
  std::string path;
  std::uint32_t page = 0;
  std::uint32_t width = 0;
  std::promise<PdfPageAnswer> reply;  // answered once; dropping it unanswered closes it
};

using PdfPageSender = Channel<PdfPageRequest>::Sender;
using PdfPageReceiver = Channel<PdfPageRequest>::Receiver;

inline constexpr std::uint32_t kPageImageMinWidth = 200;
inline constexpr std::uint32_t kPageImageMaxWidth = 4096;
inline constexpr std::size_t kPageDocumentCache = 4;

// The body of "pdf-pages": answers requests in order until every sender is gone, and lets go of
// its documents after `idle` without a request.
void pdfium_worker_loop(PdfPageReceiver requests,
                        std::chrono::milliseconds idle = std::chrono::seconds(60));

// The width the page is drawn at: 200 to 4096 pixels.
std::uint32_t clamp_page_width(std::uint32_t width);

// Creates the request channel and the detached "pdf-pages" thread; when the thread cannot be
// started, a sender whose receiver is already closed.
PdfPageSender pdf_page_worker_start();

// The page image command's blocking part: guard, queue, wait. Errors are the worker's texts.
PdfPageAnswer pdf_page_image_blocking(const std::string& path, std::uint32_t page,
                                      std::uint32_t width);

}  // namespace orvanta
