// Error texts through ov-invoke keep the values they quote short: a 2 MiB argument comes back
// cut to 500 bytes and an ellipsis, whichever command refuses it and however it words it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/invoke/invoke_cases.h"

namespace orvanta {
namespace {

using nlohmann::json;
using LongValues = testing::InvokeTest;

// Each row puts the long value in exactly one argument and gives short strings or empty arrays for
// the rest, so the expected error can only be about that argument.
TEST_F(LongValues, ErrorTextsCutTheValuesTheyQuote) {
  // 2 << 20 is 2097152 bytes. All are ASCII, so a cut at byte 500 never splits a character.
  const std::string v(2 << 20, 'v');
  // The three bytes are the ellipsis in UTF-8, so the quoted part is 503 bytes long.
  const std::string cut = std::string(500, 'v') + "\xE2\x80\xA6";
  auto not_int = [&](const std::string& key, const std::string& command, const char* type) {
    return "invalid args `" + key + "` for command `" + command + "`: invalid type: string \"" +
           cut + "\", expected " + type;
  };
  // One set of arguments serves all six circles commands, so each gets some keys meant for the
  // others. update() adds the long value under its own key, or replaces a key already there.
  auto circle = [&](json extra) {
    json a = {{"circleId", "c"},   {"clientId", "k"},   {"refId", "r"},    {"sessionId", "s"},
              {"questionId", "q"}, {"answeredAt", "t"}, {"targetId", "t"}, {"reason", "r"}};
    a.update(extra);
    return a;
  };
  // The first five rows fail while the arguments are converted, where a string stands in place of
  // an integer. The other seven pass a string where one is expected and fail on its unknown value,
  // each with its own wording.
  const std::vector<testing::RefusedCase> cases = {
      {"call_complete_topic",
       {{"moduleId", "m"}, {"lessonPlanId", "p"}, {"topic", v}},
       not_int("topic", "call_complete_topic", "u32")},
      {"call_report_usage",
       {{"moduleId", "m"}, {"seconds", v}},
       not_int("seconds", "call_report_usage", "u32")},
      {"grade_challenge",
       {{"setId", "s"}, {"index", v}, {"answer", "a"}, {"docIds", json::array()}},
       not_int("index", "grade_challenge", "u32")},
      {"daily_question_answer",
       {{"id", "d"}, {"choice", v}},
       not_int("choice", "daily_question_answer", "u8")},
      {"save_lesson_progress",
       {{"planId", "p"}, {"currentIndex", v}, {"completed", json::array()}},
       not_int("currentIndex", "save_lesson_progress", "i32")},
      {"circles_library_add", circle({{"kind", v}}), "unknown library kind: " + cut},
      {"circles_session_start", circle({{"kind", v}}), "unknown session kind: " + cut},
      {"circles_item_step", circle({{"action", v}}), "unknown item step: " + cut},
      {"circles_answer", circle({{"phase", v}}), "unknown answer phase: " + cut},
      {"circles_report", circle({{"targetKind", v}}), "unknown report target: " + cut},
      {"circles_hide", circle({{"targetKind", v}}), "unknown hide target: " + cut},
      {"module_card_review_action",
       {{"moduleId", "m"}, {"cardId", "c"}, {"action", v}},
       "unknown card review action: " + cut},
  };
  for (const auto& c : cases) testing::expect_refused(*home_, *svc_, c);
}

}  // namespace
}  // namespace orvanta
