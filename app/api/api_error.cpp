/*
 * Turns an answer's status and body into the error text shown to the user, either as one plain
 * line or as a JSON form with separate members. Both forms look for an "error" object in the body
 * and use only members of the expected type, so an HTML page or an empty body still gives a usable
 * text. The structured form falls back on the plain one when the service sent no message.
 */
#include "app/api/api_error.h"

#include <nlohmann/json.hpp>

#include "app/core/json.h"
#include "app/core/paths.h"

namespace orvanta {
namespace {

// The "error" object of a body, or nullptr.
const Json* error_object(const Json& doc) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find("error");
  if (it == doc.end() || !it->is_object()) return nullptr;
  return &*it;
}

const std::string* text_member(const Json* err, const char* name) {
  // Accepting null lets callers chain this onto error_object without a check of their own.
  if (!err) return nullptr;
  auto it = err->find(name);
  if (it == err->end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

Json parse_body(std::string_view body) {
  // With exceptions off, text that is not JSON gives a discarded value. That value is not an
  // object, so error_object treats it like a body without an error.
  return Json::parse(trim_unicode_whitespace(body), nullptr, /*allow_exceptions=*/false);
}

bool code_qualifies(const std::string& code) {
  if (code.empty()) return false;
  for (unsigned char c : code) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Details keep their shape for the UI; only their texts are shortened.
Json shown_details(Json v) {
  if (v.is_string()) return shown_service_text(v.get<std::string>());
  // Goes down through arrays and objects at any depth; numbers, booleans and null pass unchanged.
  if (v.is_structured())
    for (auto& e : v) e = shown_details(std::move(e));
  return v;
}

std::optional<std::string> trimmed_message(const Json* err) {
  const std::string* m = text_member(err, "message");
  if (!m) return std::nullopt;
  std::string t = trim_unicode_whitespace(*m);
  if (t.empty()) return std::nullopt;
  return shown_service_text(std::move(t));
}

std::string failure_text(std::uint16_t status, const Json& doc) {
  const Json* err = error_object(doc);
  std::optional<std::string> message = trimmed_message(err);
  // Compared before trimming, so " duplicate_document " with spaces takes the ordinary path below.
  // This form leaves out both message and status.
  if (const std::string* code = text_member(err, "code"); code && *code == "duplicate_document") {
    auto d = err->find("details");
    // Missing details become {}, while details sent as null stay null.
    return "duplicate_document:" + (d == err->end() ? std::string("{}") : shown_details(*d).dump());
  }
  std::string prefix;
  if (const std::string* code = text_member(err, "code")) {
    std::string c = trim_unicode_whitespace(*code);
    // The check must come before the shortening: the ellipsis added to a long code would make it
    // fail.
    if (code_qualifies(c)) prefix = "[" + shown_service_text(std::move(c)) + "] ";
  }
  if (message) return prefix + *message + " (" + std::to_string(status) + ")";
  return prefix + "request failed (" + std::to_string(status) + ")";
}

}  // namespace

std::string shown_service_text(std::string t) {
  constexpr size_t kShown = 500;
  if (t.size() <= kShown) return t;
  // Steps back from a UTF-8 continuation byte to the start of its character. With 499 letters
  // followed by a two-byte character, byte 500 is that character's second half, so the cut moves
  // to 499 and the whole character is dropped.
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  t.resize(cut);
  return t + "\u2026";
}

Result<std::string> check_api_response(std::uint16_t status, std::string body) {
  if (status >= 200 && status <= 299) return body;
  return Err(failure_text(status, parse_body(body)));
}

std::optional<std::string> parse_api_error_code(std::string_view body) {
  Json doc = parse_body(body);
  const std::string* code = text_member(error_object(doc), "code");
  if (!code) return std::nullopt;
  // A code of white space alone gives an empty string, not the nullopt that stands for no code
  // text.
  return trim_unicode_whitespace(*code);
}

std::string api_error_text(std::uint16_t status, std::string body) {
  Json doc = parse_body(body);
  // Empty for a 2xx status, so a success without a message reports an empty message instead of a
  // failure.
  std::string base = (status >= 200 && status <= 299) ? std::string() : failure_text(status, doc);
  const Json* err = error_object(doc);
  const std::string* code = text_member(err, "code");
  std::optional<std::string> message = trimmed_message(err);
  Json details = nullptr;
  if (err) {
    auto d = err->find("details");
    if (d != err->end()) details = *d;
  }
  OrderedJson out = OrderedJson::object();
  // Kept untrimmed, and given even if it would not qualify as a prefix.
  out["code"] = code ? shown_service_text(*code) : std::string();
  // Dumped and parsed again to carry the value over from Json to OrderedJson.
  out["details"] = OrderedJson::parse(shown_details(std::move(details)).dump());
  out["message"] = message ? *message : base;
  out["status"] = status;
  return "api_error:" + out.dump();
}

}  // namespace orvanta
