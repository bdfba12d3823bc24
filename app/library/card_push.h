#pragma once
// Card grades recorded while offline, sent to the study service by the library sync.
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta::library {

// The body of a card grade upload.
Json card_progress_body(const std::string& set_id, bool mastered, std::int64_t interval_days,
                        std::int64_t repetitions, double ease_factor, std::int64_t due_at,
                        const Json& fsrs);
// An optional JSON text column as a value; null when absent or not JSON.
Json parse_json_text(const std::optional<std::string>& text);

// Sends every pending card, one request each; never fails. A card is marked clean only when it
// still holds the values that were sent, and overlapping runs never send the same card at once.
void push_pending_card_progress();

}  // namespace orvanta::library
