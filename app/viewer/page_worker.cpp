/*
 * Funnels page image requests from any thread to one thread that owns the open PDF documents. A
 * caller has its path checked, queues a request holding a promise, and blocks on the matching
 * future. The page thread finds or opens the document, renders the page, drops the alpha, encodes
 * a PNG and fulfils the promise. The document cache is touched by that thread alone and needs no
 * lock; the queue's mutex guards only the shared sender.
 */
#include "app/viewer/page_worker.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <thread>

#include "app/core/path_guard.h"
#include "app/viewer/page_png.h"
#include "app/viewer/pdfium_document.h"

namespace orvanta {
namespace {

// Nanoseconds count too, so two saves within one second can still be told apart.
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  bool operator==(const FileTime&) const = default;
};

// Paths compared component by component: repeated separators, a trailing separator and "."
// after the first component do not count; ".." is kept as it is.
std::vector<std::string> path_components(const std::string& path) {
  std::vector<std::string> parts;
  if (!path.empty() && path[0] == '/') parts.emplace_back("/");
  std::size_t at = 0;
  // "/a//b/./c/" gives "/", "a", "b", "c", while "./a" keeps its leading ".". An empty path gives
  // no parts.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (!part.empty() && (part != "." || parts.empty())) parts.push_back(std::move(part));
    at = end + 1;
  }
  return parts;
}

// `modified` is the time read before the document was opened; a different time on a later request
// makes the entry stale.
struct CachedDocument {
  PdfiumDocument document;
  std::vector<std::string> path;
  std::optional<FileTime> modified;
};

std::string os_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

class PageWorker {
 public:
  // Checks the file on each request, so a changed or deleted file is noticed even when its
  // document is cached.
  PdfPageAnswer handle(const PdfPageRequest& req) {
    struct stat st {};
    if (::stat(req.path.c_str(), &st) != 0) return Err(os_text(errno));
    std::optional<FileTime> modified = FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    auto key = path_components(req.path);
    PdfiumDocument* doc = nullptr;
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->path == key && it->modified == modified) {
        // Moves the entry to the most recently used end without copying or reopening it. The loop
        // must stop here, as the list order has changed.
        cache_.splice(cache_.end(), cache_, it);
        doc = &cache_.back().document;
        break;
      }
    }
    if (!doc) {
      // Any entry left for this path has another modification time. Dropping it keeps at most one
      // document per path.
      cache_.remove_if([&](const CachedDocument& e) { return e.path == key; });
      auto opened = pdfium_open_document(req.path);
      if (!opened) return Err(opened.take_error());
      // Evicts only once the new document is open, so a failed open costs no other entry its
      // place.
      if (cache_.size() >= kPageDocumentCache) cache_.pop_front();
      cache_.push_back(CachedDocument{std::move(*opened), std::move(key), modified});
      doc = &cache_.back().document;
    }
    auto image =
        pdfium_render_page(*doc, req.page, static_cast<std::int32_t>(clamp_page_width(req.width)));
    if (!image) return Err(image.take_error());
    auto rgb = drop_alpha(image->pixels);
    // A negative size becomes 0 instead of wrapping to a huge unsigned value.
    return encode_page_png(rgb, static_cast<std::uint32_t>(std::max(image->width, 0)),
                           static_cast<std::uint32_t>(std::max(image->height, 0)));
  }
  void clear() { cache_.clear(); }

 private:
  std::list<CachedDocument> cache_;  // least recently used first
};

}  // namespace

// Out-of-range widths are moved to the nearest bound, not refused: 0 gives 200 and 5000 gives
// 4096.
std::uint32_t clamp_page_width(std::uint32_t width) {
  if (width <= kPageImageMinWidth) return kPageImageMinWidth;
  if (width >= kPageImageMaxWidth) return kPageImageMaxWidth;
  return width;
}

void pdfium_worker_loop(PdfPageReceiver requests, std::chrono::milliseconds idle) {
  PageWorker worker;
  while (true) {
    // The deadline is set anew each turn, so idle time counts from the end of the previous
    // request.
    auto got = requests.recv_until(std::chrono::steady_clock::now() + idle);
    if (std::holds_alternative<PdfPageReceiver::Timeout>(got)) {
      worker.clear();
      continue;
    }
    if (std::holds_alternative<PdfPageReceiver::Disconnected>(got)) break;
    PdfPageRequest req = std::move(std::get<0>(got));
    PdfPageAnswer answer = Err("the page could not be drawn");
    // An exception leaving the thread would end the process; here it costs only this one answer.
    try {
      answer = worker.handle(req);
    } catch (...) {
      answer = Err("the page could not be drawn");
    }
    // A requester that has gone leaves a promise nobody reads; setting it is harmless.
    req.reply.set_value(std::move(answer));
  }
  worker.clear();
}

PdfPageSender pdf_page_worker_start() {
  auto [sender, receiver] = Channel<PdfPageRequest>::make();
  try {
    std::thread t([rx = std::move(receiver)]() mutable {
      ::pthread_setname_np(::pthread_self(), "pdf-pages");
      pdfium_worker_loop(std::move(rx));
    });
    // Nobody joins the thread; it ends by itself once the last sender is gone.
    t.detach();
  } catch (...) {
    // The receiver moved into the failed thread's closure has been dropped with it, so every
    // send on this sender fails: the page thread counts as stopped for good.
  }
  return sender;
}

namespace {

struct PageQueue {
  std::mutex m;
  PdfPageSender sender;
};

// The static initialiser runs once even when several threads arrive together. As the queue is
// never deleted, its sender keeps the page thread from seeing a disconnect.
PageQueue& page_queue() {
  static PageQueue* q = [] {
    auto* made = new PageQueue;  // held for the life of the process
    made->sender = pdf_page_worker_start();
    return made;
  }();
  return *q;
}

}  // namespace

PdfPageAnswer pdf_page_image_blocking(const std::string& path, std::uint32_t page,
                                      std::uint32_t width) {
  auto canon = guard_app_data_path(path);
  if (!canon) return Err(canon.take_error());
  PdfPageRequest req;
  req.path = canon->string();
  req.page = page;
  req.width = width;
  // The future must be taken before the request, and the promise in it, is moved into the queue.
  auto answer = req.reply.get_future();
  PdfPageSender sender;
  {
    PageQueue& q = page_queue();
    // Held just long enough to copy the sender, so callers don't wait for each other's pages.
    std::lock_guard l(q.m);
    sender = q.sender;
  }
  // send returns the item when the receiver is gone, so a non-empty result means failure.
  if (sender.send(std::move(req))) return Err("the PDF page thread stopped");
  // Gives up this copy before waiting, so a blocked caller doesn't count as a sender.
  sender = PdfPageSender();
  try {
    // Throws a broken-promise error if the request was dropped unanswered, for instance when the
    // receiver closed.
    return answer.get();
  } catch (const std::future_error&) {
    return Err("the PDF page thread stopped");
  }
}

}  // namespace orvanta
