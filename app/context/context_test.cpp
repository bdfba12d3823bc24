/*
 * Checks the packed asset table, the application scheme's answers, the permission catalogue, the
 * access table and the assembled context. The asset tests compare a packed sample table with the
 * same files read from disk, and small tables built in memory cover cases the sample does not
 * have. The access tests build the catalogue, derive the table from it and ask for decisions
 * through AccessTableAuthority. Many expectations are exact totals, so a new sample file,
 * permission or grant means updating the numbers here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "app/context/access.h"
#include "app/context/app_context.h"
#include "app/context/asset_table.h"

namespace orvanta::context {
// Declared outside the unnamed namespace so that it refers to a definition in another translation
// unit.
const AssetTable& sample_asset_table();

namespace {
namespace fs = std::filesystem;

// Without OV_SOURCE_DIR the path is relative to the working directory, so the tests must then run
// from the source root.
fs::path sample_dir() {
  const char* src = std::getenv("OV_SOURCE_DIR");
  return fs::path(src ? src : ".") / "app/context/testdata/sample_ui";
}

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Reads the sample files from disk and expects the packed table to return the same bytes, so the
// table has to be repacked whenever the sample directory changes.
TEST(AssetTable, PackedTableGivesBackEveryFileByteForByte) {
  auto files = read_ui_directory(sample_dir().string());
  ASSERT_EQ(files.size(), 12u);
  const AssetTable& t = sample_asset_table();
  EXPECT_EQ(t.assets.entries.size(), files.size());
  // One displacement pair per bucket: 12 files give (12 + 4) / 5 = 3.
  EXPECT_EQ(t.assets.displacements.size(), (files.size() + 4) / 5);
  for (const auto& f : files) {
    auto got = asset_get(t, f.path);
    ASSERT_TRUE(got) << f.path;
    EXPECT_EQ(*got, f.contents) << f.path;
  }
  // the same table built in memory answers the same
  OwnedAssetTable owned(files);
  for (const auto& f : files) EXPECT_EQ(asset_get(owned.table(), f.path), f.contents);
  // Lookup is exact: a different case, a missing leading slash, a directory and the empty string
  // all miss. The fallbacks belong to serve_app_asset, not to asset_get.
  for (const char* missing : {"/Index.html", "/index.htm", "index.html", "/assets/", ""})
    EXPECT_FALSE(asset_get(t, missing)) << missing;
  EXPECT_EQ(asset_list(t).size(), files.size());
}

// 517 keys make (517 + 4) / 5 = 104 buckets, far more than the sample's three, so the displacement
// search has to work around many occupied slots.
TEST(AssetTable, PerfectHashPlacesManyKeysWithoutCollision) {
  std::vector<OwnedAssetTable::File> files;
  for (int i = 0; i < 517; ++i)
    files.push_back({"/pdfjs/cmaps/file-" + std::to_string(i) + ".bcmap", {std::uint8_t(i)}});
  OwnedAssetTable t(files);
  std::set<std::size_t> seen;
  for (const auto& f : files) {
    auto idx = t.table().assets.find(f.path);
    ASSERT_TRUE(idx) << f.path;
    // insert reports false for an index seen before. The contents could not show this alone, since
    // the byte wraps and file 0 and file 256 both hold 0.
    EXPECT_TRUE(seen.insert(*idx).second);
    EXPECT_EQ(asset_get(t.table(), f.path), f.contents);
  }
}

// The path is found, but its bytes are not a valid stream, so the failure comes from the decoder
// and not from the lookup.
TEST(AssetTable, CorruptStreamReadsAsMissing) {
  static const std::uint8_t junk[] = {0xff, 0xff, 0xff, 0x00};
  // With a single key each index is taken modulo 1, so the entry is at position 0. The layout must
  // stay in scope because the table views its displacements.
  auto layout = build_phf({"/x.js"});
  AssetEntry e{"/x.js", junk};
  AssetTable t;
  t.assets = {layout.key, layout.displacements, std::span<const AssetEntry>(&e, 1)};
  EXPECT_FALSE(asset_get(t, "/x.js"));
}

// Also shows that the shared hashes are returned for a page, whether or not the page has hashes of
// its own.
TEST(AssetTable, ScriptHashSourcesCoverEveryScript) {
  const AssetTable& t = sample_asset_table();
  auto hashes = asset_script_hashes(t, "/index.html");
  ASSERT_EQ(hashes.size(), 3u);  // two .js and one .mjs
  for (auto h : hashes) {
    // A quote, "sha256-", 44 base64 characters for 32 bytes and a closing quote make 1 + 7 + 44 +
    // 1 = 53.
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_EQ(h.substr(0, 8), "'sha256-");
  }
}

// Walks through the candidate order: exact path, ".html" added, "/index.html" added, then the
// index page. Unknown routes, a wrong-case name and a foreign origin all end at the index page
// with status 200.
TEST(AppScheme, RoutesFallBackToTheIndexPage) {
  const AssetTable& t = sample_asset_table();
  struct Case {
    const char* url;
    const char* body_starts;
    const char* type;
  } cases[] = {
      {"ovapp://localhost", "<!doctype html>", "text/html"},
      {"ovapp://localhost/", "<!doctype html>", "text/html"},
      {"ovapp://localhost/index.html?x=1#top", "<!doctype html>", "text/html"},
      {"ovapp://localhost/courses/42", "<!doctype html>", "text/html"},
      {"ovapp://localhost/guide", "guide page", "text/html"},
      {"ovapp://localhost/docs", "<html><body>docs", "text/html"},
      {"ovapp://localhost/docs/", "<html><body>docs", "text/html"},
      {"ovapp://localhost/Index.html", "<!doctype html>", "text/html"},
      {"ovapp://localhost/assets/a%20b.js", "console.log(\"spaced\")", "text/javascript"},
      // a missing script gets the index bytes, typed by those bytes
      {"ovapp://localhost/assets/missing.js", "<!doctype html>", "text/html"},
      {"ovapp://localhost/assets/app-AbCd1234.js", "console.log(\"app\")", "text/javascript"},
      {"ovapp://localhost/assets/worker.min-Zz9_8-7.mjs", "export", "text/javascript"},
      {"ovapp://localhost/assets/index-Q1w2E3r4.css", "body{", "text/css"},
      {"ovapp://localhost/assets/flag.svg", "<svg", "image/svg+xml"},
      {"ovapp://localhost/assets/font-XyZ12345.woff2", "wOF2", "application/font-woff"},
      {"ovapp://localhost/assets/module.wasm", std::string_view("\0asm", 4).data(),
       "application/wasm"},
      {"ovapp://localhost/assets/plain.bcmap", "\xe0", "text/html"},
      {"ovapp://localhost/LICENSE", "Permission", "text/html"},
      {"https://elsewhere/index.html", "<!doctype html>", "text/html"},
  };
  for (const auto& c : cases) {
    AssetResponse r = serve_app_asset(t, c.url, "ovapp://localhost");
    EXPECT_EQ(r.status, 200) << c.url;
    std::string body = text(r.body);
    // The WebAssembly signature starts with a zero byte, so strlen gives 0 for it and the length 4
    // is used instead. rfind from position 0 tests for a prefix.
    EXPECT_EQ(body.rfind(std::string(c.body_starts,
                                     std::strlen(c.body_starts) ? std::strlen(c.body_starts) : 4),
                         0),
              0u)
        << c.url;
    // Indexing the map yields an empty string for an absent header, so a missing one fails the
    // comparison instead of stopping the test.
    std::map<std::string, std::string> h(r.headers.begin(), r.headers.end());
    EXPECT_EQ(h["Content-Type"], c.type) << c.url;
    EXPECT_EQ(h["Access-Control-Allow-Origin"], "ovapp://localhost");
    EXPECT_EQ(h.count("Content-Security-Policy"), 0u);
  }
}

// With no "/index.html" in the table even the last candidate misses. The message gives the
// requested name without its leading slash.
TEST(AppScheme, NoIndexPageAnswers500WithTheName) {
  OwnedAssetTable t({{"/a.js", {'x'}}});
  AssetResponse r = serve_app_asset(t.table(), "ovapp://localhost/courses/1", "ovapp://localhost");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(text(r.body), "asset not found: courses/1");
}

// Covers both halves of the choice: recognised bytes override a misleading extension, and
// unrecognised bytes fall back to the extension and then to text/html.
TEST(AppScheme, ContentTypeBySignatureThenExtension) {
  auto type = [](std::string bytes, const char* name) {
    std::vector<std::uint8_t> b(bytes.begin(), bytes.end());
    return asset_content_type(b, name);
  };
  EXPECT_EQ(type("\x89PNG\r\n\x1a\n....", "x.bin"), "image/png");
  EXPECT_EQ(type("RIFF....WEBPVP8 ", "a.webp"), "image/webp");
  EXPECT_EQ(type("RIFF....WAVEfmt ", "k.wav"), "audio/x-wav");
  // The explicit length 12 keeps the leading zero bytes, and the literal is split because the f of
  // "ftyp" is a hex digit that would extend \x18.
  EXPECT_EQ(type(std::string("\0\0\0\x18"
                             "ftypmp42",
                             12),
                 "v.mp4"),
            "video/mp4");
  EXPECT_EQ(type(std::string("\0\1\0\0\0", 5), "f.ttf"), "application/font-sfnt");
  EXPECT_EQ(type("<svg/>", "a.svg"), "image/svg+xml");
  EXPECT_EQ(type("<!DOCTYPE html><p>", "x.svg"), "image/svg+xml");  // svg is never sniffed
  EXPECT_EQ(type("{}", "data.json"), "application/json");
  EXPECT_EQ(type("{}", "data.jsonld"), "application/ld+json");
  EXPECT_EQ(type("a,b", "t.csv"), "text/csv");
  EXPECT_EQ(type("x", "i.ico"), "image/vnd.microsoft.icon");
  EXPECT_EQ(type("x", "notes.txt"), "text/plain");
  EXPECT_EQ(type("x", "font.pfb"), "text/html");
  EXPECT_EQ(type("x", "README"), "text/html");
}

// Pins the size of the catalogue and the shape of its entries. Each default set must name existing
// "allow-" permissions of its own group, so a misspelt member fails here.
TEST(PermissionCatalogue, GroupsPermissionsAndDefaultSets) {
  PermissionCatalogue cat = build_permission_catalogue();
  ASSERT_EQ(cat.size(), 16u);
  size_t permissions = 0;
  for (const auto& [id, g] : cat) {
    permissions += g.permissions.size();
    ASSERT_TRUE(g.default_set) << id;
    for (const auto& m : g.default_set->members) {
      // "core" is exempt from this member check; the next test covers its default set by expanding
      // it.
      if (id == "core") continue;
      EXPECT_EQ(m.rfind("allow-", 0), 0u) << id << " " << m;
      EXPECT_TRUE(g.permissions.count(m)) << id << " " << m;
    }
  }
  EXPECT_EQ(permissions, 407u);
  // The map sorts by identifier, and a prefix sorts before its longer forms, so "core" comes
  // before "core:app".
  EXPECT_EQ(cat.begin()->first, "core");
  EXPECT_EQ(std::next(cat.begin())->first, "core:app");
  const auto& window = cat.at("core:window").permissions;
  auto a = window.find("allow-unmaximize"), b = window.find("allow-unminimize"),
       c = window.find("deny-is-closable");
  EXPECT_TRUE(std::distance(window.begin(), a) < std::distance(window.begin(), b));
  EXPECT_TRUE(std::distance(window.begin(), b) < std::distance(window.begin(), c));
  // Ask, confirm and message are three permissions over a single command, so allowing or denying
  // one of them acts on "message" in each case.
  for (const char* p : {"allow-ask", "allow-confirm", "allow-message"})
    EXPECT_EQ(cat.at("dialog").permissions.at(p).allow, std::vector<std::string>{"message"});
  for (const char* p : {"deny-ask", "deny-confirm", "deny-message"})
    EXPECT_EQ(cat.at("dialog").permissions.at(p).deny, std::vector<std::string>{"message"});
  const auto& urls = cat.at("opener").permissions.at("allow-default-urls");
  // This permission grants no command; it contributes the URL scope alone, and it has no "deny-"
  // counterpart.
  EXPECT_TRUE(urls.allow.empty());
  ASSERT_TRUE(urls.allow_scope);
  std::vector<std::string> got;
  for (const auto& e : *urls.allow_scope) got.push_back(e["url"]);
  EXPECT_EQ(got, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_FALSE(cat.at("opener").permissions.count("deny-default-urls"));
  EXPECT_FALSE(cat.count("single-instance"));
}

// The sizes can simply be added because each allowed command is paired with its group, so the nine
// defaults do not overlap.
TEST(PermissionCatalogue, CoreDefaultIsTheUnionOfTheNineCoreDefaults) {
  PermissionCatalogue cat = build_permission_catalogue();
  Expansion core = expand_permission(cat, "core:default");
  size_t expected = 0;
  for (const char* g : {"core:app", "core:event", "core:image", "core:menu", "core:path",
                        "core:resources", "core:tray", "core:webview", "core:window"})
    expected += expand_permission(cat, std::string(g) + ":default").allowed.size();
  EXPECT_EQ(core.allowed.size(), expected);
  EXPECT_EQ(expected, 92u);
  for (const auto& [g, c] : core.allowed) EXPECT_EQ(g.rfind("core:", 0), 0u) << g;
}

// Pins the derived table as a whole: the key count, the split by group, the scopes and the order
// of the one key with several entries.
TEST(AccessTable, DerivedTableHasTheGrantsOfTheThreeCapabilities) {
  AccessTable t = build_access_table(build_permission_catalogue());
  EXPECT_EQ(t.allowed.size(), 124u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.entry_scopes.empty());
  EXPECT_FALSE(t.app_command_manifest);
  ASSERT_EQ(t.group_scopes.size(), 1u);
  EXPECT_EQ(t.group_scopes.at("opener").allow.size(), 4u);
  std::map<std::string, size_t> per_group;
  for (const auto& [key, entries] : t.allowed) {
    EXPECT_EQ(key.rfind("plugin:", 0), 0u);
    // Takes the group out of the key: in "plugin:window|show" the bar is at 13, so 13 - 7 = 6
    // characters give "window".
    per_group[key.substr(7, key.find('|') - 7)]++;
    // Every other key must have exactly one entry, bound to the webview "main" and to no window
    // label.
    if (key != "plugin:event|emit") {
      ASSERT_EQ(entries.size(), 1u) << key;
      EXPECT_EQ(entries[0].webviews, std::vector<std::string>{"main"});
      EXPECT_TRUE(entries[0].windows.empty());
    }
  }
  // These counts add up to the 124 keys expected above, so a grant that moves between groups fails
  // here even when the total is unchanged.
  std::map<std::string, size_t> expected = {
      {"app", 8},           {"deep-link", 1}, {"event", 4},   {"image", 5},  {"menu", 22},
      {"notification", 16}, {"opener", 2},    {"os", 7},      {"path", 8},   {"resources", 1},
      {"tray", 12},         {"updater", 4},   {"webview", 4}, {"window", 30}};
  EXPECT_EQ(per_group, expected);
  const auto& emit = t.allowed.at("plugin:event|emit");
  // The positions checked below rely on table order, so reordering the capabilities or their URL
  // patterns breaks them.
  ASSERT_EQ(emit.size(), 7u);
  EXPECT_TRUE(emit[1].local);
  EXPECT_EQ(emit[2].remote->text(), "https://quizlet.com/*");
  EXPECT_EQ(emit[3].remote->text(), "https://*.quizlet.com/*");
  EXPECT_EQ(emit[6].remote->text(), "http://*");
}

// Each row varies the operation, the labels or the origin. The flashcard window needs https, the
// default port and the host itself or a real subdomain, so "evilquizlet.com" is refused for want
// of the dot. The webview "child" gets nothing from the window "main", because the grants are
// bound to webview labels. "sync_library" is refused as the table holds just "plugin:" keys.
TEST(AccessTable, AdmissionByOperationWindowAndOrigin) {
  AccessTableAuthority auth(build_access_table(build_permission_catalogue()));
  const shell::CallerOrigin local{true, ""};
  auto remote = [](const char* url) { return shell::CallerOrigin{false, url}; };
  struct Case {
    const char* key;
    const char* window;
    const char* webview;
    shell::CallerOrigin origin;
    bool admitted;
  } cases[] = {
      {"plugin:window|show", "main", "main", local, true},
      {"plugin:window|set_focus", "main", "main", local, true},
      {"plugin:window|set_title", "main", "main", local, false},
      {"plugin:window|close", "main", "main", local, false},
      {"plugin:dialog|open", "main", "main", local, false},
      {"plugin:event", "main", "main", local, false},
      {"plugin:event|emit", "quizlet-import", "quizlet-import",
       remote("https://quizlet.com/x/y?q=1"), true},
      {"plugin:event|emit", "quizlet-import", "quizlet-import", remote("https://www.quizlet.com/"),
       true},
      {"plugin:event|emit", "quizlet-import", "quizlet-import", remote("http://quizlet.com/"),
       false},
      {"plugin:event|emit", "quizlet-import", "quizlet-import", remote("https://evilquizlet.com/"),
       false},
      {"plugin:event|listen", "quizlet-import", "quizlet-import", remote("https://quizlet.com/"),
       false},
      {"plugin:event|emit_to", "quizlet-import", "quizlet-import", remote("https://quizlet.com/"),
       false},
      {"plugin:event|emit", "quizlet-import", "quizlet-import", remote("https://example.org/"),
       false},
      {"plugin:event|emit", "web-import", "web-import", remote("https://example.org/a"), true},
      {"plugin:event|emit", "web-import", "web-import", remote("http://example.org/a"), true},
      {"plugin:event|emit", "web-import", "web-import", remote("http://127.0.0.1:8080/p"), true},
      {"plugin:event|emit", "quizlet-import", "quizlet-import", remote("https://quizlet.com:8443/"),
       false},
      {"plugin:event|emit", "main", "child", remote("https://example.org/"), false},
      {"plugin:event|emit", "web-import", "web-import", local, true},
      {"plugin:event|listen", "web-import", "web-import", local, false},
      {"plugin:window|show", "main", "child", local, false},
      {"sync_library", "web-import", "web-import", remote("https://example.org/"), false},
  };
  // The key, window and URL are printed on failure, since the rows share one check and would
  // otherwise look alike.
  for (const auto& c : cases)
    EXPECT_EQ(auth.admit(c.key, c.window, c.webview, c.origin), c.admitted)
        << c.key << " " << c.window << " " << c.origin.url;
  // The opener's four scope patterns cover mailto, tel, http and https; a URL with another scheme
  // matches none of them and is refused.
  for (const char* ok : {"mailto:a@b.c", "tel:+123", "http://x.org/", "https://x.org/p?q"})
    EXPECT_TRUE(auth.opener_url_allowed(ok)) << ok;
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x"})
    EXPECT_FALSE(auth.opener_url_allowed(no)) << no;
}

// Compares the assembled context with literal values instead of the constants, so an accidental
// edit to a constant is noticed too.
TEST(AppContext, ConfigurationValues) {
  shell::ShellContext ctx = build_app_context(sample_asset_table());
  EXPECT_EQ(ctx.config.product_name, "OrvantaHQ");
  EXPECT_EQ(ctx.config.version, "1.1.33");
  EXPECT_EQ(ctx.config.identifier, "com.orvanta.desktop");
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_FALSE(w.visible);
  EXPECT_EQ(w.width, 1100);
  EXPECT_EQ(w.height, 720);
  EXPECT_EQ(w.min_size, (std::pair{900, 640}));
  EXPECT_FALSE(w.max_size);
  EXPECT_FALSE(ctx.config.security.csp);
  EXPECT_EQ(ctx.page_scripts.size(), 7u);
  // 32 x 32 pixels of four bytes each make 4096.
  EXPECT_EQ(ctx.default_window_icon.size(), 4096u);
  const Json* deep = ctx.config.plugin_config("deep-link");
  // Stops the test on a missing plugin entry, as the pointer is dereferenced next.
  ASSERT_TRUE(deep);
  EXPECT_EQ(*deep, Json::parse(R"({"desktop":{"schemes":["orvantahq"]}})"));
  const Json* upd = ctx.config.plugin_config("updater");
  ASSERT_TRUE(upd);
  ASSERT_EQ((*upd)["endpoints"].size(), 1u);
  std::string endpoint = (*upd)["endpoints"][0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  // The expected ending is 21 characters long, so the path is pinned while the host is left open.
  EXPECT_EQ(endpoint.substr(endpoint.size() - 21), "/download/latest.json");
  // The key is written as two adjacent literals; the length check catches a lost or shortened
  // piece.
  EXPECT_EQ((*upd)["pubkey"].get<std::string>().size(), 152u);
}

}  // namespace
}  // namespace orvanta::context
