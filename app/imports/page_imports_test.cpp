#include "app/imports/page_imports.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "app/imports/import_windows.h"
#include "app/imports/imports_control.h"
#include "testing/app/command_fixture.h"

namespace orvanta::imports {
namespace {

using orvanta::testing::Reply;

// A window shell stand-in: it keeps the requests, plays the page through a script of the test,
// and closes only the window of the generation it is asked to close.
class ScriptedWindows final : public ImportWindowHost {
 public:
  std::function<void(const ImportWindowRequest&)> page;  // runs on a thread of its own
  std::optional<std::string> build_error;
  bool answers = true;  // the page's server answers the window's load

  Status open(ImportWindowRequest req) override {
    auto shared = std::make_shared<ImportWindowRequest>(std::move(req));
    {
      std::lock_guard<std::mutex> l(m_);
      opened_.push_back(shared);
      open_[shared->label] = shared->generation;
    }
    cv_.notify_all();
    if (build_error) {
      std::lock_guard<std::mutex> l(m_);
      open_.erase(shared->label);
      shared->on_build_failed(*build_error);
      return {};
    }
    if (answers) shared->on_answered();
    if (page) threads_.emplace_back([p = page, shared] { p(*shared); });
    return {};
  }
  void reveal(const std::string& label, std::uint64_t generation) override {
    std::lock_guard<std::mutex> l(m_);
    revealed_.emplace_back(label, generation);
  }
  void close(const std::string& label, std::uint64_t generation) override {
    std::lock_guard<std::mutex> l(m_);
    closes_.emplace_back(label, generation);
    auto it = open_.find(label);
    if (it != open_.end() && it->second == generation) open_.erase(it);
  }
  ~ScriptedWindows() override {
    for (auto& t : threads_) t.join();
  }
  std::shared_ptr<ImportWindowRequest> wait_opened(size_t n) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return opened_.size() >= n; });
    return opened_[n - 1];
  }
  std::map<std::string, std::uint64_t> open_windows() {
    std::lock_guard<std::mutex> l(m_);
    return open_;
  }
  size_t reveals() {
    std::lock_guard<std::mutex> l(m_);
    return revealed_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<ImportWindowRequest>> opened_;
  std::map<std::string, std::uint64_t> open_;
  std::vector<std::pair<std::string, std::uint64_t>> revealed_, closes_;
  std::vector<std::thread> threads_;
};

// The token the host's script carries.
std::string token_of(const ImportWindowRequest& r) {
  auto at = r.script.find("var TOKEN = \"");
  return r.script.substr(at + 13, 32);
}

class PageImports : public cmdtest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    set_import_window_host(windows_);
    control::set_import_wait_limit(std::chrono::seconds(20));
    svc_.on("POST", "/documents/import/web", Reply::json(200, {{"id", "w1"}}));
    svc_.on("POST", "/quizlet", Reply::json(200, {{"id", "q1"}}));
  }
  void TearDown() override {
    set_import_window_host(nullptr);
    control::set_import_wait_limit(std::nullopt);
    ServiceTest::TearDown();
  }
  std::string web(const std::string& url = "  HTTPS://Example.COM/a b ") {
    return text_of(cmdtest::call("import_web_webview", {{"url", url},
                                                        {"moduleId", "m1"},
                                                        {"readabilityJs", "var Readability = 1;"},
                                                        {"language", " fr "}}));
  }
  std::shared_ptr<ScriptedWindows> windows_ = std::make_shared<ScriptedWindows>();
};

