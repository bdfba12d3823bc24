#pragma once
// Plain transfers of URLs that the service hands out or that the UI names: straight to the URL,
// with no bearer token and none of the API's headers, over http or https only (redirects too).
// They ride on the API layer's shared client and its connection pool, streamed piece by piece.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/expected.h"

namespace orvanta::library {

struct HttpHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::optional<std::uint64_t> content_length;               // when the length is known exactly
  // The first value of a header (name in any case); raw bytes, end white space trimmed.
  std::optional<std::string> header(std::string_view name) const;
};

// Below this rate, kept up for the client's idle limit (30 s), a transfer ends as timed out.
inline constexpr long kMinDownloadBytesPerSecond = 1024;

struct GetOptions {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers ("Range", ...)
  long timeout_s = 0;                                        // whole request; 0: none
};

enum class HeadAction { Read, Stop };

// Receives one answer: the head once, then the body in pieces of at most 256 KiB.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // An error ends the transfer with that text; Stop ends it without reading the body.
  virtual Result<HeadAction> on_head(const HttpHead& head) = 0;
  virtual Status on_data(const char* data, std::size_t size) = 0;
  // True once the sink has all it wants: the rest of the body is not read.
  virtual bool satisfied() const { return false; }
};

// Whether a URL may be fetched: http:// or https:// (any case).
bool is_http_url(std::string_view url);

// Sends one GET. Transport failures give the HTTP client's own text, faults of the sink its text.
// Returns the head of the final answer (after redirects).
Result<HttpHead> http_get(const GetOptions& options, BodySink& sink);

// A GET whose whole body is read into memory; the body is kept whole.
struct HttpReply {
  HttpHead head;
  std::string body;
};
Result<HttpReply> http_get_all(const GetOptions& options);

}  // namespace orvanta::library
