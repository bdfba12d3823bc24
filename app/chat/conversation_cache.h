#pragma once
// The local copy of the user's conversations and their messages (tables conversations and
// chat_messages), so that past conversations stay readable without a connection. The service
// stays the authority: each good answer replaces what is stored, and nothing stored is sent back.
// Every function takes db_lock itself; none is called with the lock held.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta::chat {

// Stores one conversation answer (an object with a string "id"), and its messages when it has a
// "messages" array, in one transaction. Other values are ignored.
Status cache_conversation(const Json& conversation);

// Replaces the stored list with the list answer's "conversations" (messages stay).
Status replace_conversation_list(const Json& answer);

// {"conversations": [...]} from the rows: pinned first (newest pin), then by update or creation
// time, newest first; rows with neither time last.
Result<Json> cached_conversation_list();

// The stored conversation with its messages in id order; none when the id is not stored.
Result<std::optional<Json>> cached_conversation(const std::string& id);

// The body of list_conversations: the answer for the UI and whether to start the backfill.
Result<std::pair<Json, bool>> refresh_conversation_cache();

// Ids of conversations with a preview and no stored message, most recently changed first.
Result<std::vector<std::string>> backfill_candidates();

inline constexpr std::size_t kBackfillBatch = 40;

// One run over the first 40 candidates, one request after another. An error answer for one
// conversation skips it; a transport failure ends the run.
void backfill_conversation_messages();

// Starts a run on the blocking pool unless one is going; false when one was going already.
bool start_conversation_backfill();
// Whether a run is going (tests wait for it to end).
bool conversation_backfill_running();

// The two messages of a finished exchange (user row N-1, assistant row N) and the conversation's
// preview, in one transaction; nothing when the conversation is not stored. The user row never
// replaces a message already stored under N-1.
Status cache_exchange(const std::string& conversation_id, const std::string& user_text,
                      const Json& assistant_message);

}  // namespace orvanta::chat
