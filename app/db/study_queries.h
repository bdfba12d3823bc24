#pragma once
// The card_progress statements of the study-set commands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/expected.h"
#include "app/core/json.h"
#include "app/db/sqlite.h"

namespace orvanta {

// How many cards of the set are mastered on this device.
Result<std::int64_t> db_count_mastered_cards(const std::string& set_id);

// One card's schedule as stored (ease factor after its default, fsrs as compact text).
struct CardGradeRow {
  std::string card_id;
  std::string set_id;
  bool mastered = false;
  double ease_factor = 2.5;
  std::int64_t interval_days = 0;
  std::int64_t repetitions = 0;
  std::int64_t due_at = 0;
  std::optional<std::string> fsrs;
};

// Upserts the grade with pending 1 (a null fsrs keeps the stored text) and answers the fsrs
// text the row holds afterwards, so the later clear can test the row as it was written.
// While another process keeps the database busy it waits (busy_write.h); kDatabaseBusy at the end.
Result<std::optional<std::string>> db_store_card_grade(const CardGradeRow& row);
// The grade as a kept row, and the writer of such a row.
Json kept_card_grade(const CardGradeRow& row);
Status write_kept_card_grade(const sql::Connection& c, const Json& row);
// Clears pending only while the row still holds exactly `row` (with `stored_fsrs`): a grade
// stored while the request ran stays pending. True when a row was cleared.
Result<bool> db_clear_card_pending_if_same(const CardGradeRow& row,
                                           const std::optional<std::string>& stored_fsrs);
// The rows still to send, those with unreadable cells left out.
Result<std::vector<CardGradeRow>> db_pending_card_grades();
// Whether the row is still pending and holds exactly `row`.
Result<bool> db_card_grade_still_pending(const CardGradeRow& row);
// The schedule rows of one set, rows with unreadable cells left out.
Result<Json> db_flashcard_schedules(const std::string& set_id);

}  // namespace orvanta
