// Lessons, guide sheets and the essay writer: the commands that fetch or send whole documents.
#include <nlohmann/json.hpp>

#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/run_api_blocking.h"
#include "app/core/desktop.h"
#include "app/core/strict_args.h"
#include "app/db/text_case.h"
#include "app/exams/exam_util.h"
#include "app/exams/exams_commands.h"
#include "app/exams/fetch_api_bytes.h"
#include "app/exams/saved_files.h"
#include "app/library/file_names.h"

namespace orvanta::exams {
namespace {

// ---- lessons and guide sheets ----

CommandResult lesson_generate(const CommandArgs& args) {
  OV_ARG(material, args.required<std::string>("materialId"));
  OV_ARG(docs, args.required<std::vector<std::string>>("docIds"));
  // Generating a lesson passes its own time limit, which the plain read in lesson_get does not.
  return run_api_blocking(args.task(), HttpMethod::Post, "/materials/" + enc(material) + "/lesson",
                          Json{{"docIds", std::move(docs)}}, kExamsLimitSeconds);
}

CommandResult lesson_get(const CommandArgs& args) {
  OV_ARG(material, args.required<std::string>("materialId"));
  return run_api_blocking(args.task(), HttpMethod::Get,
                          "/materials/" + enc(material) + "/notes?mode=lesson", std::nullopt);
}

// The blocking step that shows the save dialog for a sheet of `format`.
Result<std::optional<std::filesystem::path>> ask_guide_sheet_save_path(
    const std::string& format, std::optional<std::filesystem::path> downloads) {
  // Expects a format already lower-cased and checked: "pdf" gives the filter label PDF and the
  // proposed name quick-sheet.pdf, and any other value would be labelled PNG.
  SaveFileRequest req;
  req.filters.push_back({format == "pdf" ? "PDF" : "PNG", {format}});
  req.proposed_name = "quick-sheet." + format;
  req.start_dir = std::move(downloads);
  return desktop()->ask_save_file_path(req);
}

// Fetches the sheet before asking for a path, so a failed or empty download ends the command
// without showing a dialog. Answers the path written, or null when no path was chosen.
CommandResult guide_sheet_save(const CommandArgs& args) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  OV_ARG(format_arg, args.required<std::string>("format"));
  // "PDF" and "pdf" are both accepted, and the lower-case form is then used for the query, the
  // filter and the file name.
  std::string format = lower_case_unicode(format_arg);
  if (format != "pdf" && format != "png") return CommandResult::error("format must be pdf or png");
  auto sheet = fetch_api_bytes(
      HttpMethod::Get, "/modules/" + enc(module) + "/guide/sheet?format=" + format, std::nullopt);
  if (!sheet) return CommandResult::error(sheet.take_error());
  // Stops here so that a file the user picks is not replaced by one of zero bytes.
  if (sheet->empty()) return CommandResult::error("empty sheet");
  std::optional<std::filesystem::path> downloads;
  // Failing to find the downloads folder is not an error here, since it only sets where the dialog
  // starts.
  if (auto d = library::downloads_dir()) downloads = std::move(*d);
  auto chosen = ask_guide_sheet_save_path(format, std::move(downloads));
  if (!chosen) return CommandResult::error(chosen.take_error());
  // Closing the dialog without a path is a normal outcome, so it answers null and writes nothing.
  if (!*chosen) return CommandResult::value(nullptr);
  const std::filesystem::path& path = **chosen;
  if (auto w = write_replacing(path, *sheet); !w) return CommandResult::error(w.take_error());
  return CommandResult::value(path_text(path));
}

// ---- essays ----

CommandResult get_writer_essays(const CommandArgs&) {
  return answer(api_call_json(HttpMethod::Get, "/writer/essays", std::nullopt, true));
}

// The request core and the answer check; a 2xx body is never read.
Status send_discarding(HttpMethod method, const std::string& path, std::optional<Json> body) {
  auto a = api_request(method, path, body, /*with_token=*/true);
  if (!a) return Err(a.take_error());
  // The transport succeeded at this point, but the status may still be a refusal; the check turns
  // that into an error, using the body for it.
  auto checked = check_api_response(a->status, std::move(a->body));
  if (!checked) return Err(checked.take_error());
  return {};
}

// The body is forwarded as given, without a look at its fields. Success answers null, so nothing
// from the service's reply reaches the caller.
CommandResult put_writer_essay(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("essayId"));
  OV_ARG(body, args.required<Json>("body"));
  return answer_null(
      send_discarding(HttpMethod::Put, "/writer/essays/" + enc(id), std::move(body)));
}

CommandResult delete_writer_essay(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("essayId"));
  // Required and sent along in the body of the DELETE request, so a call without it fails before
  // anything is sent.
  OV_ARG(updated_at, required_i64(args, "updatedAt"));
  return answer_null(send_discarding(HttpMethod::Delete, "/writer/essays/" + enc(id),
                                     Json{{"updatedAt", updated_at}}));
}

// The service converts the HTML and the result goes straight into the downloads folder, with no
// dialog. The format is checked first, so an unsupported one costs no request.
CommandResult export_writer(const CommandArgs& args) {
  OV_ARG(html, args.required<std::string>("html"));
  OV_ARG(format_arg, args.required<std::string>("format"));
  OV_ARG(filename, args.required<std::string>("filename"));
  OV_ARG(margin, args.optional<double>("marginCm"));
  OV_ARG(defaults, args.optional<Json>("defaults"));
  std::string format = lower_case_unicode(format_arg);
  if (format != "pdf" && format != "docx")
    return CommandResult::error("format must be pdf or docx");
  // Optional arguments that were left out are sent as explicit nulls, so the body has the same
  // five keys each time. The filename is copied, not moved, because it is needed again for the
  // local file.
  Json body = {{"html", std::move(html)},
               {"format", format},
               {"filename", filename},
               {"marginCm", margin ? Json(*margin) : Json(nullptr)},
               {"defaults", defaults ? std::move(*defaults) : Json(nullptr)}};
  auto file = fetch_api_bytes(HttpMethod::Post, "/writer/export", std::move(body));
  if (!file) return CommandResult::error(file.take_error());
  // Unlike the guide sheet, the export has no other place to go, so a missing downloads folder
  // fails the command.
  auto dir = library::downloads_dir();
  if (!dir) return CommandResult::error(dir.take_error());
  // The service gets the filename as typed, while the name used on disk is sanitized first. The
  // answer is the path the writer reports, which is the one to show.
  auto written = write_new_file(*dir, library::sanitize_file_name(filename), format, *file);
  if (!written) return CommandResult::error(written.take_error());
  return CommandResult::value(path_text(*written));
}

}  // namespace

// These names are what callers use to reach the handlers, which are otherwise private to this
// namespace; renaming one breaks its callers.
void bind_document_commands(CommandBinder& b) {
  b.bind("lesson_generate", &lesson_generate);
  b.bind("lesson_get", &lesson_get);
  b.bind("guide_sheet_save", &guide_sheet_save);
  b.bind("get_writer_essays", &get_writer_essays);
  b.bind("put_writer_essay", &put_writer_essay);
  b.bind("delete_writer_essay", &delete_writer_essay);
  b.bind("export_writer", &export_writer);
}

}  // namespace orvanta::exams
