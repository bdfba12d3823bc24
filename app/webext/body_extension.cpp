// The web-process side of shared-memory bodies (body_protocol.h): a fetch() of the app's own
// schemes in a main frame of an app page is answered through the view's shell, and its body is
// copied at once from the block that the shell wrote into a buffer of the page, instead of being
// pulled through the engine's loader a few kilobytes at a time.
// Anything this cannot serve (another method, a Request object, a body, a shell that does not
// answer) goes to the engine's own fetch, and so to the scheme handlers.
#include <JavaScriptCore/JavaScript.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/body_protocol.h"

namespace {

using namespace orvanta::webext;

// A big body's buffer in fresh memory pays inside the request for the first touch of each of
// its pages, which costs several times the copy. The engine takes buffers only over memory of
// its own, so big bodies go into arrays that an engine context of ours made and faulted in
// ahead (spares), and the page gets a buffer over one of them; once the engine has let go of
// that buffer, the array takes another body.
class Spares;
struct Spare {
  Spares* owner = nullptr;
  JSCValue* array = nullptr;  // owned
  std::uint8_t* data = nullptr;
  std::size_t capacity = 0;
  bool lent = false;  // under a buffer of a page
  int warming = 0;    // pieces still being faulted in on workers
  gint64 used = 0;    // when last lent (or made)
  ~Spare() {
    if (array) g_object_unref(array);
  }
};

constexpr std::size_t kSpareFrom = std::size_t{1} << 20;
// Free spares above this many bytes in all are dropped, the largest first.
constexpr std::size_t kSpareKeep = std::size_t{64} << 20;
// Free spares that no body has used for this long are dropped.
constexpr guint kSpareIdleSeconds = 30;
// Free spares kept ahead for bodies of a size: two, as faulting one in can take longer than a
// request when requests come one after the other.
constexpr std::size_t kAhead = 2;
// Pieces of a spare fault in on several threads at once.
constexpr std::size_t kWarmPiece = std::size_t{4} << 20;
constexpr gint kWarmThreads = 3;
// A shell that writes nothing of a body for this long (microseconds) has given up on it.
constexpr gint64 kWriterPatience = 10 * G_USEC_PER_SEC;

// Faults the whole pages inside [p, p + n) in, in large pages where the system gives them on
// request (one fault for 2 MiB instead of 512), with one call: touching them one by one costs
// far more.
void fault_in(void* p, std::size_t n) {
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  auto inside = [&](std::uintptr_t align, int advice) {
    const std::uintptr_t first = (start + align - 1) & ~(align - 1),
                         last = (start + n) & ~(align - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, advice);
  };
  inside(std::uintptr_t{2} << 20, MADV_HUGEPAGE);
  inside(std::uintptr_t{4096}, MADV_POPULATE_WRITE);
}

// Writes a body of at most the length asked for and gives its length, or nothing when it failed;
// it may be called again for the same body.
using Fill = std::function<std::optional<std::size_t>(std::uint8_t* to)>;

class Spares {
 public:
  // A buffer of ctx over a spare holding the body that fill writes, or null for a body too
  // small for one, when none can be made, or when fill failed (failed is set).
  JSCValue* buffer(JSCContext* ctx, std::size_t n, const Fill& fill, bool& failed) {
    if (n < kSpareFrom) return nullptr;
    if (!context_) context_ = jsc_context_new();
    Spare* s = pick(n);
    if (!s) {
      s = make(capacity_for(n));
      if (!s) return nullptr;
      fault_in(s->data, n);
    }
    const auto got = fill(s->data);
    if (!got) {
      failed = true;
      return nullptr;
    }
    // Without a buffer over the spare the caller's plain one takes the body again.
    JSCValue* b = jsc_value_new_array_buffer(ctx, s->data, *got, on_buffer_gone, s);
    if (!b) return nullptr;
    s->lent = true;
    s->used = g_get_monotonic_time();
    if (ahead(n) < kAhead) {
      wanted_.push_back(capacity_for(n));
      if (!refill_source_) refill_source_ = g_idle_add(on_refill, this);
    }
    return b;
  }

