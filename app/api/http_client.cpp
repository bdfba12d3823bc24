/*
 * Sends HTTP requests through libcurl, either collecting the whole answer or handing back a stream
 * once the head is in. Both ways lead through run(), which checks the URL, starts one Transfer per
 * attempt and decides itself which redirects to follow and what goes with them. A Transfer is
 * started once and then pumped: libcurl's callbacks fill its headers, buffer and flags during the
 * pump, and error() turns them into a TransportError. Transfers draw on one process-wide Share,
 * while the limits and the observer sit in mutex-guarded slots and are copied out before use.
 */
#include "app/api/http_client.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "app/api/api_control.h"
#include "app/core/runtime.h"

namespace orvanta {
namespace {

using Clock = std::chrono::steady_clock;

// Compared with hop + 1, where hop starts at 0: a redirect answered at hop 9 gives 10 and ends the
// run, so at most nine are followed.
constexpr int kMaxRedirects = 10;

std::mutex& limits_mutex() {
  static std::mutex m;
  return m;
}
HttpLimits& limits_value() {
  static HttpLimits l;
  return l;
}

// One connection cache (with DNS and TLS sessions) for every transfer of the process.
class Share {
 public:
  // curl_global_init has to come before the first handle is made. If no share handle can be had,
  // get() yields null and start() leaves CURLOPT_SHARE unset, so requests still go out, just
  // without the common caches.
  Share() {
    raise_descriptor_limit();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    sh_ = curl_share_init();
    if (!sh_) return;
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* get() const { return sh_; }

 private:
  // Every request in flight holds a connection of its own and its transfer's wake-up pair: a
  // thousand that a slow service holds need more descriptors than a desktop session's usual soft
  // limit of 1,024, past which requests fail unsent and files cannot be opened. Nothing here
  // waits with select(), so the soft limit may go up to the hard one.
  static void raise_descriptor_limit() {
    rlimit l{};
    // With a soft limit of 1,024 and a hard one of 4,096 the soft one becomes 4,096; when both are
    // equal there is nothing to raise.
    if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= l.rlim_max) return;
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
  // libcurl names the kind of shared data it is about to touch, and the mutex is picked by that
  // kind, so DNS entries and TLS sessions do not block each other. unlock() must compute the same
  // index.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->m_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->m_[static_cast<size_t>(data) % kLocks].unlock();
  }
  static constexpr size_t kLocks = 16;
  std::array<std::mutex, kLocks> m_;
  CURLSH* sh_ = nullptr;
};

Share& share() {
  static Share* s = new Share();  // lives until exit: transfers may run in detached threads
  return *s;
}

// The sizes are compared first because std::equal reads as many characters from b as a holds. The
// casts are needed since tolower on a negative char is undefined.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim_ascii(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(b, e - b));
}

struct UrlParts {
  std::string scheme, host, port;
};

// Returns nothing when libcurl rejects the URL, for example one without a scheme, and then puts
// libcurl's reason in why. Scheme and host come out in lower case and a missing port is filled in
// from the scheme, so an https URL without a port yields 443 and compares equal to one that spells
// it out.
std::optional<UrlParts> parse_url(std::string_view url, std::string* why = nullptr) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::string s(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), 0);
  if (rc != CURLUE_OK) {
    if (why) *why = curl_url_strerror(rc);
    curl_url_cleanup(u);
    return std::nullopt;
  }
  UrlParts p;
  // A part that is absent leaves its string empty. libcurl allocates v, so it is released with
  // curl_free, which accepts null.
  auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
  };
  get(CURLUPART_SCHEME, p.scheme, 0);
  get(CURLUPART_HOST, p.host, 0);
  get(CURLUPART_PORT, p.port, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  for (char& c : p.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : p.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return p;
}

// Sorts libcurl's codes by the stage at which the exchange broke. The default, Receive, also takes
// CURLE_GOT_NOTHING and CURLE_RECV_ERROR; error() turns those two into Closed when no head had
// arrived, which run() relies on for its retry.
TransportError::Kind kind_of(CURLcode c) {
  switch (c) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
      return TransportError::Kind::Build;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return TransportError::Kind::Certificate;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return TransportError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Kind::Timeout;
    case CURLE_SEND_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR:
      return TransportError::Kind::Send;
    default:
      return TransportError::Kind::Receive;
  }
}

