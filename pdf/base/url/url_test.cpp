/*
 * Checks the URL parser by comparing serialised results with expected strings, so a mistake in
 * either parsing or serialising shows up as a wrong href. Three tests hold tables of rows, and
 * each row goes through one helper that parses the optional base, parses the input against it, and
 * compares the href or expects a refusal. Accepted results are then parsed again without a base
 * and must come out unchanged. The last test calls the host functions directly, since a full href
 * doesn't expose opaque mode or the numeric IPv6 pieces. Rows share no state, so their order
 * doesn't matter.
 */
#include "pdf/base/url/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace folaria::url {
namespace {

// One table row. The three fields are filled by position, so a new field belongs at the end unless
// all the tables are changed with it.
struct UrlCase {
  const char* base;  // null: parsed as an absolute URL
  // Raw bytes, as several rows hold control characters or broken UTF-8. The rows build it from
  // plain literals, so an embedded NUL would cut the input short.
  std::string input;
  std::optional<std::string> href;  // none: the parser refuses it
};

// Returns void because the ASSERT macros need it: a fatal failure leaves this function only, and
// the calling loop goes on with the next row.
void run(const UrlCase& c) {
  std::optional<WebUrl> base;
  if (c.base) {
    base = parse_web_url(c.base);
    // A base that fails to parse must stop the row here; otherwise the null pointer passed below
    // would silently test the input as an absolute URL.
    ASSERT_TRUE(base.has_value()) << c.base;
  }
  auto u = parse_web_url(c.input, base ? &*base : nullptr);
  // Names the row in later failures, which would otherwise all report the same lines. The null
  // check matters because a std::string can't be built from a null pointer.
  SCOPED_TRACE(std::string(c.base ? c.base : "(no base)") + " + " + c.input);
  if (!c.href) {
    // The streamed message is evaluated only when the expectation fails, which is exactly when u
    // holds a value, so the dereference never touches an empty optional.
    EXPECT_FALSE(u.has_value()) << u->href();
    return;
  }
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->href(), *c.href);
  // A serialised URL parses back to itself.
  auto again = parse_web_url(u->href());
  // No base is passed, so the href has to be absolute by itself. This also catches double
  // encoding: "a b" becomes "a%20b", which must not turn into "a%2520b" on the second pass.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->href(), *c.href);
}

