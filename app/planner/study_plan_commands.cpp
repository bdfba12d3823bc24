/*
 * Binds the study plan commands. Each handler decodes its arguments first, so a bad one is refused
 * before a request goes out, and then does its work inside guarded. The two reads go through the
 * key-value cache, which can answer from a stored copy when the service is out of reach; create,
 * delete and toggle go straight to the service. The calendar export chains download, folder, name
 * and file, stops with the error of the first of these that fails, and then hands the file to the
 * desktop.
 */
#include "app/planner/study_plan_commands.h"

#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/api/request_helpers.h"
#include "app/core/desktop.h"
#include "app/core/runtime.h"
#include "app/exams/fetch_api_bytes.h"
#include "app/exams/saved_files.h"
#include "app/library/file_names.h"
#include "app/library/kv_cache.h"

namespace orvanta::planner {
namespace {

std::string plan_path(std::int64_t id) { return "/study-plans/" + std::to_string(id); }

CommandResult list_study_plans(const CommandArgs& args) {
  return guarded(args.task(), [] {
    return answer(library::fetch_json_with_kv_cache("/study-plans", "study_plans"));
  });
}

CommandResult get_study_plan(const CommandArgs& args) {
  OV_ARG(id, args.required<std::int64_t>("id"));
  return guarded(args.task(), [&] {
    // The id is part of the cache key: plan 5 is stored as study_plan_5, so its copy cannot answer
    // for plan 6.
    return answer(
        library::fetch_json_with_kv_cache(plan_path(id), "study_plan_" + std::to_string(id)));
  });
}

CommandResult create_study_plan(const CommandArgs& args) {
  OV_ARG(input, args.required<Json>("input"));
  OV_ARG(language, args.optional<std::string>("language"));
  OV_ARG(start_date, args.optional<std::string>("startDate"));
  // Only an object can take the two members; anything else goes as it came.
  if (input.is_object()) {
    // Empty text counts as not given. With input language "fr", an argument "" keeps fr and "de"
    // replaces it.
    if (language && !language->empty()) input["language"] = *language;
    if (start_date && !start_date->empty()) input["startDate"] = *start_date;
  }
  return guarded(args.task(),
                 [&] { return answer(api_post_body_blocking("/study-plans", std::move(input))); });
}

CommandResult delete_study_plan(const CommandArgs& args) {
  OV_ARG(id, args.required<std::int64_t>("id"));
  return guarded(args.task(), [&] {
    auto s = api_delete_blocking(plan_path(id));
    if (!s) return CommandResult::error(s.take_error());
    // Only success or failure counts here; whatever the reply's body holds, the answer is null.
    return CommandResult::value(nullptr);
  });
}

CommandResult toggle_study_plan_item(const CommandArgs& args) {
  OV_ARG(plan_id, args.required<std::int64_t>("planId"));
  OV_ARG(item_id, args.required<std::int64_t>("itemId"));
  OV_ARG(done, args.required<bool>("done"));
  std::string path = plan_path(plan_id) + "/items/" + std::to_string(item_id);
  return guarded(args.task(), [&] {
    return answer(api_post_body_blocking(std::move(path), Json{{"done", done}}));
  });
}

// The service has answered under two spellings of the path; the first one's error is the one
// the user sees when both fail.
Result<std::string> download_calendar(std::int64_t id) {
  std::string tail = "/" + std::to_string(id) + "/calendar.ics";
  auto first = exams::fetch_api_bytes(HttpMethod::Get, "/study-plans" + tail, std::nullopt);
  // Any failure leads to the second path, whatever its kind. An empty body is still a success here
  // and is turned down later by study_plan_calendar.
  if (first) return first;
  auto second = exams::fetch_api_bytes(HttpMethod::Get, "/studyplans" + tail, std::nullopt);
  if (second) return second;
  return Err(first.take_error());
}

// Written through a ".part" file, mode 0600, never over an existing file: a taken name becomes
// "name (2).ics" and so on. The desktop opens it through GIO with the file's URI, so no shell
// ever reads the name.
CommandResult study_plan_calendar(const CommandArgs& args) {
  OV_ARG(id, args.required<std::int64_t>("id"));
  OV_ARG(title, args.required<std::string>("title"));
  return guarded(args.task(), [&] {
    auto bytes = download_calendar(id);
    if (!bytes) return CommandResult::error(bytes.take_error());
    if (bytes->empty()) return CommandResult::error("empty calendar");
    auto dir = library::downloads_dir();
    if (!dir) return CommandResult::error(dir.take_error());
    std::string name = calendar_file_name(title);
    // calendar_file_name always ends in .ics, so four bytes can be cut. write_new_file takes the
    // extension apart from the stem, which lets a number go between them, as in "t (2).ics".
    std::string stem = name.substr(0, name.size() - 4);
    auto written = exams::write_new_file(*dir, stem, "ics", *bytes);
    if (!written) return CommandResult::error(written.take_error());
    (void)desktop()->open_url(file_uri(*written));
    // The result of opening is dropped: once the file is saved, its path is the answer even if the
    // desktop did not open it.
    return CommandResult::value(exams::path_text(*written));
  });
}

}  // namespace

std::string calendar_file_name(std::string_view title) {
  std::string name = library::clean_file_name(title);
  if (name.empty()) name = "study-plan";
  return name + ".ics";
}

std::string file_uri(const std::filesystem::path& path) {
  // A space has to become %20, since + in a URI path is a plain plus sign.
  return "file://" + percent_encode(path.native(), "/-._~", /*space_as_plus=*/false);
}

void bind_study_plan_commands(CommandBinder& b) {
  b.bind("list_study_plans", &list_study_plans);
  b.bind("get_study_plan", &get_study_plan);
  b.bind("create_study_plan", &create_study_plan);
  b.bind("delete_study_plan", &delete_study_plan);
  b.bind("toggle_study_plan_item", &toggle_study_plan_item);
  b.bind("study_plan_calendar", &study_plan_calendar);
}

}  // namespace orvanta::planner
