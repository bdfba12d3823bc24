/*
 * Turns upload, staging, office conversion and textbook commands into API calls and storage
 * transfers. A document arrives as base64 text, is decoded once into shared bytes and leaves
 * through a ProgressReader, which copies it out and reports progress. The direct transfer runs on
 * its own thread while the caller polls a shared UploadWatch for a stall; if it fails and a
 * document id is known, the same bytes go through the API in numbered parts. The waits live in one
 * process-wide slot guarded by a mutex.
 */
#include "app/materials/upload.h"

#include <fmt/core.h>

#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "app/api/api_base.h"
#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/request_helpers.h"
#include "app/api/token_store.h"
#include "app/core/base64.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/library/file_names.h"
#include "app/library/transfer.h"
#include "app/materials/materials_control.h"

namespace orvanta {
namespace {

std::mutex& timings_mutex() {
  static std::mutex m;
  return m;
}
// Hold timings_mutex() while using this reference; timings() and control::set_upload_timings both
// do.
UploadTimings& timings_slot() {
  static UploadTimings t;
  return t;
}
// Returns a copy made under the lock, so a caller keeps one consistent set even if the slot
// changes later.
UploadTimings timings() {
  std::lock_guard<std::mutex> l(timings_mutex());
  return timings_slot();
}

// Escapes a single path segment or query value: "a/b c" becomes "a%2Fb%20c", so an id holding a
// slash cannot add a path level.
std::string enc(const std::string& s) { return percent_encode_component(s); }

// ASCII ranges are spelled out, so the locale has no say and bytes above 127 are refused.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
// An empty string is no token, which is how an empty method, header name or media subtype gets
// refused.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(c)) return false;
  return true;
}
// Values may carry any text but the characters that would end or split a header line.
bool is_header_value(std::string_view s) {
  // The length 3 is needed because the set contains a NUL; without it the view would end after the
  // line feed. An empty value passes.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Without an app handle nothing is emitted; callers pass null when a transfer should stay silent.
void emit_progress(const std::shared_ptr<AppHandle>& app, std::uint64_t sent, std::uint64_t total) {
  if (app) app->emit("upload-progress", Json{{"sent", sent}, {"total", total}});
}

// For storage URLs bearer stays empty, since the access token belongs to the API alone;
// convert_office sets it because it posts to the API.
struct StorageSend {
  std::string method;  // a token, checked by the caller
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> bearer;
  int limit_seconds = 0;
};

// The lambda shares ownership of the reader, so the reader lives as long as the request body. The
// length is the whole range and is taken before the first read.
HttpBodyReader body_of(std::shared_ptr<ProgressReader> reader) {
  const std::uint64_t length = reader->length();
  return {length, [reader](char* dest, size_t size) { return reader->read(dest, size); }};
}

// One request whose body is read through `reader`, on the shared client; the answer, or the
// transport failure's text, which names the URL without its query or user info.
Result<HttpResponse> send_reader(const StorageSend& s, std::shared_ptr<ProgressReader> reader) {
  HttpRequest req;
  req.method_token = s.method;
  req.url = s.url;
  req.headers = s.headers;
  req.bearer = s.bearer;
  req.limit_seconds = s.limit_seconds;
  req.body_reader = body_of(std::move(reader));
  auto r = default_http_client().send(req);
  // Only a transport failure is an error here. An HTTP status such as 500 comes back as a
  // response, and the caller has to judge it.
  if (!r) return Err(r.error().description + " for url (" + redact_url(s.url) + ")");
  return std::move(*r);
}

// Takes the number of tries that have failed so far. With the default timings a step waits 2 s
// after the first and 6 s after the second, so three tries add at most 8 s of pauses.
std::chrono::milliseconds retry_pause(int failed_tries) {
  auto t = timings();
  return failed_tries == 1 ? t.first_retry_pause : t.second_retry_pause;
}

// ---- registration and staging ----

CommandResult create_upload(const CommandArgs& args) {
  OV_ARG(filename, args.required<std::string>("filename"));
  OV_ARG(mime, args.required<std::string>("mime"));
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(material_id, args.optional<std::string>("materialId"));
  OV_ARG(material_kind, args.optional<std::string>("materialKind"));
  OV_ARG(material_title, args.optional<std::string>("materialTitle"));
  OV_ARG(language, args.optional<std::string>("language"));
  OV_ARG(fingerprint, args.optional<std::string>("fingerprint"));
  OV_ARG(replaces, args.optional<std::string>("replaces"));
  OV_ARG(allow, args.optional<bool>("allowDuplicate"));
  Json body{{"filename", filename}, {"mime", mime}};
  // An empty module id is left out here, while commit_staging sends it as it is.
  if (!module_id.empty()) body["moduleId"] = module_id;
  // The optional fields are tested for presence, not for content: an empty title is sent as "",
  // and a JSON null counts as absent.
  if (material_id) body["materialId"] = *material_id;
  if (material_kind) body["materialKind"] = *material_kind;
  if (material_title) body["materialTitle"] = *material_title;
  if (language) body["language"] = *language;
  if (fingerprint) body["fingerprint"] = *fingerprint;
  add_replaces_or_allow_duplicate(body, replaces, allow);
  return answer(api_call_json(HttpMethod::Post, "/documents", body, true));
}

CommandResult complete_upload(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("docId"));
  return answer(api_post_empty_blocking("/documents/" + enc(id) + "/complete"));
}
CommandResult document_status(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("docId"));
  return answer(api_get_blocking("/documents/" + enc(id)));
}
CommandResult keep_near_duplicate(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("docId"));
  return answer(api_post_empty_blocking("/documents/" + enc(id) + "/near-duplicate/keep"));
}

