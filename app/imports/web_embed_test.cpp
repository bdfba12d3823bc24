/*
 * Checks the placement arithmetic directly, then drives the bound commands against a scripted host
 * that records what they ask of it. Each fixture registers a fresh host and issues a close,
 * because the last address outlives a single test. Assertions compare the answer text, the ordered
 * request log and the events sent to the main view.
 */
#include "app/imports/web_embed.h"

#include <gtest/gtest.h>

#include "testing/app/command_fixture.h"

namespace orvanta::imports {
namespace {

// The main window and its child view as the commands see them, with a log of every request.
class ScriptedEmbed final : public EmbedHost {
 public:
  // Setting this to none plays a missing main window.
  std::optional<double> scale = 1;
  bool view = false;
  // A test overwrites this to play a link followed inside the page.
  std::string page_url;
  // Holds only requests that act on the view; queries and events are not logged, so an empty log
  // means that the view was left alone.
  std::vector<std::string> log;
  std::vector<std::pair<std::string, Json>> events;
  // Kept from create, so a test can call them as a real view would.
  EmbedHandlers handlers;

  std::optional<double> main_scale() override { return scale; }
  bool view_exists() override { return view; }
  Status create(const std::string& url, const Placement& at, EmbedHandlers h) override {
    log.push_back(fmt("create " + url, at));
    view = true;
    page_url = url;
    handlers = std::move(h);
    return {};
  }
  Status navigate(const std::string& url) override {
    log.push_back("navigate " + url);
    page_url = url;
    return {};
  }
  Result<std::string> current_url() override { return page_url; }
  Status set_bounds(const Placement& at) override {
    log.push_back(fmt("bounds", at));
    return {};
  }
  Status show() override { return note("show"); }
  Status hide() override { return note("hide"); }
  Status close() override {
    // Later commands then see no view, and the next show must create one.
    view = false;
    return note("close");
  }
  Status reload() override { return note("reload"); }
  Status eval(const std::string& s) override { return note("eval " + s); }
  void emit_to_main(const std::string& e, const Json& p) override { events.emplace_back(e, p); }

 private:
  Status note(std::string s) {
    log.push_back(std::move(s));
    return {};
  }
  // %g drops trailing zeros, so 20 prints as "20" and 5.5 stays "5.5". Only the numbers go through
  // the fixed buffer; the address in head does not.
  static std::string fmt(std::string head, const Placement& p) {
    char b[128];
    std::snprintf(b, sizeof b, " %g,%g %gx%g", p.x, p.y, p.width, p.height);
    return head + b;
  }
};

// Each row gives dpr, window scale and the expected ratio. The last rows cover a missing, zero,
// negative or NaN dpr and a zero scale, which all fall back to 1.
TEST(WebEmbedPlacement, RatioAndClamps) {
  struct Case {
    std::optional<double> dpr;
    double scale;
    double r;
  } cases[] = {
      {2, 2, 1},      {2.5, 2, 1.25}, {1.005, 1, 1},        {1.02, 1, 1.02},
      {0.1, 1, 0.25}, {12, 2, 5},     {std::nullopt, 2, 1}, {0, 1, 1},
      {-2, 1, 1},     {2, 1, 2},      {NAN, 1, 1},          {2, 0, 1},
  };
  for (const auto& c : cases) {
    auto p = web_embed_placement(10, 20, 100, 50, c.dpr, c.scale);
    // x and height stand for the two rules, one for positions and one for sizes. A missing dpr
    // prints as -1 on failure.
    EXPECT_DOUBLE_EQ(p.x, 10 * c.r) << c.dpr.value_or(-1) << " " << c.scale;
    EXPECT_DOUBLE_EQ(p.height, 50 * c.r);
  }
  // Positions -20 and NaN become 0; sizes 0 and 0.4 rise to 1.
  EXPECT_EQ(web_embed_placement(-20, NAN, 0, 0.4, std::nullopt, 1), (Placement{0, 0, 1, 1}));
  // An infinite width falls to the minimum of 1 rather than growing without bound.
  EXPECT_EQ(web_embed_placement(1, 2, INFINITY, 3, std::nullopt, 1), (Placement{1, 2, 1, 3}));
}

class WebEmbed : public cmdtest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The close that follows clears the address left by an earlier test; otherwise a show of it
    // could count as unchanged.
    set_embed_host(embed_);
    (void)cmdtest::call("web_view_close", Json::object());
    embed_->log.clear();
  }
  void TearDown() override {
    // Later tests must not reach this fixture's host.
    set_embed_host(nullptr);
    ServiceTest::TearDown();
  }
  std::string show(const std::string& url, Json extra = Json::object()) {
    Json a{{"url", url}, {"x", 10}, {"y", 5.5}, {"width", 300}, {"height", 200}};
    // Fields in extra replace or join the default rectangle.
    a.update(extra);
    return text_of(cmdtest::call("web_view_show", a));
  }
  std::shared_ptr<ScriptedEmbed> embed_ = std::make_shared<ScriptedEmbed>();
};

