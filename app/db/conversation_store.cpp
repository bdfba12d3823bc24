/*
 * Keeps a copy of chat conversations in SQLite and turns the stored rows back into JSON. Writes
 * run as a body passed to db_write_waiting, and those that must change several rows together open
 * a transaction that takes effect only at commit; the list and conversation reads hold db_lock
 * while they step through their query. JSON members of the wrong type count as missing on the way
 * in, so a malformed answer costs a field or an entry rather than the whole write. The row
 * functions undo that mapping on the way out, and their column numbers must follow the SELECT
 * lists.
 */
#include "app/db/conversation_store.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "app/db/busy_write.h"
#include "app/db/local_db.h"
#include "app/db/sqlite.h"

namespace orvanta::chat {
namespace {

using sql::Statement;

// Treats a missing key, a JSON null and a value of another type alike, as no value. The type test
// has to come before get, which throws on a type that does not convert to a string.
std::optional<std::string> string_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The fallback stands in for a missing or non-string member only; an empty string that is present
// is kept as it is.
std::string string_or(const Json& obj, const char* key, std::string fallback) {
  auto v = string_member(obj, key);
  return v ? std::move(*v) : std::move(fallback);
}

// Only a literal true counts: 1, "true" and null all read as false.
bool bool_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// A JSON integer inside the signed 64-bit range; 7.0 and "7" are not ids.
std::optional<std::int64_t> message_id(const Json& v) {
  // True for signed and unsigned integers alike, so the unsigned case still has to be split off
  // below.
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // The JSON parser keeps non-negative integers as unsigned. 7 passes and is cast, while
    // 9223372036854775808, one above the signed maximum, would turn negative in the cast and is
    // refused here.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v.get<std::int64_t>();
}

// Gives no value for anything but an object with a string "id". The callers use that to skip an
// entry before a row is written for it.
std::optional<std::string> conversation_id(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  return string_member(v, "id");
}

// Stops before VALUES because the two callers differ there: one takes the preview as given, the
// other falls back on the stored one. Both value lists must keep this column order, which
// bind_conversation relies on.
constexpr const char* kInsertConversation =
    "INSERT OR REPLACE INTO conversations (id, title, scope_kind, scope_id, scope_title, preview, "
    "created_at, updated_at, pinned_at) ";

// ?1..?9 from a conversation object (the id is bound by the caller's check).
Status bind_conversation(Statement& st, const std::string& id, const Json& c) {
  // The numbers match the column order of kInsertConversation. Since the insert replaces the whole
  // row, a member missing from the object does not keep its old value, except where the caller's
  // SQL brings it back.
  OV_TRY(st.bind_text(1, id));
  OV_TRY(st.bind_opt_text(2, string_member(c, "title")));
  OV_TRY(st.bind_opt_text(3, string_member(c, "scopeKind")));
  OV_TRY(st.bind_opt_text(4, string_member(c, "scopeId")));
  OV_TRY(st.bind_opt_text(5, string_member(c, "scopeTitle")));
  OV_TRY(st.bind_opt_text(6, string_member(c, "preview")));
  OV_TRY(st.bind_opt_text(7, string_member(c, "createdAt")));
  OV_TRY(st.bind_opt_text(8, string_member(c, "updatedAt")));
  OV_TRY(st.bind_opt_text(9, string_member(c, "pinnedAt")));
  return {};
}

// Lets through just the two known votes; any other text is stored as no vote rather than failing
// the message.
std::optional<std::string> vote_of(const Json& m) {
  auto v = string_member(m, "vote");
  if (v && (*v == "up" || *v == "down")) return v;
  return std::nullopt;
}

// Replaces the conversation's messages as a set: the delete comes first so that messages gone from
// the answer go from the table too, and an empty array leaves none. It opens no transaction of its
// own. The caller must hold one, or a failing insert would leave the old messages deleted and the
// new ones half stored.
Status store_messages(const sql::Connection& c, const std::string& id, const Json& messages) {
  OV_DB_ASSIGN(del, Statement::prepare(c, "DELETE FROM chat_messages WHERE conversation_id = ?1"));
  OV_TRY(del.bind_text(1, id));
  OV_TRY(del.run());
  OV_DB_ASSIGN(ins, Statement::prepare(
                        c,
                        "INSERT OR REPLACE INTO chat_messages (id, conversation_id, role, content, "
                        "created_at, vote, unverified, verified, confidence, confidence_reason) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
  for (const auto& m : messages) {
    // An entry that is no object, or has no usable integer id, is skipped and the rest are still
    // stored. A database error, by contrast, ends the loop and is returned.
    if (!m.is_object()) continue;
    auto it = m.find("id");
    if (it == m.end()) continue;
    auto mid = message_id(*it);
    if (!mid) continue;
    // One prepared statement serves the whole array. SQLite refuses new bindings on a statement
    // that has been stepped and not reset, so the reset must come before the binds. All ten
    // parameters are then bound again, so nothing carries over from the previous message.
    ins.reset();
    OV_TRY(ins.bind_int64(1, *mid));
    OV_TRY(ins.bind_text(2, id));
    OV_TRY(ins.bind_text(3, string_or(m, "role", "assistant")));
    OV_TRY(ins.bind_text(4, string_or(m, "content", "")));
    OV_TRY(ins.bind_opt_text(5, string_member(m, "createdAt")));
    OV_TRY(ins.bind_opt_text(6, vote_of(m)));
    OV_TRY(ins.bind_int64(7, bool_member(m, "unverified") ? 1 : 0));
    OV_TRY(ins.bind_int64(8, bool_member(m, "verified") ? 1 : 0));
    OV_TRY(ins.bind_text(9, string_or(m, "confidence", "")));
    OV_TRY(ins.bind_text(10, string_or(m, "confidence_reason", "")));
    OV_TRY(ins.run());
  }
  return {};
}

// Keeps the key in the output with a null value, so a reader can tell an unset field without
// testing whether the key exists.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// One row of the list query (columns in its order) as a list entry.
Result<Json> conversation_row_json(const Statement& st) {
  // A column that fails to read ends the function with an error, and collect_rows then leaves out
  // this one row. The title and the kind get defaults when NULL, "" and "general"; the other
  // nullable columns become JSON null.
  OV_DB_ASSIGN(id, st.text(0));
  OV_DB_ASSIGN(title, st.opt_text(1));
  OV_DB_ASSIGN(kind, st.opt_text(2));
  OV_DB_ASSIGN(scope_id, st.opt_text(3));
  OV_DB_ASSIGN(scope_title, st.opt_text(4));
  OV_DB_ASSIGN(preview, st.opt_text(5));
  OV_DB_ASSIGN(created, st.opt_text(6));
  OV_DB_ASSIGN(updated, st.opt_text(7));
  OV_DB_ASSIGN(pinned, st.opt_text(8));
  Json o = Json::object();
  o["id"] = std::move(id);
  o["title"] = title.value_or("");
  o["scopeKind"] = kind.value_or("general");
  o["scopeId"] = opt_json(scope_id);
  o["scopeTitle"] = opt_json(scope_title);
  o["preview"] = opt_json(preview);
  o["createdAt"] = opt_json(created);
  o["updatedAt"] = opt_json(updated);
  o["pinnedAt"] = opt_json(pinned);
  return o;
}

// False flags, an empty confidence and no vote are left out rather than shown empty.
Result<Json> message_row_json(const Statement& st) {
  // The columns after the content are read as optional because the user row written by
  // cache_exchange names no vote, flags or confidence. For example, a row with unverified 0,
  // verified 1 and confidence "" yields "verified": true and neither of the other two keys.
  OV_DB_ASSIGN(id, st.int64(0));
  OV_DB_ASSIGN(role, st.text(1));
  OV_DB_ASSIGN(content, st.text(2));
  OV_DB_ASSIGN(created, st.opt_text(3));
  OV_DB_ASSIGN(vote, st.opt_text(4));
  OV_DB_ASSIGN(unverified, st.opt_int64(5));
  OV_DB_ASSIGN(verified, st.opt_int64(6));
  OV_DB_ASSIGN(confidence, st.opt_text(7));
  OV_DB_ASSIGN(reason, st.opt_text(8));
  Json o = Json::object();
  o["id"] = id;
  o["role"] = std::move(role);
  o["content"] = std::move(content);
  o["createdAt"] = opt_json(created);
  if (vote) o["vote"] = *vote;
  if (unverified && *unverified != 0) o["unverified"] = true;
  if (verified && *verified != 0) o["verified"] = true;
  if (confidence && !confidence->empty()) o["confidence"] = *confidence;
  if (reason && !reason->empty()) o["confidence_reason"] = *reason;
  return o;
}

// Steps through a query, keeping the rows that read; a failing step keeps what was read.
template <class F>
Json collect_rows(Statement& st, F&& row_json) {
  Json out = Json::array();
  while (true) {
    auto more = st.step();
    // The first test is a failed step, the second the end of the rows. Both end the loop the same
    // way, so the caller cannot tell a shortened array from a complete one.
    if (!more || !*more) break;
    auto row = row_json(st);
    if (row) out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace

// Without a usable id this is a success that writes nothing. Otherwise the conversation row and
// its messages are committed together, so a reader never finds the new row beside a half-replaced
// set of messages.
Status cache_conversation(const Json& conversation) {
  auto id = conversation_id(conversation);
  if (!id) return {};
  return db_write_waiting([&](const sql::Connection& c) -> Status {
    OV_DB_ASSIGN(tx, sql::Transaction::begin(c));
    // The inner SELECT is evaluated before the replace removes the old row, so an answer without a
    // preview keeps the one already stored. With "Hello" stored and no "preview" in the answer,
    // the new row still holds "Hello"; a preview in the answer wins.
    OV_DB_ASSIGN(st, Statement::prepare(
                         c, std::string(kInsertConversation) +
                                "VALUES (?1, ?2, ?3, ?4, ?5, COALESCE(?6, (SELECT preview FROM "
                                "conversations WHERE id = ?1)), ?7, ?8, ?9)"));
    OV_TRY(bind_conversation(st, *id, conversation));
    OV_TRY(st.run());
    auto messages = conversation.find("messages");
    // Without a "messages" array the stored messages stay untouched; an empty array does reach
    // store_messages and clears them.
    if (messages != conversation.end() && messages->is_array())
      OV_TRY(store_messages(c, *id, *messages));
    return tx.commit();
  });
}

// The shape is checked before anything is deleted, so an answer without a "conversations" array
// leaves the stored list alone. An empty array is a valid answer and empties the list.
Status replace_conversation_list(const Json& answer) {
  if (!answer.is_object()) return {};
  auto list = answer.find("conversations");
  if (list == answer.end() || !list->is_array()) return {};
  return db_write_waiting([&](const sql::Connection& c) -> Status {
    OV_DB_ASSIGN(tx, sql::Transaction::begin(c));
    // Clearing first drops conversations that the new list no longer names. It sits in the same
    // transaction as the inserts: if one of them fails, the commit is not reached and the old list
    // remains.
    OV_TRY(c.exec("DELETE FROM conversations"));
    OV_DB_ASSIGN(st, Statement::prepare(c, std::string(kInsertConversation) +
                                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    for (const auto& c : *list) {
      auto id = conversation_id(c);
      if (!id) continue;
      st.reset();
      OV_TRY(bind_conversation(st, *id, c));
      OV_TRY(st.run());
    }
    return tx.commit();
  });
}

// The sort key (pinned_at IS NULL) is 0 for a pinned row and 1 for the rest, which puts pins
// first. SQLite sorts NULL as the smallest value, so under DESC a row with neither time lands at
// the end. Times are compared as text, which gives time order only while they share one sortable
// format.
Result<Json> cached_conversation_list() {
  OV_DB_ASSIGN(g, db_lock());
  OV_DB_ASSIGN(st, Statement::prepare(
                       g.conn(),
                       "SELECT id, title, scope_kind, scope_id, scope_title, preview, created_at, "
                       "updated_at, pinned_at FROM conversations ORDER BY (pinned_at IS NULL), "
                       "pinned_at DESC, COALESCE(updated_at, created_at) DESC"));
  Json out = Json::object();
  out["conversations"] = collect_rows(st, conversation_row_json);
  return out;
}

// Both queries run under the one lock, so the messages belong to the same state as the
// conversation row. An unknown id is a success holding no value, distinct from a database error.
// The preview and the pin are not part of this answer.
Result<std::optional<Json>> cached_conversation(const std::string& id) {
  OV_DB_ASSIGN(g, db_lock());
  OV_DB_ASSIGN(row, Statement::prepare(g.conn(),
                                       "SELECT title, scope_kind, scope_id, scope_title, "
                                       "created_at, updated_at FROM conversations WHERE id = ?1"));
  OV_TRY(row.bind_text(1, id));
  OV_DB_ASSIGN(found, row.step());
  if (!found) return std::optional<Json>{};
  OV_DB_ASSIGN(title, row.opt_text(0));
  OV_DB_ASSIGN(kind, row.opt_text(1));
  OV_DB_ASSIGN(scope_id, row.opt_text(2));
  OV_DB_ASSIGN(scope_title, row.opt_text(3));
  OV_DB_ASSIGN(created, row.opt_text(4));
  OV_DB_ASSIGN(updated, row.opt_text(5));
  OV_DB_ASSIGN(msgs, Statement::prepare(
                         g.conn(),
                         "SELECT id, role, content, created_at, vote, unverified, verified, "
                         "confidence, confidence_reason FROM chat_messages WHERE conversation_id = "
                         "?1 ORDER BY id"));
  OV_TRY(msgs.bind_text(1, id));
  Json o = Json::object();
  o["id"] = id;
  o["title"] = title.value_or("");
  o["scopeKind"] = kind.value_or("general");
  o["scopeId"] = opt_json(scope_id);
  o["scopeTitle"] = opt_json(scope_title);
  o["createdAt"] = opt_json(created);
  o["updatedAt"] = opt_json(updated);
  o["messages"] = collect_rows(msgs, message_row_json);
  return std::optional<Json>(std::move(o));
}

// Finds conversations known from the list alone, since replace_conversation_list stores previews
// but no messages. A failing step ends the loop and returns the ids read so far, and an id that
// does not read is passed over.
Result<std::vector<std::string>> backfill_candidates() {
  OV_DB_ASSIGN(g, db_lock());
  OV_DB_ASSIGN(st, Statement::prepare(
                       g.conn(),
                       "SELECT id FROM conversations WHERE preview IS NOT NULL AND preview <> '' "
                       "AND id NOT IN (SELECT DISTINCT conversation_id FROM chat_messages) "
                       "ORDER BY COALESCE(updated_at, created_at) DESC"));
  std::vector<std::string> ids;
  while (true) {
    auto more = st.step();
    if (!more || !*more) break;
    if (auto id = st.text(0)) ids.push_back(std::move(*id));
  }
  return ids;
}

// The assistant's id N places both rows: with N = 42 the question goes under 41 and the reply
// under 42, so ordering by id shows them in turn. The parameter conversation_id hides the helper
// of that name in here, while message_id still means the helper.
Status cache_exchange(const std::string& conversation_id, const std::string& user_text,
                      const Json& assistant_message) {
  if (!assistant_message.is_object()) return {};
  auto it = assistant_message.find("id");
  if (it == assistant_message.end()) return {};
  auto n = message_id(*it);
  // The user's message is stored under N-1, which the smallest id does not have.
  if (!n || *n == std::numeric_limits<std::int64_t>::min()) return {};
  // Missing content becomes "", which is then stored both as the reply and as the preview.
  std::string content = string_or(assistant_message, "content", "");
  auto created = string_member(assistant_message, "createdAt");

  return db_write_waiting([&](const sql::Connection& c) -> Status {
    OV_DB_ASSIGN(tx, sql::Transaction::begin(c));
    OV_DB_ASSIGN(known, Statement::prepare(c, "SELECT 1 FROM conversations WHERE id = ?1"));
    OV_TRY(known.bind_text(1, conversation_id));
    OV_DB_ASSIGN(found, known.step());
    // Keeps messages from being stored for a conversation that has no row. Nothing has been
    // written at this point, so leaving without a commit loses nothing.
    if (!found) return {};
    // A message the service already gave under N-1 is the better record: it is kept.
    OV_DB_ASSIGN(user,
                 Statement::prepare(c,
                                    "INSERT OR IGNORE INTO chat_messages (id, conversation_id, "
                                    "role, content, created_at)\nVALUES (?1, ?2, 'user', ?3, ?4)"));
    OV_TRY(user.bind_int64(1, *n - 1));
    OV_TRY(user.bind_text(2, conversation_id));
    OV_TRY(user.bind_text(3, user_text));
    // The question has no time of its own in this call, so it takes the reply's.
    OV_TRY(user.bind_opt_text(4, created));
    OV_TRY(user.run());
    OV_DB_ASSIGN(reply,
                 Statement::prepare(
                     c,
                     "INSERT OR REPLACE INTO chat_messages (id, conversation_id, role, "
                     "content, created_at, unverified, verified, confidence, "
                     "confidence_reason)\nVALUES (?1, ?2, 'assistant', ?3, ?4, ?5, ?6, ?7, ?8)"));
    OV_TRY(reply.bind_int64(1, *n));
    OV_TRY(reply.bind_text(2, conversation_id));
    OV_TRY(reply.bind_text(3, content));
    OV_TRY(reply.bind_opt_text(4, created));
    OV_TRY(reply.bind_int64(5, bool_member(assistant_message, "unverified") ? 1 : 0));
    OV_TRY(reply.bind_int64(6, bool_member(assistant_message, "verified") ? 1 : 0));
    OV_TRY(reply.bind_text(7, string_or(assistant_message, "confidence", "")));
    OV_TRY(reply.bind_text(8, string_or(assistant_message, "confidence_reason", "")));
    OV_TRY(reply.run());
    // Moves the conversation up in the list by giving it the reply's time; without one, the
    // COALESCE keeps the old updated_at instead of clearing it.
    OV_DB_ASSIGN(preview, Statement::prepare(c,
                                             "UPDATE conversations SET preview = ?2, updated_at = "
                                             "COALESCE(?3, updated_at) WHERE id = ?1"));
    OV_TRY(preview.bind_text(1, conversation_id));
    OV_TRY(preview.bind_text(2, content));
    OV_TRY(preview.bind_opt_text(3, created));
    OV_TRY(preview.run());
    return tx.commit();
  });
}

// Matches on conversation and message together. When no such row is stored the UPDATE changes
// nothing and still succeeds. The parameter message_id hides the helper of the same name.
Status db_set_message_vote(const std::string& conversation_id, std::int64_t message_id,
                           const std::optional<std::string>& vote) {
  return db_write_waiting([&](const sql::Connection& c) -> Status {
    OV_DB_ASSIGN(
        st, Statement::prepare(
                c, "UPDATE chat_messages SET vote = ?3 WHERE conversation_id = ?1 AND id = ?2"));
    OV_TRY(st.bind_text(1, conversation_id));
    OV_TRY(st.bind_int64(2, message_id));
    OV_TRY(st.bind_opt_text(3, vote));
    return st.run();
  });
}

// Pinning twice keeps the first time, because COALESCE prefers the value already there; unpinning
// sets NULL, so a later pin gets a new time. The time is UTC text with milliseconds, such as
// 2024-05-01T09:30:00.123Z, whose text order is its time order, as the list query needs.
Status db_set_conversation_pinned(const std::string& id, bool pinned) {
  return db_write_waiting([&](const sql::Connection& c) -> Status {
    OV_DB_ASSIGN(
        st, Statement::prepare(c,
                               "UPDATE conversations SET pinned_at = CASE WHEN ?2 THEN "
                               "COALESCE(pinned_at, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) ELSE "
                               "NULL END WHERE id = ?1"));
    OV_TRY(st.bind_text(1, id));
    OV_TRY(st.bind_int64(2, pinned ? 1 : 0));
    return st.run();
  });
}

Status db_delete_conversation(const std::string& id) {
  return db_write_waiting([&](const sql::Connection& c) -> Status {
    // Messages first: a failure between the two leaves a conversation without messages, never
    // messages without their conversation.
    for (const char* text : {"DELETE FROM chat_messages WHERE conversation_id = ?1",
                             "DELETE FROM conversations WHERE id = ?1"}) {
      OV_DB_ASSIGN(st, Statement::prepare(c, text));
      OV_TRY(st.bind_text(1, id));
      OV_TRY(st.run());
    }
    return {};
  });
}

}  // namespace orvanta::chat