TEST_F(PageImports, ReaderWindowSendsTheArticle) {
  std::string text(999999, 'a');
  text += "\xE2\x82\xAC tail";  // a euro sign across the 1,000,000-byte mark
  windows_->page = [text](const ImportWindowRequest& r) {
    const std::string token = token_of(r);
    r.on_event("web-page-extract", {{"title", "forged"}, {"html", "<p>x</p>"}, {"text", "x"}});
    // One character off the real token (a token may itself start with '0').
    const std::string forged = (token[0] == '0' ? "1" : "0") + token.substr(1);
    r.on_event("web-page-extract", {{"token", forged}, {"html", "<p>x</p>"}});
    r.on_event("other-event", {{"token", token}, {"html", "<p>y</p>"}});
    r.on_event("web-page-extract", {{"token", token}, {"title", 5}});  // unreadable: ignored
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r.on_event("web-page-extract", {{"token", token},
                                    {"title", "  The Title \xC2\xA0"},
                                    {"html", std::string(3000001, 'h')},
                                    {"text", text},
                                    {"extra", true}});
    r.on_event("web-page-extract", {{"token", token}, {"title", "second"}, {"text", text}});
  };
  EXPECT_EQ(web(), R"({"id":"w1"})");
  auto req = windows_->wait_opened(1);
  EXPECT_EQ(req->label, "web-import");
  EXPECT_EQ(req->url, "https://example.com/a%20b");
  EXPECT_EQ(req->title, "Reading the page\xE2\x80\xA6");
  EXPECT_EQ(req->width, 1000);
  EXPECT_EQ(req->height, 780);
  EXPECT_NE(req->script.find("var Readability = 1;"), std::string::npos);
  EXPECT_TRUE(windows_->open_windows().empty());
  auto body = svc_.last("POST", "/documents/import/web").json();
  EXPECT_EQ(svc_.last("POST", "/documents/import/web").body.substr(0, 10), R"({"language)");
  EXPECT_EQ(body["url"], "  HTTPS://Example.COM/a b ");
  EXPECT_EQ(body["title"], "The Title");
  EXPECT_EQ(body["language"], "fr");
  EXPECT_FALSE(body.contains("html"));
  EXPECT_EQ(body["pageText"], std::string(999999, 'a'));

  // Each load is filtered: the window sends the page's text out.
  EXPECT_TRUE(req->allow_load("https://example.com/next"));
  EXPECT_FALSE(req->allow_load("http://127.0.0.1:9/"));
  EXPECT_FALSE(req->allow_load("http://192.168.1.1/"));
  EXPECT_FALSE(req->allow_load("file:///etc/passwd"));
}

