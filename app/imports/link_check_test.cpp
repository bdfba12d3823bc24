/*
 * Runs tables of literal addresses through the link check, the two address filters and the URL
 * parser beneath them. Each loop attaches the input as a trace, so a failure names its row. The
 * first table goes through the whole link check; the others parse directly, so that schemes the
 * check refuses still reach the filters. One test switches the shared loopback flag and has to put
 * it back.
 */
#include "app/imports/link_check.h"

#include <gtest/gtest.h>

#include <string>

#include "app/imports/imports_control.h"

namespace orvanta::imports {
namespace {

// One address through the link check and, when it passes, the embed filter.
struct LinkCase {
  std::string input;
  std::string check;  // the serialised URL, or the error text
  bool embed;         // web_embed_url_allowed of the parsed URL (when the check passes)
};

TEST(LinkCheck, AddressTable) {
  const LinkCase cases[] = {
      {"  HTTPS://EXAMPLE.COM/a b ", "https://example.com/a%20b", true},
      {"\t\xC2\xA0https://example.com/x\xE2\x80\x83\n", "https://example.com/x", true},
      {"http://", kInvalidLinkText, false},
      {"example.com", kInvalidLinkText, false},
      {"", kInvalidLinkText, false},
      {"   ", kInvalidLinkText, false},
      {"http://exa mple.com/", kInvalidLinkText, false},
      {"http://[::1/", kInvalidLinkText, false},
      {"http://1.2.3.4.5/", kInvalidLinkText, false},
      {"http://256.1.1.1/", kInvalidLinkText, false},
      {"http://example.com:65536/", kInvalidLinkText, false},
      {"ftp://x", kOnlyHttpText, false},
      {"file:///etc/passwd", kOnlyHttpText, false},
      {"mailto:a@b.c", kOnlyHttpText, false},
      {"data:text/plain,hi", kOnlyHttpText, false},
      {"about:blank", kOnlyHttpText, false},
      {"http://localhost:8080/p", "http://localhost:8080/p", false},
      {"http://LOCALHOST./", "http://localhost./", false},
      {"http://app.localhost/", "http://app.localhost/", false},
      {"http://127.1/", "http://127.0.0.1/", false},
      {"http://2130706433/", "http://127.0.0.1/", false},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/", false},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", false},
      {"http://127.0.0.2/", "http://127.0.0.2/", false},
      {"http://0.0.0.0/", "http://0.0.0.0/", false},
      {"http://[::]/", "http://[::]/", false},
      {"http://[::ffff:127.0.0.9]/", "http://[::ffff:7f00:9]/", false},
      {"http://192.168.1.10/", "http://192.168.1.10/", true},
      {"https://example.com:443/", "https://example.com/", true},
      {"https://example.com:8443/", "https://example.com:8443/", true},
      {"http://u:p@Example.com/a/./b/../c?q= 1#f g", "http://u:p@example.com/a/c?q=%201#f%20g",
       true},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b", true},
      {"https://example.com/%2e%2E/x/..", "https://example.com/", true},
      {"https://example.com?a'b", "https://example.com/?a%27b", true},
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/", true},
      {"https://EXAMPLE.com/\xC3\xA9", "https://example.com/%C3%A9", true},
      // A truncated sequence is one replacement character, as a browser reads it.
      {"https://example.com/\xE2\x82x", "https://example.com/%EF%BF%BDx", true},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/", true},
      {"https://[::ffff:192.0.2.1]/", "https://[::ffff:c000:201]/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = web_check_import_url(c.input);
    // The check field holds either outcome, so a row that is refused when it should pass, or the
    // reverse, still mismatches. The embed field is not read for refused rows.
    if (!r) {
      EXPECT_EQ(r.error(), c.check);
      continue;
    }
    EXPECT_EQ(r->href(), c.check);
    EXPECT_EQ(web_embed_url_allowed(*r), c.embed);
  }
}

TEST(LinkCheck, EmbedFilterOnPagesStartedInsideTheView) {
  // The host sub.app.localhost. loses its trailing dot and then matches the .localhost suffix.
  const std::pair<const char*, bool> cases[] = {
      {"about:blank", true},
      {"data:text/html,<p>x", true},
      {"blob:https://a.example/1", true},
      {"mailto:a@b.c", false},
      {"file:///tmp/x", false},
      {"javascript:alert(1)", false},
      {"http://.../", true},
      {"https://sub.app.localhost./", false},
  };
  for (const auto& [text, allowed] : cases) {
    SCOPED_TRACE(text);
    auto u = parse_url(text);
    // Ends the test before the dereference below if parsing fails, which also skips the remaining
    // rows.
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(web_embed_url_allowed(*u), allowed);
  }
}

TEST(LinkCheck, ImportWindowsRefuseLocalAndPrivateAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/a", true},
      {"http://127.0.0.1:8080/", false},
      {"http://127.0.0.5/", false},
      {"http://localhost/", false},
      {"http://10.1.2.3/", false},
      {"http://172.20.0.1/", false},
      {"http://172.32.0.1/", true},
      {"http://192.168.0.1/", false},
      {"http://169.254.169.254/", false},
      {"http://[fe80::1]/", false},
      {"http://[fd00::1]/", false},
      {"http://[::ffff:10.0.0.1]/", false},
      {"http://0.0.0.0/", false},
      {"ftp://example.com/", false},
      {"about:blank", false},
  };
  for (const auto& [text, allowed] : cases) {
    SCOPED_TRACE(text);
    auto u = parse_url(text);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(import_window_url_allowed(*u), allowed);
  }
  // The flag outlives this test, so it is reset at the end. The checks in between are EXPECTs,
  // which carry on after a failure and so still reach the reset.
  control::allow_loopback_pages(true);
  EXPECT_TRUE(import_window_url_allowed(*parse_url("http://127.0.0.1:9/x")));
  EXPECT_FALSE(import_window_url_allowed(*parse_url("http://127.0.0.2/x")));
  control::allow_loopback_pages(false);
}

TEST(UrlParser, NonSpecialSchemesAndHosts) {
  // An http host is percent-decoded and lower-cased, so %41 becomes a, while foo keeps Host as
  // written. The path of "foo:a b" has no leading slash and keeps its space. Default ports, 80 for
  // http and 443 for wss, are dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"foo://Host/a b", "foo://Host/a%20b"},
      {"foo:/a/../b", "foo:/b"},
      {"foo:a b", "foo:a b"},
      {"blob:https://a.example/1", "blob:https://a.example/1"},
      {"HTTP://h/?x#y", "http://h/?x#y"},
      {"file://localhost/etc", "file:///etc"},
      {"http://h:80/", "http://h/"},
      {"wss://h:443", "wss://h/"},
      {"http://%41.example/", "http://a.example/"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    auto u = parse_url(in);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->href(), out);
  }
  // The reasons differ: a scheme starting with a digit, a host that decodes to a%b, forbidden host
  // characters, no host after the @, a letter in the port, nine IPv6 groups, and an IPv4 tail of
  // three parts.
  for (const char* bad : {"1http://x/", "http://a%25b/", "http://a<b/", "http://@/", "http://x:1a/",
                          "http://[1:2:3:4:5:6:7:8:9]/", "http://[::1.2.3]/", "foo://a b/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_url(bad).has_value());
  }
}

}  // namespace
}  // namespace orvanta::imports