// One exchange on one easy handle, driven by its own multi handle so that the caller can stop
// after the head and read the body as it arrives.
class Transfer {
 public:
  Transfer() = default;
  // libcurl holds raw pointers to this object, to errbuf_ and to the bytes of body_, so none of
  // them may move while the handle lives. That is why a Transfer is passed on by unique_ptr.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // The easy handle leaves the multi handle before either is freed, and the header list goes last
  // because libcurl does not copy it. The null checks cover a start() that failed halfway.
  ~Transfer() {
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (hdrs_) curl_slist_free_all(hdrs_);
  }

  // Sets up one exchange and queues it; nothing is sent before pump() runs. An empty result means
  // success. Call it once per object, since it overwrites the handles and does not reset the
  // flags.
  std::optional<TransportError> start(
      HttpMethod method, const std::string* method_token, const std::string& url,
      const HttpHeaders& headers, const std::optional<std::string>& body,
      const HttpBodyReader* reader, const std::optional<std::string>& bearer,
      std::optional<int> limit_seconds, bool whole_exchange_limit, std::optional<size_t> max_body,
      std::optional<long> min_bytes_per_second, bool fresh_connection) {
    limits_ = http_limits();
    limited_ = limit_seconds.has_value();
    max_body_ = max_body;
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_)
      return TransportError{TransportError::Kind::Build, "cannot start a request"};
    errbuf_[0] = 0;
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    if (share().get()) curl_easy_setopt(easy_, CURLOPT_SHARE, share().get());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl must not follow redirects by itself: run() applies its own rules to each one.
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
    curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, static_cast<long>(limits_.pool_idle.count()));
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    if (fresh_connection) curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
    // Called once the connection is ready, just before the request goes out, and again when
    // libcurl would resend it on a new connection: that second time is refused.
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
    // An explicit limit wins over the flag: 5 becomes 5,000 ms for the whole exchange, and
    // limited_ switches off the idle check in pump(). With the flag alone, the idle limit caps the
    // total time and the idle check still runs.
    if (limit_seconds) {
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(*limit_seconds) * 1000L);
    } else if (whole_exchange_limit) {
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.idle.count()));
    }
    if (min_bytes_per_second) {
      // libcurl takes whole seconds here, so the idle limit is rounded up: 1,500 ms gives (1,500 +
      // 999) / 1,000 = 2. The floor of 1 matters because 0 would turn the speed check off.
      long secs = std::max<long>(1, static_cast<long>((limits_.idle.count() + 999) / 1000));
      curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, *min_bytes_per_second);
      curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, secs);
    }
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

    for (const auto& [k, v] : headers) hdrs_ = curl_slist_append(hdrs_, (k + ": " + v).c_str());
    if (bearer) hdrs_ = curl_slist_append(hdrs_, ("Authorization: Bearer " + *bearer).c_str());
    hdrs_ = curl_slist_append(hdrs_, "Expect:");  // no 100-continue round trip
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, hdrs_);

    if (reader) {
      // An upload: libcurl pulls the body through on_read, announcing its length.
      reader_ = *reader;  // a copy: a stream may outlive the request it was opened for
      curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(reader->length));
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::on_read);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
      // CURLOPT_UPLOAD implies PUT, so the wanted verb is put in its place. libcurl copies the
      // string, which lets it be a local.
      std::string verb = method_token ? *method_token : std::string(method_name(method));
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, verb.c_str());
    } else if (method_token) {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_token->c_str());
    } else {
      switch (method) {
        case HttpMethod::Get:
          curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
          break;
        case HttpMethod::Post:
          curl_easy_setopt(easy_, CURLOPT_POST, 1L);
          break;
        default:
          curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, std::string(method_name(method)).c_str());
          break;
      }
    }
    // A POST without a body still gets an empty one, or libcurl would ask its read callback for
    // the data. CURLOPT_POSTFIELDS is not copied, hence the member body_. For Put or Patch the
    // custom verb set above stays and these options only supply the bytes.
    if (!reader && (body || method == HttpMethod::Post)) {
      body_ = body.value_or(std::string());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
    }
    last_activity_ = Clock::now();
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      return TransportError{TransportError::Kind::Build, "cannot start a request"};
    }
    return std::nullopt;
  }

  // Drives the transfer until `until()` holds or it is over.
  template <class Pred>
  void pump(Pred until) {
    // The thread only waits here: its pool may lend its place to a local command meanwhile.
    NetworkWait waiting;
    // Each round lets libcurl work, collects a final result, asks the condition again and only
    // then judges the idle time. Working first matters to a stream: bytes that arrived while its
    // caller was busy refresh last_activity_ before the silence is measured. If the condition
    // already holds, the network is not touched.
    while (!done_ && !until()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) {
        finish(CURLE_RECV_ERROR, curl_multi_strerror(mc));
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->data.result, nullptr);
      }
      if (done_ || until()) break;
      if (!limited_ && Clock::now() - last_activity_ > limits_.idle) {
        finish(CURLE_OPERATION_TIMEDOUT, head_done_ ? "operation timed out while reading the body"
                                                    : "operation timed out waiting for the answer");
        break;
      }
      // Woken by the socket or libcurl's own timers; otherwise only the idle limit needs a
      // look, so a thousand waiting requests do not each wake ten times a second.
      int wait_ms = 1000;
      if (!limited_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            limits_.idle - (Clock::now() - last_activity_));
        // With an idle limit of 30,000 ms and 29,600 ms of silence, 400 ms are left and the wait
        // is 401: the extra one lets the strict comparison above hold on waking.
        wait_ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 1, 1000));
      }
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  bool head_done() const { return head_done_; }
  bool done() const { return done_; }
  bool failed() const { return done_ && result_ != CURLE_OK; }
  std::uint16_t status() const { return status_; }
  const HttpHeaders& headers() const { return headers_; }
  std::string& buffer() { return buf_; }

  // Meant for a transfer that has failed. The size cap is looked at first, because on_body ends
  // such a transfer with a write error that kind_of() would call Receive. The detail prefers our
  // own reason, then libcurl's message buffer, then its general text for the code.
  TransportError error() const {
    TransportError e{kind_of(result_), {}, head_done_, {}};
    e.detail = !detail_.empty() ? detail_
               : errbuf_[0]     ? std::string(errbuf_)
                                : std::string(curl_easy_strerror(result_));
    if (too_large_) {
      e.kind = TransportError::Kind::TooLarge;
      // The shift turns bytes into whole MiB, rounding down: 67,108,864 >> 20 is 64.
      e.description = fmt::format("the answer is larger than {} MiB", *max_body_ >> 20);
      return e;
    }
    // CURLE_OK counts as well, since a transfer that ended without a final head brought no answer.
    // A refused resend arrives as an aborted callback, which kind_of() maps to Send, so the flag
    // has to override it.
    if (resend_refused_ || (!head_done_ && (result_ == CURLE_GOT_NOTHING ||
                                            result_ == CURLE_RECV_ERROR || result_ == CURLE_OK))) {
      e.kind = TransportError::Kind::Closed;
    } else if (!message_.empty()) {
      e.description = message_;  // a body reader's own reason, or ours
      return e;
    }
    e.description = network_error_text(e);
    return e;
  }

  // libcurl has already resolved a relative Location against the current URL. The string belongs
  // to the easy handle, hence the copy.
  std::string redirect_url() const {
    char* u = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &u) == CURLE_OK && u) return u;
    return {};
  }

 private:
  // The first result stands; later calls change nothing. A null detail leaves the explanation to
  // libcurl's own texts.
  void finish(CURLcode code, const char* detail) {
    if (done_) return;
    done_ = true;
    result_ = code;
    if (detail) detail_ = detail;
  }

  // A new status line drops the headers gathered so far, so those of an interim 103 do not mix
  // with the final answer. For the same reason a blank line completes the head only from code 200
  // up. Returning anything but len would make libcurl abort.
  static size_t on_header(char* data, size_t size, size_t n, void* self_p) {
    auto* self = static_cast<Transfer*>(self_p);
    size_t len = size * n;
    std::string_view line(data, len);
    self->last_activity_ = Clock::now();
    if (line.rfind("HTTP/", 0) == 0) {
      self->headers_.clear();
      return len;
    }
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        self->status_ = static_cast<std::uint16_t>(code);
        self->head_done_ = true;
      }
      return len;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->headers_.emplace_back(trim_ascii(line.substr(0, colon)),
                                  trim_ascii(line.substr(colon + 1)));
    }
    return len;
  }

  // With redirects off, a second call on the same Transfer means a resend. Refusing it keeps
  // libcurl from sending a POST twice on its own; run() then sees Closed and repeats only a plain
  // GET.
  static int on_prereq(void* self_p, char*, char*, int, int) {
    auto* self = static_cast<Transfer*>(self_p);
    if (self->request_sent_) {
      self->resend_refused_ = true;
      return CURL_PREREQFUNC_ABORT;
    }
    self->request_sent_ = true;
    return CURL_PREREQFUNC_OK;
  }

  static size_t on_read(char* dest, size_t size, size_t n, void* self_p) {
    auto* self = static_cast<Transfer*>(self_p);
    auto got = self->reader_->read(dest, size * n);
    if (!got) {
      // Kept because libcurl itself would only report an aborted callback; error() hands this text
      // on as the description.
      self->message_ = got.error();
      return CURL_READFUNC_ABORT;
    }
    self->last_activity_ = Clock::now();
    return *got;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self_p) {
    auto* self = static_cast<Transfer*>(self_p);
    // Counts the whole answer rather than the size of buf_, which a stream empties as it reads.
    // With a cap of 1,000, chunks of 600 and 400 pass, and one more byte makes 1,001 and ends the
    // transfer.
    self->received_ += size * n;
    if (self->max_body_ && self->received_ > *self->max_body_) {
      self->too_large_ = true;
      return 0;  // libcurl ends the transfer: nothing past the cap is ever held
    }
    self->buf_.append(data, size * n);
    self->last_activity_ = Clock::now();
    return size * n;
  }

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* hdrs_ = nullptr;
  std::string body_;
  std::optional<HttpBodyReader> reader_;
  std::string buf_;
  HttpHeaders headers_;
  std::uint16_t status_ = 0;
  bool head_done_ = false;
  bool done_ = false;
  bool limited_ = false;
  std::optional<size_t> max_body_;
  size_t received_ = 0;
  bool too_large_ = false;
  bool request_sent_ = false;
  bool resend_refused_ = false;
  CURLcode result_ = CURLE_OK;
  std::string message_;  // a body reader's reason for ending the upload
  std::string detail_;   // why the transfer was ended here rather than by libcurl
  char errbuf_[CURL_ERROR_SIZE];
  HttpLimits limits_;
  Clock::time_point last_activity_;
};