// Relative references resolved against one base, as RFC 3986 lists them; the WHATWG rules agree
// with it on every one of these.
TEST(WebUrlParser, RelativeReferencesAgainstABase) {
  // The last segment "d;p" is dropped before a relative path is added: "../g" then also removes
  // "c" and gives /a/b/g. Surplus ".." steps stop at the root. An empty reference or a lone
  // fragment keeps the query "p?q" ends in, while "?y" replaces it.
  const char* b = "http://a/b/c/d;p?q";
  const UrlCase cases[] = {
      {b, "g:h", "g:h"},
      {b, "g", "http://a/b/c/g"},
      {b, "./g", "http://a/b/c/g"},
      {b, "g/", "http://a/b/c/g/"},
      {b, "/g", "http://a/g"},
      {b, "//g", "http://g/"},
      {b, "?y", "http://a/b/c/d;p?y"},
      {b, "g?y", "http://a/b/c/g?y"},
      {b, "#s", "http://a/b/c/d;p?q#s"},
      {b, "g#s", "http://a/b/c/g#s"},
      {b, ";x", "http://a/b/c/;x"},
      {b, "", "http://a/b/c/d;p?q"},
      {b, ".", "http://a/b/c/"},
      {b, "..", "http://a/b/"},
      {b, "../g", "http://a/b/g"},
      {b, "../..", "http://a/"},
      {b, "../../../g", "http://a/g"},
      {b, "/./g", "http://a/g"},
      {b, "/../g", "http://a/g"},
      {b, "g.", "http://a/b/c/g."},
      {b, "..g", "http://a/b/c/..g"},
      {b, "./g/.", "http://a/b/c/g/"},
      {b, "g/../h", "http://a/b/c/h"},
      {b, "g;x=1/../y", "http://a/b/c/y"},
      {b, "g?y/./x", "http://a/b/c/g?y/./x"},
      {b, "g#s/../x", "http://a/b/c/g#s/../x"},
      // The same special scheme without slashes is relative; backslashes count as slashes.
      {b, "http:g", "http://a/b/c/g"},
      {b, "\\\\h\\x", "http://h/x"},
      {b, "https:g", "https://g/"},
      {"HTTPS://ex.com/a/b/c", "../d?x#y", "https://ex.com/a/d?x#y"},
      {"http://ex.com/a/b", "//o.org/p", "http://o.org/p"},
      {"http://u:p@h:8080/a?q#f", "b", "http://u:p@h:8080/b"},
      {"http://h/a/b", "  \t c \n ", "http://h/a/c"},
      // Non-special bases resolve paths but keep their scheme's rules.
      {"foo://h/a/b", "c/../d", "foo://h/a/d"},
      {"foo:/a/b", "//x/y", "foo://x/y"},
      // A base with an opaque path takes a fragment and nothing else.
      {"mailto:me@ex.com", "#top", "mailto:me@ex.com#top"},
      {"mailto:me@ex.com", "x", std::nullopt},
      {"file:///C:/a/b", "/d", "file:///C:/d"},
      {"file:///C:/a/b", "..", "file:///C:/"},
      {"file:///tmp/a", "b", "file:///tmp/b"},
      {nullptr, "x", std::nullopt},
      {nullptr, "", std::nullopt},
  };
  // The helper is called per row rather than per test, so one bad row doesn't hide the others.
  for (const UrlCase& c : cases) run(c);
}

