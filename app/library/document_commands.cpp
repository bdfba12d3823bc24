/*
 * Turns commands on library documents into requests to the study service and wraps the outcome as
 * a CommandResult. bind_document_commands registers the handlers by name, and nothing is kept
 * between calls. Where a command takes arguments, OV_ARG reads them before the request is built,
 * so a missing key ends the command without any traffic.
 */
#include "app/library/document_commands.h"

#include <nlohmann/json.hpp>

#include "app/api/request_helpers.h"

namespace orvanta {
namespace {

// Ids become one path segment, so a slash must not split it: "d/1" goes out as "d%2F1".
std::string enc(const std::string& s) { return percent_encode_component(s); }

CommandResult list_documents(const CommandArgs&) {
  return answer(api_call_json(HttpMethod::Get, "/documents", std::nullopt, true));
}
CommandResult list_my_files(const CommandArgs&) {
  return answer(api_call_json(HttpMethod::Get, "/documents/my-files", std::nullopt, true));
}
CommandResult get_library(const CommandArgs&) {
  return answer(api_call_json(HttpMethod::Get, "/library", std::nullopt, true));
}

CommandResult move_document(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  return answer(api_call_json(HttpMethod::Post, "/documents/" + enc(id) + "/move",
                              Json{{"moduleId", module_id}}, true));
}

CommandResult retry_document(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  return answer(api_post_empty_blocking("/documents/" + enc(id) + "/retry"));
}

// Whatever body the service sends on success is dropped, and the caller gets null.
CommandResult delete_document(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  return answer_null(api_delete_blocking("/documents/" + enc(id)));
}

}  // namespace

void bind_document_commands(CommandBinder& b) {
  b.bind("list_documents", &list_documents);
  b.bind("list_my_files", &list_my_files);
  b.bind("get_library", &get_library);
  b.bind("move_document", &move_document);
  b.bind("retry_document", &retry_document);
  b.bind("delete_document", &delete_document);
}

}  // namespace orvanta
