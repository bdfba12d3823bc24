/*
 * Checks the token store's caching, rollback and retry rules against an in-memory keyring that
 * counts reads and fails on request, then checks the real Secret Service. The fixture keeps a
 * pointer to the keyring it installs, so tests can change or inspect entries behind the store's
 * back. The Secret Service test starts this same binary again on a private session bus, where an
 * environment variable selects the branch that does the checks.
 */
#include "app/api/token_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/api/api_control.h"
#include "testing/app/api_fixture.h"
#include "testing/process/process.h"

namespace orvanta {
namespace {

using testutil::MemoryKeyring;

class TokenStore : public ::testing::Test {
 protected:
  // The backend and the cache both belong to the process, and installing a backend leaves the
  // cache alone. Without the reset, tokens cached by an earlier test would be answered here.
  void SetUp() override {
    keyring = std::make_shared<MemoryKeyring>();
    set_keyring_backend(keyring);
    control::reset_token_cache();
  }
  std::shared_ptr<MemoryKeyring> keyring;
};

TEST_F(TokenStore, KeyringIsReadOnceAndTokensKeptVerbatim) {
  // The first call loads both entries and finds neither. That empty result is cached like a token
  // would be, so the later calls add no reads.
  EXPECT_FALSE(access_token());
  EXPECT_FALSE(refresh_token());
  EXPECT_FALSE(access_token());
  EXPECT_EQ(keyring->reads, 2);  // one read of each entry, then the cache answers

  // Needed because the cached "no token" would otherwise hide entries put straight into the
  // keyring.
  control::reset_token_cache();
  keyring->put("access-token", "  spaced token ");
  keyring->put("refresh-token", "r");
  EXPECT_EQ(access_token(), "  spaced token ");
  EXPECT_EQ(refresh_token(), "r");
}

TEST_F(TokenStore, FailedWriteKeepsThePreviousToken) {
  ASSERT_TRUE(set_access_token("first"));
  keyring->fail_writes_for = "access-token";
  auto s = set_access_token("second");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "keyring write refused");
  EXPECT_EQ(access_token(), "first");
}

TEST_F(TokenStore, SettingOneTokenMarksTheCacheLoaded) {
  keyring->put("refresh-token", "from-earlier-run");
  ASSERT_TRUE(set_access_token("a"));
  // set_access_token marked the cache as loaded without reading the refresh entry, so the answer
  // is none although the keyring holds one.
  EXPECT_FALSE(refresh_token());
}

TEST_F(TokenStore, SessionTokensAreStoredTogetherOrNotAtAll) {
  ASSERT_TRUE(store_session_tokens("a1", "r1"));
  EXPECT_EQ(keyring->get("access-token"), "a1");
  EXPECT_EQ(keyring->get("refresh-token"), "r1");

  // The access write passes and the refresh write fails, which is the case that needs the undo: a2
  // goes in, then a1 comes back.
  keyring->fail_writes_for = "refresh-token";
  auto s = store_session_tokens("a2", "r2");
  ASSERT_FALSE(s);
  // The previous session is whole, in the keyring and in memory.
  EXPECT_EQ(keyring->get("access-token"), "a1");
  EXPECT_EQ(keyring->get("refresh-token"), "r1");
  EXPECT_EQ(access_token(), "a1");
  EXPECT_EQ(refresh_token(), "r1");

  // With no previous session, a failure leaves none behind.
  keyring->entries.clear();
  // Memory has to be emptied along with the keyring, or the cached a1 would still be answered
  // after the failure.
  control::reset_token_cache();
  ASSERT_FALSE(store_session_tokens("a3", "r3"));
  EXPECT_FALSE(keyring->get("access-token"));
  EXPECT_FALSE(access_token());
}

TEST_F(TokenStore, ClearRetriesAFailedDeleteThenReports) {
  ASSERT_TRUE(store_session_tokens("a", "r"));
  keyring->failing_removes = 1;  // the retry succeeds
  EXPECT_TRUE(clear_tokens());
  EXPECT_TRUE(keyring->entries.empty());
  EXPECT_FALSE(refresh_token());

  ASSERT_TRUE(store_session_tokens("a", "r"));
  // Two failures use up both tries on the access entry, which is deleted first; the refresh
  // entry's delete then works at its first try.
  keyring->failing_removes = 2;  // the access entry stays
  auto s = clear_tokens();
  ASSERT_FALSE(s);
  // The entry's name is in the text because keyring_delete_entry puts it in front of the keyring's
  // own error.
  EXPECT_NE(s.error().find("access-token"), std::string::npos) << s.error();
  EXPECT_EQ(keyring->get("access-token"), "a");
  EXPECT_FALSE(keyring->get("refresh-token"));
  // Memory forgets anyway, and does not go back to the keyring.
  EXPECT_FALSE(access_token());
  EXPECT_FALSE(refresh_token());

  // A missing entry is not a failure.
  keyring->entries.clear();
  EXPECT_TRUE(clear_tokens());
}

// The real Secret Service: this test runs itself again inside a private D-Bus session with an
// unlocked gnome-keyring whose files live in a temporary home.
TEST(RealKeyring, StoresReadsAndDeletesThroughTheSecretService) {
  // The inner run, marked by the variable that run_process sets below. It returns before the
  // launch code, so the test does not start itself over and over.
  if (getenv("OV_INSIDE_KEYRING_SESSION")) {
    auto backend = make_secret_service_keyring();
    set_keyring_backend(backend);
    control::reset_token_cache();
    EXPECT_FALSE(refresh_token());
    // The token holds spaces and the two UTF-8 bytes of an accented letter, to show that both come
    // back unchanged from the keyring.
    ASSERT_TRUE(store_session_tokens("acc \xC3\xA9 1", "ref-1"));
    control::reset_token_cache();  // as after a restart
    EXPECT_EQ(access_token(), "acc \xC3\xA9 1");
    EXPECT_EQ(refresh_token(), "ref-1");
    EXPECT_EQ(backend->read("refresh-token"), "ref-1");
    ASSERT_TRUE(set_refresh_token("ref-2"));
    // Asks the backend directly, since refresh_token() would answer from memory and prove nothing
    // about the keyring.
    EXPECT_EQ(backend->read("refresh-token"), "ref-2");
    ASSERT_TRUE(clear_tokens());
    EXPECT_FALSE(backend->read("access-token"));
    EXPECT_FALSE(backend->read("refresh-token"));
    EXPECT_TRUE(clear_tokens());  // nothing left to delete
    return;
  }
  if (!orvanta::testing::program_exists("dbus-run-session") ||
      !orvanta::testing::program_exists("gnome-keyring-daemon")) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon missing";
  }
  orvanta::testing::TempDir dir("ov-keyring");
  const std::string& home = dir.path();
  // The path of the running binary. It follows the script in the arguments of sh -c, which makes
  // it "$0" there.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // timeout ends a session that hangs after 60 seconds. The binary starts if the unlock script
  // succeeds, and exec replaces the shell with it, so the status checked below comes from the
  // inner test run.
  auto run = orvanta::testing::run_process({"timeout", "60", "dbus-run-session", "--", "sh", "-c",
                                            std::string(orvanta::testing::kUnlockedKeyringScript) +
                                                " && exec \"$0\" --gtest_filter=RealKeyring.*",
                                            self},
                                           {{"DBUS_SESSION_BUS_ADDRESS", "\x01unset"},
                                            {"HOME", home},
                                            {"XDG_DATA_HOME", home + "/data"},
                                            {"XDG_RUNTIME_DIR", home},
                                            {"OV_INSIDE_KEYRING_SESSION", "1"}},
                                           home);
  std::string text = run.out + run.err;
  EXPECT_EQ(run.status, 0) << text;
  // Exit status 0 is not enough, as GoogleTest also returns it for a skipped test; the output has
  // to show one that passed.
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

}  // namespace
}  // namespace orvanta