TEST(WebUrlParser, HostsAddressesAndDomains) {
  // IPv6 output shortens the longest run of zero pieces, the first one on a tie: 1:0:0:2:0:0:0:3
  // becomes 1:0:0:2::3. The "B\xC3\xBC" literal is split because the "c" after it is a hex digit
  // and would be read as part of the escape.
  const UrlCase cases[] = {
      {nullptr, "HTTP://EX.COM", "http://ex.com/"},
      {nullptr, "http://ex.com.:80/", "http://ex.com./"},
      {nullptr, "http://127.1/", "http://127.0.0.1/"},
      {nullptr, "http://2130706433/", "http://127.0.0.1/"},
      {nullptr, "http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {nullptr, "http://0177.0.0.1/", "http://127.0.0.1/"},
      {nullptr, "http://1.2.3.4./", "http://1.2.3.4/"},
      {nullptr, "http://0x/", "http://0.0.0.0/"},
      {nullptr, "http://1.2.3.4.5/", std::nullopt},
      {nullptr, "http://256.1.1.1/", std::nullopt},
      {nullptr, "http://1.2.65536/", std::nullopt},
      {nullptr, "http://4294967296/", std::nullopt},
      {nullptr, "http://09.1/", std::nullopt},
      {nullptr, "http://foo.1/", std::nullopt},
      {nullptr, "http://1.foo/", "http://1.foo/"},
      {nullptr, "http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {nullptr, "http://[2001:DB8:0:0:1:0:0:1]:81/", "http://[2001:db8::1:0:0:1]:81/"},
      {nullptr, "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {nullptr, "http://[1:0::]/", "http://[1::]/"},
      {nullptr, "http://[::ffff:192.0.2.1]/", "http://[::ffff:c000:201]/"},
      {nullptr, "http://[::1/", std::nullopt},
      {nullptr, "http://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
      {nullptr, "http://[::1.2.3]/", std::nullopt},
      {nullptr, "http://[::1.2.3.04]/", std::nullopt},
      {nullptr, "http://[1::2::3]/", std::nullopt},
      {nullptr, "http://[:1]/", std::nullopt},
      {nullptr,
       "http://B\xC3\xBC"
       "cher.example/",
       "http://xn--bcher-kva.example/"},
      // Non-transitional processing keeps the sharp s.
      {nullptr, "http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"},
      // UTS #46 keeps symbols that IDNA2008 alone refuses, as browsers do.
      {nullptr, "http://\xE2\x88\x9A.com/", "http://xn--19g.com/"},
      {nullptr, "https://xn--ls8h.la/", "https://xn--ls8h.la/"},
      {nullptr, "http://\xEF\xBC\xA5X.com/", "http://ex.com/"},
      {nullptr, "http://%41.example/", "http://a.example/"},
      {nullptr, "http://%31%32%37.0.0.1/", "http://127.0.0.1/"},
      {nullptr, "http://a%25b/", std::nullopt},
      {nullptr, "http://a<b/", std::nullopt},
      {nullptr, "http://exa mple.com/", std::nullopt},
      {nullptr, "http://a_b.example/", "http://a_b.example/"},
      {nullptr, "http://-x-.example/", "http://-x-.example/"},
      {nullptr, "http://.../", "http://.../"},
      {nullptr, "http://xn--a.example/", std::nullopt},
      {nullptr, "http://@/", std::nullopt},
      {nullptr, "http:///", std::nullopt},
      {nullptr, "http://:80/", std::nullopt},
      // Ports: the default one is dropped, leading zeros are read, 65536 is refused.
      {nullptr, "https://ex.com:443/", "https://ex.com/"},
      {nullptr, "https://ex.com:0443/", "https://ex.com/"},
      {nullptr, "http://ex.com:/", "http://ex.com/"},
      {nullptr, "ws://h:80/", "ws://h/"},
      {nullptr, "wss://h:443", "wss://h/"},
      {nullptr, "ftp://h:21/", "ftp://h/"},
      {nullptr, "http://ex.com:65535/", "http://ex.com:65535/"},
      {nullptr, "http://ex.com:65536/", std::nullopt},
      {nullptr, "http://ex.com:99999999999999999999/", std::nullopt},
      {nullptr, "http://x:1a/", std::nullopt},
      // User information: the last @ ends it; reserved characters are encoded.
      {nullptr, "http://a@b@c/", "http://a%40b@c/"},
      {nullptr, "http://u:pa:ss@h/", "http://u:pa%3Ass@h/"},
      {nullptr, "http://:@h/", "http://h/"},
      {nullptr, "http://u@/", std::nullopt},
      {nullptr, "http://\xC3\xA4:x@h/", "http://%C3%A4:x@h/"},
  };
  for (const UrlCase& c : cases) run(c);
}

// Encoded dots count as dots: in /a/%2e%2E/b/%2e the second segment removes "a" and the last
// leaves an empty segment, giving /b/. Tabs and newlines vanish anywhere, other control characters
// and spaces are trimmed only at the ends, and an inner \x01 becomes %01. A quote in a query is
// encoded for special schemes only.
TEST(WebUrlParser, PathsQueriesFragmentsAndEncoding) {
  const UrlCase cases[] = {
      {nullptr, "http://h/a/./b/../c", "http://h/a/c"},
      {nullptr, "http://h/a/%2e%2E/b/%2e", "http://h/b/"},
      {nullptr, "http://h/a/.%2e", "http://h/"},
      {nullptr, "http://h/a b/\xC3\xA9\"<>`{}^|", "http://h/a%20b/%C3%A9%22%3C%3E%60%7B%7D%5E|"},
      {nullptr, "http://h/%zz%41", "http://h/%zz%41"},
      {nullptr, "http://h?a'b c", "http://h/?a%27b%20c"},
      {nullptr, "foo://h?a'b", "foo://h?a'b"},
      {nullptr, "http://h/?q=\xC3\xA4#f g\"`", "http://h/?q=%C3%A4#f%20g%22%60"},
      {nullptr, "http://h/#a#b?c", "http://h/#a#b?c"},
      {nullptr, "http://h/\xE2\x82x", "http://h/%EF%BF%BDx"},
      {nullptr, "http://h/a\tb\nc\rd", "http://h/abcd"},
      {nullptr, " \x01http://h/ \x1F", "http://h/"},
      {nullptr, "http://h/\x01x", "http://h/%01x"},
      {nullptr, "http:\\\\h\\a\\b", "http://h/a/b"},
      {nullptr, "http:h/a", "http://h/a"},
      {nullptr, "http:/h/a", "http://h/a"},
      // Non-special schemes: opaque paths, opaque hosts, backslashes kept.
      {nullptr, "mailto:Me@Ex.com", "mailto:Me@Ex.com"},
      {nullptr, "javascript:alert(1)", "javascript:alert(1)"},
      {nullptr, "data:text/html,<p>x y", "data:text/html,<p>x y"},
      {nullptr, "sc:a ?q", "sc:a%20?q"},
      {nullptr, "sc:\xC3\xA4\x7F", "sc:%C3%A4%7F"},
      {nullptr, "blob:https://a.example/1", "blob:https://a.example/1"},
      {nullptr, "foo://Host/a b", "foo://Host/a%20b"},
      {nullptr, "foo://\xC3\xB1/", "foo://%C3%B1/"},
      {nullptr, "foo://h\\a", std::nullopt},
      {nullptr, "foo:/a\\b", "foo:/a\\b"},
      {nullptr, "foo:/a/../b", "foo:/b"},
      {nullptr, "foo:/.//p", "foo:/.//p"},
      {nullptr, "foo://", "foo://"},
      {nullptr, "foo:", "foo:"},
      {nullptr, "foo://a b/", std::nullopt},
      {nullptr, "foo://[::1]:5/", "foo://[::1]:5/"},
      {nullptr, "1http://x/", std::nullopt},
      {nullptr, "://x", std::nullopt},
      // File URLs: an empty or localhost host, drive letters kept at the root.
      {nullptr, "file://localhost/etc", "file:///etc"},
      {nullptr, "file:/etc/x", "file:///etc/x"},
      {nullptr, "file:C|/x", "file:///C:/x"},
      {nullptr, "file:///C:/../x", "file:///C:/x"},
      {nullptr, "file://Host/share", "file://host/share"},
      {nullptr, "file://C:/x", "file:///C:/x"},
      {nullptr, "file://u@h/", std::nullopt},
  };
  for (const UrlCase& c : cases) run(c);
}

// Comparing an optional with a literal fails when the optional is empty, so these lines check
// acceptance and text together.
TEST(WebUrlParser, HostParserAndAddressPieces) {
  EXPECT_EQ(parse_web_host("EX.com"), "ex.com");
  EXPECT_EQ(parse_web_host("0x7f.1"), "127.0.0.1");
  EXPECT_EQ(parse_web_host("[::1]"), "[::1]");
  EXPECT_EQ(parse_web_host("A b", true), std::nullopt);
  // An opaque host keeps its case and percent-encodes non-ASCII bytes, unlike the lower-cased
  // domain above.
  EXPECT_EQ(parse_web_host("A\xC3\xA4", true), "A%C3%A4");
  EXPECT_EQ(parse_web_host(""), std::nullopt);
  // Three pieces are written out, counting the dotted part as two, plus the leading 1; "::"
  // therefore stands for the four zero pieces at indexes 1 to 4.
  auto a = web_ipv6_address("[1::ffff:1.2.3.4]");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)[0], 1);
  EXPECT_EQ((*a)[5], 0xFFFF);
  // Each piece packs two IPv4 bytes, high byte first: 1.2 is 1 * 256 + 2.
  EXPECT_EQ((*a)[6], 0x0102);
  EXPECT_EQ((*a)[7], 0x0304);
  // The brackets are required, matching the form in which a host is stored.
  EXPECT_FALSE(web_ipv6_address("::1").has_value());
}

}  // namespace
}  // namespace folaria::url
