#pragma once
// The blocking HTTP(S) client every call to the study service (and the sign-in providers) goes
// through: libcurl easy handles over one shared connection cache, HTTP/2 over TLS where the
// server offers it, HTTP/1.1 otherwise; certificate checks always on.
//
// Redirects are followed here, not by libcurl, so that the policy is ours: only http and https
// targets (plain http only to this computer), at most 10 hops, and the bearer token only ever
// goes to the origin it was given for.
//
// A request goes out at most once per send: libcurl's own resend on a fresh connection, when a
// reused one dies before answering, is refused (the service may already have acted on the
// first). Only a plain GET is sent once more then, on a new connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/expected.h"

namespace orvanta {

enum class HttpMethod { Get, Post, Put, Patch, Delete };
std::string_view method_name(HttpMethod m);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct TransportError {
  enum class Kind {
    Build,     // the request cannot be made (malformed URL, unsupported scheme)
    Redirect,  // a redirect we refuse to follow
    Connect,   // name resolution, refused or unreachable connection, TLS handshake
    Timeout,   // a time limit passed
    Send,      // writing the request failed
    // The connection ended after the request went out and before any answer: the service may
    // have acted on it, so it is never sent again on its own.
    Closed,
    Receive,      // the answer broke off or could not be read (head or body)
    Certificate,  // the server's TLS certificate could not be verified
    TooLarge,     // the answer's body passed the request's size cap
  };
  Kind kind;
  // Our own words, fit for the UI (the HTTP library's text is only ever in `detail`).
  std::string description;
  bool head_received = false;  // the failure came after the answer's head
  std::string detail{};        // the HTTP library's own text, for diagnostics
};

// The texts of transport failures, as the UI shows them.
inline constexpr std::string_view kNetworkErrorText =
    "[network] No internet connection. Please check your connection and try again.";
inline constexpr std::string_view kCertificateErrorText =
    "[network] The service's certificate could not be verified, so nothing was sent.";
inline constexpr std::string_view kCutBodyErrorText =
    "[network] The service's answer broke off before it was complete. Please try again.";
inline constexpr std::string_view kClosedBeforeAnswerText =
    "[network] The service closed the connection before answering; the request may have been "
    "received. Please check before trying again.";

// A request body read in pieces as it is sent (uploads): `read` fills up to `size` bytes and
// answers how many (0 at the end); an error aborts the transfer. The request carries
// "Content-Length" `length`.
struct HttpBodyReader {
  std::uint64_t length = 0;
  std::function<Expected<size_t, std::string>(char* dest, size_t size)> read;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  // A method outside HttpMethod (a token the caller has checked), sent in place of `method`.
  std::optional<std::string> method_token;
  std::string url;
  HttpHeaders headers;  // sent in this order
  std::optional<std::string> body;
  // In place of `body`. Such a body cannot be read twice, so the request is sent once: a
  // redirect is its answer.
  std::optional<HttpBodyReader> body_reader;
  // "Authorization: Bearer <token>", sent after `headers`, and only to the request's origin.
  std::optional<std::string> bearer;
  // Whole-exchange limit in seconds; replaces the head and body-read limits.
  std::optional<int> limit_seconds;
  // Without limit_seconds: the idle limit also bounds the whole exchange, so that a body
  // dripping in never holds a request for longer.
  bool whole_exchange_limit = false;
  // Downloads: ends with a Timeout when fewer bytes than this arrive per second over the idle
  // limit, so that a server dripping a file in cannot hold the transfer for ever.
  std::optional<long> min_bytes_per_second;
  // Bytes of body past which the request ends with a TooLarge error; none for no cap.
  std::optional<size_t> max_body;
  // Any redirect to another origin is an error: the answer must come from the request's own
  // origin (credential calls, whose answers become the session).
  bool origin_only = false;
};

// The text of a redirect that would take a request's body or answer to another site.
inline constexpr std::string_view kCrossOriginRedirectText =
    "the study service redirected to another site";

struct HttpResponse {
  std::uint16_t status = 0;
  HttpHeaders headers;
  std::string body;  // raw bytes
  // First value of a header, name compared without case; "" when absent.
  std::string header(std::string_view name) const;
};

// The UI text of a transport failure: the network text for connection, time-out and send
// failures, the closed, cut-body and certificate texts for theirs; the failure's own
// description otherwise (a request that cannot be built, a refused redirect).
std::string network_error_text(const TransportError& e);

class HttpStream;
using HttpResult = Expected<HttpResponse, TransportError>;
using HttpStreamResult = Expected<std::unique_ptr<HttpStream>, TransportError>;

// The client's limits. Production values are fixed; tests shorten them.
struct HttpLimits {
  std::chrono::milliseconds connect{10'000};
  // Waiting for the answer's head, and separately each wait for more of the body.
  std::chrono::milliseconds idle{30'000};
  std::chrono::seconds pool_idle{90};
};

class HttpClient {
 public:
  explicit HttpClient(std::string name) : name_(std::move(name)) {}
  // Sends and reads the whole answer.
  HttpResult send(const HttpRequest& req) const;
  // Sends and returns once the answer's head is in; the body is read from the stream.
  HttpStreamResult open(const HttpRequest& req) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// The two shared clients: the first for requests without a limit of their own, the second for
// requests with one and for streamed requests. Built on first use.
const HttpClient& default_http_client();
const HttpClient& long_http_client();

// Sees every request just before it goes out (tools print them; tests read the time limits
// that the peer cannot see). One observer at a time; none by default.
using HttpRequestObserver = std::function<void(const HttpRequest&)>;
void set_http_request_observer(HttpRequestObserver observer);

// The limits of requests started now (control::set_http_limits in api_control.h replaces them).
HttpLimits http_limits();

// An answer being read: status and headers are known, the body arrives as it is read.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  virtual std::uint16_t status() const = 0;
  virtual const HttpHeaders& headers() const = 0;
  // Up to `max` bytes of body appended to `out`: blocks until some arrive. Zero at the end.
  virtual Expected<size_t, TransportError> read(std::string& out, size_t max) = 0;
  // The rest of the body.
  Expected<std::string, TransportError> read_all();
};

// True for http(s) URLs this client may be sent to by a redirect: https anywhere, http only to
// 127.0.0.1, localhost or [::1].
bool redirect_target_allowed(std::string_view url);
// Same scheme, host and port (default ports filled in).
bool same_origin(std::string_view a, std::string_view b);

}  // namespace orvanta
