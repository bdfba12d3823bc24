/*
 * Drives the self-updater end to end against a fake HTTP service that hands out a release manifest
 * and a package signed with a test key. The fixture points a configuration at that service and at
 * a small file used as the installed AppImage; offer() loads the service, cycle() runs one update
 * cycle, and a recorder collects the events it emits. Cycles and installation communicate through
 * the process-wide pending_update() slot, so the fixture empties it before and after a test.
 * Signature verification and version ordering are tested without the fixture.
 */
#include "app/commands/updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/fake_service/fake_service.h"
#include "testing/minisign/minisign_key.h"
#include "testing/process/process.h"

namespace orvanta {
namespace {
namespace fs = std::filesystem;
using testing::FakeService;
using testing::Reply;

std::string b64(const std::string& s) { return testing::base64_of(s); }
using TestKey = testing::MinisignKey;

// Keeps emitted events in order so a test can read them once the cycle has returned.
class Recorder final : public AppHandle {
 public:
  void emit(std::string_view e, const Json& p) override {
    std::lock_guard<std::mutex> l(m);
    events.emplace_back(std::string(e), p);
  }
  // The target is dropped, so targeted and broadcast events land in one list. The lock is left to
  // emit(), because std::mutex is not recursive and taking it here too would deadlock.
  void emit_to(std::string_view, std::string_view e, const Json& p) override { emit(e, p); }
  std::mutex m;
  std::vector<std::pair<std::string, Json>> events;
};

// Reads in binary so that package bytes compare exactly. A file that cannot be opened reads as an
// empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Feed : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvanta::testing::make_temp_dir("ov-updater");
    ASSERT_FALSE(dir_.empty());
    appimage_ = dir_ / "Orvanta.AppImage";
    // The temporary stream closes at the end of the statement, so the old content is on disk
    // before a test starts.
    std::ofstream(appimage_) << "old build";
    config_.endpoint = svc_.base_url() + "/download/latest.json";
    config_.pubkey = key_.public_file_b64();
    config_.current_version = "1.1.33";
    config_.kind = PackageKind::AppImage;
    config_.target = "linux-x86_64-appimage";
    config_.appimage_path = appimage_.string();
    config_.staging_dir = (dir_ / "staging").string();
    *pending_update().lock().value() = std::nullopt;
  }
  void TearDown() override {
    *pending_update().lock().value() = std::nullopt;
    fs::remove_all(dir_);
  }
  // The served bytes and the signed bytes are separate arguments so that a test can offer a
  // package its signature does not cover. Tests call this again to change what the feed answers.
  void offer(const std::string& version, const std::string& served,
             const std::string& signed_bytes) {
    // nlohmann::json turns a list of string-keyed pairs into an object, hence the nested braces:
    // platforms, then the target key, then url and signature. The key comes from config_.target so
    // that the updater finds its own platform.
    Json m = {
        {"version", version},
        {"notes", "fixes"},
        {"platforms",
         {{config_.target,
           {{"url", svc_.base_url() + "/pkg/Orvanta.AppImage"},
            {"signature", key_.signature_b64({signed_bytes.begin(), signed_bytes.end()})}}}}}};
    svc_.on("GET", "/download/latest.json", Reply::json(200, m));
    svc_.on("GET", "/pkg/Orvanta.AppImage", Reply::text(200, served, "application/octet-stream"));
  }
  // The lambda reads config_ when the cycle asks for it, so a test may change a field between
  // cycles. No message means either a staged package or nothing newer; staged() and the recorded
  // events tell the two apart.
  std::optional<std::string> cycle() {
    return updater_cycle(&ui_, [this]() -> Result<UpdaterConfig> { return config_; });
  }
  bool staged() { return pending_update().lock().value()->has_value(); }

  FakeService svc_;
  TestKey key_;
  Recorder ui_;
  UpdaterConfig config_;
  fs::path dir_, appimage_;
};

