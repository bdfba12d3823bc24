#pragma once
// The card_progress statements of the study-set commands.
#include <cstdint>
#include <string>

#include "app/core/expected.h"

namespace orvanta {

// How many cards of the set are mastered on this device.
Result<std::int64_t> db_count_mastered_cards(const std::string& set_id);

}  // namespace orvanta