// Other 3xx codes, such as 304, go back to the caller as ordinary answers.
bool is_redirect(std::uint16_t s) {
  return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

class CurlStream final : public HttpStream {
 public:
  explicit CurlStream(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  std::uint16_t status() const override { return t_->status(); }
  const HttpHeaders& headers() const override { return t_->headers(); }
  // Appends to out and returns the count; 0 means the end, so max must be above zero. Buffered
  // bytes are handed out before a failure is reported. With 100,000 bytes waiting and a max of
  // 65,536, one call takes 65,536 and the next the other 34,464 without waiting.
  Expected<size_t, TransportError> read(std::string& out, size_t max) override {
    t_->pump([&] { return !t_->buffer().empty(); });
    std::string& b = t_->buffer();
    if (b.empty()) {
      if (t_->failed()) return Unexpected<TransportError>{t_->error()};
      return size_t{0};
    }
    size_t n = std::min(max, b.size());
    out.append(b, 0, n);
    b.erase(0, n);
    return n;
  }

 private:
  std::unique_ptr<Transfer> t_;
};

std::mutex& observer_mutex() {
  static std::mutex m;
  return m;
}
HttpRequestObserver& observer_slot() {
  static HttpRequestObserver o;
  return o;
}

// The copy is called after the lock is released, so an observer may replace itself without a
// deadlock.
void observe(const HttpRequest& req) {
  HttpRequestObserver o;
  {
    std::lock_guard l(observer_mutex());
    o = observer_slot();
  }
  if (o) o(req);
}

// Runs the request with our redirect policy; stops each hop once `until_head` says so.
Expected<std::unique_ptr<Transfer>, TransportError> run(const HttpRequest& req, bool stream) {
  // Reported once per call and before any check, so refused requests are seen too, while retries
  // and redirect hops are not reported again.
  observe(req);
  std::string build_why;
  auto origin = parse_url(req.url, &build_why);
  if (!origin) {
    return Unexpected<TransportError>{
        TransportError{TransportError::Kind::Build, "invalid URL: " + build_why}};
  }
  if (origin->scheme != "http" && origin->scheme != "https") {
    return Unexpected<TransportError>{TransportError{
        TransportError::Kind::Build, "invalid URL: unsupported scheme \"" + origin->scheme + "\""}};
  }
  // The token only travels encrypted, or to this computer: whoever builds the request.
  if (req.bearer && !redirect_target_allowed(req.url)) {
    return Unexpected<TransportError>{TransportError{
        TransportError::Kind::Build, "refused to send the session over plain http to " +
                                         origin->host +
                                         ": only https (or http to this computer) carries it"}};
  }
  HttpMethod method = req.method;
  std::optional<std::string> body = req.body;
  std::string url = req.url;
  bool retried = false;
  for (int hop = 0;; ++hop) {
    // Worked out anew on each hop, as a redirect can turn a POST into a plain GET. A method token
    // rules a repeat out, because method then no longer tells which verb is sent.
    const bool repeatable =
        method == HttpMethod::Get && !req.method_token && !body && !req.body_reader;
    auto t = std::make_unique<Transfer>();
    // Compared with the first URL, not the previous hop, so a chain that leaves and comes back
    // carries the bearer again. As the scheme must match too, the check on req.url above covers
    // each hop that gets it.
    bool to_origin = same_origin(url, req.url);
    const HttpBodyReader* reader = req.body_reader ? &*req.body_reader : nullptr;
    if (auto err =
            t->start(method, req.method_token ? &*req.method_token : nullptr, url, req.headers,
                     body, reader, to_origin ? req.bearer : std::nullopt, req.limit_seconds,
                     req.whole_exchange_limit, req.max_body, req.min_bytes_per_second, retried)) {
      return Unexpected<TransportError>{*err};
    }
    if (stream) {
      t->pump([&] { return t->head_done(); });
    } else {
      t->pump([] { return false; });
    }
    if (t->failed() || (!t->head_done() && t->done())) {
      TransportError e = t->error();
      // A GET changes nothing at the service: one more try on a new connection.
      if (e.kind == TransportError::Kind::Closed && repeatable && !retried) {
        retried = true;
        // Cancels the loop's ++hop, so the retry does not count as a redirect. retried is never
        // cleared: there is one retry per run, and later hops open new connections as well.
        --hop;
        continue;
      }
      return Unexpected<TransportError>{std::move(e)};
    }
    // An upload gets the redirect itself as its answer: its reader has been drawn on and nothing
    // here rewinds it.
    if (!is_redirect(t->status()) || req.body_reader) return t;
    std::string next = t->redirect_url();
    if (next.empty()) return t;  // a 3xx without a usable Location is an answer like any other
    if (hop + 1 >= kMaxRedirects) {
      return Unexpected<TransportError>{
          TransportError{TransportError::Kind::Redirect, "too many redirects", true}};
    }
    if (!redirect_target_allowed(next)) {
      auto p = parse_url(next);
      std::string where = p ? p->scheme + "://" + p->host : std::string("an invalid URL");
      return Unexpected<TransportError>{TransportError{
          TransportError::Kind::Redirect,
          "refused redirect to " + where + ": only https (or http to this computer) is followed",
          true}};
    }
    std::uint16_t s = t->status();
    // 303 switches to GET from whatever method was used, 301 and 302 only from POST, and 307 and
    // 308 keep method and body. This must come before the check below: a POST answered by 303 has
    // lost its body by then and may go to another site unless origin_only is set, whereas after a
    // 307 it is refused.
    if (s == 303 || ((s == 301 || s == 302) && method == HttpMethod::Post)) {
      method = HttpMethod::Get;
      body.reset();
    }
    // A body (a password, a refresh token) never goes to another site, and neither does a
    // request whose answer must come from its own origin.
    if (!same_origin(next, req.url) && (req.origin_only || body)) {
      return Unexpected<TransportError>{TransportError{
          TransportError::Kind::Redirect, std::string(kCrossOriginRedirectText), true}};
    }
    url = next;
  }
}

}  // namespace

std::string_view method_name(HttpMethod m) {
  switch (m) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Patch:
      return "PATCH";
    case HttpMethod::Delete:
      return "DELETE";
  }
  return "GET";
}

