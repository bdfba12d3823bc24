// Large arguments through ov-invoke, read from a file as a user's tool would pass them: 100,000
// small objects are read whole, and a key given twice in the very last one is still refused.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/invoke/invoke_cases.h"

namespace orvanta {
namespace {

using nlohmann::json;
using LargeArgs = testing::InvokeTest;

std::string many_objects(int n, const std::string& last) {
  std::string text = "{\"modules\":[";
  for (int i = 0; i + 1 < n; ++i) text += "{\"k\": " + std::to_string(i) + "}, ";
  return text + last + "]}";
}

TEST_F(LargeArgs, AHundredThousandObjectsAreReadAndALateDuplicateIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    std::string answer;  // the first call's result line
  };
  const std::string device = home_->run("device_id", json::object()).output;
  ASSERT_FALSE(device.empty());
  const Case cases[] = {
      {"distinct keys", many_objects(100000, "{\"k\": 1, \"j\": 2}"), device},
      {"duplicate in the last object", many_objects(100000, "{\"k\": 1, \"k\": 2}"),
       "error:invalid args `modules` for command `device_id`: duplicate field `k`"},
      {"duplicate at the top", "{\"modules\": [], \"modules\": []}",
       "error:invalid args `modules` for command `device_id`: duplicate field `modules`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = home_->home() / "args.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    // The file's call first, then one more so that each call prints its own result line.
    auto r = home_->run("device_id", json::object(), {"device_id", "@" + file.string(), "--"});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_EQ(r.output, c.answer + "\n" + device) << r.stderr_text;
  }
}

}  // namespace
}  // namespace orvanta
