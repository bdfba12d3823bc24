// Card grades: stored locally before they are sent, so none is lost without a connection.
#include <nlohmann/json.hpp>

#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/request_helpers.h"
#include "app/core/command_result.h"
#include "app/core/strict_args.h"
#include "app/db/busy_write.h"
#include "app/db/study_queries.h"
#include "app/library/card_push.h"
#include "app/study/study_commands.h"

namespace orvanta::study {
namespace {

CommandResult grade_card(const CommandArgs& args) {
  OV_ARG(card, args.required<std::string>("cardId"));
  OV_ARG(set, args.required<std::string>("setId"));
  OV_ARG(mastered, args.required<bool>("mastered"));
  OV_ARG(ease, args.required<double>("easeFactor"));
  OV_ARG(interval, required_i64(args, "intervalDays"));
  OV_ARG(repetitions, required_i64(args, "repetitions"));
  OV_ARG(due, required_i64(args, "dueAt"));
  OV_ARG(fsrs_arg, args.optional<Json>("fsrs"));
  const Json fsrs = fsrs_arg ? std::move(*fsrs_arg) : Json(nullptr);

  CardGradeRow row{card,     set,         mastered, ease > 0 ? ease : 2.5,
                   interval, repetitions, due,      std::nullopt};
  if (fsrs.is_object()) row.fsrs = fsrs.dump();
  auto stored_fsrs = db_store_card_grade(row);
  if (!stored_fsrs && stored_fsrs.error() == kDatabaseBusy) {
    if (!keep_unsaved_row("card", kept_card_grade(row)))
      return CommandResult::error(
          "Your card grade could not be saved: another Orvanta window is busy with your study "
          "data. Please try again in a moment.");
    return CommandResult::error(
        "Your card grade is not saved yet: another Orvanta window is busy with your study data. "
        "The grade is kept and will be saved the next time Orvanta writes your study data.");
  }
  if (!stored_fsrs) return CommandResult::error(stored_fsrs.take_error());

  // The body carries the ease factor as the UI sent it; the row its stored default.
  Json body = library::card_progress_body(set, mastered, interval, repetitions, ease, due, fsrs);
  auto answer = api_request(HttpMethod::Post,
                            "/flashcards/cards/" + percent_encode_component(card) + "/grade", body,
                            /*with_token=*/true);
  // A grade made while this one was on its way changed the row and stays pending for the sync.
  if (answer && check_api_response(answer->status, answer->body))
    (void)db_clear_card_pending_if_same(row, *stored_fsrs);
  return CommandResult::value(nullptr);
}

CommandResult flashcard_schedules(const CommandArgs& args) {
  OV_ARG(set, args.required<std::string>("setId"));
  auto rows = db_flashcard_schedules(set);
  if (!rows) return CommandResult::error(rows.take_error());
  return CommandResult::value(std::move(*rows));
}

}  // namespace

void bind_card_commands(CommandBinder& b) {
  b.bind("grade_card", &grade_card);
  b.bind("flashcard_schedules", &flashcard_schedules);
}

}  // namespace orvanta::study
