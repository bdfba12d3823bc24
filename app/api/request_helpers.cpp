/*
 * Wraps calls to the study service so that callers get parsed JSON, a bare success or an error
 * text, and reads its event streams. The JSON calls differ in token, time limit and error form,
 * and meet in call_text, which checks the status before decoding the body. Calls that need no
 * answer body go through call_discarding. For streams, send_stream_request opens the exchange and
 * read_sse_events feeds its bytes to an SseParser, which keeps unfinished lines and events between
 * reads and needs finish() at the end to release the last of them.
 */
#include "app/api/request_helpers.h"

#include <nlohmann/json.hpp>

#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/core/paths.h"
#include "app/core/record_reader.h"
#include "app/core/utf8.h"

namespace orvanta {
namespace {

// Chooses the error text for a status outside 200 to 299: Plain takes it from check_api_response,
// Structured from api_error_text.
enum class ErrorForm { Plain, Structured };

Result<Json> call_text(HttpMethod method, std::string_view path,
                       const std::optional<std::string>& body_text, bool with_token,
                       std::optional<int> limit, ErrorForm form) {
  auto answer = api_request_text(method, path, body_text, with_token, limit);
  // Invalid bytes are replaced before anything else looks at the body, so error texts and the JSON
  // reader both work on valid UTF-8.
  if (answer) answer->body = utf8_lossy(answer->body);
  if (!answer) return Err(answer.take_error());
  if (answer->status < 200 || answer->status > 299) {
    if (form == ErrorForm::Structured) {
      return Err(api_error_text(answer->status, std::move(answer->body)));
    }
    // Relies on check_api_response failing for every status outside 200 to 299, as its error is
    // taken without a test.
    return Err(check_api_response(answer->status, std::move(answer->body)).take_error());
  }
  return decode_json_body(answer->body);
}

Result<Json> call(HttpMethod method, std::string_view path, const std::optional<Json>& body,
                  bool with_token, std::optional<int> limit, ErrorForm form) {
  std::optional<std::string> text;
  // No body and a JSON null differ: the first sends no text, the second sends "null". Strings in
  // the body must be valid UTF-8, or dump() throws.
  if (body) text = body->dump();
  return call_text(method, path, text, with_token, limit, form);
}

// The answer's body is never parsed as JSON on success, so these calls accept an empty or non-JSON
// answer.
Status call_discarding(HttpMethod method, std::string path, std::optional<Json> body) {
  auto answer = api_request(method, path, body, /*with_token=*/true);
  if (!answer) return Err(answer.take_error());
  auto checked = check_api_response(answer->status, std::move(answer->body));
  if (!checked) return Err(checked.take_error());
  return {};
}

}  // namespace

namespace {

// Empty or white-space text. The reader looks at the first character only; the whole text is
// trimmed only when that is not JSON's, which a large answer never is.
bool is_blank_body(RecordReader& r, std::string_view text) {
  RecordReader::Kind first = r.peek();
  return first == RecordReader::Kind::End ||
         (first == RecordReader::Kind::Invalid && trim_unicode_whitespace(text).empty());
}

}  // namespace

// A blank answer counts as JSON null rather than an error. finish() runs only after a value was
// read and refuses anything but white space behind it, so "{} x" fails.
Result<Json> decode_json_body(std::string_view text) {
  RecordReader r(text);
  if (is_blank_body(r, text)) return Json(nullptr);
  auto v = r.read_value();
  if (!v || !r.finish()) return Err(r.error()->text());
  return std::move(*v);
}

// Checks the text by skipping over its value without building a Json tree, then hands back the
// text itself. With " {} " the value has 2 of the 4 bytes, so a trimmed copy "{}" is returned.
Result<std::string> checked_json_text(std::string text) {
  RecordReader r(text);
  if (is_blank_body(r, text)) return std::string("null");
  auto value = r.skip_value();
  if (!value || !r.finish()) return Err(r.error()->text());
  // Only white space around the value is dropped; it is seldom there.
  if (value->size() != text.size()) return std::string(*value);
  return text;
}

Result<Json> api_call_json(HttpMethod method, std::string_view path,
                           const std::optional<Json>& body, bool with_token) {
  return call(method, path, body, with_token, std::nullopt, ErrorForm::Plain);
}

Result<Json> api_call_json_timeout(HttpMethod method, std::string_view path,
                                   const std::optional<Json>& body, int limit_seconds) {
  return call(method, path, body, true, limit_seconds, ErrorForm::Plain);
}

Result<Json> api_call_typed(HttpMethod method, std::string_view path,
                            const std::optional<Json>& body, bool with_token) {
  return call(method, path, body, with_token, std::nullopt, ErrorForm::Structured);
}

Result<Json> request_json_with_timeout(HttpMethod method, std::string_view path,
                                       const std::optional<Json>& body, int limit_seconds) {
  return call(method, path, body, true, limit_seconds, ErrorForm::Structured);
}

Result<Json> api_call_json_text(HttpMethod method, std::string_view path, std::string body_text,
                                bool with_token) {
  return call_text(method, path, body_text, with_token, std::nullopt, ErrorForm::Plain);
}

Result<Json> api_call_typed_text(HttpMethod method, std::string_view path, std::string body_text,
                                 std::optional<int> limit_seconds) {
  return call_text(method, path, body_text, true, limit_seconds, ErrorForm::Structured);
}

Result<Json> api_get_blocking(std::string path) {
  return api_call_json(HttpMethod::Get, path, std::nullopt, true);
}

Result<Json> api_post_body_blocking(std::string path, Json body) {
  return api_call_json(HttpMethod::Post, path, std::move(body), true);
}

Result<Json> api_post_empty_blocking(std::string path) {
  return api_call_json(HttpMethod::Post, path, std::nullopt, true);
}

// Despite its general name this sends one fixed shape, an object with "setId" and "vote".
Status api_post_json_blocking(std::string path, std::string set_id, std::string vote) {
  Json body = {{"setId", std::move(set_id)}, {"vote", std::move(vote)}};
  return call_discarding(HttpMethod::Post, std::move(path), std::move(body));
}

// The double braces make nlohmann build an object with the one member "name", not an array.
Status api_patch_json_blocking(std::string path, std::string name) {
  Json body = {{"name", std::move(name)}};
  return call_discarding(HttpMethod::Patch, std::move(path), std::move(body));
}

Status api_delete_blocking(std::string path) {
  return call_discarding(HttpMethod::Delete, std::move(path), std::nullopt);
}

Status api_post_discard_blocking(std::string path) {
  return call_discarding(HttpMethod::Post, std::move(path), std::nullopt);
}

std::string percent_encode(std::string_view text, std::string_view also_kept, bool space_as_plus) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works on bytes, so a character outside ASCII becomes several escapes: "é" in UTF-8 gives
  // "%C3%A9". The unsigned type keeps c >> 4 within 0 to 15 for such bytes. A "%" is escaped too
  // unless `also_kept` names it, so text that is already encoded would be encoded twice.
  for (unsigned char c : text) {
    // Tested first, so it wins even when `also_kept` contains a space.
    if (c == ' ' && space_as_plus) {
      out += '+';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               (c != 0 && also_kept.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Separators such as "/", "?", "&" and "=" are escaped: "a/b&c" becomes "a%2Fb%26c".
std::string percent_encode_component(std::string_view text) {
  return percent_encode(text, "-._~", false);
}

// Takes a full URL, not a path. It returns once the answer's head is in and does not look at the
// status, so the caller must check that before reading events. No whole-exchange limit is set, so
// a long stream may run on as long as data keeps coming.
HttpStreamResult send_stream_request(const std::string& url, const Json& body,
                                     const std::optional<std::string>& token) {
  HttpRequest req;
  req.method = HttpMethod::Post;
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  req.body = body.dump();
  req.bearer = token;
  return long_http_client().open(req);
}

Status SseParser::feed(std::string_view bytes) {
  size_t start = 0;
  while (true) {
    size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) {
      // An unfinished line waits in `partial_` for the next call. The size test comes before the
      // append, so a stream without line feeds cannot grow it without bound.
      std::string_view rest = bytes.substr(start);
      // The line feed that ends this line may still come, with a carriage return before it.
      if (partial_.size() + rest.size() > kSseMaxLineBytes + 1) {
        return Err(std::string(kSseLineTooLongText));
      }
      partial_.append(rest);
      return {};
    }
    std::string_view piece = bytes.substr(start, nl - start);
    Status s;
    // With nothing held over, the line is parsed straight from `bytes` without a copy.
    if (partial_.empty()) {
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      s = line(piece);
    } else {
      partial_.append(piece);
      std::string whole = std::move(partial_);
      partial_.clear();
      // The carriage return may have come in an earlier chunk: "data: a\r" followed by "\n" still
      // gives the line "data: a".
      if (!whole.empty() && whole.back() == '\r') whole.pop_back();
      s = line(whole);
    }
    if (!s) return s;
    start = nl + 1;
  }
}

// Call once, after the last bytes. A last line without a line feed is still parsed, and an event
// whose closing blank line never came is still delivered.
Status SseParser::finish() {
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    OV_TRY(line(last));
  }
  if (!data_.empty()) {
    on_event_(SseEvent{name_, data_});
    data_.clear();
  }
  name_ = "message";
  return {};
}

Status SseParser::line(std::string_view l) {
  if (l.size() > kSseMaxLineBytes) return Err(std::string(kSseLineTooLongText));
  // Checked on whole lines, not on chunks, so a character split between two reads is not refused.
  if (!is_valid_utf8(l)) return Err("stream did not contain valid UTF-8");
  // A blank line ends the event. Without data nothing is delivered, but the name still falls back
  // to "message" for the next one.
  if (l.empty()) {
    if (!data_.empty()) on_event_(SseEvent{name_, data_});
    name_ = "message";
    data_.clear();
    return {};
  }
  if (l.size() >= 6 && l.substr(0, 6) == "event:") {
    name_ = trim_unicode_whitespace(l.substr(6));
  } else if (l.size() >= 5 && l.substr(0, 5) == "data:") {
    // Pieces are trimmed and joined with nothing between them: "data: ab" then "data: cd" gives
    // "abcd". Lines with any other prefix, such as "id:" or a comment, are ignored.
    std::string piece = trim_unicode_whitespace(l.substr(5));
    if (data_.size() + piece.size() > kSseMaxDataBytes) {
      return Err(std::string(kSseDataTooLongText));
    }
    data_ += piece;
  }
  return {};
}

Status read_sse_events(HttpStream& stream, const std::function<void(const SseEvent&)>& on_event) {
  SseParser parser(on_event);
  std::string buf;
  while (true) {
    // read() appends, so without this the bytes of the last round would be parsed again.
    buf.clear();
    auto n = stream.read(buf, 8192);
    // A broken stream returns at once without finish(), so an event still being gathered is not
    // delivered; those already passed to `on_event` stand.
    if (!n) return Err(n.error().description);
    if (*n == 0) return parser.finish();
    OV_TRY(parser.feed(buf));
  }
}

}  // namespace orvanta