TEST_F(WebEmbed, ShowReusesTheViewAndReloadsNothingForTheSameAddress) {
  // The address is trimmed and lower-cased before use. With dpr 2 on scale 1, 10,5.5 300x200
  // becomes 20,11 600x400.
  EXPECT_EQ(show(" https://Example.com/a ", {{"dpr", 2}}), "null");
  EXPECT_EQ(show("https://example.com/a"), "null");
  embed_->page_url = "https://example.com/followed";
  // A null dpr counts as missing, so the rectangle is passed on unscaled.
  EXPECT_EQ(show("https://example.com/a", {{"dpr", nullptr}}), "null");
  EXPECT_EQ(show("https://example.com/b"), "null");
  EXPECT_EQ(embed_->log, (std::vector<std::string>{
                             "create https://example.com/a 20,11 600x400", "bounds 10,5.5 300x200",
                             "show", "bounds 10,5.5 300x200", "show",
                             "navigate https://example.com/b", "bounds 10,5.5 300x200", "show"}));
  // Only the second and third shows repeat the address; creating and navigating send no event of
  // their own.
  ASSERT_EQ(embed_->events.size(), 2u);
  EXPECT_EQ(embed_->events[0].second,
            (Json{{"event", "finished"}, {"url", "https://example.com/a"}}));
  EXPECT_EQ(embed_->events[1].second,
            (Json{{"event", "finished"}, {"url", "https://example.com/followed"}}));

  // The view's own handlers: no local page, and its loads and titles go to the main view.
  EXPECT_FALSE(embed_->handlers.allow_navigation("http://127.0.0.2/"));
  EXPECT_FALSE(embed_->handlers.allow_navigation("http://localhost:1/"));
  // The handler applies just the embed filter, which lets this through although it is not http(s).
  EXPECT_TRUE(embed_->handlers.allow_navigation("about:blank"));
  embed_->handlers.on_title("T");
  embed_->handlers.on_load(false, "https://x.example/");
  EXPECT_EQ(embed_->events[2], (std::pair<std::string, Json>{"web-embed-title", {{"title", "T"}}}));
  EXPECT_EQ(embed_->events[3].second, (Json{{"event", "started"}, {"url", "https://x.example/"}}));

  // After a close the same address builds the view anew.
  EXPECT_EQ(text_of(cmdtest::call("web_view_close", Json::object())), "null");
  // Drops the close entry, so the comparison below sees the new create alone.
  embed_->log.clear();
  EXPECT_EQ(show("https://example.com/b"), "null");
  EXPECT_EQ(embed_->log, (std::vector<std::string>{"create https://example.com/b 10,5.5 300x200"}));
}

TEST_F(WebEmbed, RefusalsAndCommandsWithoutAView) {
  EXPECT_EQ(show("http://localhost:3000/"),
            "error: [web_invalid_url] that address can't be shown here");
  // An IPv4 loopback address wrapped in IPv6 is refused too.
  EXPECT_EQ(show("http://[::ffff:127.0.0.1]/"),
            "error: [web_invalid_url] that address can't be shown here");
  // Fails earlier, in the import check, and so carries that check's own message.
  EXPECT_EQ(show("ftp://x"), "error: [web_invalid_url] only http(s) links can be imported");
  // The missing y, width and height go unreported because x is read first.
  EXPECT_EQ(text_of(cmdtest::call("web_view_show", {{"url", "https://a.example"}, {"x", "1"}})),
            "error: invalid args `x` for command `web_view_show`: invalid type: string \"1\", "
            "expected f64");
  embed_->scale = std::nullopt;
  // The address is fine here, so the show gets as far as the placement.
  EXPECT_EQ(show("https://a.example/"), "error: main window not found");
  for (const char* c : {"web_view_hide", "web_view_reload", "web_view_back", "web_view_close"})
    EXPECT_EQ(text_of(cmdtest::call(c, Json::object())), "null") << c;
  EXPECT_EQ(text_of(cmdtest::call("web_view_set_bounds",
                                  {{"x", 1}, {"y", 1}, {"width", 1}, {"height", 1}})),
            "null");
  // Neither the refusals nor the commands without a view reached the host's view operations.
  EXPECT_TRUE(embed_->log.empty());
  embed_->scale = 2;
  ASSERT_EQ(show("https://a.example/"), "null");
  EXPECT_EQ(text_of(cmdtest::call("web_view_back", Json::object())), "null");
  EXPECT_EQ(text_of(cmdtest::call("web_view_set_bounds",
                                  {{"x", -20}, {"y", 1}, {"width", 0}, {"height", 8}, {"dpr", 3}})),
            "null");
  // dpr 3 over scale 2 gives 1.5: x -30 is held at 0, y is 1.5, width 0 rises to 1 and height 8
  // becomes 12.
  EXPECT_EQ(embed_->log.back(), "bounds 0,1.5 1x12");
  EXPECT_EQ(embed_->log[1], "eval history.back()");
}

}  // namespace
}  // namespace orvanta::imports