 private:
  static std::size_t capacity_for(std::size_t n) {
    return (n + kSpareFrom - 1) & ~(kSpareFrom - 1);
  }
  // At most a quarter of a spare lies unused under a body.
  static bool fits(const Spare& s, std::size_t n) {
    return s.capacity >= n && s.capacity - n <= n / 4;
  }

  // The smallest free spare for n bytes, one faulted in already before one still warming.
  Spare* pick(std::size_t n) {
    Spare* best = nullptr;
    for (const auto& s : spares_)
      if (!s->lent && fits(*s, n) &&
          (!best ||
           std::pair(s->warming > 0, s->capacity) < std::pair(best->warming > 0, best->capacity)))
        best = s.get();
    return best;
  }
  std::size_t ahead(std::size_t n) const {
    return static_cast<std::size_t>(std::count_if(
        spares_.begin(), spares_.end(), [&](const auto& s) { return !s->lent && fits(*s, n); }));
  }

  Spare* make(std::size_t capacity) {
    JSCValue* array = jsc_value_new_typed_array(context_, JSC_TYPED_ARRAY_UINT8, capacity);
    gsize size = 0;
    void* data = array ? jsc_value_typed_array_get_data(array, &size) : nullptr;
    if (!data || size < capacity) {
      if (array) g_object_unref(array);
      jsc_context_clear_exception(context_);
      return nullptr;
    }
    auto s = std::make_unique<Spare>();
    s->owner = this;
    s->array = array;
    s->data = static_cast<std::uint8_t*>(data);
    s->capacity = capacity;
    s->used = g_get_monotonic_time();
    spares_.push_back(std::move(s));
    return spares_.back().get();
  }

  // The engine's buffer over a spare is gone, on whatever thread let go of it last; the spare
  // is the main thread's.
  static void on_buffer_gone(gpointer data) {
    g_idle_add_full(G_PRIORITY_DEFAULT, on_returned, data, nullptr);
  }
  static gboolean on_returned(gpointer data);

  static gboolean on_refill(gpointer self) {
    auto* me = static_cast<Spares*>(self);
    me->refill_source_ = 0;
    for (std::size_t c : std::exchange(me->wanted_, {})) {
      if (me->ahead(c) >= kAhead) continue;
      Spare* s = me->make(c);
      if (!s) continue;
      // Faulting in runs on workers; a body that comes meanwhile may take the spare at once,
      // as faulting in leaves what is written alone.
      if (!me->workers_)
        me->workers_ = g_thread_pool_new(warm, nullptr, kWarmThreads, FALSE, nullptr);
      for (std::size_t at = 0; me->workers_ && at < s->capacity; at += kWarmPiece) {
        auto* piece = new Piece{s, at, std::min(kWarmPiece, s->capacity - at)};
        if (g_thread_pool_push(me->workers_, piece, nullptr)) {
          ++s->warming;
        } else {
          delete piece;
        }
      }
    }
    me->trim();
    return G_SOURCE_REMOVE;
  }
  struct Piece {
    Spare* spare;
    std::size_t at, n;
  };
  static void warm(gpointer data, gpointer) {
    auto* p = static_cast<Piece*>(data);
    fault_in(p->spare->data + p->at, p->n);
    g_idle_add_full(G_PRIORITY_DEFAULT, on_warmed, data, nullptr);
  }
  static gboolean on_warmed(gpointer data);

  static gboolean on_idle_timer(gpointer self) {
    auto* me = static_cast<Spares*>(self);
    me->timer_source_ = 0;
    const gint64 before = g_get_monotonic_time() - gint64{kSpareIdleSeconds} * G_USEC_PER_SEC;
    std::erase_if(me->spares_, [&](const auto& s) { return me->is_free(*s) && s->used <= before; });
    me->trim();
    return G_SOURCE_REMOVE;
  }

  bool is_free(const Spare& s) const { return !s.lent && s.warming == 0; }

