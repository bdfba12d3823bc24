#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "app/core/command_result.h"
#include "app/core/decimal.h"
#include "app/core/paths.h"
#include "app/core/poison_lock.h"
#include "app/core/runtime.h"

namespace orvanta {
namespace {

TEST(PoisonLock, AnExceptionWhileHeldPoisonsWithTheLocksText) {
  PoisonMutex<int> m("db lock poisoned", 1);
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    **g = 2;
  }
  EXPECT_FALSE(m.poisoned());
  try {
    auto g = m.lock();
    **g = 3;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto g = m.lock();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), "db lock poisoned");

  PoisonRwLock<int> rw("refresh lock poisoned");
  try {
    auto w = rw.write();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(rw.read().error(), "refresh lock poisoned");
}

TEST(Runtime, BlockingTaskCarriesValueOrException) {
  auto v = TaskRuntime::global().spawn_blocking(kOutsideTasks,
                                                [](const TaskContext&) { return 41 + 1; });
  EXPECT_EQ(v.get(), 42);
  auto e = TaskRuntime::global().spawn_blocking(
      kOutsideTasks, [](const TaskContext&) -> int { throw std::runtime_error("x"); });
  EXPECT_THROW(e.get(), std::runtime_error);
}

// Each task is handed a record of its own: a task posted through another task's record joins
// that task's flow on either pool, one posted from outside has none, and every run has a number
// of its own, so a failure names the task it happened in and no other.
TEST(Runtime, ATaskPostedByATaskJoinsItsFlow) {
  using Post = std::function<std::future<TaskContext>(const TaskContext& parent)>;
  auto record = [](const TaskContext& self) { return self; };
  const Post blocking = [&](const TaskContext& parent) {
    return TaskRuntime::global().spawn_blocking(parent, record);
  };
  const Post worker = [&](const TaskContext& parent) {
    auto done = std::make_shared<std::promise<TaskContext>>();
    auto seen = done->get_future();
    TaskRuntime::global().spawn(parent, [done](const TaskContext& self) { done->set_value(self); });
    return seen;
  };
  struct Case {
    const char* name;
    TaskFlow parent_flow;  // kNoFlow: posted from outside any task
    const Post* post;
  };
  const Case cases[] = {
      {"blocking, from outside", kNoFlow, &blocking},
      {"blocking, by a task", 7003, &blocking},
      {"worker, from outside", kNoFlow, &worker},
      {"worker, by a task", 7004, &worker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::pair<TaskContext, TaskContext> parent_and_child;
    if (c.parent_flow == kNoFlow) {
      parent_and_child = {kOutsideTasks, (*c.post)(kOutsideTasks).get()};
    } else {
      auto done = std::make_shared<std::promise<std::pair<TaskContext, TaskContext>>>();
      auto seen = done->get_future();
      TaskRuntime::global().spawn_blocking_detached(
          [done, post = c.post](const TaskContext& self) {
            done->set_value({self, (*post)(self).get()});
          },
          c.parent_flow);
      parent_and_child = seen.get();
    }
    const auto& [parent, child] = parent_and_child;
    EXPECT_EQ(parent.flow, c.parent_flow);
    EXPECT_EQ(child.flow, c.parent_flow);
    EXPECT_NE(child.id, 0u);
    EXPECT_NE(child.id, parent.id);
  }
  // Runs one after another are numbered apart.
  const TaskContext a = TaskRuntime::global().spawn_blocking(kOutsideTasks, record).get();
  const TaskContext b = TaskRuntime::global().spawn_blocking(kOutsideTasks, record).get();
  EXPECT_NE(a.id, b.id);
}

TEST(Runtime, BlockingTasksPostedTogetherRunAtTheSameTime) {
  // Each group's tasks wait for one another, so a group finishes only when all of its tasks run
  // at once, also when some threads of the pool sit idle from the group before.
  for (int size = 2; size <= 6; ++size) {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    std::vector<std::future<bool>> tasks;
    for (int i = 0; i < size; ++i) {
      tasks.push_back(
          TaskRuntime::global().spawn_blocking(kOutsideTasks, [&, size](const TaskContext&) {
            std::unique_lock<std::mutex> l(m);
            ++arrived;
            cv.notify_all();
            return cv.wait_for(l, std::chrono::seconds(5), [&] { return arrived >= size; });
          }));
    }
    for (auto& t : tasks) ASSERT_TRUE(t.get()) << "group of " << size;
  }
}

TEST(Runtime, AFlowWithManyWaitingTasksTakesTurnsWithAnother) {
  // More tasks of one flow than the blocking pool runs at once (512), each holding its thread;
  // a task of another flow posted behind them runs on the second thread that comes free, not
  // once the whole queue before it has had a thread.
  constexpr int kRunAtOnce = 512;
  constexpr int kTasks = kRunAtOnce + 100;
  std::mutex m;
  std::condition_variable cv;
  int running = 0, may_end = 0, ended = 0;
  bool other_ran = false;
  for (int i = 0; i < kTasks; ++i) {
    TaskRuntime::global().spawn_blocking_detached(
        [&](const TaskContext&) {
          std::unique_lock<std::mutex> l(m);
          ++running;
          cv.notify_all();
          cv.wait(l, [&] { return may_end > 0; });
          --may_end;
          ++ended;
          cv.notify_all();
        },
        7001);
  }
  std::unique_lock<std::mutex> l(m);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return running == kRunAtOnce; }));
  l.unlock();
  TaskRuntime::global().spawn_blocking_detached(
      [&](const TaskContext&) {
        std::lock_guard<std::mutex> g(m);
        other_ran = true;
        cv.notify_all();
      },
      7002);
  l.lock();
  int freed = 0;
  while (!other_ran && freed < kTasks) {
    ++may_end;
    ++freed;
    cv.notify_all();
    // The freed thread takes the next task: one of the first flow, or the other one.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5),
                            [&] { return other_ran || running == kRunAtOnce + freed; }));
  }
  EXPECT_TRUE(other_ran);
  EXPECT_LE(freed, 2);
  may_end = kTasks;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return ended == kTasks; }));
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a b \n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space, ideographic space
      {"", ""},
      {" \t\r\n", ""},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

