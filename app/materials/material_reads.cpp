/*
 * Registers material and document commands whose handlers check their arguments, send an API
 * request and wrap the outcome as a CommandResult. Several handlers are a single request, but
 * document text, notes, the first page of recent materials and reference sets also pass through
 * the local database. Document text is looked up locally before the network; the other three ask
 * the service first and turn to the stored copy only when that request fails. Errors travel up as
 * Result values, and the handler decides whether a stored copy or the error is answered.
 */
#include "app/materials/material_reads.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/request_helpers.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/core/strict_args.h"
#include "app/db/kv.h"
#include "app/db/text_case.h"
#include "app/library/document_download.h"

namespace orvanta {
namespace {

// Ids and query values are encoded as one component, so a slash or space inside an id cannot split
// the path: "d/1" becomes "d%2F1".
std::string enc(const std::string& s) { return percent_encode_component(s); }

// Unicode white space counts too: U+3000 followed by a space and a tab is blank.
bool is_blank(const std::string& s) { return trim_unicode_whitespace(s).empty(); }

// Adds "replaces" (trimmed) to a generation request body when the text is given and not blank.
void add_replaces_to_body(Json& body, const std::optional<std::string>& replaces) {
  if (!replaces) return;
  std::string trimmed = trim_unicode_whitespace(*replaces);
  // "  abc " is sent as "abc", while "  " leaves the key out of the body altogether.
  if (!trimmed.empty()) body["replaces"] = std::move(trimmed);
}

// "{} at line {} column {}" for stored text that is not JSON.
Result<Json> parse_stored(const std::string& text) { return decode_json_body(text); }

// The answer's body is checked for its status but not parsed, so a success reply of "not json"
// still succeeds. Transport failures and refused statuses both come back as the error.
Status send_discard(HttpMethod method, const std::string& path, const Json& body) {
  auto resp = api_request(method, path, body, true);
  if (!resp) return Err(resp.take_error());
  auto checked = check_api_response(resp->status, std::move(resp->body));
  if (!checked) return Err(checked.take_error());
  return {};
}

// ---- annotations ----

CommandResult get_annotations(const CommandArgs& args) {
  OV_ARG(doc_id, args.required<std::string>("docId"));
  return answer(api_get_blocking("/documents/" + enc(doc_id) + "/annotations"));
}

CommandResult put_annotations(const CommandArgs& args) {
  OV_ARG(doc_id, args.required<std::string>("docId"));
  // Taken as raw JSON, so a null value is accepted and sent on as {"annotations":null}.
  OV_ARG(annotations, args.required<Json>("annotations"));
  auto s = api_put_json_discard_blocking("/documents/" + enc(doc_id) + "/annotations",
                                         Json{{"annotations", std::move(annotations)}});
  if (!s) return CommandResult::error(s.take_error());
  return CommandResult::value(nullptr);
}

// ---- document text, preview, download link ----

CommandResult document_content(const CommandArgs& args) {
  OV_ARG(doc_id, args.required<std::string>("docId"));
  // Two layers: the Result fails when the database cannot be read, which ends the command, and the
  // optional inside it is empty when no text is stored.
  auto stored = doc_content_get(doc_id);
  if (!stored) return CommandResult::error(stored.take_error());
  // Stored text is answered as it is, outer white space included. A blank text counts as not
  // stored, so the service is asked again.
  if (*stored && !is_blank(**stored)) return CommandResult::value(Json(**stored));
  // The plain request is used because the body is text to be handed on as a JSON string: a
  // document containing {"json":true} must arrive as that string and not as an object.
  auto resp =
      api_request(HttpMethod::Get, "/documents/" + enc(doc_id) + "/content", std::nullopt, true);
  if (!resp) return CommandResult::error(resp.take_error());
  auto body = check_api_response(resp->status, std::move(resp->body));
  if (!body) return CommandResult::error(body.take_error());
  // Storing a blank answer would gain nothing, since the check above ignores it. A failed write is
  // dropped on purpose here: the caller still gets the text, and the next call fetches it again.
  if (!is_blank(*body)) (void)doc_content_put(doc_id, *body);
  return CommandResult::value(Json(std::move(*body)));
}

CommandResult document_preview(const CommandArgs& args) {
  OV_ARG(doc_id, args.required<std::string>("docId"));
  return answer(api_call_json_timeout(HttpMethod::Get, "/documents/" + enc(doc_id) + "/preview",
                                      std::nullopt, 120));
}

CommandResult cache_document_preview(const CommandArgs& args) {
  OV_ARG(doc_id, args.required<std::string>("docId"));
  return answer(library::fetch_document_preview(doc_id));
}

CommandResult document_download_url(const CommandArgs& args) {
  OV_ARG(doc_id, args.required<std::string>("docId"));
  return answer(api_get_blocking("/documents/" + enc(doc_id) + "/download-url"));
}

// ---- material notes and summaries ----

// The stored copy under `key` when it is in the requested language; an error when the cache
// cannot be read. A stored row that is not JSON counts as absent, so the next fallback is tried
// and the request's own error is kept.
Result<std::optional<Json>> stored_notes(const std::string& key,
                                         const std::optional<std::string>& language) {
  OV_DB_ASSIGN(row, artifact_cache_get("notes", key));
  if (!row) return std::optional<Json>{};
  auto doc = parse_stored(row->content);
  // The row under the plain mode key was stored by a call that named no language, so its language
  // has to be checked: a "de" copy does not answer a request for "fr".
  if (!doc || !notes_language_matches(*doc, language)) return std::optional<Json>{};
  return std::optional<Json>(std::move(*doc));
}

// Asks the service first and stores a good answer under the most exact key. When the request
// fails, stored_notes is tried with the language key and then with the mode key.
CommandResult get_material_notes(const CommandArgs& args) {
  OV_ARG(material_id, args.required<std::string>("materialId"));
  OV_ARG(mode, args.required<std::string>("mode"));
  OV_ARG(language, args.optional<std::string>("language"));
  // An empty language is treated as none, which keeps "&language=" out of the query and a trailing
  // colon out of the cache key.
  if (language && language->empty()) language.reset();
  std::string path = "/materials/" + enc(material_id) + "/notes?mode=" + enc(mode);
  if (language) path += "&language=" + enc(*language);
  // Cache keys hold the raw values, not the encoded ones: material "a b/c" with mode "x&y" and
  // language "fr" gives "a b/c:x&y:fr". Changing this form would orphan the rows already stored.
  const std::string mode_key = material_id + ":" + mode;
  const std::string language_key = language ? mode_key + ":" + *language : mode_key;
  auto r = api_call_json(HttpMethod::Get, path, std::nullopt, true);
  if (r) {
    // Stored before the next line moves the value out of r.
    library::artifact_cache_store("notes", language_key, material_id, *r);
    return CommandResult::value(std::move(*r));
  }
  // The exact key goes first. Without a language both keys are the same, for example "m:brief",
  // and the second pass just repeats the lookup.
  for (const auto& key : {language_key, mode_key}) {
    auto copy = stored_notes(key, language);
    // A cache that cannot be read ends the search, and its error is answered in place of the
    // request's.
    if (!copy) return CommandResult::error(copy.take_error());
    if (*copy) return CommandResult::value(std::move(**copy));
  }
  return CommandResult::error(r.take_error());
}

// Unlike get_material_notes, this passes an empty language on as "". The answer is returned
// without being stored here, so a later get_material_notes call is what fills the cache.
CommandResult generate_material_notes(const CommandArgs& args) {
  OV_ARG(material_id, args.required<std::string>("materialId"));
  OV_ARG(mode, args.required<std::string>("mode"));
  OV_ARG(language, args.optional<std::string>("language"));
  OV_ARG(ids, args.required<std::vector<std::string>>("resourceDocumentIds"));
  Json body{{"mode", mode}, {"resourceDocumentIds", ids}};
  if (language) body["language"] = *language;
  return answer(api_call_json_timeout(HttpMethod::Post, "/materials/" + enc(material_id) + "/notes",
                                      body, 600));
}

CommandResult edit_material_notes(const CommandArgs& args) {
  OV_ARG(material_id, args.required<std::string>("materialId"));
  OV_ARG(points, args.required<Json>("points"));
  OV_ARG(mode, args.optional<std::string>("mode"));
  // The mode key is sent in each case, as "" when the caller gives none.
  Json body{{"mode", mode.value_or("")}, {"points", std::move(points)}};
  return answer(
      api_call_json(HttpMethod::Patch, "/materials/" + enc(material_id) + "/notes", body, true));
}

CommandResult get_material_auto_summary(const CommandArgs& args) {
  OV_ARG(material_id, args.required<std::string>("materialId"));
  return answer(api_call_json(HttpMethod::Get, "/materials/" + enc(material_id) + "/auto-summary",
                              std::nullopt, true));
}

CommandResult generate_general_summary(const CommandArgs& args) {
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(language, args.optional<std::string>("language"));
  // Starts as an object so that a call without a language sends {} and not null.
  Json body = Json::object();
  if (language) body["language"] = *language;
  return answer(api_call_json_timeout(
      HttpMethod::Post, "/modules/" + enc(module_id) + "/general-summary", body, 600));
}

// ---- recent materials ----

void store_recent(const Json& page) {
  // The time is stored as whole seconds since the clock's epoch; a clock set before it is recorded
  // as 0 and not as a negative number.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // A failed write is only logged, because the page itself has already been fetched and can still
  // be answered.
  if (auto s = recent_materials_put(page.dump(), secs < 0 ? 0 : secs); !s)
    logf("materials", "cache write failed: {}", s.error());
}

// A failed read, a missing row and text that does not parse all give nothing, which lets
// recent_materials report the request's own error.
std::optional<Json> stored_recent() {
  auto text = recent_materials_get();
  if (!text || !*text) return std::nullopt;
  // The false argument turns parse exceptions off; bad text gives a discarded value, tested on the
  // next line.
  Json v = Json::parse(**text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

CommandResult recent_materials(const CommandArgs& args) {
  // Negative numbers, fractions, strings, null and values above 4294967295 are refused here,
  // before a request is sent.
  OV_ARG(limit, required_u32(args, "limit"));
  OV_ARG(offset, required_u32(args, "offset"));
  std::string path =
      "/materials/recent?limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset);
  auto r = api_call_json(HttpMethod::Get, path, std::nullopt, true);
  if (r) {
    // Only the first page is kept, whatever its limit. It has to be stored before the value is
    // moved into the result.
    if (offset == 0) store_recent(*r);
    return CommandResult::value(std::move(*r));
  }
  // A later page cannot be answered from the stored one, which starts at offset 0. The limit is
  // not compared, so a call for 50 items may get the page saved by a call for 10.
  if (offset == 0) {
    if (auto copy = stored_recent()) return CommandResult::value(std::move(*copy));
  }
  return CommandResult::error(r.take_error());
}

// ---- reference documents ----

Result<std::string> set_path(const std::string& module_id, const std::string& kind,
                             const std::string& set_id) {
  // An unknown kind fails here, before a request. The base path already carries the encoded module
  // id, so only the set id is encoded below.
  OV_DB_ASSIGN(base, library::module_reference_path(module_id, kind));
  return base + "/" + enc(set_id);
}

CommandResult list_module_reference(const CommandArgs& args) {
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(kind, args.required<std::string>("kind"));
  auto path = library::module_reference_path(module_id, kind);
  if (!path) return CommandResult::error(path.take_error());
  return answer(api_get_blocking(*path));
}

CommandResult get_reference(const CommandArgs& args) {
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(kind, args.required<std::string>("kind"));
  OV_ARG(set_id, args.required<std::string>("setId"));
  auto path = set_path(module_id, kind, set_id);
  if (!path) return CommandResult::error(path.take_error());
  auto r = api_call_json(HttpMethod::Get, *path, std::nullopt, true);
  if (r) {
    // The row is keyed by the set id, with the module id stored beside it. The kind is not part of
    // the key, so the lookup below finds the row under another kind too.
    library::artifact_cache_store("reference", set_id, module_id, *r);
    return CommandResult::value(std::move(*r));
  }
  // Reached on a refused status such as 404 as well as on a lost connection. A database error is
  // answered first, then the request's error when there is no row.
  auto row = artifact_cache_get("reference", set_id);
  if (!row) return CommandResult::error(row.take_error());
  if (!*row) return CommandResult::error(r.take_error());
  // Unlike in stored_notes, a row that is not JSON answers with its parse error.
  return answer(parse_stored((*row)->content));
}

CommandResult generate_reference(const CommandArgs& args) {
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(kind, args.required<std::string>("kind"));
  OV_ARG(ids, args.required<std::vector<std::string>>("resourceDocumentIds"));
  OV_ARG(name, args.optional<std::string>("name"));
  OV_ARG(language, args.optional<std::string>("language"));
  OV_ARG(source, args.optional<std::string>("source"));
  OV_ARG(replaces, args.optional<std::string>("replaces"));
  auto path = library::module_reference_path(module_id, kind);
  if (!path) return CommandResult::error(path.take_error());
  // Only "guide" itself, once trimmed, selects the guide: " guide " does, while "Guide" or no
  // source at all gives "summaries".
  Json body{
      {"resourceDocumentIds", ids},
      {"source", source && trim_unicode_whitespace(*source) == "guide" ? "guide" : "summaries"}};
  // Name and language are sent even when empty; only a blank "replaces" is left out.
  if (name) body["name"] = *name;
  if (language) body["language"] = *language;
  add_replaces_to_body(body, replaces);
  return answer(api_call_json_timeout(HttpMethod::Post, *path, body, 600));
}

CommandResult delete_reference(const CommandArgs& args) {
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(kind, args.required<std::string>("kind"));
  OV_ARG(set_id, args.required<std::string>("setId"));
  auto path = set_path(module_id, kind, set_id);
  if (!path) return CommandResult::error(path.take_error());
  auto s = api_delete_blocking(*path);
  if (!s) return CommandResult::error(s.take_error());
  return CommandResult::value(nullptr);
}

// The title goes out as given, an empty one included, and the reply's body is not parsed.
CommandResult rename_material(const CommandArgs& args) {
  OV_ARG(material_id, args.required<std::string>("materialId"));
  OV_ARG(title, args.required<std::string>("title"));
  auto resp = api_request(HttpMethod::Patch, "/materials/" + enc(material_id),
                          Json{{"title", title}}, true);
  if (!resp) return CommandResult::error(resp.take_error());
  auto checked = check_api_response(resp->status, std::move(resp->body));
  if (!checked) return CommandResult::error(checked.take_error());
  return CommandResult::value(nullptr);
}

}  // namespace

// Both sides are trimmed and lower-cased, and "english" becomes the empty string before they are
// compared. So " FR " matches "fr" and "English" matches no language, while "de" does not.
bool notes_language_matches(const Json& stored, const std::optional<std::string>& language) {
  auto norm = [](const std::string& s) {
    std::string t = lower_case_unicode(trim_unicode_whitespace(s));
    return t == "english" ? std::string() : t;
  };
  // Stays empty when the document is not an object, as with [1], or when its language is missing
  // or not a string; such a copy counts as English.
  std::string have;
  if (stored.is_object()) {
    auto it = stored.find("language");
    if (it != stored.end() && it->is_string()) have = it->get<std::string>();
  }
  return norm(have) == norm(language.value_or(""));
}

Status api_put_json_discard_blocking(const std::string& path, const Json& body) {
  return send_discard(HttpMethod::Put, path, body);
}
Status api_delete_json_discard_blocking(const std::string& path, const Json& body) {
  return send_discard(HttpMethod::Delete, path, body);
}

// The strings are the names callers use to invoke a command, so changing one breaks them.
void bind_material_read_commands(CommandBinder& b) {
  b.bind("get_annotations", &get_annotations);
  b.bind("put_annotations", &put_annotations);
  b.bind("document_content", &document_content);
  b.bind("document_preview", &document_preview);
  b.bind("cache_document_preview", &cache_document_preview);
  b.bind("document_download_url", &document_download_url);
  b.bind("get_material_notes", &get_material_notes);
  b.bind("generate_material_notes", &generate_material_notes);
  b.bind("edit_material_notes", &edit_material_notes);
  b.bind("get_material_auto_summary", &get_material_auto_summary);
  b.bind("generate_general_summary", &generate_general_summary);
  b.bind("recent_materials", &recent_materials);
  b.bind("list_module_reference", &list_module_reference);
  b.bind("get_reference", &get_reference);
  b.bind("generate_reference", &generate_reference);
  b.bind("delete_reference", &delete_reference);
  b.bind("rename_material", &rename_material);
}

}  // namespace orvanta
