// The chat's plain commands through ov-invoke against the fake service: the request each sends,
// what it answers, and the refusals that send nothing.
#include <gtest/gtest.h>

#include "testing/invoke/invoke_cases.h"

namespace orvanta::chat {
namespace {

using nlohmann::json;
using testing::CommandCase;
using testing::kPlainError;
using testing::RefusedCase;

using ChatInvoke = testing::InvokeTest;

// Ids with slashes and spaces show that each is encoded as one path segment, for instance "d/1 x"
// as "d%2F1%20x". Empty draft ids are sent as well, since only a missing, null or wrongly typed
// argument is refused.
TEST_F(ChatInvoke, EveryPlainCommandSendsItsRequestAndAnswers) {
  // The rows that expect "null" are the actions, which drop the service's answer, and a draft save
  // answered with an empty body. The vote is answered with "not json" to show that its answer is
  // never parsed. In the get_conversation row the id must not be in the cache: a stored copy would
  // be returned in place of the error when the request fails. Its reply has no id for the same
  // reason.
  const std::vector<CommandCase> cases = {
      {"get_conversation",
       {{"id", "never/stored x"}},
       "GET",
       "/conversations/never%2Fstored%20x",
       std::nullopt,
       std::nullopt,
       R"({"title":"no id, not stored"})",
       std::nullopt,
       kPlainError},
      {"create_conversation",
       {{"scopeKind", "module"}, {"scopeTitle", nullptr}},
       "POST",
       "/conversations",
       R"({"scopeId":"","scopeKind":"module","scopeTitle":""})",
       std::nullopt,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
      {"chat_feedback",
       {{"conversationId", "a/b c"}, {"messageId", 7}, {"vote", "up"}},
       "POST",
       "/conversations/a%2Fb%20c/messages/7/feedback",
       R"({"vote":"up"})",
       std::nullopt,
       "not json",
       "null",
       kPlainError},
      {"set_conversation_pinned",
       {{"id", "c 1"}, {"pinned", true}},
       "POST",
       "/conversations/c%201/pin",
       std::nullopt,
       std::nullopt,
       "",
       "null",
       kPlainError},
      {"set_conversation_pinned",
       {{"id", "c1"}, {"pinned", false}},
       "DELETE",
       "/conversations/c1/pin",
       std::nullopt,
       std::nullopt,
       R"({"ok":1})",
       "null",
       kPlainError},
      {"delete_conversation",
       {{"id", "c1"}},
       "DELETE",
       "/conversations/c1",
       std::nullopt,
       std::nullopt,
       R"({"ok":1})",
       "null",
       kPlainError},
      {"save_chat_draft",
       {{"draftId", "d/1 x"}, {"moduleId", "m"}, {"name", "N"}},
       "POST",
       "/chat/drafts/d%2F1%20x/save",
       R"({"moduleId":"m","name":"N"})",
       std::nullopt,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
      {"save_chat_draft",
       {{"draftId", ""}, {"moduleId", ""}, {"name", ""}},
       "POST",
       "/chat/drafts//save",
       R"({"moduleId":"","name":""})",
       std::nullopt,
       "",
       "null",
       kPlainError},
      {"get_chat_draft",
       {{"draftId", ""}},
       "GET",
       "/chat/drafts/",
       std::nullopt,
       std::nullopt,
       R"({"text":"t"})",
       std::nullopt,
       kPlainError},
      {"list_untagged",
       {},
       "GET",
       "/library/untagged",
       std::nullopt,
       std::nullopt,
       "[]",
       std::nullopt,
       kPlainError},
  };
  // The cases share one home and one service, so a row that stores something can affect the rows
  // after it.
  for (const auto& c : cases) testing::expect_case(*home_, *svc_, c);
}

// Covers missing keys, nulls, wrong types and an unknown vote.
TEST_F(ChatInvoke, BadArgumentsAreRefusedBeforeAnyRequest) {
  // Builds the front part shared by argument errors, with the key and the command filled in. The
  // closing * stands where the reason would follow, so the cases do not depend on its wording.
  auto refusal = [](const char* key, const char* cmd) {
    return std::string("invalid args `") + key + "` for command `" + cmd + "`: *";
  };
  // Types are not converted: "7" and 7.5 are no message id, 1 is no boolean and 3 is no
  // conversation id. The vote errors lack the "invalid args" front because chat_feedback makes
  // them itself, after its arguments have been read. They quote the vote unchanged, which is why "
  // up" shows two spaces after the colon.
  const std::vector<RefusedCase> cases = {
      {"get_conversation", json::object(),
       "invalid args `id` for command `get_conversation`: command get_conversation missing "
       "required key id"},
      {"create_conversation",
       {{"scopeKind", nullptr}},
       refusal("scopeKind", "create_conversation")},
      {"chat_feedback",
       {{"conversationId", "c"}, {"messageId", 7}, {"vote", "Up"}},
       "invalid vote: Up"},
      {"chat_feedback",
       {{"conversationId", "c"}, {"messageId", 7}, {"vote", " up"}},
       "invalid vote:  up"},
      {"chat_feedback",
       {{"conversationId", "c"}, {"messageId", "7"}, {"vote", "up"}},
       refusal("messageId", "chat_feedback")},
      {"chat_feedback",
       {{"conversationId", "c"}, {"messageId", 7.5}, {"vote", "up"}},
       refusal("messageId", "chat_feedback")},
      {"set_conversation_pinned",
       {{"id", "c"}, {"pinned", 1}},
       refusal("pinned", "set_conversation_pinned")},
      {"delete_conversation", {{"id", 3}}, refusal("id", "delete_conversation")},
      {"save_chat_draft",
       {{"draftId", "d"}, {"name", "n"}},
       refusal("moduleId", "save_chat_draft")},
      {"get_chat_draft", {{"draftId", nullptr}}, refusal("draftId", "get_chat_draft")},
  };
  // Each row is also checked against the service, so a handler that sent its request before
  // reading all its arguments would fail here.
  for (const auto& c : cases) testing::expect_refused(*home_, *svc_, c);
}

}  // namespace
}  // namespace orvanta::chat