// Turns a staged file, named by its key, into a document through one JSON call. Both the key and
// the module id are sent even when empty.
CommandResult commit_staging(const CommandArgs& args) {
  OV_ARG(key, args.required<std::string>("key"));
  OV_ARG(filename, args.required<std::string>("filename"));
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(fingerprint, args.optional<std::string>("fingerprint"));
  OV_ARG(replaces, args.optional<std::string>("replaces"));
  OV_ARG(title, args.optional<std::string>("materialTitle"));
  OV_ARG(allow, args.optional<bool>("allowDuplicate"));
  Json body{{"filename", filename}, {"key", key}, {"moduleId", module_id}};
  if (fingerprint) body["fingerprint"] = *fingerprint;
  // A title goes along only with a replacement, and only if it is more than whitespace. It is sent
  // untrimmed: " T " stays " T ".
  if (replaces && !replaces->empty() && title && !trim_unicode_whitespace(*title).empty())
    body["materialTitle"] = *title;
  add_replaces_or_allow_duplicate(body, replaces, allow);
  return answer(api_call_json(HttpMethod::Post, "/documents/staging/commit", body, true));
}

CommandResult discard_staging(const CommandArgs& args) {
  OV_ARG(key, args.required<std::string>("key"));
  // The key travels in the query, so it must be escaped: "a&b=c" becomes "a%26b%3Dc" instead of
  // starting a second parameter.
  auto s = api_delete_blocking("/documents/staging?key=" + enc(key));
  if (!s) return CommandResult::error(s.take_error());
  return CommandResult::value(nullptr);
}

CommandResult document_removal_impact(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  return answer(api_get_blocking("/documents/" + enc(id) + "/removal-impact"));
}

// ---- the direct transfer ----

CommandResult put_upload(const CommandArgs& args) {
  // Blocks until the transfer has ended, including the fallback in parts and its retry pauses.
  OV_ARG(url, args.required<std::string>("url"));
  OV_ARG(method, args.required<std::string>("method"));
  using HeaderMap = std::map<std::string, std::string>;
  OV_ARG(headers, args.required<HeaderMap>("headers"));
  OV_ARG(data, args.required<std::string>("data"));
  OV_ARG(doc_id, args.optional<std::string>("docId"));
  // The map has already sorted the headers by name. Its keys are case-sensitive, so two spellings
  // of one name would both be sent.
  std::vector<std::pair<std::string, std::string>> list(headers.begin(), headers.end());
  auto s = upload_to_storage(args.app(), url, method, list, data, doc_id);
  if (!s) return CommandResult::error(s.take_error());
  return CommandResult::value(nullptr);
}

