// Argument decoding: every mismatch is worded by the record reader, as the UI expects.
#include "app/core/command_args.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/core/runtime.h"

namespace orvanta {
namespace {

// Invalid JSON throws here, before any decoding starts. The fixed name "cmd" is the one that the
// expected texts repeat.
CommandArgs args_of(const char* json_text) {
  return CommandArgs("cmd", std::make_shared<const Json>(Json::parse(json_text)), {}, nullptr,
                     "main");
}

// A value that decodes by mistake yields "<decoded>", which equals no expected text, so the case
// fails in the comparison and error() is not called on a success.
template <class T>
std::string fault(const char* json_text) {
  auto r = args_of(json_text).required<T>("k");
  return r ? std::string("<decoded>") : r.error();
}

TEST(CommandArgs, MismatchesGiveTheReadersTexts) {
  const std::string p = "invalid args `k` for command `cmd`: ";
  // The texts name only the offending element, not its place: for ["a",1] the list reader stores
  // "a", then fails on 1. A -1 for an unsigned argument is an invalid value rather than an invalid
  // type, because its kind is right and only its range is wrong.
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
      {fault<std::vector<std::string>>(R"({"k":{}})"),
       p + "invalid type: map, expected a sequence"},
      {fault<std::map<std::string, std::string>>(R"({"k":{"a":true}})"),
       p + "invalid type: boolean `true`, expected a string"},
      {fault<std::map<std::string, std::string>>(R"({"k":"x"})"),
       p + "invalid type: string \"x\", expected a map"},
      {fault<std::string>(R"({})"), p + "command cmd missing required key k"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(CommandArgs, ValuesOfTheRightKindDecode) {
  // The 3 under "d" is written as an integer on purpose: a double argument accepts it.
  auto a = args_of(R"({"s":" x ","b":false,"d":3,"i":-4,"l":["a","b"],"m":{"h":"v"},"j":null})");
  EXPECT_EQ(*a.required<std::string>("s"), " x ");
  EXPECT_EQ(*a.required<bool>("b"), false);
  EXPECT_EQ(*a.required<double>("d"), 3.0);
  EXPECT_EQ(*a.required<std::int64_t>("i"), -4);
  EXPECT_EQ(*a.required<std::vector<std::string>>("l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*a.required<std::map<std::string, std::string>>("m")).at("h"), "v");
  // A present null satisfies required<Json>, since convert hands a Json through unread; optional
  // treats the same key as not given.
  EXPECT_EQ(*a.required<Json>("j"), Json(nullptr));
  EXPECT_EQ(*a.optional<std::string>("j"), std::nullopt);
  EXPECT_EQ(*a.optional<std::string>("absent"), std::nullopt);
  // Being optional excuses absence and null, not a wrong type.
  EXPECT_EQ(a.optional<std::string>("b").error(),
            "invalid args `b` for command `cmd`: invalid type: boolean `false`, expected a string");
}

// A body that trips over a value of the service's answer must not hand the UI the JSON
// library's own message.
TEST(TaskFailure, JsonLibraryTextNeverReachesTheUi) {
  // Keeps the exception alive past the end of the catch block, so that it can be worded outside
  // the handler.
  std::exception_ptr e;
  try {
    (void)Json(5).get<std::string>();
  } catch (...) {
    e = std::current_exception();
  }
  // Fails if the conversion did not throw, which would leave nothing to test.
  ASSERT_TRUE(e);
  std::string text = task_failure_text(kOutsideTasks, e);
  EXPECT_EQ(text.find("json.exception"), std::string::npos) << text;
  // The whole text must match, so even a failure under kOutsideTasks carries a positive number
  // without leading zeros.
  EXPECT_TRUE(std::regex_match(text, std::regex("task [1-9][0-9]* panicked with message .+")))
      << text;
}

// A body that throws fails its command with the runtime's text for a task that panicked,
// naming the task that ran it; a body answered inside the IPC call is numbered as well.
TEST(TaskFailure, ThrownBodiesAnswerAsPanickedTasks) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* text;  // the expected text after "task N "
  };
  // One case for each way of wording: a standard exception passes its what() text on, a JSON
  // library exception gets a fixed text in its place, and a thrown int, which has no message, ends
  // the text at "panicked".
  const std::vector<Case> cases = {
      {"message", [] { throw std::runtime_error("the row has no id"); },
       "panicked with message the row has no id"},
      {"json", [] { (void)Json("x").get<int>(); }, "panicked with message unexpected JSON value"},
      {"no text", [] { throw 7; }, "panicked"},
  };
  // Splits off the task number, which these cases do not predict, so that only the rest is
  // compared.
  const std::regex form("task ([1-9][0-9]*) (.*)");
  for (const auto& c : cases) {
    // Serves both routes: spawn_blocking passes in the context of the task it starts, while the
    // direct call passes kOutsideTasks. It refers to c by reference, which holds because get()
    // waits for the result within the same iteration.
    auto answer = [&](const TaskContext& task) {
      return guarded(task, [&] {
        c.body();
        // Not reached, as every body throws; it gives the lambda the return type that guarded
        // passes on.
        return CommandResult();
      });
    };
    std::string in_task =
        TaskRuntime::global().spawn_blocking(kOutsideTasks, answer).get().error_text();
    std::string in_call = answer(kOutsideTasks).error_text();
    // The matches point into in_task and in_call, so both must be named strings that outlive them.
    std::smatch a, b;
    ASSERT_TRUE(std::regex_match(in_task, a, form)) << c.name << ": " << in_task;
    ASSERT_TRUE(std::regex_match(in_call, b, form)) << c.name << ": " << in_call;
    EXPECT_EQ(a[2], c.text) << c.name;
    EXPECT_EQ(b[2], c.text) << c.name;
  }
  // Two failures in one task name the same task; tasks that run one after another differ.
  auto twice = [](const TaskContext& task) {
    auto text = [&] {
      // The explicit return type is needed because a body that only throws would be deduced as
      // void.
      return guarded(task, []() -> CommandResult { throw std::runtime_error("x"); }).error_text();
    };
    return std::make_pair(text(), text());
  };
  // get() completes the first task before the second is spawned, so the two run strictly in turn
  // and the differing numbers below do not depend on overlap.
  auto first = TaskRuntime::global().spawn_blocking(kOutsideTasks, twice).get();
  auto second = TaskRuntime::global().spawn_blocking(kOutsideTasks, twice).get();
  EXPECT_EQ(first.first, first.second);
  EXPECT_NE(first.first, second.first);
}

}  // namespace
}  // namespace orvanta
