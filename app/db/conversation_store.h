#pragma once
// The local copy of the user's conversations and their messages (tables conversations and
// chat_messages), so that past conversations stay readable without a connection. The service
// stays the authority: each good answer replaces what is stored, and nothing stored is sent back.
// Every function takes db_lock itself; none is called with the lock held.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Ids of conversations with a preview and no stored message, most recently changed first.
Result<std::vector<std::string>> backfill_candidates();

// The two messages of a finished exchange (user row N-1, assistant row N) and the conversation's
// preview, in one transaction; nothing when the conversation is not stored. The user row never
// replaces a message already stored under N-1.
Status cache_exchange(const std::string& conversation_id, const std::string& user_text,
                      const Json& assistant_message);

// The local side of the actions the service accepted: a message's vote (none clears it), a
// conversation's pin (the first pin time kept), and a conversation with its messages removed.
Status db_set_message_vote(const std::string& conversation_id, std::int64_t message_id,
                           const std::optional<std::string>& vote);
Status db_set_conversation_pinned(const std::string& id, bool pinned);
Status db_delete_conversation(const std::string& id);

}  // namespace orvanta::chat
