#pragma once
// The parts of the review views that are computed here rather than by the service: the id list
// of a mixed deck, the offline mixed deck, and the planner's due cards from local progress.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/core/expected.h"
#include "app/core/json.h"
#include "app/db/review_queries.h"

namespace orvanta::study {

inline constexpr size_t kMixedIdsCap = 200;
inline constexpr size_t kPlannerOfflineCap = 3000;
inline constexpr std::string_view kPlannerTopicsKey = "planner.review.topics";

// The ids trimmed, blank ones dropped, the first 200 of the rest: what the service is asked
// for and what the offline deck is built from.
std::vector<std::string> kept_review_ids(const std::vector<std::string>& ids);

// {cards, modules, offline: true} from the stored flashcard sets and local schedules; none when
// no card could be built. `now` in epoch milliseconds.
std::optional<Json> offline_mixed_deck(const std::vector<std::string>& ids, std::int64_t now);

// A JSON number as a signed 64-bit whole number (large values clamped, fractions truncated);
// 0 for anything that is not a number.
std::int64_t whole_number(const Json& v);

// The due time of a progress row (its fsrs due when it has one); none for a card that was
// never reviewed.
std::optional<std::int64_t> due_at_of_row(const FlashcardProgressRow& row);
// The planner's card of one progress row; none for a card that was never reviewed.
std::optional<Json> due_card_from_row(const FlashcardProgressRow& row);
// By dueAt, then by the bytes of cardId.
bool due_card_order(const Json& a, const Json& b);
// One element of the service's cards: replaced by the local card of the same id (kept only
// while due before `until`), otherwise kept as it is. Records the id as seen.
bool overlay_pending_card(Json& element, const std::unordered_map<std::string, Json>& local,
                          std::unordered_set<std::string>& seen, std::int64_t until);

// {cards, offline: true, topics, truncated} from every local progress row due before `until`,
// at most `cap` cards; the local query's failure text when it fails.
Result<Json> offline_due_answer(std::int64_t until, size_t cap);

}  // namespace orvanta::study
