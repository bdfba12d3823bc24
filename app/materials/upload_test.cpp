/*
 * Runs the upload commands by name against a fake HTTP service and compares the requests it
 * recorded, the events emitted and the text of each result. The fixture shortens the process-wide
 * upload timings, so that stalls and retries finish quickly, and restores them afterwards. Between
 * them the tests follow a document along each way out: directly to storage, in parts through the
 * API, as an office form and as a textbook. They also check which inputs are refused before a
 * request is made.
 */
#include "app/materials/upload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/base64.h"
#include "app/materials/materials_control.h"
#include "testing/app/command_fixture.h"

namespace orvanta {
namespace {

using cmdtest::call;
using cmdtest::EventLog;
using orvanta::testing::RecordedRequest;
using orvanta::testing::Reply;

// Repeatable bytes 3, 10, 17 and so on. As 7 is odd, 256 steps run through every byte value, so
// NUL and line breaks are covered. A part starting at 40000 begins 64 steps into that cycle, so
// misplaced parts would show.
std::string document(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

class UploadTest : public cmdtest::ServiceTest {
 protected:
  // A stall shows after about 300 ms, checked every 50 ms, and retries follow each other without a
  // pause.
  void SetUp() override {
    ServiceTest::SetUp();
    UploadTimings fast;
    fast.watch_interval = std::chrono::milliseconds(50);
    fast.stall_after = std::chrono::milliseconds(300);
    fast.first_retry_pause = std::chrono::milliseconds(0);
    fast.second_retry_pause = std::chrono::milliseconds(0);
    control::set_upload_timings(fast);
  }
  // The timings belong to the process, not to the fixture, so leaving them short would affect
  // later tests.
  void TearDown() override {
    control::set_upload_timings(UploadTimings{});
    ServiceTest::TearDown();
  }
  // The method is in lower case to exercise the upper-casing, and the URL has a query so that
  // error texts can be checked for its absence. Without doc_id there is no fallback, and the
  // direct error is what the caller sees.
  Json put_args(const std::string& bytes, const char* doc_id = nullptr) {
    Json a{{"url", svc_.base_url() + "/storage/obj?X-Sig=secret"},
           {"method", "put"},
           {"headers", {{"x-amz-acl", "private"}}},
           {"data", base64_encode(bytes)}};
    if (doc_id) a["docId"] = doc_id;
    return a;
  }
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
};

// Each case gives a command with its arguments and the one request it should cause. An empty body
// field means that the request must have no body at all.
TEST_F(UploadTest, RegistrationAndStagingSendTheirBodies) {
  struct Case {
    const char* command;
    const char* args;
    const char* method;
    const char* path;
    const char* query;
    const char* body;
  };
  // The expected bodies list their keys alphabetically, because the comparison is on dumped text
  // and the JSON object sorts its keys. Fields that must be dropped, such as an empty module id or
  // a null material id, are simply missing there.
  const Case cases[] = {
      {"create_upload", R"({"filename":"a.pdf","mime":"application/pdf","moduleId":""})", "POST",
       "/documents", "", R"({"filename":"a.pdf","mime":"application/pdf"})"},
      {"create_upload",
       R"({"filename":"a","mime":"m","moduleId":"m1","materialTitle":"","materialId":null,"language":"fr","fingerprint":"","replaces":" ","allowDuplicate":true})",
       "POST", "/documents", "",
       R"({"filename":"a","fingerprint":"","language":"fr","materialTitle":"","mime":"m","moduleId":"m1","replaces":" "})"},
      {"create_upload",
       R"({"filename":"a","mime":"m","moduleId":"m1","replaces":"","allowDuplicate":true})", "POST",
       "/documents", "", R"({"allowDuplicate":true,"filename":"a","mime":"m","moduleId":"m1"})"},
      {"create_upload", R"({"filename":"a","mime":"m","moduleId":"m1","allowDuplicate":false})",
       "POST", "/documents", "", R"({"filename":"a","mime":"m","moduleId":"m1"})"},
      {"complete_upload", R"({"docId":"a/b c"})", "POST", "/documents/a%2Fb%20c/complete", "", ""},
      {"document_status", R"({"docId":"d1"})", "GET", "/documents/d1", "", ""},
      {"keep_near_duplicate", R"({"docId":"d1"})", "POST", "/documents/d1/near-duplicate/keep", "",
       ""},
      {"commit_staging",
       R"({"key":"k","filename":"f","moduleId":"","materialTitle":" T ","replaces":"r1","allowDuplicate":true})",
       "POST", "/documents/staging/commit", "",
       R"({"filename":"f","key":"k","materialTitle":" T ","moduleId":"","replaces":"r1"})"},
      {"commit_staging",
       R"({"key":"k","filename":"f","moduleId":"m","materialTitle":"T","allowDuplicate":true,"fingerprint":""})",
       "POST", "/documents/staging/commit", "",
       R"({"allowDuplicate":true,"filename":"f","fingerprint":"","key":"k","moduleId":"m"})"},
      {"commit_staging",
       R"({"key":"k","filename":"f","moduleId":"m","materialTitle":"  ","replaces":"r"})", "POST",
       "/documents/staging/commit", "",
       R"({"filename":"f","key":"k","moduleId":"m","replaces":"r"})"},
      {"discard_staging", R"({"key":"a&b=c"})", "DELETE", "/documents/staging", "key=a%26b%3Dc",
       ""},
      {"document_removal_impact", R"({"id":"a/b c"})", "GET", "/documents/a%2Fb%20c/removal-impact",
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // Clears what earlier cases recorded, so that the count of 1 below belongs to this case alone.
    svc_.clear_requests();
    svc_.on(c.method, c.path, Reply::empty(200));
    auto r = call(c.command, Json::parse(c.args));
    // An empty 200 answer to these calls reads as null, not as an error.
    EXPECT_EQ(text_of(r), "null");
    auto reqs = svc_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].query, c.query);
    if (*c.body)
      EXPECT_EQ(reqs[0].json().dump(), c.body);
    else
      EXPECT_EQ(reqs[0].body, "");
  }
  // An API error with a code and details reaches the caller as the code, a colon and the details
  // as JSON.
  svc_.on(
      "POST", "/documents",
      Reply::json(409, {{"error", {{"code", "duplicate_document"}, {"details", {{"id", "d9"}}}}}}));
  EXPECT_EQ(text_of(call("create_upload", {{"filename", "a"}, {"mime", "m"}, {"moduleId", "x"}})),
            R"(error: duplicate_document:{"id":"d9"})");
}

TEST_F(UploadTest, DirectTransferCarriesOnlyTheGivenHeadersAndReportsProgress) {
  svc_.on("PUT", "/storage/obj", Reply::empty(200));
  // Larger than the 65536-byte report step, so progress does not depend on the final report alone.
  const std::string doc = document(100000);
  auto r = call("put_upload", put_args(doc, "d1"), events_);
  EXPECT_EQ(text_of(r), "null");
  auto req = svc_.last("PUT", "/storage/obj");
  EXPECT_EQ(req.body, doc);
  EXPECT_EQ(req.header("content-length"), "100000");
  EXPECT_EQ(req.header("x-amz-acl"), "private");
  // The storage host must see neither the access token nor the app's own headers, only those given
  // with the upload.
  EXPECT_FALSE(req.has_header("authorization"));
  EXPECT_FALSE(req.has_header("x-app-channel"));
  EXPECT_FALSE(req.has_header("x-app-version"));
  auto progress = events_->payloads("upload-progress");
  ASSERT_FALSE(progress.empty());
  // The first report comes only after more than 65535 bytes, however small the client's reads are.
  EXPECT_GT(progress.front()["sent"].get<int>(), 65535);
  EXPECT_EQ(progress.back(), (Json{{"sent", 100000}, {"total", 100000}}));
  // A document id was given, yet a successful direct transfer must not open a session for parts.
  EXPECT_EQ(svc_.count("POST", "/documents/d1/chunks"), 0u);
}

TEST_F(UploadTest, RefusedInputsSendNothing) {
  struct Case {
    const char* what;
    Json patch;
    std::string error;
  };
  // Each patch replaces one argument of an otherwise good call. Offset 4 in the first case is the
  // line break itself, symbol 10; "QUI" lacks its closing "=".
  const Case cases[] = {
      {"line break in data", {{"data", "QUJD\nRA=="}}, "Invalid symbol 10, offset 4."},
      {"missing padding", {{"data", "QUI"}}, "Invalid padding"},
      {"empty method", {{"method", ""}}, "invalid HTTP method"},
      {"method with a space", {{"method", "P UT"}}, "invalid HTTP method"},
      {"header value with CR LF",
       {{"headers", {{"x-a", "v\r\nInjected: 1"}}}},
       "builder error for url (" + svc_.base_url() + "/storage/obj)"},
      {"header name not a token",
       {{"headers", {{"x a", "v"}}}},
       "builder error for url (" + svc_.base_url() + "/storage/obj)"},
      {"file url", {{"url", "file:///etc/passwd"}}, "builder error for url (file:///etc/passwd)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No document id is passed: with one, a refused URL or header would lead to the fallback
    // instead of this error.
    Json args = put_args("abcd");
    for (auto& [k, v] : c.patch.items()) args[k] = v;
    EXPECT_EQ(text_of(call("put_upload", args)), "error: " + c.error);
  }
  // Checked once after the loop, so it covers every case together.
  EXPECT_EQ(svc_.requests().size(), 0u);
  EXPECT_EQ(redact_url("https://user:pw@store.example/a/b?sig=1#f"), "https://store.example/a/b");
}

TEST_F(UploadTest, FailedDirectTransferFallsBackToPartsThroughTheApi) {
  svc_.on("PUT", "/storage/obj", Reply::empty(500));
  // The id "d/1" and the upload id "u+=" both contain characters that must be escaped, in the path
  // and in the query. The part size gives 100000 bytes three parts.
  svc_.on("POST", "/documents/d%2F1/chunks",
          Reply::json(200, {{"uploadId", "u+="}, {"partBytes", 40000}}));
  svc_.on("PUT", "/documents/d%2F1/chunks/*", Reply::empty(200));
  svc_.on("POST", "/documents/d%2F1/chunks/complete", Reply::empty(200));
  const std::string doc = document(100000);
  ::testing::internal::CaptureStderr();
  auto r = call("put_upload", put_args(doc, "d/1"), events_);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text_of(r), "null");
  EXPECT_NE(log.find("[upload] direct upload failed (storage upload failed (500)); sending through "
                     "the API in pieces"),
            std::string::npos)
      << log;
  std::vector<size_t> sizes;
  std::string joined;
  for (const auto& req : svc_.requests()) {
    // Skips the failed PUT to storage, which carries the whole document, and keeps only the parts.
    if (req.method != "PUT" || req.path.rfind("/documents/", 0) != 0) continue;
    sizes.push_back(req.body.size());
    joined += req.body;
    EXPECT_EQ(req.query, "uploadId=u%2B%3D");
    EXPECT_EQ(req.header("content-type"), "application/octet-stream");
    // Unlike the storage transfer, the parts go to the API and so need the token and the app
    // headers.
    EXPECT_EQ(req.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(req.header("x-app-version"), "0.1.0");
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{40000, 40000, 20000}));
  // Joined in the order of arrival, so this also proves that the parts were sent in sequence and
  // without gaps.
  EXPECT_EQ(joined, doc);
  EXPECT_EQ(svc_.last("PUT", "/documents/d%2F1/chunks/3").path, "/documents/d%2F1/chunks/3");
  EXPECT_EQ(svc_.last("POST", "/documents/d%2F1/chunks/complete").query, "uploadId=u%2B%3D");
  // The UI sees the count start again at 0 for the parts and end at the total.
  auto progress = events_->payloads("upload-progress");
  // A reader reports only after handing out bytes, so an event with 0 can come only from the start
  // of the fallback.
  bool reset = false;
  for (const auto& p : progress) reset |= p == Json{{"sent", 0}, {"total", 100000}};
  EXPECT_TRUE(reset);
  EXPECT_EQ(progress.back(), (Json{{"sent", 100000}, {"total", 100000}}));
}

TEST_F(UploadTest, APartThatFailsThreeTimesAbortsTheSession) {
  svc_.on("PUT", "/storage/obj", Reply::empty(503));
  // A fractional part size is ignored, so the default of 8 MiB applies and the 1000 bytes fit into
  // one part.
  svc_.on("POST", "/documents/d1/chunks",
          Reply::json(200, {{"uploadId", "u1"}, {"partBytes", 1.5}}));
  // Three different messages show which try the final error comes from: the last one.
  svc_.on("PUT", "/documents/d1/chunks/1",
          {Reply::json(500, {{"error", {{"message", "first"}}}}),
           Reply::json(500, {{"error", {{"message", "second"}}}}),
           Reply::json(500, {{"error", {{"message", "third"}}}})});
  svc_.on("DELETE", "/documents/d1/chunks", Reply::empty(200));
  ::testing::internal::CaptureStderr();
  auto r = call("put_upload", put_args(document(1000), "d1"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text_of(r), "error: third (500)");
  EXPECT_EQ(svc_.count("PUT", "/documents/d1/chunks/1"), 3u);
  EXPECT_EQ(svc_.last("PUT", "/documents/d1/chunks/1").body.size(), 1000u);  // 1.5 is no size
  // Deleted once after the last try, not after every failed one.
  EXPECT_EQ(svc_.count("DELETE", "/documents/d1/chunks"), 1u);
  EXPECT_EQ(svc_.last("DELETE", "/documents/d1/chunks").query, "uploadId=u1");

  // The session call succeeds here, so it is not retried; the empty id alone ends the upload.
  svc_.on("POST", "/documents/d2/chunks", Reply::json(200, {{"uploadId", ""}}));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(text_of(call("put_upload", put_args(document(10), "d2"))),
            "error: chunked upload: no upload id");
  ::testing::internal::GetCapturedStderr();
}

TEST_F(UploadTest, AStalledTransferIsGivenUp) {
  // The answer comes long after the body was read: idle time counts until the answer.
  svc_.on("PUT", "/storage/obj", Reply::empty(200).after_ms(3000));
  // The answer takes 3000 ms against a stall limit of 300 ms, so the watch gives up long before it
  // arrives.
  auto r = call("put_upload", put_args(document(5000)));
  EXPECT_EQ(text_of(r), "error: storage upload stalled");
  // Without a document id there is no fallback; an empty document is not sent in parts either.
  svc_.on("PUT", "/storage/obj", Reply::empty(500));
  // The id would allow the fallback, but with no bytes to send the direct error is returned.
  EXPECT_EQ(text_of(call("put_upload", put_args("", "d1"))), "error: storage upload failed (500)");
  EXPECT_EQ(svc_.count("POST", "/documents/d1/chunks"), 0u);
  EXPECT_EQ(svc_.last("PUT", "/storage/obj").header("content-length"), "0");
}

TEST_F(UploadTest, OfficeConversionSendsOneMultipartForm) {
  svc_.on("POST", "/documents/convert", Reply::json(200, {{"id", "d7"}}));
  const std::string doc = document(3000);
  // An empty fingerprint still counts as given, and a replaces of one space is enough to win over
  // the duplicate flag.
  Json args{{"data", base64_encode(doc)},
            {"filename", "Week \"1\".docx"},
            {"mime", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
            {"moduleId", ""},
            {"replaces", " "},
            {"materialTitle", " T "},
            {"allowDuplicate", true},
            {"fingerprint", ""}};
  EXPECT_EQ(text_of(call("convert_office", args)), R"({"id":"d7"})");
  auto req = svc_.last("POST", "/documents/convert");
  // Only the start is compared, because the boundary is random.
  EXPECT_EQ(req.header("content-type").rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_EQ(req.header("authorization"), "Bearer tok-1");
  EXPECT_FALSE(req.has_header("x-app-channel"));

  // The form itself, part by part (the fake service's server keeps no multipart body).
  const std::string b = "--B";
  // Positional values in the order of the struct: bytes, filename, mime, module_id, then
  // fingerprint, replaces, title and the duplicate flag.
  OfficeForm form{doc,
                  "Week \"1\".docx",
                  "application/pdf",
                  "",
                  std::string(""),
                  std::string(" "),
                  std::string(" T "),
                  true};
  // The whole body is compared, so the order of the parts, the line breaks and the blank values
  // all count. The quotes in the filename are escaped in the file part's header but not in the
  // filename field.
  EXPECT_EQ(
      build_office_form(form, "B"),
      b +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"Week \\\"1\\\".docx\"\r\n"
          "Content-Type: application/pdf\r\n\r\n" +
          doc + "\r\n" + b + "\r\nContent-Disposition: form-data; name=\"moduleId\"\r\n\r\n\r\n" +
          b + "\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\nWeek \"1\".docx\r\n" +
          b + "\r\nContent-Disposition: form-data; name=\"fingerprint\"\r\n\r\n\r\n" + b +
          "\r\nContent-Disposition: form-data; name=\"replaces\"\r\n\r\n \r\n" + b +
          "\r\nContent-Disposition: form-data; name=\"materialTitle\"\r\n\r\n T \r\n" + b +
          "--\r\n");
  // No replaces: the duplicate flag goes instead, and the title stays home.
  form.replaces.reset();
  form.fingerprint.reset();
  std::string body = build_office_form(form, "B");
  EXPECT_NE(body.find("name=\"allowDuplicate\"\r\n\r\ntrue\r\n"), std::string::npos);
  EXPECT_EQ(body.find("materialTitle"), std::string::npos);
  EXPECT_EQ(body.find("fingerprint"), std::string::npos);

  svc_.clear_requests();
  // An empty type and "pdf" have no slash; the third has a line break and a colon in its subtype,
  // which no token may contain.
  for (const char* mime : {"", "pdf", "text/plain\r\nX-Evil: 1"}) {
    args["mime"] = mime;
    EXPECT_EQ(text_of(call("convert_office", args)), "error: builder error") << mime;
  }
  // A type with a parameter is accepted, so the error left to report is the one about the data.
  args["mime"] = "text/plain; charset=utf-8";
  args["data"] = "QUI";
  EXPECT_EQ(text_of(call("convert_office", args)), "error: Invalid padding");
  EXPECT_EQ(svc_.requests().size(), 0u);

  // Empty text is valid base64, so the form is sent with an empty file, and the answer decides the
  // result.
  args["data"] = "";
  svc_.on("POST", "/documents/convert", Reply::empty(200));
  EXPECT_EQ(text_of(call("convert_office", args)),
            "error: EOF while parsing a value at line 1 column 0");
  svc_.on("POST", "/documents/convert", Reply::json(401, {{"error", {{"message", "expired"}}}}));
  EXPECT_EQ(text_of(call("convert_office", args)), "error: expired (401)");
  // The conversion reports a 401 as it is, with no attempt to renew the token.
  EXPECT_EQ(svc_.count("POST", "/auth/refresh"), 0u);
}

TEST_F(UploadTest, TextbookStepsSendTheirRequests) {
  struct Case {
    const char* command;
    const char* args;
    const char* path;
    const char* body;
  };
  // A null selections and an empty title are passed on as given, while an empty language is
  // dropped and leaves {}.
  const Case cases[] = {
      {"textbook_stage", R"({"courseId":"a/b c","filename":"book.epub"})",
       "/courses/a%2Fb%20c/textbook/staging",
       R"({"contentType":"application/pdf","filename":"book.epub"})"},
      {"textbook_outline", R"({"courseId":"c","stagingKey":"k","filename":"f.pdf"})",
       "/courses/c/textbook/outline", R"({"filename":"f.pdf","stagingKey":"k"})"},
      {"textbook_commit",
       R"({"courseId":"c","stagingKey":"k","textbookTitle":"T","selections":[{"a":[1]}]})",
       "/courses/c/textbook/commit",
       R"({"selections":[{"a":[1]}],"stagingKey":"k","textbookTitle":"T"})"},
      {"textbook_commit",
       R"({"courseId":"c","stagingKey":"k","textbookTitle":"","selections":null})",
       "/courses/c/textbook/commit", R"({"selections":null,"stagingKey":"k","textbookTitle":""})"},
      {"textbook_prepare", R"({"moduleId":"m","language":""})", "/modules/m/textbook/prepare",
       "{}"},
      {"textbook_prepare", R"({"moduleId":"m","language":"fr"})", "/modules/m/textbook/prepare",
       R"({"language":"fr"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    svc_.clear_requests();
    svc_.on("POST", c.path, Reply::json(200, {{"ok", 1}}));
    EXPECT_EQ(text_of(call(c.command, Json::parse(c.args))), R"({"ok":1})");
    // Exactly one request, thanks to the clearing at the start of each round.
    ASSERT_EQ(svc_.requests().size(), 1u);
    EXPECT_EQ(svc_.requests()[0].json().dump(), c.body);
    EXPECT_EQ(svc_.requests()[0].header("authorization"), "Bearer tok-1");
  }
  svc_.on("GET", "/courses/c/textbook", Reply::empty(200));
  EXPECT_EQ(text_of(call("textbook_get", {{"courseId", "c"}})), "null");
}

TEST_F(UploadTest, TextbookPutSendsThePdfWithProgress) {
  svc_.on("PUT", "/store/book", Reply::empty(201));
  // Spans several report steps, so events come during the transfer as well as at its end.
  const std::string doc = document(200000);
  Json args{{"uploadUrl", svc_.base_url() + "/store/book?sig=s3cr3t"},
            {"dataBase64", base64_encode(doc)}};
  EXPECT_EQ(text_of(call("textbook_put", args, events_)), "null");
  auto req = svc_.last("PUT", "/store/book");
  EXPECT_EQ(req.body, doc);
  EXPECT_EQ(req.header("content-type"), "application/pdf");
  // As with put_upload, the token stays away from the storage host.
  EXPECT_FALSE(req.has_header("authorization"));
  auto progress = events_->payloads("upload-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (Json{{"sent", 200000}, {"total", 200000}}));
  for (const auto& p : progress) EXPECT_EQ(p["total"], 200000);

  // There is no fallback for textbooks, so the storage status is the final result.
  svc_.on("PUT", "/store/book", Reply::empty(403));
  EXPECT_EQ(text_of(call("textbook_put", args)), "error: storage upload failed (403)");
  args["dataBase64"] = "QQ";
  EXPECT_EQ(text_of(call("textbook_put", args)), "error: Invalid padding");
  // "R" is 17, binary 010001. One byte needs only its top two bits, so the other four, 0001,
  // should be zero; the decoder names the symbol 82 at offset 1.
  args["dataBase64"] = "QR==";
  EXPECT_EQ(text_of(call("textbook_put", args)), "error: Invalid last symbol 82, offset 1.");
  // Empty data decodes without error, which lets the call get as far as the URL check.
  args["dataBase64"] = "";
  args["uploadUrl"] = "ftp://store.example/book?sig=s3cr3t";
  EXPECT_EQ(text_of(call("textbook_put", args)),
            "error: builder error for url (ftp://store.example/book)");
  // A connection failure names the URL without its signature.
  args["uploadUrl"] = "http://127.0.0.1:1/book?sig=s3cr3t";
  // The wording of the transport error depends on the client, so only the presence of the bare URL
  // and the absence of its query are checked.
  std::string err = text_of(call("textbook_put", args));
  EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
  EXPECT_NE(err.find("http://127.0.0.1:1/book"), std::string::npos) << err;
}

}  // namespace
}  // namespace orvanta
