/*
 * Turns chat commands into service requests and binds each handler to the name it is called by.
 * Handlers read their arguments before entering guarded, so a bad argument returns without a
 * request. Reading or creating a conversation puts the service's answer into the local cache, and
 * a single conversation can be answered from there when its request fails. Votes, pins and
 * deletions go through send_checked and touch the local copy only after the service has accepted
 * them. Drafts and untagged documents go through call_json and leave the local copy alone.
 */
#include "app/chat/chat_commands.h"

#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/request_helpers.h"
#include "app/chat/chat_streams.h"
#include "app/chat/conversation_cache.h"
#include "app/core/log.h"
#include "app/core/runtime.h"

namespace orvanta::chat {
namespace {

// The id is encoded as a single path segment, so a slash inside it cannot split the route: "a/b c"
// gives "/conversations/a%2Fb%20c".
std::string conversation_path(const std::string& id) {
  return "/conversations/" + percent_encode_component(id);
}

// ---- conversations and their local copy ----

CommandResult list_conversations(const CommandArgs& args) {
  return guarded(args.task(), [&] {
    auto r = refresh_conversation_cache();
    if (!r) return CommandResult::error(r.take_error());
    // The refresh returns the list together with a flag, and the backfill is started only when
    // that flag is set. The list itself is returned either way.
    if (r->second) start_conversation_backfill(args.task());
    return CommandResult::value(std::move(r->first));
  });
}

CommandResult get_conversation(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  return guarded(args.task(), [&] {
    auto fresh = api_call_json(HttpMethod::Get, conversation_path(id), std::nullopt, true);
    if (fresh) {
      // The fresh answer is returned even if storing it fails; the failure only leaves a log line.
      if (auto s = cache_conversation(*fresh); !s)
        logf("chat", "cache conversation failed: {}", s.error());
      return CommandResult::value(std::move(*fresh));
    }
    // Reached after any failed request, not only when offline. The outer check covers a cache read
    // that failed, the inner one a conversation that is not stored; in both cases the caller gets
    // the service's error, not the cache's.
    auto cached = cached_conversation(id);
    if (!cached || !*cached) return CommandResult::error(fresh.take_error());
    return CommandResult::value(std::move(**cached));
  });
}

CommandResult create_conversation(const CommandArgs& args) {
  OV_ARG(kind, args.required<std::string>("scopeKind"));
  OV_ARG(scope_id, args.optional<std::string>("scopeId"));
  OV_ARG(scope_title, args.optional<std::string>("scopeTitle"));
  // An absent or null scopeId or scopeTitle goes out as an empty string, so the body always has
  // the same three keys.
  Json body = {{"scopeKind", kind},
               {"scopeId", scope_id.value_or("")},
               {"scopeTitle", scope_title.value_or("")}};
  return guarded(args.task(), [&] {
    auto r = api_call_json(HttpMethod::Post, "/conversations", body, true);
    if (!r) return CommandResult::error(r.take_error());
    if (auto s = cache_conversation(*r); !s)
      logf("chat", "cache new conversation failed: {}", s.error());
    return CommandResult::value(std::move(*r));
  });
}

// ---- actions: the service first, then the local copy follows (a failure of the local change
// changes nothing for the user) ----

Status send_checked(HttpMethod method, const std::string& path, const std::optional<Json>& body) {
  // The answer's text is checked together with its status and then dropped, so a vote succeeds
  // even if the service answers with text that is not JSON.
  auto r = api_request(method, path, body, /*with_token=*/true);
  if (!r) return Err(r.take_error());
  auto ok = check_api_response(r->status, std::move(r->body));
  if (!ok) return Err(ok.take_error());
  return {};
}

CommandResult chat_feedback(const CommandArgs& args) {
  OV_ARG(conversation_id, args.required<std::string>("conversationId"));
  OV_ARG(message_id, args.required<std::int64_t>("messageId"));
  OV_ARG(vote, args.required<std::string>("vote"));
  // The match is exact, so "Up" and " up" are refused here, before anything is sent.
  if (vote != "up" && vote != "down" && vote != "none")
    return CommandResult::error("invalid vote: " + vote);
  std::string path =
      conversation_path(conversation_id) + "/messages/" + std::to_string(message_id) + "/feedback";
  return guarded(args.task(), [&] {
    // "none" is sent to the service as a word, but the local row stores it as no vote at all.
    if (auto s = send_checked(HttpMethod::Post, path, Json{{"vote", vote}}); !s)
      return CommandResult::error(s.take_error());
    (void)db_set_message_vote(conversation_id, message_id,
                              vote == "none" ? std::nullopt : std::optional<std::string>(vote));
    return CommandResult::value(nullptr);
  });
}

CommandResult set_conversation_pinned(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  OV_ARG(pinned, args.required<bool>("pinned"));
  return guarded(args.task(), [&] {
    // Pinning and unpinning share one path and differ only in method: POST sets the pin, DELETE
    // removes it.
    if (auto s = send_checked(pinned ? HttpMethod::Post : HttpMethod::Delete,
                              conversation_path(id) + "/pin", std::nullopt);
        !s)
      return CommandResult::error(s.take_error());
    (void)db_set_conversation_pinned(id, pinned);
    return CommandResult::value(nullptr);
  });
}

CommandResult delete_conversation(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  return guarded(args.task(), [&] {
    // Returning here on failure keeps the local conversation for as long as the service has not
    // confirmed its deletion.
    if (auto s = send_checked(HttpMethod::Delete, conversation_path(id), std::nullopt); !s)
      return CommandResult::error(s.take_error());
    (void)db_delete_conversation(id);
    return CommandResult::value(nullptr);
  });
}

// ---- drafts and untagged documents ----

CommandResult call_json(const TaskContext& task, HttpMethod method, std::string path,
                        std::optional<Json> body) {
  // The lambda holds path and body by reference, so it has to finish before call_json returns.
  return guarded(task, [&] {
    auto r = api_call_json(method, path, body, true);
    if (!r) return CommandResult::error(r.take_error());
    return CommandResult::value(std::move(*r));
  });
}

CommandResult save_chat_draft(const CommandArgs& args) {
  OV_ARG(draft_id, args.required<std::string>("draftId"));
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(name, args.required<std::string>("name"));
  // An empty draft id is not refused: it yields "/chat/drafts//save" and the service decides.
  return call_json(args.task(), HttpMethod::Post,
                   "/chat/drafts/" + percent_encode_component(draft_id) + "/save",
                   Json{{"moduleId", module_id}, {"name", name}});
}

CommandResult get_chat_draft(const CommandArgs& args) {
  OV_ARG(draft_id, args.required<std::string>("draftId"));
  return call_json(args.task(), HttpMethod::Get,
                   "/chat/drafts/" + percent_encode_component(draft_id), std::nullopt);
}

CommandResult list_untagged(const CommandArgs& args) {
  return call_json(args.task(), HttpMethod::Get, "/library/untagged", std::nullopt);
}

}  // namespace

void bind_chat_commands(CommandBinder& b) {
  b.bind("list_conversations", &list_conversations);
  b.bind("get_conversation", &get_conversation);
  b.bind("create_conversation", &create_conversation);
  b.bind("chat_feedback", &chat_feedback);
  b.bind("set_conversation_pinned", &set_conversation_pinned);
  b.bind("delete_conversation", &delete_conversation);
  b.bind("save_chat_draft", &save_chat_draft);
  b.bind("get_chat_draft", &get_chat_draft);
  b.bind("list_untagged", &list_untagged);
  // The streaming commands join the same binder here, so one call to this function registers the
  // whole chat.
  bind_stream_commands(b);
}

}  // namespace orvanta::chat