// ---- office conversion ----

// type "/" subtype, each a token, then optional "; name=value" parameters.
bool is_media_type(std::string_view m) {
  // For "text/plain; charset=utf-8" the main part is "text/plain" and the loop below checks
  // "charset=utf-8". Without a semicolon substr takes the whole text and the loop is skipped.
  auto semi = m.find(';');
  std::string_view main = m.substr(0, semi);
  while (!main.empty() && (main.back() == ' ' || main.back() == '\t')) main.remove_suffix(1);
  auto slash = main.find('/');
  // Only the first slash splits, so "a/b/c" fails: its subtype "b/c" holds a character no token
  // may have.
  if (slash == std::string_view::npos || !is_token(main.substr(0, slash)) ||
      !is_token(main.substr(slash + 1)))
    return false;
  // semi stands on the semicolon before the parameter being checked. A trailing semicolon leaves
  // an empty parameter, which has no "=" and is refused.
  while (semi != std::string_view::npos) {
    std::string_view rest = m.substr(semi + 1);
    auto next = rest.find(';');
    std::string_view param = rest.substr(0, next);
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t'))
      param.remove_prefix(1);
    while (!param.empty() && (param.back() == ' ' || param.back() == '\t')) param.remove_suffix(1);
    auto eq = param.find('=');
    if (eq == std::string_view::npos || !is_token(param.substr(0, eq))) return false;
    std::string_view value = param.substr(eq + 1);
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (!quoted && !is_token(value)) return false;
    // A quoted value skips the token check, so line breaks and NUL have to be looked for
    // separately.
    if (!is_header_value(value)) return false;
    // next counts from the start of rest, which is semi + 1. In "a/b;c=d;e=f" semi is 3 and next
    // is 3, so the following semicolon is at 7.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return true;
}

// Puts a backslash before quotes and backslashes, so that a name like Week "1".docx does not end
// the quoted filename parameter early.
std::string quote_form_name(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"' || c == '\r' || c == '\n') out += '\\';
    out += c;
  }
  return out;
}

// Two 64-bit numbers as zero-padded hex give 33 characters with the dash. Each thread has its own
// generator, so no lock is needed.
std::string random_boundary() {
  // Randomness only: a boundary is meant to differ from call to call.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}-{:016x}", rng(), rng());
}

