// Study-event telemetry, exam presets and module trust.
#include <nlohmann/json.hpp>

#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/request_helpers.h"
#include "app/api/run_api_blocking.h"
#include "app/core/command_result.h"
#include "app/core/paths.h"
#include "app/study/study_commands.h"

namespace orvanta::study {
namespace {

constexpr std::size_t kEventsPerRequest = 50;

// Set up by the command layer, which owns the device identifier.
std::function<std::string()>& device_id_source() {
  static std::function<std::string()> source;
  return source;
}

// The usable events: an object with a name that is not blank; moduleId and params by their rules.
std::vector<Json> study_events(const Json& events) {
  std::vector<Json> out;
  if (!events.is_array()) return out;
  for (const auto& e : events) {
    if (!e.is_object()) continue;
    auto name = e.find("name");
    if (name == e.end() || !name->is_string()) continue;
    std::string trimmed = trim_unicode_whitespace(name->get<std::string>());
    if (trimmed.empty()) continue;
    auto module = e.find("moduleId");
    auto params = e.find("params");
    out.push_back(
        {{"moduleId", module != e.end() && module->is_string() ? *module : Json("")},
         {"name", std::move(trimmed)},
         {"params", params != e.end() && params->is_object() ? *params : Json::object()}});
  }
  return out;
}

// Every usable event goes out, at most 50 to a request; the first failed request's text is
// the answer and the rest are not sent.
CommandResult study_events_send(const CommandArgs& args) {
  OV_ARG(events, args.required<Json>("events"));
  std::vector<Json> usable = study_events(events);
  if (usable.empty()) return CommandResult::value(nullptr);
  const std::string client = device_id_source() ? device_id_source()() : std::string();
  for (std::size_t at = 0; at < usable.size(); at += kEventsPerRequest) {
    Json batch = Json::array();
    for (std::size_t i = at; i < usable.size() && i < at + kEventsPerRequest; ++i)
      batch.push_back(std::move(usable[i]));
    Json body = {{"clientId", client}, {"events", std::move(batch)}, {"platform", "desktop"}};
    auto answer =
        api_request(HttpMethod::Post, "/telemetry/study-events", body, /*with_token=*/true);
    if (!answer) return CommandResult::error(answer.take_error());
    auto checked = check_api_response(answer->status, answer->body);
    if (!checked) return CommandResult::error(checked.take_error());
  }
  return CommandResult::value(nullptr);
}

CommandResult exam_presets(const CommandArgs& args) {
  return run_api_blocking(args.task(), HttpMethod::Get, "/exam-presets", std::nullopt);
}

CommandResult module_trust(const CommandArgs& args) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  return run_api_blocking(args.task(), HttpMethod::Get,
                          "/modules/" + percent_encode_component(module) + "/trust", std::nullopt);
}

}  // namespace

void set_device_id_source(std::function<std::string()> source) {
  device_id_source() = std::move(source);
}

void bind_trust_commands(CommandBinder& b) {
  b.bind("study_events_send", &study_events_send);
  b.bind("exam_presets", &exam_presets);
  b.bind("module_trust", &module_trust);
}

}  // namespace orvanta::study
