/*
 * Runs the downloads against a fake service and checks the returned paths, the files on disk, the
 * cache tables and the requests that were made. Tests script the replies through svc, call the
 * real functions, and then often call them again to show that stored items cause no new traffic.
 * DocTest supplies a signed-in session and collects the progress events.
 */
#include "app/library/document_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/db/kv.h"
#include "app/library/transfer.h"
#include "testing/app/service_fixture.h"

namespace orvanta::library {
namespace {
namespace fs = std::filesystem;
using testing::StreamPiece;
using testutil::exec_sql;
using testutil::query_text;
using testutil::RecordedRequest;
using testutil::Reply;

class DocTest : public testutil::ApiTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first; the token "acc" stored next is the one expected in the
    // authorization header later.
    ApiTest::SetUp();
    stored_session("acc", "ref");
  }
  std::string file_url(const std::string& p) { return svc.base_url() + p; }
  // Keeps only download progress, in the order sent, so that first and last event can be checked.
  std::vector<Json> progress() {
    std::vector<Json> out;
    for (const auto& [name, payload] : handle->events)
      if (name == "file-download-progress") out.push_back(payload);
    return out;
  }
};

TEST_F(DocTest, ConcurrentCallsShareOneDownloadWithThrottledProgress) {
  exec_sql(
      "INSERT INTO documents (id, mime, filename) VALUES ('42', 'application/pdf', 'Slides.PDF')");
  svc.on("GET", "/documents/42/download-url", Reply::json(200, {{"url", file_url("/blob/42")}}));
  std::vector<StreamPiece> pieces;
  const std::string block(50000, 'x');
  // Twelve pieces of 50000 bytes make the 600000 expected below. The pauses stretch the transfer
  // to about 360 ms, long enough for the two calls to overlap and for throttling to show.
  for (int i = 0; i < 12; ++i) {
    pieces.emplace_back();
    pieces.back().data = block;
    pieces.back().pause_ms = 30;
  }
  svc.on("GET", "/blob/42", Reply::sse(pieces));

  // Both slots start as errors, so a call that never ran cannot pass for a success.
  std::vector<Result<std::string>> got(2, Err(std::string("not run")));
  const auto began = std::chrono::steady_clock::now();
  std::thread t1([&] { got[0] = download_document("42"); });
  std::thread t2([&] { got[1] = download_document("42"); });
  t1.join();
  t2.join();
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - began)
                              .count();
  ASSERT_TRUE(got[0]) << got[0].error();
  ASSERT_TRUE(got[1]) << got[1].error();
  EXPECT_EQ(*got[0], *got[1]);
  EXPECT_EQ(fs::path(*got[0]).filename(), "42.pdf");
  EXPECT_EQ(fs::file_size(*got[0]), 600000u);
  // The temporary .part file must be gone once the download is complete.
  EXPECT_FALSE(fs::exists(fs::path(*got[0]).replace_extension("part")));
  EXPECT_EQ(svc.count("GET", "/documents/42/download-url"), 1u);
  EXPECT_EQ(svc.count("GET", "/blob/42"), 1u);
  // The session token goes to the service's own endpoint but not to the file URL it hands out.
  EXPECT_EQ(svc.last("GET", "/blob/42").header("authorization"), "");
  EXPECT_EQ(svc.last("GET", "/documents/42/download-url").header("authorization"), "Bearer acc");
  EXPECT_EQ(query_text("SELECT local_path FROM doc_cache WHERE doc_id='42'"), *got[0]);

  auto events = progress();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["done"], 0);
  EXPECT_EQ(events.back()["done"], 600000);
  EXPECT_EQ(events.back()["total"], 0);  // a chunked answer announces no length
  EXPECT_EQ(events.back()["key"], "42");
  // At most one event per 100 ms between the first and the last.
  EXPECT_LE(static_cast<long>(events.size()), 2 + elapsed_ms / 100);
  EXPECT_LT(events.size(), 12u);  // fewer than one per piece

  // Cached: no request at all, even without the documents row.
  exec_sql("DELETE FROM documents");
  // Forgets the earlier requests, so the count below covers the cached call alone.
  svc.clear_requests();
  EXPECT_EQ(*download_document("42"), *got[0]);
  EXPECT_EQ(svc.requests().size(), 0u);
  // A recorded file that has gone is fetched again.
  fs::remove(*got[0]);
  svc.on("GET", "/blob/42", Reply::text(200, "again"));
  auto again = download_document("42");
  ASSERT_TRUE(again);
  // With the documents row deleted there is no type or file name left, hence .bin where the first
  // download gave .pdf.
  EXPECT_EQ(fs::path(*again).filename(), "42.bin");
}