TEST(Decimal, DigitsAfterOnePlusUpToTheLargestValue) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"+42", 42},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_u64(c.text), c.value) << '"' << c.text << '"';
}

TEST(Paths, SpellingsOfOnePathShareAComponentsKey) {
  struct Case {
    const char* a;
    const char* b;
  } same[] = {{"a//b", "a/b"}, {"a/./b", "a/b"}, {"a/b/", "a/b"}, {"/x//y/.", "/x/y"}};
  for (const auto& c : same) EXPECT_EQ(path_components_key(c.a), path_components_key(c.b)) << c.a;
  EXPECT_NE(path_components_key("a/../b"), path_components_key("b"));
  EXPECT_NE(path_components_key("/a"), path_components_key("a"));
  EXPECT_EQ(path_components_key("./a"), "./a");
}

TEST(Paths, DataDirFollowsXdgThenAbsoluteHome) {
  setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(app_data_dir()->string(), "/x/data/com.orvanta.desktop");
  setenv("XDG_DATA_HOME", "relative", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(app_data_dir()->string(), "/home/u/.local/share/com.orvanta.desktop");
  setenv("HOME", "relative-home", 1);
  auto d = app_data_dir();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is_absolute());
}

}  // namespace
}  // namespace orvanta

namespace orvanta {
namespace {

// The answer's text is written without the library's per-byte walk of long strings; it must
// still be, byte for byte, what the library writes.
TEST(CommandResultText, MatchesTheLibrarysCompactDump) {
  const std::string all_bytes = [] {
    std::string s;
    for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
    return s;
  }();
  const Json values[] = {
      Json("plain ascii text"),
      Json("quote \" backslash \\ slash / del \x7f"),
      Json("controls \b\f\n\r\t \x01\x1f"),
      Json("\xc3\xa9t\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"),
      Json(all_bytes),  // invalid UTF-8: replaced as the library replaces it
      Json("\xe2\x80"),
      Json::parse(R"({"b":[1,-2,3.5,1e300,true,false,null,{}],"a":{"k\"ey":"v","\u00e9":[]}})"),
      Json(std::string(1 << 20, 'x')),
      // Each byte that needs an escape at every place in a word of eight.
      Json([] {
        std::string s;
        for (int n = 0; n < 20; ++n) {
          for (const char* c :
               {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", "~ "}) {
            s += std::string(static_cast<size_t>(n), 'a') + c;
          }
        }
        return s;
      }()),
      Json::array(),
      Json(nullptr),
      Json(18446744073709551615ull),
  };
  for (const auto& v : values) {
    for (bool ascii : {false, true}) {
      SCOPED_TRACE(v.dump(-1, ' ', true, Json::error_handler_t::replace).substr(0, 60));
      EXPECT_EQ(CommandResult::value(v).to_json_text(ascii),
                v.dump(-1, ' ', ascii, Json::error_handler_t::replace));
    }
  }
  OrderedJson ordered = OrderedJson::parse(R"({"z":"\u0001","a":["\u00e9"]})");
  EXPECT_EQ(CommandResult::ordered(ordered).to_json_text(),
            ordered.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A value answered as the text it was kept in goes out as that text; written ASCII-only, it is
// the library's text of the same value with the keys in their kept order.
TEST(CommandResultText, AKeptTextIsAnsweredAsItStands) {
  const std::string texts[] = {
      R"({"z":1,"a":["\u00e9t\u00e9","Ã© â ð "],"q":"\"\n"})",
      R"(["plain",-2,3.5,true,null,{}])",
      R"("ô¿¿ í¿")",
      "null",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const CommandResult r = CommandResult::json_text(text);
    EXPECT_EQ(r.to_json_text(), text);
    const OrderedJson kept = OrderedJson::parse(text);
    EXPECT_EQ(r.to_json_text(/*ascii=*/true), kept.dump(-1, ' ', true));
    EXPECT_EQ(r.json(), Json::parse(text));
    const CommandResult copy = r;
    EXPECT_EQ(&copy.json(), &r.json()) << "read once";
  }
}

TEST(CommandResultError, QuotedValuesAreCutToFiveHundredBytes) {
  const std::string e = "\xE2\x80\xA6";
  const std::string a(600, 'a'), a500(500, 'a');
  // "é" is two bytes: 250 of them fill the 500 bytes exactly, 251 do not fit.
  std::string accents, q;
  for (int i = 0; i < 251; ++i) accents += "\xC3\xA9";
  std::string q2;
  for (int i = 0; i < 1000; ++i) q += "\"q\" ";
  for (int i = 0; i < 3000; ++i) q2 += "\"q\"";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // A short text is left alone, whatever it quotes.
      {"unknown kind: " + std::string(400, 'x'), "unknown kind: " + std::string(400, 'x')},
      {"unknown library kind: " + std::string(2 << 20, 'k'),
       "unknown library kind: " + std::string(500, 'k') + e},
      {"invalid args `seconds` for command `call_report_usage`: invalid type: string \"" + a +
           "\", expected u32",
       "invalid args `seconds` for command `call_report_usage`: invalid type: string \"" + a500 +
           e + "\", expected u32"},
      // An escape is kept whole: the cut falls before it, not inside it.
      {"bad: \"" + std::string(498, 'a') + "\\u0001" + a + "\" end",
       "bad: \"" + std::string(498, 'a') + e + "\" end"},
      {"bad: `" + accents + "`", "bad: `" + accents.substr(0, 500) + e + "`"},
      // Quotes in the value do not hide it: its unquoted bytes count, and values quoted back to
      // back stop at the whole text's bound.
      {"unknown hide target: " + q, ("unknown hide target: " + q).substr(0, 21 + 500 * 4 + 3) + e},
      {"unknown hide target: " + q2, ("unknown hide target: " + q2).substr(0, 8192) + e},
  };
  for (const auto& c : cases) {
    auto r = CommandResult::error(c.in);
    EXPECT_EQ(r.error_text(), c.want) << c.in.substr(0, 80);
  }
}

}  // namespace
}  // namespace orvanta