TEST_F(PageImports, ReaderWindowOutcomes) {
  // A bot check reveals the window; closing it answers at once.
  windows_->page = [](const ImportWindowRequest& r) {
    r.on_event("web-page-challenge", {{"token", token_of(r)}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r.on_gone();
  };
  EXPECT_EQ(web(), "error: [web_cancelled] the page window was closed");
  EXPECT_EQ(windows_->reveals(), 1u);

  windows_->page = [](const ImportWindowRequest& r) {
    r.on_event("web-page-extract",
               {{"token", token_of(r)}, {"html", " \n "}, {"text", std::string(39, 'x')}});
  };
  svc_.clear_requests();
  EXPECT_EQ(web(), "error: [web_unreadable] no readable text on the page");
  EXPECT_EQ(svc_.count("POST", "/documents/import/web"), 0u);

  windows_->page = [](const ImportWindowRequest& r) {
    r.on_event("web-page-extract", {{"token", token_of(r)}, {"text", std::string(40, 'x')}});
  };
  EXPECT_EQ(web("https://a.example/"), R"({"id":"w1"})");
  EXPECT_EQ(
      svc_.last("POST", "/documents/import/web").json(),
      Json::parse(R"({"url":"https://a.example/","moduleId":"m1","language":"fr","pageText":")" +
                  std::string(40, 'x') + "\"}"));

  windows_->page = nullptr;
  control::set_import_wait_limit(std::chrono::milliseconds(300));
  EXPECT_EQ(web(), "error: [web_timeout] the page took too long to load");
  EXPECT_TRUE(windows_->open_windows().empty());

  windows_->build_error = "no display";
  EXPECT_EQ(web(), "error: [web_cancelled] the page window was closed");
  EXPECT_EQ(web("ftp://x"), "error: [web_invalid_url] only http(s) links can be imported");
}

// A refusal of the window ends the import at once with its own text: a page at an address the
// window refuses opens no window, and a load the page starts later or a download closes it.
TEST_F(PageImports, RefusalsEndTheImportAtOnce) {
  control::set_import_wait_limit(std::chrono::seconds(30));
  EXPECT_EQ(web("http://192.168.1.20/notes"),
            "error: [web_blocked] the page's address is not allowed");
  EXPECT_EQ(web("http://localhost:8080/"),
            "error: [web_blocked] the page's address is not allowed");
  EXPECT_TRUE(windows_->open_windows().empty());
  struct Case {
    const char* what;
    std::function<void(const ImportWindowRequest&)> page;
    const char* answer;
  };
  const Case cases[] = {
      {"a redirect to a private address",
       [](const ImportWindowRequest& r) { EXPECT_FALSE(r.allow_load("http://10.1.2.3/")); },
       "error: [web_blocked] the page's address is not allowed"},
      {"a download",
       [](const ImportWindowRequest& r) {
         EXPECT_TRUE(r.allow_load("https://example.com/file.zip"));
         r.on_download();
       },
       "error: [web_download] the page started a download instead of showing a page"},
      {"a load that failed",
       [](const ImportWindowRequest& r) { r.on_load_failed("the site could not be reached"); },
       "error: [web_load_failed] the page could not be loaded: the site could not be reached"},
  };
  size_t opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    windows_->page = c.page;
    EXPECT_EQ(web(), c.answer);
    EXPECT_EQ(windows_->wait_opened(++opened)->url, "https://example.com/a%20b");
    EXPECT_TRUE(windows_->open_windows().empty());  // closed before the answer
  }
  // A server that never answers has the whole wait, not the script's (0.2 s at this pace), and
  // then ends with its own text rather than the timeout's.
  windows_->page = nullptr;
  windows_->answers = false;
  control::set_page_script_pace({10, 20, 650, 90});
  control::set_import_wait_limit(std::chrono::milliseconds(600));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(web(),
            "error: [web_load_failed] the page could not be loaded: the site did not answer");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  control::set_import_wait_limit(std::chrono::seconds(30));
  control::set_page_script_pace({});
  windows_->answers = true;
  // The Quizlet harvester ends at once as well, with its own failure text.
  windows_->page = [](const ImportWindowRequest& r) { r.on_download(); };
  EXPECT_EQ(text_of(cmdtest::call("import_quizlet_webview",
                                  {{"url", "https://quizlet.com/1/set"}, {"moduleId", "m1"}})),
            "error: [quizlet_failed] Quizlet import timed out. The set may not have loaded, or a "
            "bot check wasn't solved.");
  control::set_import_wait_limit(std::chrono::seconds(20));
}

TEST_F(PageImports, ANewImportEndsTheEarlierOneAndKeepsItsOwnWindow) {
  auto first = std::async(std::launch::async, [this] { return web("https://one.example/"); });
  auto one = windows_->wait_opened(1);
  windows_->page = [](const ImportWindowRequest& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r.on_event("web-page-extract", {{"token", token_of(r)}, {"html", "<p>two</p>"}});
  };
  auto second = std::async(std::launch::async, [this] { return web("https://two.example/"); });
  EXPECT_EQ(first.get(), "error: [web_cancelled] the page window was closed");
  auto two = windows_->wait_opened(2);
  // The earlier import's clean-up left the newer window open.
  EXPECT_EQ(windows_->open_windows(),
            (std::map<std::string, std::uint64_t>{{"web-import", two->generation}}));
  // The earlier window's events no longer count for anyone.
  one->on_event("web-page-extract", {{"token", token_of(*one)}, {"html", "<p>one</p>"}});
  EXPECT_EQ(second.get(), R"({"id":"w1"})");
  EXPECT_EQ(svc_.last("POST", "/documents/import/web").json()["html"], "<p>two</p>");
}

TEST_F(PageImports, QuizletHarvester) {
  windows_->page = [](const ImportWindowRequest& r) {
    const std::string token = token_of(r);
    r.on_event("quizlet-text", {{"token", token}, {"title", "x"}, {"text", " \n\t"}});
    r.on_event("quizlet-text",
               {{"token", token}, {"title", "Cell Biology | Quizlet"}, {"text", "a\nb\nc"}});
    r.on_event("quizlet-text", {{"token", token}, {"title", "later"}, {"text", "d"}});
  };
  EXPECT_EQ(text_of(cmdtest::call(
                "import_quizlet_webview",
                {{"url", "https://quizlet.com/1/set"}, {"moduleId", "m"}, {"windowTitle", "  "}})),
            R"({"id":"q1"})");
  auto req = windows_->wait_opened(1);
  EXPECT_EQ(req->label, "quizlet-import");
  EXPECT_EQ(req->title, "Importing from Quizlet \xE2\x80\x94 solve the check to continue");
  EXPECT_EQ(
      svc_.last("POST", "/quizlet").json(),
      Json::parse(
          R"({"url":"https://quizlet.com/1/set","moduleId":"m","title":"Cell Biology","pageText":"a\nb\nc"})"));

  // A closed window ends the harvest at once, with the failure text.
  windows_->page = [](const ImportWindowRequest& r) { r.on_gone(); };
  EXPECT_EQ(
      text_of(cmdtest::call(
          "import_quizlet_webview",
          {{"url", "https://quizlet.com/2"}, {"moduleId", "m"}, {"windowTitle", " T "}})),
      "error: [quizlet_failed] Quizlet import timed out. The set may not have loaded, or a bot "
      "check wasn't solved.");
  EXPECT_EQ(windows_->wait_opened(2)->title, " T ");
  EXPECT_EQ(
      text_of(cmdtest::call("import_quizlet_webview", {{"url", "not a url"}, {"moduleId", "m"}})),
      "error: [bad_link] invalid Quizlet URL");

  const std::pair<const char*, const char*> titles[] = {
      {"Cell Biology Flashcards | Quizlet", "Cell Biology Flashcards"},
      {"A | Quizlet| Quizlet", "A"},
      {"A | Quizlet |", "A | Quizlet |"},
      {"| Quizlet", ""},
      {"  B  ", "B"},
  };
  for (const auto& [in, out] : titles) EXPECT_EQ(clean_quizlet_title(in), out) << in;
}

TEST(PageImportHelpers, BodiesAndCuts) {
  EXPECT_EQ(cut_utf8("ab\xE2\x82\xAC", 3), "ab");
  EXPECT_EQ(cut_utf8("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
  EXPECT_EQ(cut_utf8("ab\xE2\x82\xAC", 4), "ab");
  Extracted exact{"", std::string(3000000, 'h'), " "};
  auto body = web_import_request_body(" u ", "m", exact, std::string("  "));
  EXPECT_EQ(body["html"].get<std::string>().size(), 3000000u);
  EXPECT_FALSE(body.contains("pageText"));
  EXPECT_FALSE(body.contains("language"));
  EXPECT_FALSE(body.contains("title"));
  EXPECT_FALSE(decode_extracted(Json::array()).has_value());
  EXPECT_FALSE(decode_extracted({{"html", nullptr}}).has_value());
  EXPECT_EQ(decode_extracted({{"x", 1}})->text, "");
}

}  // namespace
}  // namespace orvanta::imports

#include "app/imports/page_window.h"

namespace orvanta::imports {
namespace {

// The main thread and its one window, as a list of what was asked of them.
class RecordingPages final : public PageWindowHost {
 public:
  std::vector<std::string> log;
  bool window = false;
  std::optional<std::string> build_error;
  Status post(std::function<void()> work) override {
    work();
    return {};
  }
  bool exists(const std::string&) override { return window; }
  void navigate_show_focus(const std::string& label, const std::string& url,
                           const std::string& title) override {
    log.push_back("reuse " + label + " " + url + " [" + title + "]");
  }
  Status build(const std::string& label, const std::string& url, const std::string& title, int w,
               int h) override {
    log.push_back("build " + label + " " + url + " [" + title + "] " + std::to_string(w) + "x" +
                  std::to_string(h));
    if (build_error) return Err(*build_error);
    window = true;
    return {};
  }
};

TEST(PageWindow, OneWindowReusedWithTheChosenTitle) {
  auto pages = std::make_shared<RecordingPages>();
  set_page_window_host(pages);
  auto open = [](Json args) { return cmdtest::answer_text(cmdtest::call("open_web_page", args)); };
  EXPECT_EQ(open({{"url", "https://Example.com:8443/a"}, {"title", "  "}}), "null");
  EXPECT_EQ(open({{"url", "http://localhost/x"}, {"title", " Mine "}}), "null");
  EXPECT_EQ(open({{"url", "http://[::1]:9/"}, {"title", nullptr}}), "null");
  EXPECT_EQ(open({{"url", "ftp://x"}}),
            "error: [web_invalid_url] only http(s) links can be imported");
  EXPECT_EQ(pages->log, (std::vector<std::string>{
                            "build web-original https://example.com:8443/a [example.com] 1100x820",
                            "reuse web-original http://localhost/x [ Mine ]",
                            "reuse web-original http://[::1]:9/ [[::1]]"}));
  pages->window = false;
  pages->build_error = "no display";
  EXPECT_EQ(open({{"url", "https://a.example"}}), "null");
  set_page_window_host(nullptr);
}

}  // namespace
}  // namespace orvanta::imports