CommandResult convert_office(const CommandArgs& args) {
  OV_ARG(data, args.required<std::string>("data"));
  OV_ARG(filename, args.required<std::string>("filename"));
  OV_ARG(mime, args.required<std::string>("mime"));
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(fingerprint, args.optional<std::string>("fingerprint"));
  OV_ARG(replaces, args.optional<std::string>("replaces"));
  OV_ARG(title, args.optional<std::string>("materialTitle"));
  OV_ARG(allow, args.optional<bool>("allowDuplicate"));
  // The data is decoded and the media type checked before the request is built, so bad input is
  // refused without any network traffic. A decoding error is the one reported if both are bad.
  auto bytes = base64_decode(data);
  if (!bytes) return CommandResult::error(bytes.take_error());
  // The media type becomes a header line of the form: it must not be able to end or add one.
  if (!is_media_type(mime)) return CommandResult::error("builder error");

  OfficeForm form{*bytes, filename, mime, module_id, fingerprint, replaces, title, allow};
  // The same boundary must go into the body and into the Content-Type header, or the receiver
  // cannot split the form.
  const std::string boundary = random_boundary();
  std::string body = build_office_form(form, boundary);

  auto url = api_url("/documents/convert");
  if (!url) return CommandResult::error(url.take_error());
  // The body is moved into shared storage because ProgressReader reads from shared bytes.
  auto shared = std::make_shared<const std::string>(std::move(body));
  StorageSend send{"POST",
                   *url,
                   {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                   access_token(),
                   120};
  // No app and no watch: the conversion reports no progress and is not checked for stalls, so the
  // 120 in send is its only time limit.
  auto r = send_reader(
      send, std::make_shared<ProgressReader>(nullptr, shared, 0, shared->size(), nullptr));
  if (!r) return CommandResult::error(r.take_error());
  // This request goes straight through send_reader, so a 401 becomes an error text and starts no
  // token refresh.
  auto checked = check_api_response(static_cast<std::uint16_t>(r->status), std::move(r->body));
  if (!checked) return CommandResult::error(checked.take_error());
  // Unlike the JSON calls, an empty answer is no value here.
  if (trim_unicode_whitespace(*checked).empty())
    return CommandResult::error("EOF while parsing a value at line 1 column 0");
  return answer(decode_json_body(*checked));
}

// ---- textbooks ----

CommandResult textbook_stage(const CommandArgs& args) {
  // The content type is fixed rather than derived from the filename, and textbook_put sends the
  // same one.
  OV_ARG(course_id, args.required<std::string>("courseId"));
  OV_ARG(filename, args.required<std::string>("filename"));
  return answer(api_call_json(HttpMethod::Post, "/courses/" + enc(course_id) + "/textbook/staging",
                              Json{{"contentType", "application/pdf"}, {"filename", filename}},
                              true));
}

// Sends on the calling thread without a stall watch or a fallback in parts: a failure goes
// straight back to the caller.
CommandResult textbook_put(const CommandArgs& args) {
  OV_ARG(url, args.required<std::string>("uploadUrl"));
  OV_ARG(data, args.required<std::string>("dataBase64"));
  auto decoded = base64_decode(data);
  if (!decoded) return CommandResult::error(decoded.take_error());
  // The storage URL carries its own credentials: only http(s), and shown without its query.
  if (!library::is_http_url(url))
    return CommandResult::error("builder error for url (" + redact_url(url) + ")");
  auto bytes = std::make_shared<const std::string>(std::move(*decoded));
  // No bearer: the URL itself grants the access, and the API token must not reach the storage
  // host.
  StorageSend send{"PUT", url, {{"Content-Type", "application/pdf"}}, std::nullopt, 600};
  auto r = send_reader(
      send, std::make_shared<ProgressReader>(args.app(), bytes, 0, bytes->size(), nullptr));
  if (!r) return CommandResult::error(r.take_error());
  if (r->status < 200 || r->status > 299)
    return CommandResult::error("storage upload failed (" + std::to_string(r->status) + ")");
  return CommandResult::value(nullptr);
}

CommandResult textbook_outline(const CommandArgs& args) {
  OV_ARG(course_id, args.required<std::string>("courseId"));
  OV_ARG(key, args.required<std::string>("stagingKey"));
  OV_ARG(filename, args.required<std::string>("filename"));
  // Uses the call with an explicit limit, 600, as does textbook_commit.
  return answer(api_call_json_timeout(HttpMethod::Post,
                                      "/courses/" + enc(course_id) + "/textbook/outline",
                                      Json{{"filename", filename}, {"stagingKey", key}}, 600));
}

CommandResult textbook_commit(const CommandArgs& args) {
  OV_ARG(course_id, args.required<std::string>("courseId"));
  OV_ARG(key, args.required<std::string>("stagingKey"));
  OV_ARG(title, args.required<std::string>("textbookTitle"));
  // Taken as raw JSON and passed on unchanged, so a null is sent as null.
  OV_ARG(selections, args.required<Json>("selections"));
  Json body{{"selections", std::move(selections)}, {"stagingKey", key}, {"textbookTitle", title}};
  return answer(api_call_json_timeout(
      HttpMethod::Post, "/courses/" + enc(course_id) + "/textbook/commit", body, 600));
}

CommandResult textbook_get(const CommandArgs& args) {
  OV_ARG(course_id, args.required<std::string>("courseId"));
  return answer(api_get_blocking("/courses/" + enc(course_id) + "/textbook"));
}

CommandResult textbook_prepare(const CommandArgs& args) {
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(language, args.optional<std::string>("language"));
  // A default Json is null, so the body has to start as an object: without a language the request
  // must carry {}.
  Json body = Json::object();
  // An empty language is dropped here, whereas create_upload would send it.
  if (language && !language->empty()) body["language"] = *language;
  return answer(api_call_json(HttpMethod::Post, "/modules/" + enc(module_id) + "/textbook/prepare",
                              body, true));
}

}  // namespace