TEST_F(Feed, SignedPackageIsStagedAnnouncedAndInstalledOnce) {
  // The bytes 0x01 and 0x02 show that the package travels as raw data, not as text.
  offer("2.4.1", "new build \x01\x02", "new build \x01\x02");
  EXPECT_EQ(cycle(), std::nullopt);
  ASSERT_EQ(ui_.events.size(), 1u);
  EXPECT_EQ(ui_.events[0].first, "update-ready");
  EXPECT_EQ(ui_.events[0].second, Json("2.4.1"));
  EXPECT_TRUE(staged());
  EXPECT_EQ(svc_.last("GET", "/pkg/Orvanta.AppImage").header("accept"), "application/octet-stream");

  // While staged the feed is not asked again.
  EXPECT_EQ(cycle(), std::nullopt);
  EXPECT_EQ(svc_.count("GET", "/download/latest.json"), 1u);

  bool restarted = false;
  auto obtain = [this]() -> Result<UpdaterConfig> { return config_; };
  // A successful install empties the slot, which is why the second call further down finds nothing
  // staged.
  CommandResult r = install_staged_update(obtain, [&] { restarted = true; });
  EXPECT_FALSE(r.is_error()) << r.error_text();
  EXPECT_TRUE(restarted);
  EXPECT_EQ(read_text(appimage_), "new build \x01\x02");
  struct stat st {};
  ASSERT_EQ(::stat(appimage_.c_str(), &st), 0);
  // The old file was created through ofstream and so had no execute bits; 0755 therefore has to
  // come from the installation. An AppImage is run directly and needs them.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(appimage_.string() + ".part"));

  CommandResult again = install_staged_update(obtain, [&] { restarted = true; });
  ASSERT_TRUE(again.is_error());
  EXPECT_EQ(again.error_text(), "no update is staged");
}

TEST_F(Feed, RefusedDownloadsStageNothing) {
  struct Case {
    const char* served;
    const char* signed_bytes;
    std::string expected_start;
  } cases[] = {
      {"tampered build", "new build", "download failed: the signature does not match the package"},
  };
  for (const auto& c : cases) {
    offer("2.4.1", c.served, c.signed_bytes);
    auto msg = cycle();
    ASSERT_TRUE(msg);
    // rfind with position 0 can match only at the start, which makes this a prefix test that
    // tolerates further detail after the expected text.
    EXPECT_EQ(msg->rfind(c.expected_start, 0), 0u) << *msg;
    EXPECT_FALSE(staged());
    EXPECT_TRUE(ui_.events.empty());
  }
  // The manifest from the loop is still being served, so the cycle gets as far as the download and
  // fails there.
  svc_.on("GET", "/pkg/Orvanta.AppImage", Reply::text(404, "gone"));
  EXPECT_EQ(cycle(), "download failed: Download request failed with status: 404");
  // a package signed by another key
  TestKey other;
  // The served package is exactly the signed byte x, so the content matches and the key is the one
  // thing left to refuse.
  Json m = {{"version", "2.4.1"},
            {"platforms",
             {{config_.target,
               {{"url", svc_.base_url() + "/pkg/x"}, {"signature", other.signature_b64({'x'})}}}}}};
  svc_.on("GET", "/download/latest.json", Reply::json(200, m));
  svc_.on("GET", "/pkg/x", Reply::text(200, "x"));
  auto msg = cycle();
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "download failed: the signature was made with another key");
  EXPECT_FALSE(staged());
  EXPECT_EQ(read_text(appimage_), "old build");
  // An empty restart function is enough here: the command has to fail before it would call it, and
  // calling it would throw std::bad_function_call.
  EXPECT_EQ(install_staged_update([this]() -> Result<UpdaterConfig> { return config_; }, nullptr)
                .error_text(),
            "no update is staged");
}

TEST_F(Feed, NothingNewerOrNoFeed) {
  offer("1.1.33", "same", "same");
  EXPECT_EQ(cycle(), std::nullopt);
  // A pre-release sorts before its release, so 1.1.33-beta.2 is older than the installed 1.1.33
  // and must not be offered.
  offer("1.1.33-beta.2", "older", "older");
  EXPECT_EQ(cycle(), std::nullopt);
  EXPECT_FALSE(staged());
  EXPECT_TRUE(ui_.events.empty());
  EXPECT_EQ(svc_.count("GET", "/pkg/Orvanta.AppImage"), 0u);

  // Port 1 on the loopback interface is expected to have no listener, so the request fails at the
  // connection.
  config_.endpoint = "http://127.0.0.1:1/download/latest.json";
  auto msg = cycle();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->rfind("check failed: ", 0), 0u) << *msg;
  auto unavailable = updater_cycle(&ui_, []() -> Result<UpdaterConfig> { return Err("no key"); });
  EXPECT_EQ(unavailable, "updater unavailable: no key");
}

