// Generated media retrieval through ov-invoke: online answers pass through and are stored;
// stored copies are served with the media files the offline download left in the scope's
// files folder, and with nothing that lies outside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/core/paths.h"
#include "app/db/kv.h"
#include "app/db/local_db.h"
#include "app/db/sqlite.h"
#include "testing/invoke/invoke_cases.h"

namespace orvanta::generation {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::kNetworkText;
using testing::Reply;

// The commands run through home_, while the test itself opens the same data folder to put rows in
// the cache and read them back.
class MediaInvoke : public testing::InvokeTest {
 protected:
  // The program runs once in this home before the test opens the database there. What that run may
  // have left, cached rows and recorded requests, is removed at the end so that each test starts
  // from nothing.
  void SetUp() override {
    testing::InvokeTest::SetUp();
    // The base class may have decided to skip, and the members used below are then not relied on.
    if (!skip_.empty()) return;
    home_->set_api_base(svc_->base_url());
    (void)home_->run("get_video", {{"moduleId", "warm-up"}, {"setId", "warm-up"}});
    set_data_root(home_->data_dir());
    ASSERT_TRUE(db_open("_guest"));
    auto g = db_lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE(g->conn().exec("DELETE FROM artifact_cache"));
    svc_->clear_requests();
  }
  // Every row is stored under module "m" although the commands ask for "m 1": the stored copy is
  // looked up by kind and set alone.
  static void store(const std::string& kind, const std::string& set, const std::string& content,
                    const std::optional<fs::path>& media) {
    // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
    // recorded.
    ASSERT_TRUE(
        artifact_cache_put(kind, set, "m", content,
                           media ? std::optional<std::string>(media->string()) : std::nullopt));
  }
  // The temporary stream closes at the end of its statement, so the bytes are in the file before
  // the path is returned.
  static fs::path write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
};

// Each case runs twice: first with the service refusing, which serves the stored copy, then with
// the service answering, which must pass the answer through and keep the row's media path.
TEST_F(MediaInvoke, StoredCopiesCarryOnlyTheMediaFilesOfTheScope) {
  auto dir = files_dir();
  ASSERT_TRUE(dir);
  // In base64 the bytes 01 02 03 give "AQID" and the byte 04 left over gives "BA==", which is the
  // data URL expected below.
  const fs::path audio = write(*dir / "art_a1.mp3", std::string("\x01\x02\x03\x04", 4));
  const fs::path video = write(*dir / "art_v1.mp4", "v");
  const fs::path outside = write(home_->home() / "elsewhere" / "secret.mp3", "secret");
  // The folder must exist, because the path below climbs out of it with ".." steps.
  fs::create_directories(*dir / "sub");
  // Inside by its spelling, outside once resolved.
  const fs::path sneaky = *dir / "sub" / fs::relative(outside, *dir / "sub");
  std::error_code ec;
  fs::create_symlink(outside, *dir / "link.mp3", ec);
  // Without the link, case a6 would still get its expected answer, as a missing file does in a7,
  // and would prove nothing about links.
  ASSERT_FALSE(ec) << ec.message();
  const fs::path big = *dir / "art_big.mp3";
  write(big, "");
  // One byte over the limit of 32 MiB, that is 33,554,433 bytes; a file of exactly the limit would
  // still be inlined.
  fs::resize_file(big, (std::uintmax_t{32} << 20) + 1);
  // Never created: a video's path is reported even when the file is gone.
  const fs::path gone = *dir / "art_gone.mp4";

  // Keys stand in alphabetical order here and in the expected answers, since the answers are
  // compared as text and the JSON library writes object keys sorted.
  const std::string anim = R"({"timeline":{"audioUrl":"https://x/a.mp3","n":1},"title":"A"})";
  struct Case {
    std::string command, kind, set, content;
    std::optional<fs::path> media;
    std::string served;  // offline answer
  };
  // a/1 and a2 inline the audio, with or without an earlier audioUrl; a3 has no timeline object to
  // put it in. a4 to a6 lead outside the folder by plain path, ".." and link. a7 cannot be read
  // and a8 is too large to inline. v1 replaces an old localMediaPath, and v2 turns a null copy
  // into an object.
  const std::vector<Case> cases = {
      {"get_animvideo", "animvideo", "a/1", anim, audio,
       R"({"timeline":{"audioUrl":"data:audio/mpeg;base64,AQIDBA==","n":1},"title":"A"})"},
      {"get_animvideo", "animvideo", "a2", R"({"timeline":{}})", audio,
       R"({"timeline":{"audioUrl":"data:audio/mpeg;base64,AQIDBA=="}})"},
      {"get_animvideo", "animvideo", "a3", R"({"timeline":"t"})", audio, R"({"timeline":"t"})"},
      {"get_animvideo", "animvideo", "a4", anim, outside, anim},
      {"get_animvideo", "animvideo", "a5", anim, sneaky, anim},
      {"get_animvideo", "animvideo", "a6", anim, *dir / "link.mp3", anim},
      {"get_animvideo", "animvideo", "a7", anim, *dir / "art_none.mp3", anim},
      {"get_animvideo", "animvideo", "a8", anim, big,
       R"({"localMediaPath":")" + big.string() +
           R"(","timeline":{"audioUrl":"https://x/a.mp3","n":1},"title":"A"})"},
      {"get_video", "video", "v1", R"({"videoUrl":"https://x/v.mp4","localMediaPath":"old"})",
       video, R"({"localMediaPath":")" + video.string() + R"(","videoUrl":"https://x/v.mp4"})"},
      {"get_video", "video", "v2", "null", video,
       R"({"localMediaPath":")" + video.string() + "\"}"},
      {"get_video", "video", "v3", R"({"videoUrl":"u"})", gone,
       R"({"localMediaPath":")" + gone.string() + R"(","videoUrl":"u"})"},
      {"get_video", "video", "v4", R"({"videoUrl":"u"})", std::nullopt, R"({"videoUrl":"u"})"},
      {"get_podcast", "podcast", "p1", R"({"audioUrl":"u"})", outside, R"({"audioUrl":"u"})"},
      {"get_podcast", "podcast", "p2", R"({"audioUrl":"u"})", audio,
       R"({"audioUrl":"u","localMediaPath":")" + audio.string() + "\"}"},
  };
  const std::map<std::string, std::string> segment = {
      {"get_animvideo", "animvideos"}, {"get_video", "videos"}, {"get_podcast", "podcasts"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.set);
    store(c.kind, c.set, c.content, c.media);
    const json args = {{"moduleId", "m 1"}, {"setId", c.set}};
    const std::string path =
        "/modules/m%201/" + segment.at(c.command) + "/" + (c.set == "a/1" ? "a%2F1" : c.set);
    // A refused request is enough to fall back on the stored copy; the command then still ends
    // with status 0.
    svc_->on("GET", path, Reply::json(404, json::object()));
    auto r = home_->run(c.command, args);
    EXPECT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_EQ(r.output, c.served);

    // Online the answer comes back as sent, and is stored; the media path stays in the row.
    svc_->on("GET", path, Reply::text(200, c.content));
    r = home_->run(c.command, args);
    // The stored media path is not mixed into a fresh answer: v1 comes back with the service's own
    // "old" value.
    EXPECT_EQ(r.output, json::parse(c.content).dump());
    // Storing the fresh answer must leave media_path alone, or an online look at an item would
    // lose its downloaded file.
    auto row = artifact_cache_get(c.kind, c.set);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->media_path,
              c.media ? std::optional<std::string>(c.media->string()) : std::nullopt);
  }

  // The service refuses and there is no database: the cache's text, not the request's.
  svc_->on("GET", "/modules/m/videos/v1", Reply::json(500, testing::failing_body()));
  EXPECT_EQ(home_->run_without_database("get_video", {{"moduleId", "m"}, {"setId", "v1"}}).error,
            "db not initialised");

  // Never fetched and the service unreachable: the network text.
  home_->set_api_base("http://127.0.0.1:1");
  auto r = home_->run("get_podcast", {{"moduleId", "m"}, {"setId", "never"}});
  // The working address is restored before the check, so that a failure leaves the fixture as it
  // was.
  home_->set_api_base(svc_->base_url());
  EXPECT_EQ(r.error, kNetworkText);
}

}  // namespace
}  // namespace orvanta::generation