// Writes the file part first, then the text fields, then the closing delimiter. The caller must
// have checked the media type, because it is written into a header line as it stands, and must
// announce the same boundary.
std::string build_office_form(const OfficeForm& f, const std::string& boundary) {
  std::string body;
  // The extra 1024 leaves room for the part headers and short fields, so appending a large file
  // seldom reallocates; longer fields only make the string grow.
  body.reserve(f.bytes.size() + 1024);
  // Each part is a delimiter line, its header, a blank line and the value. Values are written
  // unescaped, since the boundary alone ends them.
  auto text_part = [&](const char* name, const std::string& value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
    body += value + "\r\n";
  };
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
          quote_form_name(f.filename) + "\"\r\nContent-Type: " + f.mime + "\r\n\r\n";
  body += f.bytes;
  body += "\r\n";
  // Sent even when empty, like the filename; the optional fields below depend on their values.
  text_part("moduleId", f.module_id);
  text_part("filename", f.filename);
  if (f.fingerprint) text_part("fingerprint", *f.fingerprint);
  // Follows the precedence of add_replaces_or_allow_duplicate and the title rule of
  // commit_staging; keep the three in step. A replaces of " " counts as given, because only
  // emptiness is tested.
  if (f.replaces && !f.replaces->empty()) {
    text_part("replaces", *f.replaces);
    if (f.title && !trim_unicode_whitespace(*f.title).empty()) text_part("materialTitle", *f.title);
  } else if (f.allow_duplicate.value_or(false)) {
    text_part("allowDuplicate", "true");
  }
  // The two trailing dashes mark the end of the form; without them a parser would take it as cut
  // short.
  body += "--" + boundary + "--\r\n";
  return body;
}

// A transfer already being watched keeps the copy it took, but retry pauses read the slot at every
// wait and so change at once.
void control::set_upload_timings(const UploadTimings& t) {
  std::lock_guard<std::mutex> l(timings_mutex());
  timings_slot() = t;
}

std::string redact_url(const std::string& url) {
  // The query is cut first, so an "@", a slash or "://" inside it cannot mislead the searches
  // below.
  std::string u = url.substr(0, url.find_first_of("?#"));
  auto scheme = u.find("://");
  if (scheme == std::string::npos) return u;
  auto host_start = scheme + 3;
  auto path_start = u.find('/', host_start);
  auto at = u.rfind('@', path_start == std::string::npos ? u.size() : path_start);
  if (at != std::string::npos && at >= host_start) u.erase(host_start, at + 1 - host_start);
  return u;
}

void add_replaces_or_allow_duplicate(Json& body, const std::optional<std::string>& replaces,
                                     const std::optional<bool>& allow_duplicate) {
  // A replacement wins over the duplicate flag, and the two are not sent together. A false flag is
  // left out rather than sent as false.
  if (replaces && !replaces->empty()) {
    body["replaces"] = *replaces;
  } else if (allow_duplicate.value_or(false)) {
    body["allowDuplicate"] = true;
  }
}

