// Argument decoding: every mismatch is worded by the record reader, as the UI expects.
#include "app/core/command_args.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/core/runtime.h"

namespace orvanta {
namespace {

CommandArgs args_of(const char* json_text) {
  return CommandArgs("cmd", std::make_shared<const Json>(Json::parse(json_text)), {}, nullptr,
                     "main");
}

template <class T>
std::string fault(const char* json_text) {
  auto r = args_of(json_text).required<T>("k");
  return r ? std::string("<decoded>") : r.error();
}

TEST(CommandArgs, MismatchesGiveTheReadersTexts) {
  const std::string p = "invalid args `k` for command `cmd`: ";
  struct Case {
    std::string got, want;
  } cases[] = {
      {fault<std::string>(R"({"k":5})"), p + "invalid type: integer `5`, expected a string"},
      {fault<std::string>(R"({"k":null})"), p + "invalid type: null, expected a string"},
      {fault<bool>(R"({"k":"yes"})"), p + "invalid type: string \"yes\", expected a boolean"},
      {fault<double>(R"({"k":[1]})"), p + "invalid type: sequence, expected f64"},
      {fault<std::int64_t>(R"({"k":2.5})"), p + "invalid type: floating point `2.5`, expected i64"},
      {fault<std::uint64_t>(R"({"k":-1})"), p + "invalid value: integer `-1`, expected u64"},
      {fault<std::vector<std::string>>(R"({"k":["a",1]})"),
       p + "invalid type: integer `1`, expected a string"},
      {fault<std::vector<std::string>>(R"({"k":{}})"), p + "invalid type: map, expected a sequence"},
      {fault<std::map<std::string, std::string>>(R"({"k":{"a":true}})"),
       p + "invalid type: boolean `true`, expected a string"},
      {fault<std::map<std::string, std::string>>(R"({"k":"x"})"),
       p + "invalid type: string \"x\", expected a map"},
      {fault<std::string>(R"({})"), p + "command cmd missing required key k"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(CommandArgs, ValuesOfTheRightKindDecode) {
  auto a = args_of(R"({"s":" x ","b":false,"d":3,"i":-4,"l":["a","b"],"m":{"h":"v"},"j":null})");
  EXPECT_EQ(*a.required<std::string>("s"), " x ");
  EXPECT_EQ(*a.required<bool>("b"), false);
  EXPECT_EQ(*a.required<double>("d"), 3.0);
  EXPECT_EQ(*a.required<std::int64_t>("i"), -4);
  EXPECT_EQ(*a.required<std::vector<std::string>>("l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*a.required<std::map<std::string, std::string>>("m")).at("h"), "v");
  EXPECT_EQ(*a.required<Json>("j"), Json(nullptr));
  EXPECT_EQ(*a.optional<std::string>("j"), std::nullopt);
  EXPECT_EQ(*a.optional<std::string>("absent"), std::nullopt);
  EXPECT_EQ(a.optional<std::string>("b").error(),
            "invalid args `b` for command `cmd`: invalid type: boolean `false`, expected a string");
}

// A body that trips over a value of the service's answer must not hand the UI the JSON
// library's own message.
TEST(TaskFailure, JsonLibraryTextNeverReachesTheUi) {
  std::exception_ptr e;
  try {
    (void)Json(5).get<std::string>();
  } catch (...) {
    e = std::current_exception();
  }
  ASSERT_TRUE(e);
  std::string text = task_failure_text(e);
  EXPECT_EQ(text.find("json.exception"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("task failed: ", 0), 0u) << text;
}

}  // namespace
}  // namespace orvanta
