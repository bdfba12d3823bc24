#pragma once
// Keeping the local copy of the conversations (app/db/conversation_store.h) current: the list
// refreshed from the service, and the messages of stored conversations fetched in the background.
#include <cstddef>
#include <utility>

#include "app/core/expected.h"
#include "app/core/json.h"
#include "app/core/task_context.h"
#include "app/db/conversation_store.h"

namespace orvanta::chat {

// The body of list_conversations: the answer for the UI and whether to start the backfill.
Result<std::pair<Json, bool>> refresh_conversation_cache();

inline constexpr std::size_t kBackfillBatch = 40;

// One run over the first 40 candidates, one request after another. An error answer for one
// conversation skips it; a transport failure ends the run.
void backfill_conversation_messages();

// Starts a run on the blocking pool, in the flow of `parent`, unless one is going; false when
// one was going already.
bool start_conversation_backfill(const TaskContext& parent);
// Whether a run is going (tests wait for it to end).
bool conversation_backfill_running();

}  // namespace orvanta::chat