// The first match wins when a header is repeated. A missing header and an empty one both give an
// empty string.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

// On a failure the part already read is dropped and only the error is returned.
Expected<std::string, TransportError> HttpStream::read_all() {
  std::string out;
  while (true) {
    auto n = read(out, 1 << 16);
    if (!n) return Unexpected<TransportError>{n.error()};
    if (*n == 0) return out;
  }
}

HttpResult HttpClient::send(const HttpRequest& req) const {
  auto t = run(req, /*stream=*/false);
  if (!t) return Unexpected<TransportError>{t.error()};
  HttpResponse r;
  r.status = (*t)->status();
  r.headers = (*t)->headers();
  r.body = std::move((*t)->buffer());
  return r;
}

// Status and headers are complete when this returns; the rest of the body is fetched by the
// caller's reads, on the caller's thread.
HttpStreamResult HttpClient::open(const HttpRequest& req) const {
  auto t = run(req, /*stream=*/true);
  if (!t) return Unexpected<TransportError>{t.error()};
  return std::unique_ptr<HttpStream>(std::make_unique<CurlStream>(std::move(*t)));
}

const HttpClient& default_http_client() {
  static const HttpClient* c = [] {
    // Sets up libcurl before the client can be used. The client is never deleted, so the reference
    // stays valid for threads still running at exit.
    share();
    return new HttpClient("default");
  }();
  return *c;
}