  void trim() {
    std::size_t free_bytes = 0;
    for (const auto& s : spares_)
      if (is_free(*s)) free_bytes += s->capacity;
    while (free_bytes > kSpareKeep) {
      auto it = spares_.end();
      for (auto i = spares_.begin(); i != spares_.end(); ++i)
        if (is_free(**i) && (it == spares_.end() || (*i)->capacity > (*it)->capacity)) it = i;
      free_bytes -= (*it)->capacity;
      spares_.erase(it);
    }
    if (free_bytes && !timer_source_)
      timer_source_ = g_timeout_add_seconds(kSpareIdleSeconds, on_idle_timer, this);
  }

  // In a machine of its own: the spares do not count as the page's allocations (which decide
  // when the page's collections run), and collecting the few objects of this one is quick.
  JSCContext* context_ = nullptr;  // owned, lives as long as the process
  GThreadPool* workers_ = nullptr;
  std::vector<std::unique_ptr<Spare>> spares_;
  std::vector<std::size_t> wanted_;
  guint refill_source_ = 0;
  guint timer_source_ = 0;
};

gboolean Spares::on_returned(gpointer data) {
  auto* s = static_cast<Spare*>(data);
  s->lent = false;
  s->owner->trim();
  return G_SOURCE_REMOVE;
}

gboolean Spares::on_warmed(gpointer data) {
  std::unique_ptr<Piece> p(static_cast<Piece*>(data));
  Spare* s = p->spare;
  --s->warming;
  s->owner->trim();
  return G_SOURCE_REMOVE;
}

// One block as this process maps it (read only): the whole capacity, faulted in only as far as
// bodies have reached.
struct Mapping {
  void* addr = MAP_FAILED;
  std::size_t capacity = 0;
  std::size_t populated = 0;
  ~Mapping() {
    if (addr != MAP_FAILED) ::munmap(addr, capacity);
  }
};

struct Extension {
  WebKitWebExtension* extension = nullptr;
  std::string app_origin;
  std::vector<std::string> schemes;
  // By page id, then block id; main thread only.
  std::map<guint64, std::map<guint64, std::shared_ptr<Mapping>>> blocks;
  Spares spares;
};

Extension* g_ext = nullptr;

// The block is free again for the shell: its bytes are in the page's own buffer.
void release_block(WebKitWebPage* page, guint64 id) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("at"));
  g_variant_builder_add(&b, "t", id);
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(kRelease, g_variant_new(kReleaseType, &b)), nullptr, nullptr,
      nullptr);
}

// A buffer of the page's engine holding the body of at most n bytes that fill writes; null when
// fill failed.
JSCValue* page_buffer(JSCContext* ctx, std::size_t n, const Fill& fill) {
  bool failed = false;
  if (JSCValue* b = g_ext->spares.buffer(ctx, n, fill, failed)) return b;
  if (failed) return nullptr;
  JSCValue* array = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, n);
  gsize size = 0;
  auto* to = static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(array, &size));
  std::optional<std::size_t> got;
  if (!n) {
    got = 0;
  } else if (to && size >= n) {
    fault_in(to, n);
    got = fill(to);
  }
  JSCValue* buffer = nullptr;
  if (got && *got == n) {
    buffer = jsc_value_typed_array_get_buffer(array);
  } else if (got) {
    // The body came out shorter than announced.
    buffer = page_buffer(ctx, *got, [&](std::uint8_t* into) -> std::optional<std::size_t> {
      std::memcpy(into, to, *got);
      return *got;
    });
  }
  g_object_unref(array);
  return buffer;
}

// Copies a body out of its block while the shell writes it; its length, or nothing when the
// shell failed it or stopped writing for longer than a page should wait.
std::optional<std::size_t> copy_from_block(const std::uint8_t* block, std::size_t length,
                                           std::uint8_t* to) {
  const auto* progress = reinterpret_cast<const std::uint64_t*>(block);
  const std::uint8_t* body = block + kBodyOffset;
  std::size_t done = 0;
  gint64 moved = g_get_monotonic_time();
  for (;;) {
    // The state first: once it tells the end, the count read after it is the last.
    const std::uint64_t state = __atomic_load_n(&progress[kProgressState], __ATOMIC_ACQUIRE);
    const std::size_t written = static_cast<std::size_t>(std::min<std::uint64_t>(
        __atomic_load_n(&progress[kProgressWritten], __ATOMIC_ACQUIRE), length));
    if (written > done) {
      std::memcpy(to + done, body + done, written - done);
      done = written;
      moved = g_get_monotonic_time();
    }
    if (state == kWritten) return done;
    if (state != kWriting) return std::nullopt;
    if (written == done) {
      if (g_get_monotonic_time() - moved > kWriterPatience) return std::nullopt;
      g_usleep(20);
    }
  }
}

