#pragma once
// The shared ways command bodies call the study service: JSON calls with an answer check,
// the blocking request tasks, id encoding for paths, and streamed requests.
// Everything here blocks; call it from a command body (already on the blocking pool) or a
// background thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/api/http_client.h"
#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta {

// A 2xx body as JSON: null for empty or white-space text; otherwise exactly one JSON value, or
// the reader's message with " at line L column C".
Result<Json> decode_json_body(std::string_view text);
// The same check of a body kept as text, without building its value: the text of its one value
// ("null" for a blank one), to answer as it stands (CommandResult::json_text), or the error that
// decode_json_body gives.
Result<std::string> checked_json_text(std::string text);

Result<Json> api_call_json(HttpMethod method, std::string_view path,
                           const std::optional<Json>& body, bool with_token);
Result<Json> api_call_json_timeout(HttpMethod method, std::string_view path,
                                   const std::optional<Json>& body, int limit_seconds);
// Errors in the "api_error:" form.
Result<Json> api_call_typed(HttpMethod method, std::string_view path,
                            const std::optional<Json>& body, bool with_token);
Result<Json> request_json_with_timeout(HttpMethod method, std::string_view path,
                                       const std::optional<Json>& body, int limit_seconds);
// The same calls with a body already written as JSON text (records whose fields keep their
// order); the typed one with the token and the "api_error:" form, with or without a limit.
Result<Json> api_call_json_text(HttpMethod method, std::string_view path, std::string body_text,
                                bool with_token);
Result<Json> api_call_typed_text(HttpMethod method, std::string_view path, std::string body_text,
                                 std::optional<int> limit_seconds);

// The blocking request tasks: always with the access token, no limit of their own.
Result<Json> api_get_blocking(std::string path);
Result<Json> api_post_body_blocking(std::string path, Json body);
Result<Json> api_post_empty_blocking(std::string path);
Status api_post_json_blocking(std::string path, std::string set_id, std::string vote);
Status api_patch_json_blocking(std::string path, std::string name);
Status api_delete_blocking(std::string path);
// POST without a body whose answer is judged by its status only; the body is never read.
Status api_post_discard_blocking(std::string path);

// RFC 3986 unreserved bytes kept, every other byte as %XX (upper-case hex).
std::string percent_encode_component(std::string_view text);
// Letters and digits kept, and the bytes of `also_kept`; a space as "+" when `space_as_plus`;
// every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view text, std::string_view also_kept, bool space_as_plus);

// POST of a streamed request ("Accept: text/event-stream", no application headers) on the long
// client; returns once the answer's head is in. The caller checks the status, refreshes on 401
// and reads the body with read_sse_events.
HttpStreamResult send_stream_request(const std::string& url, const Json& body,
                                     const std::optional<std::string>& token);

// One server-sent event: its name ("message" unless an "event:" line named it) and the trimmed
// values of its "data:" lines joined without a separator.
struct SseEvent {
  std::string event;
  std::string data;
};

// A line, and the data of one event, may hold at most this many bytes: a reply that never ends
// a line or an event fails the reading instead of growing a buffer without bound.
inline constexpr size_t kSseMaxLineBytes = size_t{8} << 20;
inline constexpr size_t kSseMaxDataBytes = size_t{8} << 20;
inline constexpr std::string_view kSseLineTooLongText =
    "stream line longer than 8 MiB; the reply was not read further";
inline constexpr std::string_view kSseDataTooLongText =
    "stream event data longer than 8 MiB; the reply was not read further";

// Reads a streamed body line by line (8 KiB at a time, as libcurl delivers it) and hands each
// event on as soon as its closing empty line is read, before more of the body is read. Ends at
// the end of the body (the pending event, if any, is handed on) or at the first read failure:
// the failure's own description, "stream did not contain valid UTF-8", or one of the two
// over-size texts above. A failure drops the event being assembled.
Status read_sse_events(HttpStream& stream, const std::function<void(const SseEvent&)>& on_event);

// The same reader over text already in memory; fed in pieces, it keeps partial lines.
class SseParser {
 public:
  explicit SseParser(std::function<void(const SseEvent&)> on_event)
      : on_event_(std::move(on_event)) {}
  Status feed(std::string_view bytes);
  Status finish();  // end of the body

 private:
  Status line(std::string_view l);
  std::function<void(const SseEvent&)> on_event_;
  std::string partial_;
  std::string name_ = "message";
  std::string data_;
};

}  // namespace orvanta
