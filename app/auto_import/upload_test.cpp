#include "app/auto_import/upload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "app/auto_import/found_store.h"
#include "app/auto_import/records.h"
#include "testing/app/command_fixture.h"

namespace orvanta::auto_import {
namespace {

using orvanta::testing::RecordedRequest;
using orvanta::testing::Reply;
namespace fs = std::filesystem;

// Byte i is (i * 31 + seed) mod 256, so seed 1 gives 1, 32, 63 and so on. As 31 is odd, 256 bytes
// in a row take each value once, zero included, and a body cut at a zero byte would fail the
// comparison. Different seeds give different contents and so different hashes.
std::string content(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) & 0xFF);
  return s;
}

class UploadBatch : public cmdtest::ServiceTest {
 protected:
  // Writes the file under the fixture's folder and returns a job that points at it. The extension
  // keeps the case of the name, which the check of "Week 3 notes.PDF" relies on.
  UploadJob job(const std::string& name, const std::string& data,
                std::optional<std::string> title = std::nullopt) {
    fs::path p = root_ / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before an upload can read it.
    std::ofstream(p, std::ios::binary) << data;
    // The caller's hash is stale on purpose: the upload names the bytes it read.
    std::string ext = fs::path(name).extension().string();
    // extension() returns the dot as well: ".pdf" becomes "pdf". A name such as ".hidden" has no
    // extension and leaves the string empty.
    if (!ext.empty()) ext.erase(0, 1);
    return {p.string(), name, ext, "stale", "mod-1", std::move(title)};
  }
  // Waits for the last event of the batch (the batch runs on its own thread).
  std::vector<Json> wait_for_batch() {
    // 3000 rounds of 10 ms give the batch about 30 seconds. On a timeout the result is empty, so
    // callers must assert on it before they use back().
    for (int i = 0; i < 3000; ++i) {
      auto p = events_->payloads("auto-import-upload");
      if (!p.empty() && p.back()["finished"] == true) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the batch did not end";
    return {};
  }
  // POST /documents answers by file name: a storage target on the stand-in, or a duplicate.
  void serve_records() {
    // The id holds a space, so the completion call has to percent-encode it: "doc a.pdf" is
    // expected at /documents/doc%20a.pdf/complete. The number under "x-n" is there to show that a
    // header whose value is not a string is left out.
    svc_.on("POST", "/documents", [this](const RecordedRequest& r) {
      auto body = r.json();
      std::string name = body["filename"];
      if (name == "dup.pdf")
        return Reply::json(409,
                           {{"error", {{"code", "duplicate_document"}, {"message", "exists"}}}});
      return Reply::json(200, {{"id", "doc " + name},
                               {"upload",
                                {{"url", svc_.base_url() + "/storage/" + name + "?sig=secret"},
                                 {"headers", {{"x-amz-acl", "private"}, {"x-n", 5}}}}}});
    });
    // The 300 ms delay keeps the first batch running while the test asks for its state and tries
    // to start a second one. Without it those checks would race with the end of the batch.
    svc_.on("PUT", "/storage/a.pdf", Reply::empty(200).after_ms(300));
    svc_.on("PUT", "/storage/b.docx", Reply::empty(200).after_ms(300));
    svc_.on("PUT", "/storage/c.pptx", Reply::empty(200).after_ms(300));
    svc_.on("PUT", "/storage/s.pdf", Reply::empty(200));
  }
  // Shared with the batch thread, which emits into it. A test that runs several batches replaces
  // the log before each one.
  std::shared_ptr<cmdtest::EventLog> events_ = std::make_shared<cmdtest::EventLog>();
};

TEST_F(UploadBatch, ThreeFilesAgainstTheServiceAndStorage) {
  serve_records();
  svc_.on("POST", "/documents/doc%20a.pdf/complete", Reply::json(200, Json::object()));
  svc_.on("POST", "/documents/doc%20b.docx/complete", Reply::json(200, Json::object()));
  svc_.on("POST", "/documents/doc%20c.pptx/complete", Reply::json(200, Json::object()));
  svc_.on("POST", "/documents/auto-import/announce", Reply::json(200, {{"announced", true}}));
  const std::string a = content(3000, 1), b = content(4000, 2), c = content(5000, 3);
  auto started = auto_import_start_import(
      events_, {job("a.pdf", a), job("b.docx", b), job("c.pptx", c)}, std::string("fr"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, 3u);
  EXPECT_TRUE(auto_import_uploading());
  // A second batch is refused with the fixed text while the first is in flight, yet an empty list
  // of jobs is answered with 0 and no error.
  auto refused = auto_import_start_import(events_, {job("x.pdf", a)}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kImportRunningText);
  EXPECT_EQ(*auto_import_start_import(events_, {}, std::nullopt), 0u);

  auto events = wait_for_batch();
  EXPECT_FALSE(auto_import_uploading());
  ASSERT_EQ(events.size(), 4u);
  // Two workers report progress, so the test does not depend on the order of the first three
  // events. It asks that the counts 1, 2 and 3 each appear once.
  std::multiset<int> done;
  for (size_t i = 0; i < 3; ++i) {
    done.insert(events[i]["done"].get<int>());
    EXPECT_EQ(events[i]["finished"], false);
  }
  EXPECT_EQ(done, (std::multiset<int>{1, 2, 3}));
  // Comparing the whole text also catches an extra or missing field. The keys stand in
  // alphabetical order because the JSON object is sorted by key.
  EXPECT_EQ(events[3].dump(),
            R"({"announced":true,"done":3,"failed":0,"finished":true,"total":3})");

  // Each record names the bytes read.
  ASSERT_EQ(svc_.count("POST", "/documents"), 3u);
  // job() hands over "stale" as the hash, so finding that word would mean the caller's hash was
  // sent in place of the one computed from the bytes.
  EXPECT_EQ(svc_.last("POST", "/documents").json().dump().find("stale"), std::string::npos);
  for (const auto& [name, data] :
       {std::pair{"a.pdf", a}, std::pair{"b.docx", b}, std::pair{"c.pptx", c}}) {
    SCOPED_TRACE(name);
    auto put = svc_.last("PUT", std::string("/storage/") + name);
    EXPECT_EQ(put.body, data);
    // The query of the storage address must arrive unchanged, while the app's own authorization
    // and version headers must not go to the storage.
    EXPECT_EQ(put.query, "sig=secret");
    EXPECT_EQ(put.header("x-amz-acl"), "private");
    EXPECT_FALSE(put.has_header("x-n"));
    EXPECT_FALSE(put.has_header("authorization"));
    EXPECT_FALSE(put.has_header("x-app-version"));
  }
  // The workers' records can arrive in any order, so the one for a.pdf is looked up by name
  // instead of by position.
  Json body_a;
  for (const auto& r : svc_.requests("POST", "/documents"))
    if (r.json()["filename"] == "a.pdf") body_a = r.json();
  EXPECT_EQ(body_a, Json::parse(R"({"filename":"a.pdf","mime":"application/pdf","moduleId":"mod-1",
      "materialTitle":"a","fingerprint":"sha256:)" +
                                sha256_hex(a) + R"(","origin":"auto_import","language":"fr"})"));
  std::set<std::string> announced;
  const Json announce = svc_.last("POST", "/documents/auto-import/announce").json();
  for (const auto& id : announce["documentIds"]) announced.insert(id.get<std::string>());
  EXPECT_EQ(announced, (std::set<std::string>{"doc a.pdf", "doc b.docx", "doc c.pptx"}));
  auto uploaded = auto_import_load_uploaded();
  EXPECT_EQ(std::set<std::string>(uploaded.begin(), uploaded.end()),
            (std::set<std::string>{sha256_hex(a), sha256_hex(b), sha256_hex(c)}));
}

// A duplicate counts as done and not as failed. Its hash joins the uploaded set although nothing
// goes to the storage, and it has no id to announce. The syllabus is uploaded in full but kept out
// of the announcement, so with these two files no announce request is made at all.
TEST_F(UploadBatch, DuplicateAndSyllabusAreNotAnnounced) {
  serve_records();
  svc_.on("POST", "/documents/doc%20s.pdf/complete", Reply::json(200, Json::object()));
  const std::string d = content(2000, 4), s = content(2100, 5);
  ASSERT_TRUE(auto_import_start_import(
      events_, {job("dup.pdf", d), job("s.pdf", s, std::string("Syllabus 2024"))},
      std::string("")));
  auto events = wait_for_batch();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().dump(),
            R"({"announced":false,"done":2,"failed":0,"finished":true,"total":2})");
  EXPECT_EQ(svc_.count("PUT", "/storage/dup.pdf"), 0u);
  EXPECT_EQ(svc_.count("POST", "/documents/auto-import/announce"), 0u);
  Json syllabus;
  for (const auto& r : svc_.requests("POST", "/documents"))
    if (r.json()["filename"] == "s.pdf") syllabus = r.json();
  EXPECT_EQ(syllabus["materialTitle"], "Syllabus 2024");
  EXPECT_EQ(syllabus["materialKind"], "syllabus");
  EXPECT_FALSE(syllabus.contains("origin"));
  EXPECT_FALSE(syllabus.contains("language"));
  auto uploaded = auto_import_load_uploaded();
  EXPECT_EQ(std::set<std::string>(uploaded.begin(), uploaded.end()),
            (std::set<std::string>{sha256_hex(d), sha256_hex(s)}));
}

// Each case breaks another step, and both files of the batch must fail in it. A failed file still
// counts as done, so the last event reads done 2, failed 2, and the hash must stay out of the
// uploaded set so that the file can be offered again.
TEST_F(UploadBatch, EveryFileFailing) {
  const std::string x = content(1500, 6);
  struct Case {
    const char* what;
    Reply record;
    Reply storage;
  } cases[] = {
      {"record refused", Reply::json(500, {{"error", {{"message", "duplicate_document"}}}}),
       Reply::empty(200)},
      {"no id", Reply::json(200, {{"upload", {{"url", "http://127.0.0.1:1/"}}}}),
       Reply::empty(200)},
      {"no url", Reply::json(200, {{"id", "d"}, {"upload", {{"method", "PUT"}}}}),
       Reply::empty(200)},
      {"bad method", Reply::json(200, {{"id", "d"}, {"upload", {{"method", "P T"}}}}),
       Reply::empty(200)},
      {"not http", Reply::json(200, {{"id", "d"}, {"upload", {{"url", "file:///etc/passwd"}}}}),
       Reply::empty(200)},
      {"storage 403",
       Reply::json(200, {{"id", "d"}, {"upload", {{"url", svc_.base_url() + "/storage/f?k=s"}}}}),
       Reply::empty(403)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    svc_.clear_requests();
    svc_.on("POST", "/documents", c.record);
    svc_.on("PUT", "/storage/f", c.storage);
    // A fresh log for each case: in the old one the last event is already a finished one, and
    // wait_for_batch would return at once with the previous result.
    events_ = std::make_shared<cmdtest::EventLog>();
    ASSERT_TRUE(
        auto_import_start_import(events_, {job("f1.pdf", x), job("f2.pdf", x)}, std::nullopt));
    auto events = wait_for_batch();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().dump(),
              R"({"announced":false,"done":2,"failed":2,"finished":true,"total":2})");
    // The running state must be released after a batch in which nothing succeeded, or the next
    // case could not start.
    EXPECT_FALSE(auto_import_uploading());
    EXPECT_EQ(svc_.count("POST", "/documents/auto-import/announce"), 0u);
    EXPECT_TRUE(auto_import_load_uploaded().empty());
  }
}

// Here the error text itself is the result. A path that looks like a file URL is opened as a plain
// local path, so it fails like a missing file.
TEST_F(UploadBatch, OneFileFailures) {
  svc_.on(
      "POST", "/documents",
      Reply::json(200, {{"id", "d"}, {"upload", {{"url", svc_.base_url() + "/storage/f?k=s"}}}}));
  svc_.on("PUT", "/storage/f", Reply::empty(403));
  struct Case {
    UploadJob job;
    std::string error;
  } cases[] = {
      {job("g.pdf", "x"), "storage upload failed (403)"},
      {{(root_ / "missing.pdf").string(), "missing.pdf", "pdf", "", "m", std::nullopt},
       "No such file or directory"},
      {{"file:///no", "x", "pdf", "", "m", std::nullopt}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job.path);
    auto r = auto_import_upload_file(c.job, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // A storage target that cannot be reached: the text names it without its query.
  svc_.on(
      "POST", "/documents",
      Reply::json(200, {{"id", "d"}, {"upload", {{"url", "http://127.0.0.1:1/o?X-Sig=secret"}}}}));
  // The reply points at port 1 of the local machine, where a refused connection is expected. The
  // address must stay in the text for diagnosis, but the query, which carries the signature, must
  // not.
  auto unreachable = auto_import_upload_file(job("h.pdf", "x"), std::nullopt);
  ASSERT_FALSE(unreachable);
  EXPECT_NE(unreachable.error().find("http://127.0.0.1:1/o"), std::string::npos);
  EXPECT_EQ(unreachable.error().find("secret"), std::string::npos);
  // Puts back the reachable target, so that the size cases below can get as far as the storage's
  // 403.
  svc_.on(
      "POST", "/documents",
      Reply::json(200, {{"id", "d"}, {"upload", {{"url", svc_.base_url() + "/storage/f?k=s"}}}}));

  // The size cap: 50 MiB is sent, one byte more is not read on.
  for (auto [size, error] :
       {std::pair<std::uint64_t, const char*>{kMaxUploadBytes + 1, "too large"},
        {kMaxUploadBytes, "storage upload failed (403)"}}) {
    UploadJob big = job("big.pdf", "");
    // Sets the length without writing the content. At exactly 52428800 bytes the error is the
    // storage's 403, which shows that the file passed the cap and was sent; at 52428801 it is "too
    // large".
    fs::resize_file(big.path, size);
    auto r = auto_import_upload_file(big, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
  }
  // The title is the name without its last extension, and the upper-case "PDF" gets the general
  // mime type. With no language given, the key is absent.
  EXPECT_EQ(
      upload_record_body(job("Week 3 notes.PDF", "x"), "h", std::nullopt),
      Json::parse(
          R"({"filename":"Week 3 notes.PDF","mime":"application/octet-stream","moduleId":"mod-1",
               "materialTitle":"Week 3 notes","fingerprint":"sha256:h","origin":"auto_import"})"));
  // Just the last extension is cut, so "archive.tar.gz" gives "archive.tar". A name that is
  // nothing but a leading dot and text is kept whole instead of giving an empty title.
  EXPECT_EQ(upload_record_body(job("archive.tar.gz", "x"), "h", std::nullopt)["materialTitle"],
            "archive.tar");
  EXPECT_EQ(upload_record_body(job(".hidden", "x"), "h", std::nullopt)["materialTitle"], ".hidden");
}

}  // namespace
}  // namespace orvanta::auto_import
