// Every planner command through ov-invoke against the fake service: the request it sends, the
// reply with its lists made arrays, and the refusals that send nothing.
#include <gtest/gtest.h>

#include "testing/invoke/invoke_cases.h"

namespace orvanta::planner {
namespace {

using nlohmann::json;
using testing::CommandCase;
using testing::kPlainError;
using testing::RefusedCase;

using PlannerInvoke = testing::InvokeTest;

// The first row shows how lists are filled. Item a has no activities and gets [], b keeps [1]
// while its empty examConfig gains moduleIds [], and c keeps activities false and examConfig null,
// since only a missing or null list is filled and nothing is created below a null parent. The 7 is
// not an object and passes through. In the next row items is the string "none" and stays, while
// the change with null entries gets [].
TEST_F(PlannerInvoke, EveryCommandSendsItsRequestAndNormalisesItsReply) {
  // An id is one path segment, so a/b becomes a%2Fb; a bare slash would address another path. An
  // empty from is sent as from=, but an empty today or weekStart leaves its parameter out, and so
  // does a null today. Suggestions carry review=1 with or without today. In the accept rows the
  // moves argument goes out as move, and with an empty option durationMin 30 is dropped too, which
  // leaves {}.
  const std::vector<CommandCase> cases = {
      // items
      {"planner_list_items", {{"from", "2025-03-01"}, {"to", "2025-03-31"}, {"today", "2025-03-10T08:00"}},
       "GET", "/planner/items?from=2025-03-01&to=2025-03-31&today=2025-03-10T08%3A00", std::nullopt,
       std::nullopt,
       R"({"items":[{"id":"a"},{"id":"b","activities":[1],"examConfig":{}},{"id":"c","activities":false,"examConfig":null},7]})",
       R"({"changes":[],"items":[{"activities":[],"id":"a"},{"activities":[1],"examConfig":{"moduleIds":[]},"id":"b"},{"activities":false,"examConfig":null,"id":"c"},7]})",
       kPlainError},
      {"planner_list_items", {{"from", ""}, {"to", "x"}, {"today", ""}}, "GET",
       "/planner/items?from=&to=x", std::nullopt, std::nullopt,
       R"({"items":"none","changes":[{"entries":null},{"entries":[1]}]})",
       R"({"changes":[{"entries":[]},{"entries":[1]}],"items":"none"})", kPlainError},
      {"planner_put_item", {{"item", {{"id", "a/b"}, {"title", "T"}}}}, "PUT", "/planner/items/a%2Fb",
       R"({"id":"a/b","title":"T"})", std::nullopt, R"({"id":"a/b"})",
       R"({"activities":[],"id":"a/b"})", kPlainError},
      {"planner_delete_item", {{"id", "x y"}}, "DELETE", "/planner/items/x%20y", std::nullopt,
       std::nullopt, "not json", "null", kPlainError},
      {"planner_sync_items", {{"upserts", json::array()}, {"deletes", json::array()}}, "POST",
       "/planner/items/sync", R"({"deletes":[],"upserts":[]})", std::nullopt, R"({"items":null})",
       R"({"deleted":[],"items":[]})", kPlainError},
      {"planner_sync_items", {{"upserts", {{{"id", "a"}}, 1}}, {"deletes", {"b", nullptr}}}, "POST",
       "/planner/items/sync", R"({"deletes":["b",null],"upserts":[{"id":"a"},1]})", std::nullopt,
       R"({"items":{"a":{}},"deleted":["b"]})", R"({"deleted":["b"],"items":{"a":{}}})", kPlainError},
      {"planner_reorder_items", {{"date", "2025-03-10"}, {"ids", {"c", "a", "b"}}}, "POST",
       "/planner/items/reorder", R"({"date":"2025-03-10","ids":["c","a","b"]})", std::nullopt, "",
       "null", kPlainError},
      // settings, topics and readiness
      {"planner_get_settings", {}, "GET", "/planner/settings", std::nullopt, std::nullopt, "{}",
       R"({"restDays":[],"templates":[]})", kPlainError},
      {"planner_put_settings", {{"body", nullptr}, {"today", "2025-03-10"}}, "PUT",
       "/planner/settings?today=2025-03-10", "null", std::nullopt,
       R"({"restDays":[1],"templates":[{"steps":[{"activities":null},{}]},{"steps":null},3]})",
       R"({"restDays":[1],"templates":[{"steps":[{"activities":[]},{"activities":[]}]},{"steps":[]},3]})",
       kPlainError},
      {"planner_topics", {{"today", nullptr}}, "GET", "/planner/topics", std::nullopt, std::nullopt,
       R"({"topics":[{"nextStep":{}},{"nextStep":null},{}]})",
       R"({"topics":[{"nextStep":{"activities":[]}},{"nextStep":null},{}]})", kPlainError},
      {"planner_readiness", {{"today", "\u00e9"}}, "GET", "/planner/readiness?today=%C3%A9",
       std::nullopt, std::nullopt, R"({"exams":[{"topics":null},{"topics":[{"nextStep":{}}]}]})",
       R"({"exams":[{"topics":[]},{"topics":[{"nextStep":{"activities":[]}}]}]})", kPlainError},
      {"planner_readiness", {}, "GET", "/planner/readiness", std::nullopt, std::nullopt, "  ",
       "null", kPlainError},
      // suggestions and recap
      {"planner_suggestions", {{"today", "2025-03-10T08:00"}}, "GET",
       "/planner/suggestions?today=2025-03-10T08%3A00&review=1", std::nullopt, std::nullopt,
       R"({"suggestions":[{"proposal":{"add":[{}],"review":{}}},{"proposal":null}]})",
       R"({"suggestions":[{"proposal":{"add":[{"activities":[]}],"move":[],"review":{"options":[]}}},{"proposal":null}]})",
       kPlainError},
      {"planner_suggestions", {{"today", ""}}, "GET", "/planner/suggestions?review=1", std::nullopt,
       std::nullopt, "{}", R"({"suggestions":[]})", kPlainError},
      {"planner_accept_suggestion",
       {{"id", "s/1"}, {"add", {1}}, {"moves", json::array()}, {"option", "o"}, {"durationMin", 30}},
       "POST", "/planner/suggestions/s%2F1/accept", R"({"add":[1],"durationMin":30,"move":[],"option":"o"})",
       std::nullopt, R"({"items":[{"id":"a"}]})", R"({"items":[{"activities":[],"id":"a"}]})",
       kPlainError},
      {"planner_accept_suggestion", {{"id", ""}, {"option", ""}, {"durationMin", 30}}, "POST",
       "/planner/suggestions//accept", "{}", std::nullopt, "{}", R"({"items":[]})", kPlainError},
      {"planner_dismiss_suggestion", {{"id", "s1"}}, "POST", "/planner/suggestions/s1/dismiss",
       std::nullopt, std::nullopt, "not json", "null", kPlainError},
      {"planner_recap", {{"weekStart", "2025-03-10"}}, "GET", "/planner/recap?weekStart=2025-03-10",
       std::nullopt, std::nullopt, "{}", R"({"byTopic":[],"suggestions":[],"weakest":[]})",
       kPlainError},
      {"planner_recap", {{"today", "2025-03-12"}, {"weekStart", "2025-03-10"}}, "GET",
       "/planner/recap?today=2025-03-12&weekStart=2025-03-10", std::nullopt, std::nullopt,
       R"({"byTopic":[1],"weakest":null,"suggestions":[{"proposal":{"move":[2]}}]})",
       R"({"byTopic":[1],"suggestions":[{"proposal":{"add":[],"move":[2]}}],"weakest":[]})",
       kPlainError},
      {"planner_recap", {{"weekStart", ""}}, "GET", "/planner/recap", std::nullopt, std::nullopt,
       "[1]", "[1]", kPlainError},
      // change log and reset
      {"planner_changes", {}, "GET", "/planner/changes", std::nullopt, std::nullopt, "{}",
       R"({"changes":[]})", kPlainError},
      {"planner_dismiss_change", {{"id", "c1"}}, "POST", "/planner/changes/c1/dismiss",
       std::nullopt, std::nullopt, "", "null", kPlainError},
      {"planner_undo_change", {{"id", "c 1"}}, "POST", "/planner/changes/c%201/undo", std::nullopt,
       std::nullopt, R"({"items":[{"id":"a","examConfig":{"moduleIds":["m"]}}]})",
       R"({"deleted":[],"items":[{"activities":[],"examConfig":{"moduleIds":["m"]},"id":"a"}]})",
       kPlainError},
      {"planner_reset", {{"today", ""}}, "POST", "/planner/reset", "{}", std::nullopt, "{}",
       R"({"deleted":[],"items":[]})", kPlainError},
      {"planner_reset", {{"today", "2025-03-10"}}, "POST", "/planner/reset?today=2025-03-10", "{}",
       std::nullopt, R"({"items":null,"deleted":null})", R"({"deleted":[],"items":[]})",
       kPlainError},
  };
  // The rows share the fixture's home and service and run in table order. POST /planner/items/sync
  // stands there twice with different replies, so each row's own reply has to be in force when its
  // command runs. An empty or blank reply is expected to come out as null, and [1] as [1], because
  // the key paths start at an object.
  for (const auto& c : cases) testing::expect_case(*home_, *svc_, c);
}

// Two checks stand between the arguments and the service. First each argument is decoded to its
// type, and a failure names the key and the command; then planner_put_item looks for a usable id
// in the item, which may be any JSON value as far as decoding goes. An optional argument of the
// wrong type, such as today 5, is refused as well.
TEST_F(PlannerInvoke, BadItemsAndArgumentsAreRefusedBeforeAnyRequest) {
  // Builds the expected refusal for one key, ending in * where the details of the failure would
  // stand. The two rows that spell the text out pin the wording for a missing required key.
  auto refusal = [](const char* key, const char* cmd) {
    return std::string("invalid args `") + key + "` for command `" + cmd + "`: *";
  };
  // Five items end in this message: id 42, an empty id, no id, a null item and an array. The
  // number is not turned into "42", and an empty id would leave nothing after /planner/items/ in
  // the path. A null item counts as present, so it fails here and not as a missing key.
  const std::string missing_id = "[invalid_item] missing id";
  // Wrong types are refused, not converted: from 1 is not read as "1", durationMin 2.5 is not cut
  // to 2, and the 1 in ids refuses the whole list. Sync needs both lists even if one has nothing
  // in it; the caller passes [] for that.
  const std::vector<RefusedCase> cases = {
      {"planner_put_item", {{"item", {{"id", 42}}}}, missing_id},
      {"planner_put_item", {{"item", {{"id", ""}}}}, missing_id},
      {"planner_put_item", {{"item", {{"title", "t"}}}}, missing_id},
      {"planner_put_item", {{"item", nullptr}}, missing_id},
      {"planner_put_item", {{"item", {"a"}}}, missing_id},
      {"planner_put_item", json::object(),
       "invalid args `item` for command `planner_put_item`: command planner_put_item missing "
       "required key item"},
      {"planner_put_settings", {{"today", "2025-03-10"}},
       "invalid args `body` for command `planner_put_settings`: command planner_put_settings "
       "missing required key body"},
      {"planner_list_items", {{"from", 1}, {"to", "x"}}, refusal("from", "planner_list_items")},
      {"planner_list_items", {{"from", "a"}}, refusal("to", "planner_list_items")},
      {"planner_reorder_items", {{"date", "d"}, {"ids", {"a", 1}}},
       refusal("ids", "planner_reorder_items")},
      {"planner_sync_items", {{"upserts", json::object()}, {"deletes", json::array()}},
       refusal("upserts", "planner_sync_items")},
      {"planner_sync_items", {{"upserts", json::array()}}, refusal("deletes", "planner_sync_items")},
      {"planner_topics", {{"today", 5}}, refusal("today", "planner_topics")},
      {"planner_accept_suggestion", {{"id", "s"}, {"option", "o"}, {"durationMin", 2.5}},
       refusal("durationMin", "planner_accept_suggestion")},
      {"planner_accept_suggestion", {{"id", "s"}, {"add", "x"}},
       refusal("add", "planner_accept_suggestion")},
      {"planner_undo_change", {{"id", 3}}, refusal("id", "planner_undo_change")},
  };
  // A RefusedCase has no reply to give, so a new row must fail on its arguments alone.
  for (const auto& c : cases) testing::expect_refused(*home_, *svc_, c);
}

}  // namespace
}  // namespace orvanta::planner