const HttpClient& long_http_client() {
  static const HttpClient* c = [] {
    share();
    return new HttpClient("long");
  }();
  return *c;
}

void set_http_request_observer(HttpRequestObserver observer) {
  std::lock_guard l(observer_mutex());
  observer_slot() = std::move(observer);
}

// start() takes a copy, so new limits reach the next transfer, even a later hop of a running
// request, but not one already started.
void control::set_http_limits(const HttpLimits& limits) {
  std::lock_guard l(limits_mutex());
  limits_value() = limits;
}

HttpLimits http_limits() {
  std::lock_guard l(limits_mutex());
  return limits_value();
}

std::string network_error_text(const TransportError& e) {
  switch (e.kind) {
    case TransportError::Kind::Certificate:
      return std::string(kCertificateErrorText);
    case TransportError::Kind::Closed:
      return std::string(kClosedBeforeAnswerText);
    case TransportError::Kind::Receive:
      // A cut after the head gets its own text, since the service did begin to answer.
      if (e.head_received) return std::string(kCutBodyErrorText);
      return std::string(kNetworkErrorText);
    case TransportError::Kind::Connect:
    case TransportError::Kind::Timeout:
    case TransportError::Kind::Send:
      return std::string(kNetworkErrorText);
    case TransportError::Kind::TooLarge:
      return "[network] The service's answer was not read: " + e.description + ".";
    case TransportError::Kind::Build:
    case TransportError::Kind::Redirect:
      break;
  }
  return e.description;
}

// Hosts are matched by exact name after lower-casing, so over plain http a name that merely
// resolves to this computer is refused. The brackets are there because libcurl returns an IPv6
// host with them.
bool redirect_target_allowed(std::string_view url) {
  auto p = parse_url(url);
  if (!p) return false;
  if (p->scheme == "https") return true;
  if (p->scheme != "http") return false;
  return p->host == "127.0.0.1" || p->host == "localhost" || p->host == "[::1]";
}

// A URL that cannot be parsed matches nothing, not even itself, so run() then withholds the
// bearer. On https an explicit 443 equals a missing port, while http and https on one host differ.
bool same_origin(std::string_view a, std::string_view b) {
  auto pa = parse_url(a);
  auto pb = parse_url(b);
  return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

}  // namespace orvanta
