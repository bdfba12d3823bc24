/*
 * Turns four import commands into JSON POST requests to the study service and hands back its
 * answers. Arguments are read, and a web page's link checked, before a request is made, so a
 * refused argument sends nothing. The time limits are shared state behind a mutex and are read
 * again for each request.
 */
#include "app/imports/server_imports.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/api/request_helpers.h"
#include "app/core/paths.h"
#include "app/core/runtime.h"
#include "app/imports/imports_control.h"
#include "app/imports/link_check.h"

namespace orvanta::imports {
namespace {

std::mutex g_limits_mutex;
ServerImportLimits g_limits;

CommandResult import_web(const CommandArgs& args) {
  OV_ARG(url, args.required<std::string>("url"));
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(title, args.optional<std::string>("title"));
  OV_ARG(language, args.optional<std::string>("language"));
  auto parsed = web_check_import_url(url);
  if (!parsed) return CommandResult::error(parsed.take_error());
  return guarded(args.task(), [&] {
    // The body carries the parsed link written back by href, not the text as typed.
    Json body{{"url", parsed->href()}, {"moduleId", module_id}};
    if (language) {
      auto t = trim_unicode_whitespace(*language);
      // Blank values leave the key out: " fr " is sent as "fr", while "  " is not sent.
      if (!t.empty()) body["language"] = t;
    }
    if (title) {
      auto t = trim_unicode_whitespace(*title);
      if (!t.empty()) body["title"] = t;
    }
    return answer(api_call_json_timeout(HttpMethod::Post, "/documents/import/web", body,
                                        server_import_limits().web_page));
  });
}

// The three imports whose link the service judges alone: the link and the optional value go
// out as given.
CommandResult import_by_link(const CommandArgs& args, const char* optional_key, const char* path) {
  // optional_key names both the argument and the body field. An empty string is still sent; only
  // an absent or null value drops the field.
  OV_ARG(url, args.required<std::string>("url"));
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(extra, args.optional<std::string>(optional_key));
  return guarded(args.task(), [&] {
    Json body{{"url", url}, {"moduleId", module_id}};
    if (extra) body[optional_key] = *extra;
    return answer(
        api_call_json_timeout(HttpMethod::Post, path, body, server_import_limits().other));
  });
}

CommandResult import_quizlet(const CommandArgs& args) {
  return import_by_link(args, "materialTitle", "/quizlet");
}
CommandResult import_google_doc(const CommandArgs& args) {
  return import_by_link(args, "filename", "/documents/import/google");
}
CommandResult import_youtube(const CommandArgs& args) {
  return import_by_link(args, "materialTitle", "/youtube");
}

}  // namespace

void control::set_server_import_limits(const ServerImportLimits& limits) {
  std::lock_guard<std::mutex> l(g_limits_mutex);
  g_limits = limits;
}
// Returns a copy, so both limits come from the same setting; a later change affects only requests
// that read them afterwards.
ServerImportLimits server_import_limits() {
  std::lock_guard<std::mutex> l(g_limits_mutex);
  return g_limits;
}

void bind_server_import_commands(CommandBinder& b) {
  b.bind("import_web", &import_web);
  b.bind("import_quizlet", &import_quizlet);
  b.bind("import_google_doc", &import_google_doc);
  b.bind("import_youtube", &import_youtube);
}

}  // namespace orvanta::imports
