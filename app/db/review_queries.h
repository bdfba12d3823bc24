#pragma once
// The statements of the review views: the mixed deck's offline lookups and the planner's due
// cards. Each takes db_lock for its one statement.
#include <cstdint>
#include <nlohmann/json.hpp>  // a field holds a value
#include <optional>
#include <string>
#include <vector>

#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta {

// A stored flashcard set: its module and its content text.
struct StoredFlashcardSet {
  std::string module_id;
  std::optional<std::string> content;
};
Result<std::optional<StoredFlashcardSet>> db_stored_flashcard_set(const std::string& set_id);

// A card's stored schedule; none when there is no row or it does not read as one.
struct CardScheduleRow {
  double ease_factor = 0;
  std::int64_t interval_days = 0;
  std::int64_t repetitions = 0;
  std::int64_t due_at = 0;
  std::optional<std::string> fsrs;
};
Result<std::optional<CardScheduleRow>> db_card_schedule(const std::string& card_id);

Result<std::optional<std::string>> db_set_meta_name(const std::string& set_id);
Result<std::optional<std::string>> db_module_title(const std::string& module_id);

// One card of a flashcard set with its set's module; fsrs kept only when it is a JSON object.
struct FlashcardProgressRow {
  std::string card_id;
  std::string set_id;
  std::string module_id;
  std::int64_t due_at = 0;
  std::int64_t repetitions = 0;
  std::int64_t interval_days = 0;
  std::optional<Json> fsrs;
};
// Every card of the flashcard sets, or only those still pending; rows that do not fit are left
// out and a failure while stepping ends the list.
Result<std::vector<FlashcardProgressRow>> flashcard_progress_rows(bool pending_only);

struct ModuleTopicRow {
  std::string module_id;
  std::string course_id;
  std::string title;
  std::string course_title;  // "" when the course row is missing
};
// Every local module with its course's title; rows that are not all text are left out, a
// failure while stepping ends the list, and a failure to lock or prepare gives none.
std::vector<ModuleTopicRow> db_module_topic_rows();

}  // namespace orvanta
