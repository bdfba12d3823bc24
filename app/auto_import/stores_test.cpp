#include <gtest/gtest.h>

#include <thread>

#include "app/auto_import/found_store.h"
#include "app/auto_import/records.h"
#include "app/auto_import/settings.h"
#include "app/db/kv.h"
#include "testing/app/command_fixture.h"

namespace orvanta::auto_import {
namespace {

using orvanta::testing::Reply;

class Stores : public cmdtest::ServiceTest {};

TEST_F(Stores, SettingsDecoding) {
  const Settings def{};
  struct Case {
    const char* text;
    Settings want;
  } cases[] = {
      {R"({"enabled":true,"folders":[]})", {true, {}, false, 0}},
      {R"( {"enabled":false,"folders":["/a","/b"],"autoAdd":true,"lastMs":-5,"x":[1]} )",
       {false, {"/a", "/b"}, true, -5}},
      {R"({"folders":[]})", def},
      {R"({"enabled":true})", def},
      {R"({"enabled":true,"folders":[],"lastMs":1.5})", def},
      {R"({"enabled":"true","folders":[]})", def},
      {R"({"enabled":true,"enabled":true,"folders":[]})", def},
      {R"({"enabled":true,"folders":[1]})", def},
      {R"({"enabled":true,"folders":[],"lastMs":9223372036854775808})", def},
      {R"({"enabled":true,"folders":[]} {})", def},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(kv_put(kWatchKey, c.text));
    EXPECT_EQ(auto_import_load_settings(), c.want);
  }
  ASSERT_TRUE(auto_import_save_settings({true, {"/w"}, false, 7}));
  EXPECT_EQ(kv_get(kWatchKey)->value(),
            R"({"enabled":true,"folders":["/w"],"autoAdd":false,"lastMs":7})");
  auto_import_note_last_run(99);
  EXPECT_EQ(auto_import_load_settings().lastMs, 99);
  ASSERT_TRUE(auto_import_save_settings({false, {}, false, 3}));
  auto_import_note_last_run(100);
  EXPECT_EQ(kv_get(kWatchKey)->value(),
            R"({"enabled":false,"folders":[],"autoAdd":false,"lastMs":3})");
}

// Changes from many threads at once: none is lost, because each is one read-change-write.
TEST_F(Stores, ConcurrentChangesKeepEveryChange) {
  ASSERT_TRUE(auto_import_save_settings({true, {}, false, 0}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        (void)auto_import_update_settings(
            [&](Settings& s) { s.folders.push_back(std::to_string(t * 100 + i)); });
        (void)auto_import_update_found([&](std::vector<Found>& l) {
          Found f;
          f.id = std::to_string(t * 100 + i);
          l.push_back(f);
        });
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(auto_import_load_settings().folders.size(), 200u);
  EXPECT_EQ(auto_import_load_found().size(), 200u);
}

TEST_F(Stores, FoundListElementsAreReadOneByOne) {
  const std::string good =
      R"({"id":"a","path":"/p","name":"n","ext":"pdf","size":5,"sha256":"h","courseId":"c",)"
      R"("courseLabel":"L","moduleId":"m","moduleTitle":"T","foundMs":3})";
  const std::string array_form = R"(["b","/q","n2","docx",6,"h2","c","L","m","T",4,true,"s9"])";
  const std::string text = "[" + good + "," + R"({"id":"x","id":"y"})" + "," + array_form + "," +
                           R"({"id":"c","path":"/p","name":"n","ext":"pdf","size":-1})" + "," +
                           R"(["d","/q","n2","docx",6,"h2","c","L","m"])" + "]";
  ASSERT_TRUE(kv_put(kFoundKey, text));
  auto list = auto_import_load_found();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_FALSE(list[0].sure);
  EXPECT_EQ(list[0].serverId, std::nullopt);
  EXPECT_EQ(list[1].id, "b");
  EXPECT_TRUE(list[1].sure);
  EXPECT_EQ(list[1].serverId, "s9");
  ASSERT_TRUE(auto_import_save_found(list));
  EXPECT_EQ(
      kv_get(kFoundKey)->value(),
      R"([{"id":"a","path":"/p","name":"n","ext":"pdf","size":5,"sha256":"h","courseId":"c",)"
      R"("courseLabel":"L","moduleId":"m","moduleTitle":"T","foundMs":3,"sure":false,"serverId":null},)"
      R"({"id":"b","path":"/q","name":"n2","ext":"docx","size":6,"sha256":"h2","courseId":"c",)"
      R"("courseLabel":"L","moduleId":"m","moduleTitle":"T","foundMs":4,"sure":true,"serverId":"s9"}])");
  for (const char* bad : {"", "{}", "[1,2", "[] x"}) {
    ASSERT_TRUE(kv_put(kFoundKey, bad));
    EXPECT_TRUE(auto_import_load_found().empty()) << bad;
  }
  ASSERT_TRUE(auto_import_save_found({}));
  EXPECT_EQ(kv_get(kFoundKey)->value(), "[]");
}

TEST_F(Stores, HashListsKeepTheNewest5000) {
  std::vector<std::string> many;
  for (int i = 0; i < 4999; ++i) many.push_back("h" + std::to_string(i));
  ASSERT_TRUE(kv_put(kUploadedKey, encode_string_list(many)));
  ASSERT_TRUE(append_capped(kUploadedKey, {"x", "y", "x"}, kHashListCap));
  auto list = auto_import_load_uploaded();
  ASSERT_EQ(list.size(), 5000u);
  EXPECT_EQ(list.front(), "h2");
  EXPECT_EQ(std::vector<std::string>(list.end() - 3, list.end()),
            (std::vector<std::string>{"x", "y", "x"}));
  ASSERT_TRUE(kv_put(kDismissedKey, R"(["a",1])"));
  EXPECT_TRUE(auto_import_load_dismissed().empty());
}

TEST_F(Stores, ReportSendsTheItemsAndReadsTheIds) {
  set_device_id_source([] { return "dev-1"; });
  svc_.on("POST", "/documents/auto-import/found",
          Reply::json(200, {{"items", {{{"sha256", "h1"}, {"id", "s1"}}, {{"sha256", "h2"}}, 5}}}));
  Found f;
  f.id = "i";
  f.path = "/p/a.pdf";
  f.name = "a.pdf";
  f.ext = "pdf";
  f.size = 2048;
  f.sha256 = "h1";
  f.moduleId = "m";
  f.sure = true;
  auto r = auto_import_report_found({f}, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::map<std::string, std::string>{{"h1", "s1"}}));
  EXPECT_EQ(svc_.last("POST", "/documents/auto-import/found").json(),
            Json::parse(R"({"source":"desktop","deviceId":"dev-1","announce":true,"items":[
              {"sha256":"h1","name":"a.pdf","ext":"pdf","size":2048,"moduleId":"m","sure":true,
               "locator":"/p/a.pdf"}]})"));
  svc_.on("POST", "/documents/auto-import/found", Reply::json(200, {{"other", 1}}));
  auto empty = auto_import_report_found({f}, false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  set_device_id_source(nullptr);
}

}  // namespace
}  // namespace orvanta::auto_import
