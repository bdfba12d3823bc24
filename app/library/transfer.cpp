/*
 * Streams an HTTP GET into a caller's sink: the head goes first, and the sink then decides whether
 * the body is read and when it has enough. Any status code reaches the sink as a normal head, so
 * judging it is left to the caller. http_get_all builds on this with a sink that gathers the body
 * in memory.
 */
#include "app/library/transfer.h"

#include <cctype>
#include <memory>

#include "app/api/http_client.h"

namespace orvanta::library {
namespace {

constexpr std::size_t kPiece = 256 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Gives none for a chunked reply even if a length is also present, and for anything but plain
// digits.
std::optional<std::uint64_t> exact_length(const HttpHead& h) {
  if (auto te = h.header("transfer-encoding");
      te && lower(*te).find("chunked") != std::string::npos)
    return std::nullopt;
  auto cl = h.header("content-length");
  if (!cl || cl->empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : *cl) {
    if (c < '0' || c > '9') return std::nullopt;
    // Leaves room for any next digit, so v * 10 + 9 cannot wrap.
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

// Finds names only because http_get stores them in lower case; the first match wins.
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
  // The shared client of the API layer, but as a plain transfer: no bearer token, none of the
  // API's headers. It follows redirects to http(s) only.
  HttpRequest req;
  req.method = HttpMethod::Get;
  req.url = opt.url;
  req.headers = opt.headers;
  if (opt.timeout_s > 0) req.limit_seconds = static_cast<int>(opt.timeout_s);
  // A file may take long, but one that barely moves is a server holding us.
  req.min_bytes_per_second = kMinDownloadBytesPerSecond;
  const HttpClient& client = opt.timeout_s > 0 ? long_http_client() : default_http_client();
  auto stream = client.open(req);
  if (!stream) return Err(stream.error().description);
  HttpHead head;
  head.status = (*stream)->status();
  for (const auto& [k, v] : (*stream)->headers()) head.headers.emplace_back(lower(k), v);
  // Must be set before on_head, where sinks read it.
  head.content_length = exact_length(head);
  auto action = sink.on_head(head);
  if (!action) return Err(action.take_error());
  if (*action == HeadAction::Stop) return head;
  std::string piece;
  piece.reserve(kPiece);
  // Asked before each read, so a satisfied sink ends the transfer without draining the body.
  while (!sink.satisfied()) {
    piece.clear();
    auto n = (*stream)->read(piece, kPiece);
    if (!n) return Err(n.error().description);
    if (*n == 0) break;
    OV_TRY(sink.on_data(piece.data(), piece.size()));
  }
  return head;
}

Result<HttpReply> http_get_all(const GetOptions& opt) {
  struct All final : BodySink {
    std::string body;
    Result<HeadAction> on_head(const HttpHead& h) override {
      // The limit keeps a huge declared length from causing a huge allocation up front; larger
      // bodies still grow through append.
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
