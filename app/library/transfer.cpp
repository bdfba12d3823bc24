#include "app/library/transfer.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>

namespace orvanta::library {
namespace {

constexpr long kChunk = 256 * 1024;
std::atomic<bool> g_reuse{true};

struct Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Share*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Share*>(user)->locks[data].unlock();
}

Share& shared() {
  static Share* s = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* sh = new Share();
    sh->handle = curl_share_init();
    curl_share_setopt(sh->handle, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(sh->handle, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(sh->handle, CURLSHOPT_USERDATA, sh);
    curl_share_setopt(sh->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return sh;
  }();
  return *s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Transfer {
  CURL* easy = nullptr;
  BodySink* sink = nullptr;
  HttpHead head;
  bool head_done = false;
  bool stopped = false;
  std::optional<std::string> sink_error;

  bool deliver_head() {
    head_done = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head.status = code;
    curl_off_t len = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    if (len >= 0) head.content_length = static_cast<std::uint64_t>(len);
    auto r = sink->on_head(head);
    if (!r) {
      sink_error = r.take_error();
      return false;
    }
    if (*r == HeadAction::Stop) {
      stopped = true;
      return false;
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->head.headers.clear();  // a new answer of the redirect chain
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t'))
    value.remove_suffix(1);
  t->head.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->head_done && !t->deliver_head()) return 0;
  if (auto s = t->sink->on_data(data, size * n); !s) {
    t->sink_error = s.take_error();
    return 0;
  }
  if (t->sink->satisfied()) {
    t->stopped = true;
    return 0;
  }
  return size * n;
}

}  // namespace

std::optional<std::string> HttpHead::header(std::string_view name) const {
  std::string key = lower(name);
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

bool is_http_url(std::string_view url) {
  std::string l = lower(url.substr(0, 8));
  return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0;
}

Result<HttpHead> http_get(const GetOptions& opt, BodySink& sink) {
  if (!is_http_url(opt.url)) return Err("only http and https URLs can be fetched");
  Share& sh = shared();
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return Err("could not start an HTTP request");
  Transfer t;
  t.easy = easy.get();
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, opt.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, sh.handle);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kChunk);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
  if (opt.timeout_s > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT, opt.timeout_s);
  if (!g_reuse.load()) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  struct curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : opt.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> hdr_guard(hdrs, curl_slist_free_all);
  if (hdrs) curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);

  CURLcode rc = curl_easy_perform(e);
  if (t.sink_error) return Err(*t.sink_error);
  if (t.stopped) return t.head;
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return Err(text);
  }
  if (!t.head_done) {
    t.deliver_head();  // an answer without a body
    if (t.sink_error) return Err(*t.sink_error);
  }
  return t.head;
}

void set_connection_reuse_for_tests(bool reuse) { g_reuse.store(reuse); }

Result<HttpReply> http_get_all(const GetOptions& opt) {
  struct All final : BodySink {
    std::string body;
    Result<HeadAction> on_head(const HttpHead& h) override {
      if (h.content_length && *h.content_length < (64u << 20)) body.reserve(*h.content_length);
      return HeadAction::Read;
    }
    Status on_data(const char* d, std::size_t n) override {
      body.append(d, n);
      return {};
    }
  } sink;
  auto head = http_get(opt, sink);
  if (!head) return Err(head.take_error());
  return HttpReply{std::move(*head), std::move(sink.body)};
}

}  // namespace orvanta::library
