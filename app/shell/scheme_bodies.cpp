// Scheme bodies for the app's own pages through the web-process extension: a page's request comes
// as a message, its scheme's handler answers it, and the body goes back inline or in a block of
// shared memory that the page copies while it is written.
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "app/core/paths.h"
#include "app/shell/app_impl.h"
#include "app/shell/body_protocol.h"
#include "app/shell/main_thread.h"

namespace orvanta::shell {

namespace {

// The answer to one body request of a page's extension (app/shell/body_protocol.h).
struct BodyReply {
  int status = 0;  // 0: dropped unanswered
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<BodyBlocks::Block> block;
  std::size_t length = 0;
  Bytes inline_body;
  std::vector<std::uint64_t> dropped;
};

// On the main thread: answers the message and lets go of it.
void send_body_reply(WebKitUserMessage* message, const BodyReply& r) {
  GVariantBuilder headers;
  g_variant_builder_init(&headers, G_VARIANT_TYPE("a(ss)"));
  for (const auto& [k, v] : r.headers)
    g_variant_builder_add(&headers, "(ss)", k.c_str(), v.c_str());
  GVariantBuilder dropped;
  g_variant_builder_init(&dropped, G_VARIANT_TYPE("at"));
  for (auto id : r.dropped) g_variant_builder_add(&dropped, "t", static_cast<guint64>(id));
  GVariant* body =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, r.inline_body.data(), r.inline_body.size(), 1);
  // webext::kReplyType, with the body given as a value of its own.
  GVariant* params = g_variant_new("(qa(ss)ttt@ayat)", static_cast<guint16>(r.status), &headers,
                                   static_cast<guint64>(r.block ? r.block->id : 0),
                                   static_cast<guint64>(r.block ? r.block->capacity : 0),
                                   static_cast<guint64>(r.length), body, &dropped);
  GUnixFDList* fds = nullptr;
  if (r.block) {
    fds = g_unix_fd_list_new();
    if (g_unix_fd_list_append(fds, r.block->fd, nullptr) < 0) {
      g_clear_object(&fds);
    }
  }
  webkit_user_message_send_reply(
      message, webkit_user_message_new_with_fd_list(webext::kRequest, params, fds));
  if (fds) g_object_unref(fds);
  g_object_unref(message);
}

// A scheme request that a page's extension sent instead of loading it: the same handler
// answers it, and the body goes back in a block of the view's pool.
struct BodyResponder final : Responder::State {
  WebKitUserMessage* message = nullptr;  // owned reference
  std::shared_ptr<BodyBlocks> blocks;
  std::atomic<bool> done{false};
  void respond(SchemeResponse response) override;
  ~BodyResponder() override {
    if (done.exchange(true) || !message) return;
    WebKitUserMessage* m = message;
    post_main([m] { send_body_reply(m, BodyReply{}); });
  }
};

// Bodies up to this size travel inside the reply; a block costs more than copying them.
constexpr std::size_t kInlineBody = 64 * 1024;
// A block's body is written, and its progress told, in pieces of this size.
constexpr std::size_t kBodyPiece = 512 * 1024;

// Whether the first n bytes of a file are all in memory, so that reading them waits on no disk.
bool in_page_cache(int fd, std::size_t n) {
  if (n == 0) return true;
  void* p = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((n + page - 1) / page);
  const bool all = ::mincore(p, n, pages.data()) == 0 &&
                   std::all_of(pages.begin(), pages.end(), [](unsigned char c) { return c & 1; });
  ::munmap(p, n);
  return all;
}

void BodyResponder::respond(SchemeResponse response) {
  if (done.exchange(true)) {
    if (response.body_fd >= 0) ::close(response.body_fd);
    return;
  }
  WebKitUserMessage* m = std::exchange(message, nullptr);
  auto reply = std::make_shared<BodyReply>();
  reply->status = response.status;
  reply->headers = std::move(response.headers);
  const std::uint8_t* data = response.body.data();
  std::size_t size = response.body.size();
  const int fd = response.body_fd;
  if (fd >= 0) {
    size = static_cast<std::size_t>(response.body_length);
  } else if (response.body_owner) {
    data = response.body_data;
    size = response.body_size;
  }
  if (size > kInlineBody && (reply->block = blocks->acquire(webext::kBodyOffset + size))) {
    std::shared_ptr<BodyBlocks::Block> block = reply->block;
    auto* progress = reinterpret_cast<std::uint64_t*>(block->addr);
    std::uint8_t* to = block->addr + webext::kBodyOffset;
    __atomic_store_n(&progress[webext::kProgressWritten], 0, __ATOMIC_RELAXED);
    __atomic_store_n(&progress[webext::kProgressState], webext::kWriting, __ATOMIC_RELEASE);
    reply->length = size;
    auto send = [&] {
      reply->dropped = blocks->take_dropped();
      post_main([m, reply] { send_body_reply(m, *reply); });
    };
    // The reply goes out first, and the page copies the body while it is being written here;
    // but the page's main thread copies as the body comes, so a file that is not all in memory
    // is read whole first: a read that waits on the disk must not hold that thread.
    const bool early = fd < 0 || in_page_cache(fd, size);
    if (early) send();
    std::uint64_t state = webext::kWritten;
    for (std::size_t at = 0; at < size;) {
      const std::size_t n = std::min(kBodyPiece, size - at);
      std::size_t got = n;
      if (fd < 0) {
        std::memcpy(to + at, data + at, n);
      } else if (read_all_at_fd(fd, to + at, n, at, got) != 0) {
        state = webext::kFailed;
        break;
      }
      at += got;
      __atomic_store_n(&progress[webext::kProgressWritten], at, __ATOMIC_RELEASE);
      // A file that shrank since it was measured ends early, as its stream would.
      if (got < n) break;
    }
    __atomic_store_n(&progress[webext::kProgressState], state, __ATOMIC_RELEASE);
    if (fd >= 0) ::close(fd);
    if (!early) send();
    blocks->written(block->id);
    return;
  }
  reply->inline_body.resize(size);
  std::size_t got = size;
  if (fd >= 0) {
    // A file that shrank since it was measured ends early, as its stream would.
    if (read_all_at_fd(fd, reply->inline_body.data(), size, 0, got) != 0) reply->status = 0;
    ::close(fd);
  } else if (size) {
    std::memcpy(reply->inline_body.data(), data, size);
  }
  reply->inline_body.resize(got);
  reply->length = got;
  reply->dropped = blocks->take_dropped();
  post_main([m, reply] { send_body_reply(m, *reply); });
}

}  // namespace

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  auto it = impl->by_view.find(view);
  if (it == impl->by_view.end()) return FALSE;
  ViewRec* r = it->second;
  const char* name = webkit_user_message_get_name(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params) return FALSE;
  if (g_strcmp0(name, webext::kRelease) == 0 &&
      g_variant_is_of_type(params, G_VARIANT_TYPE(webext::kReleaseType))) {
    std::vector<std::uint64_t> ids;
    GVariantIter* iter = nullptr;
    g_variant_get(params, webext::kReleaseType, &iter);
    guint64 id = 0;
    while (g_variant_iter_next(iter, "t", &id)) ids.push_back(id);
    g_variant_iter_free(iter);
    r->blocks->release(ids);
    return TRUE;
  }
  if (g_strcmp0(name, webext::kRequest) != 0 ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE(webext::kRequestType)))
    return FALSE;
  // Only the app's own pages take this road; an unanswered request goes through the engine.
  if (!impl->shows_app_page(r)) return FALSE;
  const char *url = nullptr, *range = nullptr;
  g_variant_get(params, "(&s&s)", &url, &range);
  std::string_view u(url);
  std::size_t colon = u.find(':');
  if (colon == std::string_view::npos) return FALSE;
  const SchemeHandler* handler = nullptr;
  for (const auto& [scheme, h] : impl->schemes)
    if (scheme == u.substr(0, colon) && h) handler = &h;
  if (!handler) return FALSE;
  SchemeRequest req;
  req.webview_label = r->label;
  req.window_label = r->window_label;
  req.method = "GET";
  req.uri = url;
  // What the engine sends for a fetch of an app page: its origin, and the page's range.
  req.headers.emplace_back("Origin", std::string(kAppOrigin));
  if (*range) req.headers.emplace_back("Range", range);
  auto state = std::make_shared<BodyResponder>();
  state->message = WEBKIT_USER_MESSAGE(g_object_ref(message));
  state->blocks = r->blocks;
  (*handler)(std::move(req), Responder(state));
  return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                               gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  auto it = impl->by_view.find(view);
  // The blocks the process held died with it.
  if (it != impl->by_view.end()) it->second->blocks = std::make_shared<BodyBlocks>();
}

// The web-process extension that hands scheme bodies to app pages in shared memory, from the
// folder beside the program; without it pages load them through the engine.
void set_up_web_extension(App::Impl& impl) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  auto dir = exe.parent_path() / webext::kFolder;
  if (!std::filesystem::is_directory(dir, ec)) return;
  webkit_web_context_set_web_extensions_directory(impl.web_context, dir.c_str());
  GVariantBuilder schemes;
  g_variant_builder_init(&schemes, G_VARIANT_TYPE("as"));
  for (const auto& [name, h] : impl.schemes)
    if (h) g_variant_builder_add(&schemes, "s", name.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      impl.web_context,
      g_variant_new(webext::kInitType, std::string(kAppOrigin).c_str(), &schemes));
}
}  // namespace orvanta::shell