struct Pending {
  guint64 page_id;
  JSCValue* done;  // owned
};

// Calls done(status, [name, value, ...], body) with status -1 when the shell did not take the
// request, 0 when it dropped it.
void answer(JSCValue* done, int status, JSCValue* headers, JSCValue* body) {
  JSCContext* ctx = jsc_value_get_context(done);
  const char* const none[] = {nullptr};
  JSCValue* args[3] = {jsc_value_new_number(ctx, status),
                       headers ? headers : jsc_value_new_array_from_strv(ctx, none),
                       body ? body : jsc_value_new_null(ctx)};
  JSCValue* r = jsc_value_function_callv(done, 3, args);
  if (r) g_object_unref(r);
  for (JSCValue* a : args) g_object_unref(a);
}

std::shared_ptr<Mapping> map_block(guint64 page_id, guint64 id, guint64 capacity,
                                   GUnixFDList* fds) {
  auto& blocks = g_ext->blocks[page_id];
  auto it = blocks.find(id);
  if (it != blocks.end() && it->second->capacity == capacity) return it->second;
  if (!fds || g_unix_fd_list_get_length(fds) < 1) return nullptr;
  int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return nullptr;
  auto m = std::make_shared<Mapping>();
  m->addr = ::mmap(nullptr, capacity, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (m->addr == MAP_FAILED) return nullptr;
  m->capacity = capacity;
  blocks[id] = m;
  return m;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(kReplyType))) {
    answer(p->done, -1, nullptr, nullptr);
    if (reply) g_object_unref(reply);
    g_object_unref(p->done);
    return;
  }
  JSCContext* ctx = jsc_value_get_context(p->done);
  guint16 status = 0;
  GVariantIter* headers = nullptr;
  guint64 block = 0, capacity = 0, length = 0;
  GVariant* inline_body = nullptr;
  GVariantIter* dropped = nullptr;
  g_variant_get(params, kReplyType, &status, &headers, &block, &capacity, &length, nullptr,
                &dropped);
  inline_body = g_variant_get_child_value(params, 5);
  auto& blocks = g_ext->blocks[p->page_id];
  guint64 gone = 0;
  while (g_variant_iter_next(dropped, "t", &gone)) blocks.erase(gone);
  g_variant_iter_free(dropped);

  std::vector<const char*> flat;
  const char *name = nullptr, *value = nullptr;
  while (g_variant_iter_next(headers, "(&s&s)", &name, &value)) {
    flat.push_back(name);
    flat.push_back(value);
  }
  flat.push_back(nullptr);
  JSCValue* header_list = jsc_value_new_array_from_strv(ctx, flat.data());
  g_variant_iter_free(headers);

  JSCValue* body = nullptr;
  bool failed = false;
  if (block != 0) {
    auto m = length <= capacity && capacity - length >= kBodyOffset
                 ? map_block(p->page_id, block, capacity, webkit_user_message_get_fd_list(reply))
                 : nullptr;
    if (!m) {
      failed = true;
    } else {
      const std::size_t end = kBodyOffset + length;
      if (end > m->populated) {
        // One call faults the pages in; touching them one by one costs far more.
        auto* from = static_cast<char*>(m->addr) + m->populated;
        if (::madvise(from, end - m->populated, MADV_POPULATE_READ) == 0) m->populated = end;
      }
      const auto* bytes = static_cast<const std::uint8_t*>(m->addr);
      body = page_buffer(ctx, length,
                         [&](std::uint8_t* to) { return copy_from_block(bytes, length, to); });
    }
    release_block(WEBKIT_WEB_PAGE(source), block);
  } else {
    gsize n = 0;
    const void* bytes = g_variant_get_fixed_array(inline_body, &n, 1);
    body = page_buffer(ctx, n, [&](std::uint8_t* to) -> std::optional<std::size_t> {
      std::memcpy(to, bytes, n);
      return n;
    });
  }
  failed = failed || !body;
  g_variant_unref(inline_body);
  if (failed) {
    g_object_unref(header_list);
    answer(p->done, 0, nullptr, nullptr);
  } else {
    answer(p->done, status, header_list, body);
  }
  g_object_unref(reply);
  g_object_unref(p->done);
}

