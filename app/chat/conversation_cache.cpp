#include "app/chat/conversation_cache.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/request_helpers.h"
#include "app/core/log.h"
#include "app/core/runtime.h"

namespace orvanta::chat {
namespace {

std::atomic<bool> g_backfill_running{false};

}  // namespace

Result<std::pair<Json, bool>> refresh_conversation_cache() {
  auto fresh = api_call_json(HttpMethod::Get, "/conversations", std::nullopt, true);
  if (fresh) {
    if (auto s = replace_conversation_list(*fresh); !s)
      logf("chat", "cache list failed: {}", s.error());
    return std::make_pair(std::move(*fresh), true);
  }
  // The database's own trouble is not the user's: they see why the service could not answer.
  auto cached = cached_conversation_list();
  if (!cached) return Err(fresh.take_error());
  return std::make_pair(std::move(*cached), false);
}

void backfill_conversation_messages() {
  auto ids = backfill_candidates();  // the lock is released before the first request
  if (!ids) return;
  if (ids->size() > kBackfillBatch) ids->resize(kBackfillBatch);
  for (const auto& id : *ids) {
    auto answer = api_request(HttpMethod::Get, "/conversations/" + percent_encode_component(id),
                              std::nullopt, /*with_token=*/true);
    // Without a connection the others would fail the same way: they wait for a later run.
    if (!answer) return;
    // A conversation the service will not give (gone, refused) must not hold up the older ones.
    if (!check_api_response(answer->status, answer->body)) continue;
    auto value = decode_json_body(answer->body);
    if (!value) continue;
    (void)cache_conversation(*value);
  }
}

bool start_conversation_backfill(const TaskContext& parent) {
  bool expected = false;
  if (!g_backfill_running.compare_exchange_strong(expected, true)) return false;
  TaskRuntime::global().spawn_blocking_detached(parent, [](const TaskContext&) {
    struct Done {
      ~Done() { g_backfill_running.store(false); }
    } done;
    try {
      backfill_conversation_messages();
    } catch (...) {
      // The outcome of a run is never reported.
    }
  });
  return true;
}

bool conversation_backfill_running() { return g_backfill_running.load(); }

}  // namespace orvanta::chat