// The range must satisfy first <= end <= the size of the bytes, because read() and length() rely
// on it. Reporting starts from first, so a part does not count the bytes before it as its own
// progress.
ProgressReader::ProgressReader(std::shared_ptr<AppHandle> app, SharedBytes bytes,
                               std::uint64_t first, std::uint64_t end,
                               std::shared_ptr<UploadWatch> watch)
    : app_(std::move(app)),
      bytes_(std::move(bytes)),
      first_(first),
      position_(first),
      end_(end),
      last_reported_(first),
      watch_(std::move(watch)) {}

// Called by the HTTP client whenever it wants more of the body. With a watch, each call also
// proves that the transfer is moving, and it is the place where an abandoned transfer is stopped.
Result<size_t> ProgressReader::read(char* dest, size_t size) {
  if (watch_) {
    if (watch_->abandoned.load()) return Err("upload abandoned");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - watch_->start)
                  .count();
    watch_->last_progress_ms.store(ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
  }
  std::uint64_t left = position_ < end_ ? end_ - position_ : 0;
  // The minimum is taken in 64 bits before narrowing, and it is never more than size, so it fits
  // into size_t.
  size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, size));
  if (n) std::memcpy(dest, bytes_->data() + position_, n);
  position_ += n;
  // Reports after at least 65536 new bytes and once when the last byte is handed out. Testing n >
  // 0 keeps a further read at the end, which returns 0, from reporting twice.
  if (position_ - last_reported_ > 65535 || (n > 0 && position_ == end_)) {
    last_reported_ = position_;
    // The position counts from the start of the document, not of the range: a second part of 40000
    // bytes ends at 80000. It means bytes handed to the client, so a retried part makes the count
    // step back.
    emit_progress(app_, position_, bytes_->size());
  }
  return n;
}

// Tries the direct transfer and, if that fails, the parts through the API. Undecodable data or a
// bad method returns at once, but every failure inside the direct step, even a refused URL or
// header, leads to the fallback when there is a document id and something to send.
Status upload_to_storage(const std::shared_ptr<AppHandle>& app, const std::string& url,
                         const std::string& method,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& data, const std::optional<std::string>& doc_id) {
  auto decoded = base64_decode(data);
  if (!decoded) return Err(decoded.take_error());
  // Shared because the request thread, its reader and the fallback all use the same bytes, and the
  // thread may outlive this call.
  auto bytes = std::make_shared<const std::string>(std::move(*decoded));
  std::string verb;
  // toupper needs a value in the unsigned char range; a negative char would be undefined
  // behaviour.
  for (char c : method) verb += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!is_token(verb)) return Err("invalid HTTP method");

  // Storage URLs are credentials in themselves: only http(s), and never shown with their query.
  Status direct = [&]() -> Status {
    if (!library::is_http_url(url)) return Err("builder error for url (" + redact_url(url) + ")");
    for (const auto& [name, value] : headers)
      if (!is_token(name) || !is_header_value(value))
        return Err("builder error for url (" + redact_url(url) + ")");
    auto watch = std::make_shared<UploadWatch>();
    // The time limit grows with the size: 600 s plus one for every 50000 bytes, so 100 MB gets
    // 2000 + 600 = 2600 s.
    StorageSend send{verb, url, HttpHeaders(headers.begin(), headers.end()), std::nullopt,
                     static_cast<int>(bytes->size() / 50000 + 600)};
    auto promise = std::make_shared<std::promise<Status>>();
    auto result = promise->get_future();
    try {
      // Everything is captured by value, because the detached thread can still be running after a
      // stall has ended this call.
      std::thread([send, bytes, watch, app, promise]() mutable {
        try {
          auto r = send_reader(
              send, std::make_shared<ProgressReader>(app, bytes, 0, bytes->size(), watch));
          if (!r) {
            promise->set_value(Err(r.take_error()));
          } else if (r->status < 200 || r->status > 299) {
            promise->set_value(Err("storage upload failed (" + std::to_string(r->status) + ")"));
          } else {
            promise->set_value(Status{});
          }
        } catch (...) {
          // No exception may leave the thread, as that would terminate the program. Dropping the
          // last promise without a value makes result.get() throw future_error below.
          promise.reset();  // the watcher learns that no result will come
        }
      }).detach();
      promise.reset();  // the request thread holds the only sender
    } catch (const std::system_error& e) {
      return Err(std::string("could not start the upload: ") + e.what());
    }
    // One copy serves the whole watch, so the interval and the stall limit cannot change halfway.
    auto t = timings();
    for (;;) {
      // Returns as soon as the result is there; the interval only sets how often the stall check
      // runs.
      if (result.wait_for(t.watch_interval) == std::future_status::ready) {
        try {
          return result.get();
        } catch (const std::future_error&) {
          return Err("storage upload ended without a result");
        }
      }
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - watch->start)
                         .count();
      auto last = static_cast<std::int64_t>(watch->last_progress_ms.load());
      // A read may store its time after elapsed was taken, which makes last the larger one. That
      // is fresh progress, so the wait goes on.
      if (last > elapsed) continue;
      // Idle time runs from the last read, including the wait for the answer after the body is
      // out. With the defaults of 45 s and a 5 s interval, a stall is noticed roughly 45 to 50 s
      // after that read.
      if (elapsed - last > t.stall_after.count()) {
        // The thread is not joined; the flag makes its next read fail, which ends the request from
        // the inside.
        watch->abandoned.store(true);
        return Err("storage upload stalled");
      }
    }
  }();
  if (direct) return {};
  if (!doc_id || doc_id->empty() || bytes->empty()) return direct;
  logf("upload", "direct upload failed ({}); sending through the API in pieces", direct.error());
  // Starts the count again at 0, since the parts send the document from its beginning.
  emit_progress(app, 0, bytes->size());
  return upload_in_chunks(*doc_id, bytes, app);
}

