/*
 * Exercises the command table, the dispatcher and a few real commands through the same entry point
 * the shell uses. A helper turns the reply callback into a blocking call, so sync and async
 * commands are tested alike. Tests that touch files run on a fixture that points the data
 * directory at a fresh temporary folder.
 */
#include "app/commands/dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "app/api/api_base.h"
#include "app/commands/command_table.h"
#include "app/commands/device_id.h"
#include "app/commands/opened_files.h"
#include "app/commands/process_state.h"
#include "app/commands/shell_commands.h"
#include "app/core/path_guard.h"
#include "app/core/paths.h"
#include "testing/process/process.h"

namespace orvanta {
namespace {
namespace fs = std::filesystem;

// Waits on a future that the reply fulfils, from this thread for a sync command or from a task for
// an async one. The reply captures the promise by reference, which is sound because a found
// command is waited for before the promise leaves scope.
CommandResult call(const std::string& name, std::shared_ptr<const Json> json, bool* found = nullptr,
                   Bytes bytes = {}) {
  std::promise<CommandResult> p;
  auto f = p.get_future();
  Invoke inv;
  inv.name = name;
  inv.webview_label = "main";
  inv.json = std::move(json);
  inv.bytes = std::move(bytes);
  inv.reply = [&p](CommandResult r) { p.set_value(std::move(r)); };
  bool ok = invoke_handler(std::move(inv));
  if (found) *found = ok;
  // A declined invoke is never answered, so waiting on the future here would block forever.
  if (!ok) return CommandResult::error(command_not_found_text(name));
  return f.get();
}
CommandResult call(const std::string& name, const char* json_text, bool* found = nullptr) {
  return call(name, std::make_shared<const Json>(Json::parse(json_text)), found);
}

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvanta::testing::make_temp_dir("ov-dispatch");
    ASSERT_FALSE(dir_.empty());
    // Set before the test body runs, so that the paths the commands work out during the test land
    // in the temporary folder.
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(CommandTable, HoldsEveryNameOnceWithTheDocumentedKinds) {
  auto t = command_table();
  ASSERT_EQ(t.size(), kCommandCount);
  size_t sync = 0;
  for (const auto& e : t) {
    sync += e.kind == CommandKind::Sync;
    // The pointer difference is the entry's own index. A name listed twice would fail here, since
    // one lookup can return only one of the two positions.
    EXPECT_EQ(find_command(e.name), &e - t.data()) << e.name;
  }
  EXPECT_EQ(sync, 22u);
  EXPECT_TRUE(rejected_command_bindings().empty());
}

TEST(CommandTable, EveryNameHasABody) {
  for (const auto& e : command_table()) EXPECT_TRUE(command_is_built(e.name)) << e.name;
}

// The misses cover a prefix, an extra trailing character, different case, a trailing space, a
// plugin prefix and the empty name.
TEST(CommandTable, LookupIsExact) {
  struct Case {
    const char* name;
    bool found;
  } cases[] = {
      {"me", true},
      {"notifications_email_categories_get", true},
      {"m", false},
      {"notifications_email_categories_get_", false},
      {"abc", false},
      {"abcdef", false},
      {"Init_api", false},
      {"init_api ", false},
      {"plugin:init_api", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(find_command(c.name).has_value(), c.found) << c.name;
}

TEST(Dispatch, UnknownNameIsDeclined) {
  bool found = true;
  auto r = call("no_such_command", "{}", &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(r.error_text(), "Command no_such_command not found");
}

TEST(Dispatch, CommandsWithoutParametersIgnoreThePayload) {
  // An object, an array, null and a bare string must all give the same answer, because a command
  // without parameters has no key to look up.
  for (const char* payload : {"{}", "[1,2]", "null", "\"x\""}) {
    auto r = call("speech_capture_supported", payload);
    ASSERT_TRUE(r.is_value()) << payload;
    EXPECT_EQ(r.to_json_text(), "true");
  }
  // Passing four arguments selects the overload that takes a shared pointer, so the JSON is null
  // and the payload is raw bytes.
  auto r = call("auto_import_open_privacy_settings", nullptr, nullptr, Bytes{1, 2, 3});
  EXPECT_EQ(r.to_json_text(), "null");
}

TEST_F(TempHome, InitApiDecodingFailuresChangeNothing) {
  // Gives the in-memory address a known value, so the last check can show that none of the failed
  // calls replaced it.
  set_api_base("https://before.test");
  struct Case {
    const char* payload;
    const char* error;
  } cases[] = {
      {"{}",
       "invalid args `baseUrl` for command `init_api`: command init_api missing required key "
       "baseUrl"},
      {"{\"base_url\":\"https://x.test\"}",
       "invalid args `baseUrl` for command `init_api`: command init_api missing required key "
       "baseUrl"},
      {"[]",
       "invalid args `baseUrl` for command `init_api`: command init_api missing required key "
       "baseUrl"},
  };
  for (const auto& c : cases) {
    auto r = call("init_api", c.payload);
    ASSERT_TRUE(r.is_error()) << c.payload;
    EXPECT_EQ(r.error_text(), c.error);
  }
  auto num = call("init_api", "{\"baseUrl\":5}");
  ASSERT_TRUE(num.is_error());
  // Only the start is compared: finding the text at position 0 is a prefix test, and the wording
  // after it is left open.
  EXPECT_EQ(num.error_text().rfind("invalid args `baseUrl` for command `init_api`: ", 0), 0u);
  auto bytes = call("init_api", nullptr, nullptr, Bytes{1});
  EXPECT_EQ(bytes.error_text(),
            "invalid args `baseUrl` for command `init_api`: command init_api expected a value for "
            "key baseUrl but the IPC call used a bytes payload");
  // Neither the file nor the value in memory may change when decoding fails.
  EXPECT_FALSE(fs::exists(dir_ / "com.orvanta.desktop" / "api-base"));
  EXPECT_EQ(*api_base(), "https://before.test");
}

TEST_F(TempHome, InitApiStoresTrimmedFileAndExactValue) {
  auto r = call("init_api", "{\"baseUrl\":\" https://api.example.test\\n\"}");
  ASSERT_TRUE(r.is_value()) << r.error_text();
  EXPECT_EQ(r.to_json_text(), "null");
  // The file holds the trimmed address while the value in memory keeps its leading space and
  // newline, so the two are checked separately.
  EXPECT_EQ(*read_file(dir_ / "com.orvanta.desktop" / "api-base"), "https://api.example.test");
  EXPECT_EQ(*api_base(), " https://api.example.test\n");
  auto mode = fs::status(dir_ / "com.orvanta.desktop").permissions();
  // Masking with all permission bits and comparing with owner_all requires mode 0700 exactly: no
  // access for group or others.
  EXPECT_EQ(mode & fs::perms::all, fs::perms::owner_all);

  // The new address is shorter than the first, so leftovers from an overwrite without truncation
  // would show up in the file.
  call("init_api", "{\"baseUrl\":\"http://127.0.0.1:8080\"}");
  EXPECT_EQ(*read_file(dir_ / "com.orvanta.desktop" / "api-base"), "http://127.0.0.1:8080");
}

TEST(InitApi, RefusesAddressesThatWouldLeakTheToken) {
  using namespace std::string_literals;
  // The url is a std::string and the literals with a NUL carry the s suffix; as plain C strings
  // they would end at the NUL and the bytes behind it would go untested.
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://api.example.test", true},
      {"HTTPS://api.example.test/v1", true},
      {"http://127.0.0.1:9/x", true},
      {"http://localhost", true},
      {"http://[::1]:80", true},
      {"http://api.example.test", false},
      {"http://127.0.0.1.evil.test", false},
      {"http://localhost@evil.test", false},
      {"ftp://127.0.0.1", false},
      {"file:///etc/passwd", false},
      {"", false},
      {"https://", false},
      {"https://api.example.test/\0x"s, false},
      {"http://127.0.0.1\0.evil.test"s, false},
      {"https://api.example.test/\x7f", false},
      {"https://api.example\r\n.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(api_base_url_allowed(c.url), c.allowed) << c.url;
}

TEST(DeviceId, IsStableUnpaddedUrlSafeBase64) {
  std::string a = device_id_from_machine_id("0123456789abcdef0123456789abcdef");
  // A SHA-256 digest is 32 bytes, or 256 bits; at 6 bits a character that takes 43 characters once
  // the padding is left off.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(a, device_id_from_machine_id("  0123456789abcdef0123456789abcdef\n"));
  EXPECT_EQ(a.find_first_of("+/="), std::string::npos);
  // SHA-256("orvanta:"), the identifier of an empty machine id
  EXPECT_EQ(device_id_from_machine_id(""), device_id_from_machine_id("\n\t "));
  EXPECT_NE(device_id_from_machine_id(""), a);
}

TEST(Dispatch, AsyncCallsRunConcurrently) {
  auto f1 = std::async(std::launch::async, [] { return call("device_id", "{}"); });
  auto f2 = std::async(std::launch::async, [] { return call("device_id", "{}"); });
  auto a = f1.get(), b = f2.get();
  // A machine without a readable machine id answers with an error, so the test requires only that
  // both calls agree and compares values when there are any.
  ASSERT_EQ(a.kind(), b.kind());
  if (a.is_value()) {
    EXPECT_EQ(a.to_json_text(), b.to_json_text());
  }
}

}  // namespace
}  // namespace orvanta

namespace orvanta {
namespace {

// Access is granted file by file: the path is refused before it is opened through the handler and
// accepted after, while a sibling in the same folder stays refused.
TEST_F(TempHome, OpenedFilesPassThePathGuardOnceTheProcessIsPrepared) {
  prepare_process_state();
  fs::path outside = dir_ / "elsewhere" / "notes.pdf";
  fs::create_directories(outside.parent_path());
  std::ofstream(outside) << "%PDF-1.4\n";
  EXPECT_FALSE(guard_app_data_path(outside.string()));
  handle_opened_files(nullptr, {outside.string()});
  EXPECT_TRUE(guard_app_data_path(outside.string()));
  EXPECT_FALSE(guard_app_data_path((dir_ / "elsewhere" / "other.pdf").string()));
}

}  // namespace
}  // namespace orvanta