TEST_F(DocTest, RefusedIdsAndFailedTransfers) {
  for (const char* bad : {"../x", "a/b", "", ".."}) {
    auto r = download_document(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "invalid document id");
  }
  // The bad ids are refused before anything is sent.
  EXPECT_EQ(svc.requests().size(), 0u);
  svc.on("GET", "/documents/7/download-url", Reply::json(200, {{"link", "x"}}));
  EXPECT_EQ(download_document("7").error(), "no url in download-url response");
  svc.on("GET", "/documents/7/download-url", Reply::json(200, {{"url", file_url("/blob/7")}}));
  svc.on("GET", "/blob/7", Reply::text(403, "no"));
  EXPECT_EQ(download_document("7").error(), "download failed (403)");
  // The URL comes from the service's answer, and a scheme other than http or https is refused even
  // so.
  svc.on("GET", "/documents/7/download-url", Reply::json(200, {{"url", "file:///etc/passwd"}}));
  EXPECT_EQ(download_document("7").error(), "only http and https URLs can be fetched");
  svc.on("GET", "/documents/7/download-url", Reply::json(200, {{"url", file_url("/blob/7")}}));
  // The body ends early, which must count as a failure and leave no partial file.
  svc.on("GET", "/blob/7", Reply::text(200, "abcdef").truncated());
  EXPECT_FALSE(download_document("7"));
  EXPECT_FALSE(fs::exists(*files_dir() / "7.part"));
  // None of the failures above may leave a cache row, or a later call would take the document as
  // present.
  EXPECT_EQ(query_text("SELECT count(*) FROM doc_cache"), "0");
}

TEST_F(DocTest, PreviewsAndReferencePaths) {
  // Previews accept digits only, which is stricter than the check for documents.
  EXPECT_EQ(fetch_document_preview("12a").error(), "invalid document id");
  // An image type without an extension of its own is stored as png, while the type the service
  // sent is passed on unchanged.
  svc.on(
      "GET", "/documents/5/preview",
      Reply::json(200, {{"kind", "image"}, {"url", file_url("/p/5")}, {"mime", "image/svg+xml"}}));
  svc.on("GET", "/p/5", Reply::text(200, "<svg/>"));
  auto p = fetch_document_preview("5");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)["mime"], "image/svg+xml");
  EXPECT_EQ(fs::path((*p)["path"].get<std::string>()).filename(), "5.png");
  // Plants a second preview beside 5.png to show that the pdf is preferred. The request count
  // stays at 1 because both calls after the first need only the disk.
  std::ofstream(*files_dir() / "previews" / "5.pdf") << "%PDF";
  auto both = fetch_document_preview("5");
  EXPECT_EQ((*both)["kind"], "pdf");
  EXPECT_EQ(svc.count("GET", "/documents/5/preview"), 1u);
  // An empty URL means there is no preview, whatever kind the answer names.
  svc.on("GET", "/documents/6/preview", Reply::json(200, {{"kind", "pdf"}, {"url", ""}}));
  EXPECT_EQ(*fetch_document_preview("6"), Json({{"kind", "none"}}));

  EXPECT_EQ(*module_reference_path("a/b", "mindmap"), "/modules/a%2Fb/mindmap");
  EXPECT_EQ(module_reference_path("m", "MindMap").error(), "invalid reference kind: MindMap");
}