bool storage_method_is_valid(std::string_view method) { return is_token(method); }

// Runs on the calling thread and uses the method as given, without upper-casing it as
// upload_to_storage does.
Status send_to_storage(const std::string& url, const std::string& method,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const SharedBytes& bytes, long limit_seconds) {
  if (!is_token(method)) return Err("invalid HTTP method");
  if (!library::is_http_url(url)) return Err("builder error for url (" + redact_url(url) + ")");
  for (const auto& [name, value] : headers)
    if (!is_token(name) || !is_header_value(value))
      return Err("builder error for url (" + redact_url(url) + ")");
  StorageSend send{method, url, HttpHeaders(headers.begin(), headers.end()), std::nullopt,
                   static_cast<int>(limit_seconds)};
  auto r = send_reader(send,
                       std::make_shared<ProgressReader>(nullptr, bytes, 0, bytes->size(), nullptr));
  if (!r) return Err(r.take_error());
  if (r->status < 200 || r->status > 299)
    return Err("storage upload failed (" + std::to_string(r->status) + ")");
  return {};
}

// Opens a session, puts the parts in order, then completes it. Each step gets three tries, and
// once a session id is known, a final failure deletes the session before the error is returned.
Status upload_in_chunks(const std::string& doc_id, const SharedBytes& bytes,
                        const std::shared_ptr<AppHandle>& app) {
  const std::string base = "/documents/" + enc(doc_id) + "/chunks";
  Result<Json> session = Err("");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    session = api_call_json(HttpMethod::Post, base, std::nullopt, true);
    if (session) break;
    // No pause after the last try, as nothing follows it.
    if (attempt < 3) std::this_thread::sleep_for(retry_pause(attempt));
  }
  if (!session) return Err(session.take_error());
  std::string upload_id;
  if (session->is_object()) {
    auto it = session->find("uploadId");
    if (it != session->end() && it->is_string()) upload_id = it->get<std::string>();
  }
  // Without an id there is no session to name in a delete, so this returns directly.
  if (upload_id.empty()) return Err("chunked upload: no upload id");
  // 8 MiB, used unless the service names a positive whole number.
  std::uint64_t part = 8388608;
  // The sign is checked before the unsigned conversion, which would turn -1 into a huge size. A
  // value such as 1.5 or 0 leaves the default in place.
  if (auto it = session->find("partBytes");
      it != session->end() && it->is_number_integer() &&
      (it->is_number_unsigned() || it->get<std::int64_t>() > 0) && it->get<std::uint64_t>() > 0)
    part = it->get<std::uint64_t>();
  const std::string query = "?uploadId=" + enc(upload_id);
  // Best effort: the outcome is ignored so that the caller gets the error that led here, not one
  // from the cleanup.
  auto abort_session = [&] {
    auto r = api_request(HttpMethod::Delete, base + query, std::nullopt, true);
    if (r) (void)check_api_response(r->status, std::move(r->body));
  };

  const std::uint64_t total = bytes->size();
  // Rounds up: 100000 bytes in parts of 40000 give 2 + 1 = 3.
  const std::uint64_t parts = total / part + (total % part ? 1 : 0);
  for (std::uint64_t n = 1; n <= parts; ++n) {
    // Part numbers start at 1, as they appear in the path. For part 3 of that example first is
    // 80000 and end is min(120000, 100000), so the last part has 20000 bytes.
    const std::uint64_t first = (n - 1) * part, end = std::min(n * part, total);
    Status last = Err("");
    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (attempt > 1) std::this_thread::sleep_for(retry_pause(attempt - 1));
      last = [&]() -> Status {
        // A reader that has been used stands further on in its range, so every body needs a new
        // one that starts at first.
        auto make_body = [&] {
          return body_of(std::make_shared<ProgressReader>(app, bytes, first, end, nullptr));
        };
        // The limit is 60 s plus one for every 20000 bytes: a full 8 MiB part gets 419 + 60 = 479
        // s.
        auto r = api_request_streamed(HttpMethod::Put, base + "/" + std::to_string(n) + query,
                                      "application/octet-stream", make_body,
                                      static_cast<int>((end - first) / 20000 + 60));
        if (!r) return Err(r.take_error());
        auto checked = check_api_response(r->status, std::move(r->body));
        if (!checked) return Err(checked.take_error());
        return {};
      }();
      if (last) break;
    }
    // One part that fails for good ends the upload; later parts are not tried, and the error of
    // the last try is returned.
    if (!last) {
      abort_session();
      return last;
    }
  }
  Status done = Err("");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto r = api_request(HttpMethod::Post, base + "/complete" + query, std::nullopt, true);
    if (!r) {
      done = Err(r.take_error());
    } else if (auto checked = check_api_response(r->status, std::move(r->body)); !checked) {
      done = Err(checked.take_error());
    } else {
      done = Status{};
      break;
    }
    if (attempt < 3) std::this_thread::sleep_for(retry_pause(attempt));
  }
  // The parts are already stored by now, but without a completed session they make no document, so
  // the session is dropped too.
  if (!done) {
    abort_session();
    return done;
  }
  return {};
}

// The names are the contract with the callers, which reach these functions by string. The handlers
// have internal linkage, so they have to be bound in this file.
void bind_upload_commands(CommandBinder& b) {
  b.bind("create_upload", &create_upload);
  b.bind("complete_upload", &complete_upload);
  b.bind("document_status", &document_status);
  b.bind("keep_near_duplicate", &keep_near_duplicate);
  b.bind("commit_staging", &commit_staging);
  b.bind("discard_staging", &discard_staging);
  b.bind("document_removal_impact", &document_removal_impact);
  b.bind("put_upload", &put_upload);
  b.bind("convert_office", &convert_office);
  b.bind("textbook_stage", &textbook_stage);
  b.bind("textbook_put", &textbook_put);
  b.bind("textbook_outline", &textbook_outline);
  b.bind("textbook_commit", &textbook_commit);
  b.bind("textbook_get", &textbook_get);
  b.bind("textbook_prepare", &textbook_prepare);
}

}  // namespace orvanta