TEST_F(Feed, TheCheckAsksTheFeedUnlessAnUpdateIsStaged) {
  auto check = [this] {
    return updater_check([this]() -> Result<UpdaterConfig> { return config_; });
  };
  offer("2.4.1", "new build", "new build");
  CommandResult found = check();
  ASSERT_FALSE(found.is_error()) << found.error_text();
  EXPECT_EQ(found.json(), (Json{{"version", "2.4.1"}, {"staged", false}}));
  EXPECT_EQ(svc_.count("GET", "/download/latest.json"), 1u);
  EXPECT_EQ(svc_.count("GET", "/pkg/Orvanta.AppImage"), 0u) << "a check downloads nothing";
  EXPECT_FALSE(staged());

  // Once the task has staged the release, the check answers it without asking the feed.
  EXPECT_EQ(cycle(), std::nullopt);
  // Counted after the cycle, which asks the feed itself, so that the comparison below covers the
  // check alone.
  const std::size_t asked = svc_.count("GET", "/download/latest.json");
  EXPECT_EQ(check().json(), (Json{{"version", "2.4.1"}, {"staged", true}}));
  EXPECT_EQ(svc_.count("GET", "/download/latest.json"), asked);
  *pending_update().lock().value() = std::nullopt;

  // This depends on the slot having just been emptied; otherwise the check would go on answering
  // with the staged 2.4.1.
  offer("1.1.33", "same", "same");
  EXPECT_EQ(check().json(), Json(nullptr));
  config_.endpoint = "http://127.0.0.1:1/download/latest.json";
  CommandResult unreachable = check();
  ASSERT_TRUE(unreachable.is_error());
  EXPECT_EQ(unreachable.error_text().rfind("check failed: ", 0), 0u) << unreachable.error_text();
  EXPECT_EQ(updater_check([]() -> Result<UpdaterConfig> { return Err("no key"); }).error_text(),
            "updater unavailable: no key");
}

TEST(Minisign, SignatureForms) {
  TestKey key;
  std::vector<std::uint8_t> data = {'p', 'k', 'g'};
  // Both values of the flag must give a signature that verifies over the same data.
  EXPECT_TRUE(verify_minisign(key.public_file_b64(), key.signature_b64(data, true), data));
  EXPECT_TRUE(verify_minisign(key.public_file_b64(), key.signature_b64(data, false), data));
  std::vector<std::uint8_t> other = {'p', 'k', 'G'};
  EXPECT_FALSE(verify_minisign(key.public_file_b64(), key.signature_b64(data), other));
  // a trusted comment changed after signing
  auto sig = key.signature_b64(data, true, "timestamp:1");
  auto file = std::string();
  {
    // EVP_DecodeBlock writes three bytes for four characters and counts padding as zero bytes:
    // eight characters ending in two padding signs give n = 6 with two zeros at the end. The loop
    // below strips those zeros, which is harmless because the file is text.
    std::vector<std::uint8_t> raw(sig.size());
    int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(sig.data()),
                            static_cast<int>(sig.size()));
    file.assign(raw.begin(), raw.begin() + n);
    while (!file.empty() && file.back() == '\0') file.pop_back();
  }
  auto at = file.find("timestamp:1");
  // Only the comment changes, and its length of 11 stays the same. The signature over the data
  // still holds, so the error has to come from the separate check of the trusted comment.
  file.replace(at, 11, "timestamp:2");
  EXPECT_EQ(verify_minisign(key.public_file_b64(), b64(file), data).error(),
            "the signature's trusted comment does not match");
  EXPECT_FALSE(verify_minisign("not base64!", key.signature_b64(data), data));
  EXPECT_FALSE(verify_minisign(key.public_file_b64(), "", data));
}

// Parts compare as numbers, so 2.0.0 sorts before 10.0.0 although the text would sort after it. A
// missing part counts as zero, and a leading v and build metadata do not affect the order.
TEST(Versions, SemanticOrder) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"1.1.33", "1.1.33", 0}, {"1.1.34", "1.1.33", 1},      {"1.2.0", "1.1.99", 1},
               {"2.0.0", "10.0.0", -1}, {"1.2.0-rc.1", "1.2.0", -1},  {"v1.2.0", "1.2.0", 0},
               {"1.2", "1.2.0", 0},     {"1.2.0+build.5", "1.2.0", 0}};
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " " << c.b;
}

}  // namespace
}  // namespace orvanta