TEST_F(DocTest, OfflineDownloadRunsAtMostFiveJobsAndSkipsWhatItHas) {
  // Eight documents are more than the five workers, so the limit is really put to the test.
  nlohmann::json docs = nlohmann::json::array();
  for (int i = 1; i <= 8; ++i) docs.push_back({{"id", std::to_string(i)}});
  // Some entries are bad on purpose: a quiz with a numeric id, a podcast id that would leave the
  // folder, and a reference of unknown kind. They must not stop the good ones.
  svc.on("GET", "/library",
         Reply::json(200,
                     {{"documents", docs},
                      {"quizzes", {{{"id", "q1"}, {"moduleId", "m1"}}, {{"id", 5}}}},
                      {"podcasts",
                       {{{"id", "p1"}, {"moduleId", "m1"}}, {{"id", "../p2"}, {"moduleId", "m1"}}}},
                      {"references", {{{"id", "r1"}, {"moduleId", "m1"}, {"kind", "Other"}}}},
                      {"materialNotes", {{{"materialId", "mat"}, {"mode", "short"}}}}}));
  std::atomic<int> running{0}, peak{0};
  svc.on("GET", "/documents/*", [&](const RecordedRequest& r) {
    int now = ++running;
    // Raises peak to the highest number of handlers seen at once. A failed exchange reloads seen,
    // so the loop ends as soon as another thread has stored an equal or higher value.
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // Holds the request open so that the workers overlap; without it the peak might never reach 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    --running;
    // "/documents/" is 11 characters long, so "/documents/7/download-url" yields "7".
    std::string id = r.path.substr(11, r.path.find('/', 11) - 11);
    return Reply::json(200, {{"url", file_url("/blob/" + id)}});
  });
  svc.on("GET", "/blob/*", Reply::text(200, "file"));
  svc.on("GET", "/modules/m1/quizzes/q1", Reply::json(200, {{"q", 1}}));
  svc.on("GET", "/modules/m1/podcasts/p1", Reply::json(200, {{"audioUrl", file_url("/audio/p1")}}));
  svc.on("GET", "/modules/m1/podcasts/..%2Fp2",
         Reply::json(200, {{"audioUrl", file_url("/audio/p2")}}));
  svc.on("GET", "/audio/p1", Reply::text(200, "mp3"));
  svc.on("GET", "/materials/mat/notes", Reply::json(200, {{"notes", "n"}}));

  ASSERT_TRUE(download_offline());
  EXPECT_LE(peak.load(), 5);
  EXPECT_GE(peak.load(), 2);
  EXPECT_EQ(query_text("SELECT count(*) FROM doc_cache"), "8");
  EXPECT_EQ(query_text("SELECT content FROM artifact_cache WHERE kind='quiz' AND set_id='q1'"),
            "{\"q\":1}");
  EXPECT_EQ(query_text("SELECT media_path FROM artifact_cache WHERE set_id='p1'"),
            (*files_dir() / "art_p1.mp3").string());
  // The detail of the podcast with the unusable id is kept, but its audio is neither stored nor
  // requested.
  EXPECT_EQ(
      query_text("SELECT coalesce(media_path, 'none') FROM artifact_cache WHERE set_id='../p2'"),
      "none");
  EXPECT_EQ(svc.count("GET", "/audio/p2"), 0u);
  EXPECT_EQ(
      query_text("SELECT module_id FROM artifact_cache WHERE kind='notes' AND set_id='mat:short'"),
      "mat");
  EXPECT_EQ(query_text("SELECT count(*) FROM artifact_cache WHERE kind='reference'"), "0");

  // A second run fetches only what is missing.
  svc.clear_requests();
  ASSERT_TRUE(download_offline());
  EXPECT_EQ(svc.count("GET", "/modules/m1/quizzes/q1"), 0u);
  EXPECT_EQ(svc.count("GET", "/modules/m1/podcasts/p1"), 0u);
  EXPECT_EQ(svc.requests("GET", "/blob/1").size(), 0u);

  // Only a failure of the library list itself makes the whole run fail.
  svc.on("GET", "/library", Reply::json(500, {{"code", "down"}, {"message", "later"}}));
  EXPECT_FALSE(download_offline());
}

}  // namespace
}  // namespace orvanta::library
