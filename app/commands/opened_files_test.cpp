// Files opened with the application whose names are not UTF-8: the UI only sees their display
// text, and that text is enough to read them, through the real command table.
#include "app/commands/opened_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/app/command_fixture.h"

namespace orvanta {
namespace {
namespace fs = std::filesystem;

class OpenedFileNames : public cmdtest::ServiceTest {
 protected:
  fs::path put(const std::string& name, const std::string& bytes) {
    fs::create_directories(root_ / "opened");
    const fs::path p = root_ / "opened" / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

TEST_F(OpenedFileNames, ANameThatIsNotUtf8IsReadThroughItsDisplayText) {
  const fs::path latin1 = put("caf\xE9-latin1.pdf", "%PDF-latin1");
  const fs::path twin_a = put("tw\xE9n.pdf", "%PDF-a");
  const fs::path twin_b = put("tw\xE8n.pdf", "%PDF-b");
  const fs::path plain = put("plain.pdf", "%PDF-plain");
  handle_opened_files(nullptr, {latin1.string(), twin_a.string(), twin_b.string(), plain.string()});
  auto taken = cmdtest::call("open_with_take", Json::object());
  ASSERT_FALSE(taken.is_error()) << taken.error_text();
  ASSERT_EQ(taken.json().size(), 4u);
  const std::string shown = taken.json()[0]["path"];
  EXPECT_EQ(shown, (root_ / "opened").string() + "/caf\xEF\xBF\xBD-latin1.pdf");

  const std::string dir = (root_ / "opened").string();
  const struct {
    std::string path;
    const char* bytes;  // nullptr: refused
  } cases[] = {
      {shown, "%PDF-latin1"},
      {dir + "//caf\xEF\xBF\xBD-latin1.pdf", "%PDF-latin1"},  // the same path, other spelling
      {latin1.string(), "%PDF-latin1"},                       // its own bytes still serve
      {plain.string(), "%PDF-plain"},
      // Two opened files show as one text: which one is meant cannot be told.
      {taken.json()[1]["path"], nullptr},
      {dir + "/caf\xEF\xBF\xBD-other.pdf", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = cmdtest::call("open_with_read", {{"path", c.path}});
    if (!c.bytes) {
      EXPECT_EQ(cmdtest::answer_text(r), "error: not an opened file");
      continue;
    }
    ASSERT_TRUE(r.is_bytes()) << cmdtest::answer_text(r);
    EXPECT_EQ(std::string(r.raw().begin(), r.raw().end()), c.bytes);
  }
}

}  // namespace
}  // namespace orvanta