// send(url, range, done): true when the request went to the shell.
gboolean send_request(const char* url, const char* range, JSCValue* done, gpointer data) {
  auto page_id = static_cast<guint64>(reinterpret_cast<std::uintptr_t>(data));
  WebKitWebPage* page = webkit_web_extension_get_page(g_ext->extension, page_id);
  if (!page || !url || !jsc_value_is_function(done)) return FALSE;
  GVariant* params = g_variant_new(kRequestType, url, range ? range : "");
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kRequest, params), nullptr,
                                       on_reply,
                                       new Pending{page_id, JSC_VALUE(g_object_ref(done))});
  return TRUE;
}

// The page's fetch for the shell's schemes. It keeps what a cross-origin answer shows a page:
// the status, the safelisted and exposed headers, a refusal when the answer does not allow
// this origin. The response's body methods hand out the buffer itself (a Response made over
// it would copy it again).
constexpr const char kWrapper[] = R"JS((function (send, schemes) {
  'use strict';
  const engineFetch = window.fetch;
  const origin = window.location.origin;
  const safelisted = ['cache-control', 'content-language', 'content-length', 'content-type',
                      'expires', 'last-modified', 'pragma'];
  const texts = { 200: 'OK', 206: 'Partial Content', 400: 'Bad Request', 403: 'Forbidden',
                  404: 'Not Found', 410: 'Gone', 416: 'Range Not Satisfiable',
                  500: 'Internal Server Error' };
  const plainKeys = ['method', 'headers', 'signal', 'cache', 'credentials', 'mode', 'redirect'];
  function target(input, init) {
    if (typeof input !== 'string' && !(input instanceof URL)) return null;
    let url;
    try { url = new URL(String(input), document.baseURI); } catch (e) { return null; }
    if (!schemes.includes(url.protocol.slice(0, -1))) return null;
    let range = '';
    let signal = null;
    if (init !== undefined && init !== null) {
      if (typeof init !== 'object') return null;
      for (const k of Object.keys(init)) if (!plainKeys.includes(k)) return null;
      if (init.method !== undefined && String(init.method).toUpperCase() !== 'GET') return null;
      if (init.mode !== undefined && init.mode !== 'cors') return null;
      if (init.headers !== undefined) {
        const h = new Headers(init.headers);
        for (const [k, v] of h) {
          if (k !== 'range') return null;
          range = v;
        }
      }
      if (init.signal) signal = init.signal;
    }
    url.hash = '';
    return { href: url.href, range: range, signal: signal };
  }
  function response(href, status, flat, buffer) {
    const all = new Headers();
    for (let i = 0; i + 1 < flat.length; i += 2) all.append(flat[i], flat[i + 1]);
    const allowed = all.get('access-control-allow-origin');
    if (allowed !== '*' && allowed !== origin) return null;
    if (status < 200 || status > 599) return null;
    const shown = new Set(safelisted);
    for (const h of (all.get('access-control-expose-headers') || '').split(','))
      if (h.trim()) shown.add(h.trim().toLowerCase());
    const headers = new Headers();
    for (const [k, v] of all) if (shown.has(k)) headers.append(k, v);
    const empty = status === 204 || status === 205 || status === 304;
    const r = new Response(null, { status: status, statusText: texts[status] || '', headers: headers });
    let used = false;
    const take = () => {
      if (used) return Promise.reject(new TypeError('Body is disturbed or locked'));
      used = true;
      return Promise.resolve(empty ? new ArrayBuffer(0) : buffer);
    };
    const type = () => headers.get('content-type') || '';
    let stream;
    Object.defineProperties(r, {
      url: { value: href },
      type: { value: 'cors' },
      bodyUsed: { get: () => used },
      body: { get: () => {
        if (empty) return null;
        if (!stream) stream = new ReadableStream({ start(c) {
          used = true;
          if (buffer.byteLength) c.enqueue(new Uint8Array(buffer));
          c.close();
        } });
        return stream;
      } },
      arrayBuffer: { value: take },
      bytes: { value: () => take().then((b) => new Uint8Array(b)) },
      text: { value: () => take().then((b) => new TextDecoder().decode(b)) },
      json: { value: () => take().then((b) => JSON.parse(new TextDecoder().decode(b))) },
      blob: { value: () => take().then((b) => new Blob([b], { type: type() })) },
      formData: { value: () => Promise.reject(new TypeError('not form data')) },
      clone: { value: () => {
        if (used) throw new TypeError('Body is disturbed or locked');
        return response(href, status, flat, buffer.slice(0));
      } },
    });
    return r;
  }
  window.fetch = function fetch(input, init) {
    const t = target(input, init);
    if (!t) return engineFetch.apply(this, arguments);
    return new Promise((resolve, reject) => {
      let settled = false;
      const abort = () => {
        if (settled) return;
        settled = true;
        reject(t.signal.reason !== undefined ? t.signal.reason
                                             : new DOMException('The operation was aborted.', 'AbortError'));
      };
      if (t.signal) {
        if (t.signal.aborted) return abort();
        t.signal.addEventListener('abort', abort, { once: true });
      }
      const sent = send(t.href, t.range, (status, flat, buffer) => {
        if (settled) return;
        settled = true;
        if (t.signal) t.signal.removeEventListener('abort', abort);
        if (status < 0) return resolve(engineFetch.call(window, input, init));
        const r = status === 0 ? null : response(t.href, status, flat, buffer);
        if (r) resolve(r); else reject(new TypeError('Load failed'));
      });
      if (!sent) {
        settled = true;
        resolve(engineFetch.call(window, input, init));
      }
    });
  };
}))JS";

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const char* uri = webkit_frame_get_uri(frame);
  const std::string& o = g_ext->app_origin;
  if (!uri || std::strncmp(uri, o.c_str(), o.size()) != 0 ||
      (uri[o.size()] != '/' && uri[o.size()] != '\0'))
    return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* install = jsc_context_evaluate(ctx, kWrapper, -1);
  if (install && jsc_value_is_function(install)) {
    JSCValue* send = jsc_value_new_function(
        ctx, nullptr, G_CALLBACK(send_request),
        reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(webkit_web_page_get_id(page))),
        nullptr, G_TYPE_BOOLEAN, 3, G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE);
    std::vector<const char*> names;
    for (const auto& s : g_ext->schemes) names.push_back(s.c_str());
    names.push_back(nullptr);
    JSCValue* schemes = jsc_value_new_array_from_strv(ctx, names.data());
    JSCValue* r = jsc_value_function_call(install, JSC_TYPE_VALUE, send, JSC_TYPE_VALUE, schemes,
                                          G_TYPE_NONE);
    if (r) g_object_unref(r);
    g_object_unref(schemes);
    g_object_unref(send);
  }
  if (install) g_object_unref(install);
  // A failure leaves the engine's fetch in place.
  jsc_context_clear_exception(ctx);
  g_object_unref(ctx);
}

void on_page_destroyed(gpointer data, GObject*) {
  g_ext->blocks.erase(static_cast<guint64>(reinterpret_cast<std::uintptr_t>(data)));
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_object_weak_ref(
      G_OBJECT(page), on_page_destroyed,
      reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(webkit_web_page_get_id(page))));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, GVariant* data) {
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE(kInitType))) return;
  auto* ext = new Extension();  // lives as long as the process
  ext->extension = extension;
  const char* origin = nullptr;
  GVariantIter* schemes = nullptr;
  g_variant_get(data, kInitType, &origin, &schemes);
  ext->app_origin = origin ? origin : "";
  const char* s = nullptr;
  while (g_variant_iter_next(schemes, "&s", &s)) ext->schemes.emplace_back(s);
  g_variant_iter_free(schemes);
  g_free(const_cast<char*>(origin));
  if (ext->app_origin.empty() || ext->schemes.empty()) {
    delete ext;
    return;
  }
  g_ext = ext;
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
