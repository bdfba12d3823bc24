/*
 * Turns the term, course and module commands into service requests and keeps the local copy of the
 * terms in step with the replies. Each handler reads its arguments before it sends anything, so a
 * refused argument costs no request. Listing terms replaces the cached list, or falls back to it
 * when the request fails; creating, updating, archiving and restoring go through changed_term,
 * which puts the returned term into that list. Deleting a term also changes the local rows, after
 * the service has accepted. The course and module handlers just pass the service's answer on.
 */
#include "app/courses/term_module_commands.h"

#include <nlohmann/json.hpp>

#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/request_helpers.h"
#include "app/core/strict_args.h"
#include "app/db/db_queries.h"

namespace orvanta {
namespace {

// Makes an id fit into one path segment: t/1 becomes t%2F1, so its slash cannot change which route
// is addressed.
std::string enc(const std::string& s) { return percent_encode_component(s); }

CommandResult list_terms(const CommandArgs&) {
  auto r = api_call_json(HttpMethod::Get, "/terms", std::nullopt, true);
  if (r) {
    // A reply without a "terms" array leaves this empty, and the empty list then replaces the
    // cached one and is answered as a success.
    std::vector<Json> received;
    if (r->is_object()) {
      auto it = r->find("terms");
      if (it != r->end() && it->is_array()) received.assign(it->begin(), it->end());
    }
    (void)db_store_terms_list(received);
    // The store call above has to come first, because this loop moves the items out of received.
    // Its result is ignored, so a failed store does not spoil an answer that has already arrived.
    Json list = Json::array();
    for (auto& t : received) list.push_back(std::move(t));
    return CommandResult::value(Json{{"terms", std::move(list)}});
  }
  // Reached on any failed request, an error status such as 500 included. An empty or unreadable
  // local list is not offered as an answer; the caller then gets the request's own error.
  auto offline = db_terms_summary();
  if (offline && offline->is_array() && !offline->empty())
    return CommandResult::value(Json{{"terms", std::move(*offline)}});
  return CommandResult::error(r.take_error());
}

// The cache is updated before the result is moved into the answer; the other way round it would
// read a moved-from value. A failed request leaves the cache alone.
CommandResult changed_term(Result<Json> r) {
  if (r) db_upsert_cached_term(*r);
  return answer(std::move(r));
}

CommandResult create_term(const CommandArgs& args) {
  OV_ARG(name, args.required<std::string>("name"));
  OV_ARG(start, args.required<std::string>("startDate"));
  OV_ARG(end, args.required<std::string>("endDate"));
  Json body{{"endDate", end}, {"name", name}, {"startDate", start}};
  return changed_term(api_call_json(HttpMethod::Post, "/terms", body, true));
}

CommandResult update_term(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  OV_ARG(name, args.optional<std::string>("name"));
  OV_ARG(start, args.optional<std::string>("startDate"));
  OV_ARG(end, args.optional<std::string>("endDate"));
  // Only the given fields are sent, and null counts as not given:
  // {"id":"t1","name":"","endDate":null} sends {"name":""}. An empty string is therefore a change,
  // and no fields at all send {}.
  Json body = Json::object();
  if (name) body["name"] = *name;
  if (start) body["startDate"] = *start;
  if (end) body["endDate"] = *end;
  return changed_term(api_call_json(HttpMethod::Patch, "/terms/" + enc(id), body, true));
}

CommandResult archive_term(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  return changed_term(
      api_call_json(HttpMethod::Post, "/terms/" + enc(id) + "/archive", std::nullopt, true));
}

CommandResult restore_term(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  return changed_term(
      api_call_json(HttpMethod::Post, "/terms/" + enc(id) + "/restore", std::nullopt, true));
}

CommandResult delete_term(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  OV_ARG(mode, args.required<std::string>("mode"));
  // Only the exact word selects full deletion; "Everything" or an empty mode falls to term_only.
  // The same flag steers the service and the local step, so the two cannot differ.
  const bool everything = mode == "everything";
  std::string path = "/terms/" + enc(id) + "?mode=" + (everything ? "everything" : "term_only");
  // The plain request is used because the status is needed here: 404 means the term is already
  // gone, which counts as deleted and still lets the local rows be tidied.
  auto resp = api_request(HttpMethod::Delete, path, std::nullopt, true);
  if (!resp) return CommandResult::error(resp.take_error());
  Json r;
  if (resp->status == 404) {
    r = Json{{"coursesDeleted", 0}, {"status", "deleted"}};
  } else if (resp->status < 200 || resp->status > 299) {
    auto checked = check_api_response(resp->status, std::move(resp->body));
    return CommandResult::error(checked ? std::string("request failed") : checked.take_error());
  } else {
    // Parsed without exceptions, so an empty body, as with 204, gives a discarded value and the
    // plain "deleted" answer.
    r = Json::parse(resp->body, nullptr, false);
    if (r.is_discarded()) r = Json{{"status", "deleted"}};
  }
  // Runs only once the service has deleted the term or no longer knows it. A local failure does
  // not fail the command; it is answered with an empty list of removed courses.
  auto local = db_delete_term_locally(id, everything);
  Json removed = local ? std::move(*local) : Json::array();
  // Valid JSON that is not an object, such as [1,2], is replaced too, since setting a named key on
  // it would throw. The local ids then overwrite any removedCourseIds the service sent.
  if (!r.is_object()) r = Json{{"status", "deleted"}};
  r["removedCourseIds"] = std::move(removed);
  return CommandResult::value(std::move(r));
}

// ---- courses and modules ----

CommandResult rename_course(const CommandArgs& args) {
  OV_ARG(course_id, args.required<std::string>("courseId"));
  OV_ARG(code, args.optional<std::string>("code"));
  OV_ARG(title, args.required<std::string>("title"));
  // Unlike in update_term, a missing code is sent as an explicit null.
  Json body{{"code", code ? Json(*code) : Json(nullptr)}, {"title", title}};
  return answer(api_call_json(HttpMethod::Patch, "/courses/" + enc(course_id), body, true));
}

CommandResult delete_course(const CommandArgs& args) {
  OV_ARG(course_id, args.required<std::string>("courseId"));
  return answer_null(api_delete_blocking("/courses/" + enc(course_id)));
}

CommandResult create_module(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  OV_ARG(course_id, args.required<std::string>("courseId"));
  OV_ARG(title, args.required<std::string>("title"));
  OV_ARG(position, required_i64(args, "position"));
  Json body{{"courseId", course_id}, {"id", id}, {"position", position}, {"title", title}};
  return answer(api_call_json(HttpMethod::Post, "/modules", body, true));
}

CommandResult create_modules_bulk(const CommandArgs& args) {
  // Taken as plain JSON and passed on unchecked, null included, so judging the module list is left
  // to the service.
  OV_ARG(modules, args.required<Json>("modules"));
  Json body{{"modules", std::move(modules)}};
  return answer(api_call_json(HttpMethod::Post, "/modules/bulk", body, true));
}

CommandResult rename_module(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  OV_ARG(title, args.required<std::string>("title"));
  return answer(
      api_call_json(HttpMethod::Patch, "/modules/" + enc(id), Json{{"title", title}}, true));
}

CommandResult delete_module(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  return answer_null(api_delete_blocking("/modules/" + enc(id)));
}

}  // namespace

void bind_term_module_commands(CommandBinder& b) {
  b.bind("list_terms", &list_terms);
  b.bind("create_term", &create_term);
  b.bind("update_term", &update_term);
  b.bind("archive_term", &archive_term);
  b.bind("restore_term", &restore_term);
  b.bind("delete_term", &delete_term);
  b.bind("rename_course", &rename_course);
  b.bind("delete_course", &delete_course);
  b.bind("create_module", &create_module);
  b.bind("create_modules_bulk", &create_modules_bulk);
  b.bind("rename_module", &rename_module);
  b.bind("delete_module", &delete_module);
}

}  // namespace orvanta
