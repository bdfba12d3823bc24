#pragma once
// The link checks of the commands that show or import a web page, and the address filters of
// the embedded view and of the windows that read a page's text.
#include <string>
#include <string_view>

#include "app/core/expected.h"
#include "app/imports/url.h"

namespace orvanta::imports {

inline constexpr const char* kInvalidLinkText = "[web_invalid_url] invalid link";
inline constexpr const char* kOnlyHttpText = "[web_invalid_url] only http(s) links can be imported";

// Trims Unicode white space, parses, and accepts only http(s) URLs with a non-empty host.
Result<Url> web_check_import_url(std::string_view text);

// Whether the embedded view may show (or navigate to) this address: about, blob and data
// pages, and http(s) pages on any host but this machine's own names and addresses.
bool web_embed_url_allowed(const Url& url);

// Whether an import window may load this address: http(s) only, and none of this machine's,
// link-local or private network addresses, since the window sends the page's text out.
bool import_window_url_allowed(const Url& url);
// Whether 127.0.0.1 is let through the filter above and the embed filter
// (control::allow_loopback_pages in imports_control.h).
bool loopback_pages_allowed();

// Host classes of a serialised host ("127.0.0.1", "[::1]", "example.com").
bool host_is_loopback_or_unspecified(std::string_view host);
bool host_is_private_or_link_local(std::string_view host);

}  // namespace orvanta::imports
