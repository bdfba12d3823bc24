/*
 * Drives one child web view for the UI's web_view commands, through whichever EmbedHost was
 * registered last. Showing an address checks it, turns the reported rectangle into a placement,
 * and then either reuses the existing view or creates one with handlers that report back to the
 * main view. The host and the last requested address are process-wide, each under its own mutex.
 * Without a view, the commands other than show succeed and do nothing.
 */
#include "app/imports/web_embed.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "app/core/desktop.h"
#include "app/imports/link_check.h"

namespace orvanta::imports {
namespace {

constexpr const char* kLabel = "web-embed";
constexpr const char* kNoMain = "main window not found";
constexpr const char* kNotHere = "[web_invalid_url] that address can't be shown here";

// The embed filter, with the one loopback address that tests serve their pages on.
bool embed_allowed(const Url& u) {
  if (loopback_pages_allowed() && u.host == "127.0.0.1") return true;
  return web_embed_url_allowed(u);
}

std::mutex g_host_mutex;
std::shared_ptr<EmbedHost> g_host;

// web_view_show holds this across its compare, navigate and store, so two shows cannot interleave
// there.
std::mutex g_last_mutex;
std::optional<std::string> g_last_url;  // web_embed_last_url

// Hands out a shared copy, so a running command keeps its host alive after set_embed_host replaces
// it.
std::shared_ptr<EmbedHost> host() {
  std::lock_guard<std::mutex> l(g_host_mutex);
  return g_host;
}

struct Rect {
  double x, y, width, height;
  std::optional<double> dpr;
};

// Stops at the first argument that fails, in the order below: a text `x` is reported even when `y`
// is missing too.
Result<Rect> read_rect(const CommandArgs& args) {
  auto x = args.required<double>("x");
  if (!x) return Err(x.take_error());
  auto y = args.required<double>("y");
  if (!y) return Err(y.take_error());
  auto w = args.required<double>("width");
  if (!w) return Err(w.take_error());
  auto h = args.required<double>("height");
  if (!h) return Err(h.take_error());
  auto dpr = args.optional<double>("dpr");
  if (!dpr) return Err(dpr.take_error());
  return Rect{*x, *y, *w, *h, *dpr};
}

// The scale is asked for on each call rather than stored, so the placement follows what the host
// reports now.
Result<Placement> placement(EmbedHost& h, const Rect& r) {
  auto scale = h.main_scale();
  if (!scale) return Err(kNoMain);
  return web_embed_placement(r.x, r.y, r.width, r.height, r.dpr, *scale);
}

CommandResult status_answer(Status s) {
  return s ? CommandResult::value(nullptr) : CommandResult::error(s.take_error());
}

// The host may keep these handlers, so they hold it weakly; a shared pointer would form a cycle
// and it would never be freed.
EmbedHandlers handlers(const std::shared_ptr<EmbedHost>& h) {
  std::weak_ptr<EmbedHost> weak = h;
  EmbedHandlers out;
  out.allow_navigation = [](const std::string& url) {
    auto u = parse_url(url);
    return u && embed_allowed(*u);
  };
  // Nothing opens inside the view: http(s) goes to the desktop, and other schemes or unparsable
  // text are dropped without an error.
  out.on_new_window = [](const std::string& url) {
    auto u = parse_url(url);
    if (u && (u->scheme == "http" || u->scheme == "https")) (void)desktop()->open_url(u->href());
  };
  out.on_load = [weak](bool finished, const std::string& url) {
    if (auto h = weak.lock())
      h->emit_to_main("web-embed-load",
                      {{"event", finished ? "finished" : "started"}, {"url", url}});
  };
  out.on_title = [weak](const std::string& title) {
    if (auto h = weak.lock()) h->emit_to_main("web-embed-title", {{"title", title}});
  };
  return out;
}

// Arguments, address, host and placement are all checked before the view is touched, so a refusal
// leaves both the page and g_last_url as they were.
CommandResult web_view_show(const CommandArgs& args) {
  OV_ARG(url, args.required<std::string>("url"));
  OV_ARG(rect, read_rect(args));
  auto parsed = web_check_import_url(url);
  if (!parsed) return CommandResult::error(parsed.take_error());
  if (!embed_allowed(*parsed)) return CommandResult::error(kNotHere);
  auto h = host();
  if (!h) return CommandResult::error(kNoMain);
  auto at = placement(*h, rect);
  if (!at) return CommandResult::error(at.take_error());
  const std::string href = parsed->href();
  if (h->view_exists()) {
    bool unchanged;
    {
      std::lock_guard<std::mutex> l(g_last_mutex);
      // Compares with the address last asked for, not the page now shown, so a user who followed a
      // link stays there.
      unchanged = g_last_url == href;
      if (!unchanged) {
        if (auto s = h->navigate(href); !s) return CommandResult::error(s.take_error());
        // Stored only after navigate succeeds, so showing the same address after a failure tries
        // again.
        g_last_url = href;
      }
    }
    // No load runs here, so the finished event is sent by hand, with the page's present address or
    // empty text if that cannot be read.
    if (unchanged) {
      std::string now;
      if (auto cur = h->current_url())
        if (auto u = parse_url(*cur)) now = u->href();
      h->emit_to_main("web-embed-load", {{"event", "finished"}, {"url", now}});
    }
    // Bounds come first, so the view does not appear at its old rectangle.
    if (auto s = h->set_bounds(*at); !s) return CommandResult::error(s.take_error());
    return status_answer(h->show());
  }
  if (!h->main_scale()) return CommandResult::error(kNoMain);
  if (auto s = h->create(href, *at, handlers(h)); !s) return CommandResult::error(s.take_error());
  std::lock_guard<std::mutex> l(g_last_mutex);
  g_last_url = href;
  return CommandResult::value(nullptr);
}

CommandResult web_view_set_bounds(const CommandArgs& args) {
  OV_ARG(rect, read_rect(args));
  auto h = host();
  if (!h || !h->view_exists()) return CommandResult::value(nullptr);
  auto at = placement(*h, rect);
  if (!at) return CommandResult::error(at.take_error());
  return status_answer(h->set_bounds(*at));
}

// The operation is a template argument, so each use is a plain function that bind can take.
template <Status (EmbedHost::*op)()>
CommandResult on_view(const CommandArgs&) {
  auto h = host();
  if (!h || !h->view_exists()) return CommandResult::value(nullptr);
  return status_answer(((*h).*op)());
}

CommandResult web_view_back(const CommandArgs&) {
  auto h = host();
  if (!h || !h->view_exists()) return CommandResult::value(nullptr);
  return status_answer(h->eval("history.back()"));
}

CommandResult web_view_close(const CommandArgs&) {
  {
    // Forgotten even without a view, and before closing, so the next show of this address loads it
    // again.
    std::lock_guard<std::mutex> l(g_last_mutex);
    g_last_url.reset();
  }
  auto h = host();
  if (!h || !h->view_exists()) return CommandResult::value(nullptr);
  return status_answer(h->close());
}

}  // namespace

Placement web_embed_placement(double x, double y, double width, double height,
                              std::optional<double> dpr, double scale) {
  double r = 1;
  if (dpr && std::isfinite(*dpr) && *dpr > 0 && std::isfinite(scale) && scale > 0) {
    // With dpr 2.5 and scale 2 the ratio is 1.25, so x 10 becomes 12.5; 12 over 2 gives 6 and is
    // held to 5.
    r = std::clamp(*dpr / scale, 0.25, 5.0);
    // Absorbs rounding noise: 1.005 counts as 1, while 1.02 is kept.
    if (std::fabs(r - 1) < 0.01) r = 1;
  }
  // Non-finite input is caught before max, which would let infinity through.
  auto pos = [r](double v) { return std::isfinite(v) ? std::max(0.0, v * r) : 0.0; };
  auto size = [r](double v) { return std::isfinite(v) ? std::max(1.0, v * r) : 1.0; };
  return {pos(x), pos(y), size(width), size(height)};
}

// Null unregisters the host. The old one may be destroyed under the lock, so its destructor must
// not call back into here.
void set_embed_host(std::shared_ptr<EmbedHost> h) {
  std::lock_guard<std::mutex> l(g_host_mutex);
  g_host = std::move(h);
}

void bind_web_embed_commands(CommandBinder& b) {
  b.bind("web_view_show", &web_view_show);
  b.bind("web_view_set_bounds", &web_view_set_bounds);
  b.bind("web_view_hide", &on_view<&EmbedHost::hide>);
  b.bind("web_view_reload", &on_view<&EmbedHost::reload>);
  b.bind("web_view_back", &web_view_back);
  b.bind("web_view_close", &web_view_close);
}

}  // namespace orvanta::imports
