// The conversation cache at size: the list served without a connection over 10,000 stored
// conversations, and storing one answer of a conversation with 5,000 messages, with the time
// db_lock is held per call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "app/chat/conversation_cache.h"
#include "app/core/paths.h"
#include "app/db/local_db.h"
#include "testing/app/bench_database.h"

namespace {

using namespace orvanta;

void open_fresh_database() {
  // 10,000 conversations: one in fifty pinned, a third without an update time, a few with no
  // time at all, so that every part of the order is used.
  const char* sql = R"SQL(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
  INSERT INTO conversations (id, title, scope_kind, scope_id, scope_title, preview, created_at,
                             updated_at, pinned_at)
  SELECT 'conv-' || i, 'Conversation ' || i, 'module', 'm' || (i % 40), 'Module ' || (i % 40),
         'The last answer of conversation ' || i || ', cut to a preview line',
         CASE WHEN i % 97 = 0 THEN NULL ELSE printf('2025-%02d-%02dT%02d:00:00Z', 1 + i % 12, 1 + i % 28, i % 24) END,
         CASE WHEN i % 3 = 0 THEN NULL ELSE printf('2025-%02d-%02dT%02d:30:00Z', 1 + (i * 7) % 12, 1 + i % 28, i % 24) END,
         CASE WHEN i % 50 = 0 THEN printf('2025-06-%02dT10:00:00.000Z', 1 + i % 28) ELSE NULL END
  FROM n;
COMMIT;
)SQL";
  orvanta::testing::open_scratch_database("ovchat-bench", sql);
}

template <class F>
void run_with_lock_counters(benchmark::State& state, F&& call) {
  open_fresh_database();
  orvanta::testing::run_with_lock_counters(state, std::forward<F>(call));
}

// What list_conversations answers when the service cannot be reached.
void BM_offline_list_conversations(benchmark::State& state) {
  run_with_lock_counters(state, [] { return chat::cached_conversation_list(); });
}
BENCHMARK(BM_offline_list_conversations)->Unit(benchmark::kMillisecond);

Json big_conversation() {
  Json messages = Json::array();
  for (int i = 1; i <= 5000; ++i) {
    Json m = {{"id", i},
              {"role", i % 2 ? "user" : "assistant"},
              {"content", std::string(200 + i % 300, static_cast<char>('a' + i % 26))},
              {"createdAt", "2025-03-10T08:00:00Z"}};
    if (i % 2 == 0) {
      m["confidence"] = "high";
      m["confidence_reason"] = "cited from the module's notes";
      m["verified"] = true;
      if (i % 10 == 0) m["vote"] = "up";
    }
    messages.push_back(std::move(m));
  }
  return {{"id", "conv-big"},
          {"title", "A long one"},
          {"scopeKind", "module"},
          {"updatedAt", "2025-03-10T08:00:00Z"},
          {"messages", std::move(messages)}};
}

// One stored answer replaces the conversation's 5,000 messages in one transaction.
void BM_cache_conversation_5000_messages(benchmark::State& state) {
  static const Json conversation = big_conversation();
  run_with_lock_counters(state, [] { return chat::cache_conversation(conversation); });
}
BENCHMARK(BM_cache_conversation_5000_messages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
