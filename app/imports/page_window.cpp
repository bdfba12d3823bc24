/*
 * Opens a checked web link in one labelled window, through a host object kept behind a mutex. The
 * command validates the link and settles the title first, then posts the window work to the host's
 * main thread, where an existing window is reused and a missing one is built.
 */
#include "app/imports/page_window.h"

#include <mutex>

#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/imports/link_check.h"

namespace orvanta::imports {
namespace {

constexpr const char* kLabel = "web-original";

std::mutex g_host_mutex;
std::shared_ptr<PageWindowHost> g_host;

// Returns a copy taken under the lock, so the caller's host stays alive if another is set
// meanwhile.
std::shared_ptr<PageWindowHost> host() {
  std::lock_guard<std::mutex> l(g_host_mutex);
  return g_host;
}

CommandResult open_web_page(const CommandArgs& args) {
  OV_ARG(url, args.required<std::string>("url"));
  OV_ARG(title, args.optional<std::string>("title"));
  auto parsed = web_check_import_url(url);
  if (!parsed) return CommandResult::error(parsed.take_error());
  auto h = host();
  if (!h) return CommandResult::error("the window shell is not running");
  const std::string href = parsed->href();
  const std::string chosen = page_window_title(*parsed, title);
  // The closure holds its own strings and host pointer, since it may run after this function
  // returns; a failed build therefore reaches only the log.
  auto posted = h->post([h, href, chosen] {
    if (h->exists(kLabel)) {
      h->navigate_show_focus(kLabel, href, chosen);
      return;
    }
    if (auto s = h->build(kLabel, href, chosen, 1100, 820); !s)
      logf("web-original", "could not open the page window: {}", s.error());
  });
  if (!posted) return CommandResult::error(posted.take_error());
  return CommandResult::value(nullptr);
}

}  // namespace

void set_page_window_host(std::shared_ptr<PageWindowHost> h) {
  std::lock_guard<std::mutex> l(g_host_mutex);
  g_host = std::move(h);
}

std::string page_window_title(const Url& url, const std::optional<std::string>& title) {
  // A title of spaces falls through to the host; any other goes back untrimmed.
  if (title && !trim_unicode_whitespace(*title).empty()) return *title;
  return url.host.value_or("");
}

void bind_page_window_commands(CommandBinder& b) { b.bind("open_web_page", &open_web_page); }

}  // namespace orvanta::imports
