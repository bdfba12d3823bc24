/*
 * Decides whether a page may run a shell command or open a URL. A static table of operation groups
 * becomes a catalogue of allow and deny permissions; fixed capabilities name entries in it, and
 * expanding them gives an access table with keys such as plugin:window|show. A call is admitted
 * when an entry under its key fits both the caller's origin and its window or webview label, while
 * URLs to open are held against the opener group's scope. Names the catalogue lacks expand to
 * nothing, so a misspelled permission appears as a refused call, not as an error.
 */
#include "app/context/access.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

namespace orvanta::context {
namespace {

// Any run of whitespace separates words, so a blank list gives an empty vector and doubled spaces
// add no empty entries.
std::vector<std::string> words(std::string_view list) {
  std::vector<std::string> out;
  std::istringstream in{std::string(list)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Permission names keep their dashes while commands use underscores: get-all-windows becomes
// get_all_windows.
std::string command_of(std::string_view operation) {
  std::string c(operation);
  std::replace(c.begin(), c.end(), '-', '_');
  return c;
}

// One row of the static table. The lists are built from adjacent string literals, so a literal
// that is continued must end in a space or two names fuse into one. A name in defaults must match
// a permission that build_permission_catalogue() creates, since expansion skips unknown names
// silently.
struct GroupData {
  const char* id;
  const char* operations;  // ascending, space separated
  const char* defaults;    // default-set members in their listed order
};

// The shell's operation groups. "shell-version" is the shell's own version query.
constexpr GroupData kGroups[] = {
    {"core:app",
     "app-hide app-show bundle-type default-window-icon fetch-data-store-identifiers identifier "
     "name register-listener remove-data-store remove-listener set-app-theme set-dock-visibility "
     "shell-version supports-multiple-windows version",
     "allow-version allow-name allow-shell-version allow-identifier allow-bundle-type "
     "allow-register-listener allow-remove-listener allow-supports-multiple-windows"},
    {"core:event", "emit emit-to listen unlisten",
     "allow-listen allow-unlisten allow-emit allow-emit-to"},
    {"core:image", "from-bytes from-path new rgba size",
     "allow-new allow-from-bytes allow-from-path allow-rgba allow-size"},
    {"core:menu",
     "append create-default get insert is-checked is-enabled items new popup prepend remove "
     "remove-at set-accelerator set-as-app-menu set-as-help-menu-for-nsapp set-as-window-menu "
     "set-as-windows-menu-for-nsapp set-checked set-enabled set-icon set-text text",
     "allow-new allow-append allow-prepend allow-insert allow-remove allow-remove-at allow-items "
     "allow-get allow-popup allow-create-default allow-set-as-app-menu allow-set-as-window-menu "
     "allow-text allow-set-text allow-is-enabled allow-set-enabled allow-set-accelerator "
     "allow-set-as-windows-menu-for-nsapp allow-set-as-help-menu-for-nsapp allow-is-checked "
     "allow-set-checked allow-set-icon"},
    {"core:path", "basename dirname extname is-absolute join normalize resolve resolve-directory",
     "allow-resolve-directory allow-resolve allow-normalize allow-join allow-dirname "
     "allow-extname allow-basename allow-is-absolute"},
    {"core:resources", "close", "allow-close"},
    {"core:tray",
     "get-by-id new remove-by-id set-icon set-icon-as-template set-icon-with-as-template set-menu "
     "set-show-menu-on-left-click set-temp-dir-path set-title set-tooltip set-visible",
     "allow-new allow-get-by-id allow-remove-by-id allow-set-icon allow-set-menu "
     "allow-set-tooltip allow-set-title allow-set-visible allow-set-temp-dir-path "
     "allow-set-icon-as-template allow-set-icon-with-as-template "
     "allow-set-show-menu-on-left-click"},
    {"core:webview",
     "clear-all-browsing-data create-webview create-webview-window get-all-webviews "
     "internal-toggle-devtools print reparent set-webview-auto-resize "
     "set-webview-background-color set-webview-focus set-webview-position set-webview-size "
     "set-webview-zoom webview-close webview-hide webview-position webview-show webview-size",
     "allow-get-all-webviews allow-webview-position allow-webview-size "
     "allow-internal-toggle-devtools"},
    {"core:window",
     "activity-name available-monitors center close create current-monitor cursor-position "
     "destroy get-all-windows hide inner-position inner-size internal-toggle-maximize "
     "is-always-on-top is-closable is-decorated is-enabled is-focused is-fullscreen "
     "is-maximizable is-maximized is-minimizable is-minimized is-resizable is-visible maximize "
     "minimize monitor-from-point outer-position outer-size primary-monitor "
     "request-user-attention scale-factor scene-identifier set-always-on-bottom "
     "set-always-on-top set-background-color set-badge-count set-badge-label set-closable "
     "set-content-protected set-cursor-grab set-cursor-icon set-cursor-position "
     "set-cursor-visible set-decorations set-effects set-enabled set-focus set-focusable "
     "set-fullscreen set-icon set-ignore-cursor-events set-max-size set-maximizable "
     "set-min-size set-minimizable set-overlay-icon set-position set-progress-bar "
     "set-resizable set-shadow set-simple-fullscreen set-size set-size-constraints "
     "set-skip-taskbar set-theme set-title set-title-bar-style set-visible-on-all-workspaces "
     "show start-dragging start-resize-dragging theme title toggle-maximize unmaximize "
     "unminimize",
     "allow-get-all-windows allow-scale-factor allow-inner-position allow-outer-position "
     "allow-inner-size allow-outer-size allow-is-fullscreen allow-is-minimized "
     "allow-is-maximized allow-is-focused allow-is-decorated allow-is-resizable "
     "allow-is-maximizable allow-is-minimizable allow-is-closable allow-is-visible "
     "allow-is-enabled allow-title allow-current-monitor allow-primary-monitor "
     "allow-monitor-from-point allow-available-monitors allow-cursor-position allow-theme "
     "allow-is-always-on-top allow-activity-name allow-scene-identifier "
     "allow-internal-toggle-maximize"},
    {"deep-link", "get-current is-registered register unregister", "allow-get-current"},
    {"dialog", "ask confirm message open save", "allow-message allow-save allow-open"},
    {"notification",
     "batch cancel check-permissions create-channel delete-channel get-active get-pending "
     "is-permission-granted list-channels notify permission-state register-action-types "
     "register-listener remove-active request-permission show",
     "allow-is-permission-granted allow-request-permission allow-notify "
     "allow-register-action-types allow-register-listener allow-cancel allow-get-pending "
     "allow-remove-active allow-get-active allow-check-permissions allow-show allow-batch "
     "allow-list-channels allow-delete-channel allow-create-channel allow-permission-state"},
    {"opener", "open-path open-url reveal-item-in-dir",
     "allow-open-url allow-reveal-item-in-dir allow-default-urls"},
    {"os", "arch exe-extension family hostname locale os-type platform version",
     "allow-arch allow-exe-extension allow-family allow-locale allow-os-type allow-platform "
     "allow-version"},
    {"updater", "check download download-and-install install",
     "allow-check allow-download allow-install allow-download-and-install"},
};

// The group part of a key: the catalogue identifier without "core:".
std::string key_group(std::string_view group) {
  // core:window gives window, while a group without the prefix, such as opener, passes unchanged.
  if (group.substr(0, 5) == "core:") return std::string(group.substr(5));
  return std::string(group);
}

// Resolves one identifier by walking sets recursively until it reaches single permissions, and
// appends their commands and scope to out. With core:default the walk goes to core:window:default
// and from there to allow-title, which is depth 2. Results are appended without removing
// duplicates.
void expand_into(const PermissionCatalogue& cat, std::string_view identifier,
                 std::string_view context_group, Expansion& out, int depth) {
  // Bounds the recursion, so sets that name each other end here instead of overflowing the stack.
  if (depth > 8) return;
  std::string group(context_group), name(identifier);
  // The split is at the last colon because group names contain one themselves:
  // core:window:allow-show is permission allow-show in group core:window. A name without a colon
  // stays in the group it was reached from.
  if (size_t colon = identifier.rfind(':'); colon != std::string_view::npos) {
    group = std::string(identifier.substr(0, colon));
    name = std::string(identifier.substr(colon + 1));
  }
  auto g = cat.find(group);
  if (g == cat.end()) return;
  const PermissionGroup& pg = g->second;
  const PermissionBundle* set = nullptr;
  // The group's default set takes precedence over an ordinary set that is also called default.
  if (name == "default" && pg.default_set) set = &*pg.default_set;
  if (auto s = pg.sets.find(name); !set && s != pg.sets.end()) set = &s->second;
  if (set) {
    // Passing this group on is what lets members be listed by bare name, such as allow-listen
    // inside core:event.
    for (const auto& m : set->members) expand_into(cat, m, group, out, depth + 1);
    return;
  }
  auto p = pg.permissions.find(name);
  if (p == pg.permissions.end()) return;
  // The group is stored with each command because one expansion can span several groups, and the
  // same command name, for example version, may occur in more than one.
  for (const auto& c : p->second.allow) out.allowed.emplace_back(group, c);
  for (const auto& c : p->second.deny) out.denied.emplace_back(group, c);
  if (p->second.allow_scope)
    for (const auto& e : *p->second.allow_scope) out.group_scope.emplace_back(group, e);
}

// Tests one character against the text between the brackets. A leading ! or ^ inverts the result,
// so !a-c accepts d and refuses b. An empty class matches nothing.
bool class_match(std::string_view cls, char c) {
  bool negate = !cls.empty() && (cls[0] == '!' || cls[0] == '^');
  if (negate) cls.remove_prefix(1);
  bool hit = false;
  for (size_t i = 0; i < cls.size(); ++i) {
    // A dash forms a range only with a character on both sides; in a class such as a- it is an
    // ordinary member.
    if (i + 2 < cls.size() && cls[i + 1] == '-') {
      hit |= c >= cls[i] && c <= cls[i + 2];
      i += 2;
    } else {
      hit |= c == cls[i];
    }
  }
  return hit != negate;
}

struct ParsedUrl {
  std::string protocol, hostname, port, pathname;
  bool ok = false;
};

// Splits a URL into the parts UrlPattern compares. ok stays false without ://, with an unclosed
// bracket or with an empty host, and matches() refuses such a URL. For https, an authority of
// Host:443 ends as hostname host with an empty port.
ParsedUrl parse_url(std::string_view url) {
  ParsedUrl u;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return u;
  u.protocol = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // User information goes before the host is read; otherwise a colon between user name and
  // password would be taken for the port separator.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 host contains colons of its own, so the port is looked for only after the
  // closing bracket. The brackets stay part of the hostname.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return u;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      u.port = authority.substr(close + 2);
  } else if (size_t pc = authority.find(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    u.port = std::string(authority.substr(pc + 1));
  }
  u.hostname = std::string(host);
  // The cast matters because tolower is undefined for negative char values. Lowering the protocol
  // here also lets the default port test below compare against lower-case names.
  for (char& c : u.protocol) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : u.hostname) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  path = path.substr(0, path.find_first_of("?#"));
  u.pathname = path.empty() ? "/" : std::string(path);
  // A default port is cleared so that a URL naming it explicitly compares equal to one that leaves
  // it out.
  if ((u.protocol == "https" && u.port == "443") || (u.protocol == "http" && u.port == "80"))
    u.port.clear();
  u.ok = !u.hostname.empty();
  return u;
}

// One matching pattern is enough, and an empty list matches no label.
bool label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& p : patterns)
    if (glob_match(p, label)) return true;
  return false;
}

}  // namespace

// Matches the whole text, not a part of it, and * also crosses dots and slashes. Instead of
// recursing it remembers the latest * and retries from there. For a*c against abcc, the * first
// takes nothing, then b, then bc, after which the final c completes the match.
bool glob_match(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
      continue;
    }
    if (pi < p.size() && p[pi] == '[') {
      // A bracket is not matched literally: without a closing bracket, or when the class refuses
      // the character, control falls through to the retry below.
      size_t close = p.find(']', pi + 1);
      if (close != std::string_view::npos && class_match(p.substr(pi + 1, close - pi - 1), t[ti])) {
        pi = close + 1;
        ++ti;
        continue;
      }
    } else if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
      continue;
    }
    if (star == std::string_view::npos) return false;
    // Lets the latest * take one more character and resumes just behind it. Earlier stars need no
    // second try, because the latest one can absorb whatever they would have.
    pi = star + 1;
    ti = ++mark;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// Splits the pattern once so that matches() compares part by part. The view has to be taken from
// text_, as the parameter has already been moved from. Text without :// leaves hostname_ empty,
// and that matches no URL. Protocol and host are kept as written while URLs are lowered, so
// patterns belong in lower case.
UrlPattern::UrlPattern(std::string text) : text_(std::move(text)) {
  std::string_view s = text_;
  size_t colon = s.find("://");
  protocol_ = std::string(s.substr(0, colon));
  std::string_view rest =
      colon == std::string_view::npos ? std::string_view() : s.substr(colon + 3);
  size_t end = rest.find('/');
  std::string_view host = rest.substr(0, end);
  if (size_t pc = host.rfind(':');
      pc != std::string_view::npos && host.find(']') == std::string_view::npos) {
    port_ = std::string(host.substr(pc + 1));
    host = host.substr(0, pc);
  }
  hostname_ = std::string(host);
  // A pattern that ends with its host leaves the later parts open, the port among them.
  if (end == std::string_view::npos && port_.empty()) port_ = "*";
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  path = path.substr(0, path.find_first_of("?#"));
  // A missing, empty or "/" path matches any path.
  pathname_ = (path.empty() || path == "/") ? "*" : std::string(path);
}

// Each part is compared separately, so a * in the host cannot run on into the path. Query and
// fragment play no role.
bool UrlPattern::matches(std::string_view url) const {
  ParsedUrl u = parse_url(url);
  if (!u.ok || u.protocol != protocol_) return false;
  if (!glob_match(hostname_, u.hostname)) return false;
  if (port_ != "*" && u.port != port_) return false;
  return glob_match(pathname_, u.pathname);
}

// Builds an allow and a deny permission for each operation in the table, plus a default set per
// group. The core group has no permissions of its own; its default set just refers to the defaults
// of the core: groups.
PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue cat;
  PermissionGroup core;
  core.default_set =
      PermissionBundle{"default",
                       "",
                       {"core:path:default", "core:event:default", "core:window:default",
                        "core:webview:default", "core:app:default", "core:image:default",
                        "core:resources:default", "core:menu:default", "core:tray:default"}};
  cat["core"] = std::move(core);
  for (const auto& g : kGroups) {
    PermissionGroup pg;
    for (const auto& op : words(g.operations)) {
      std::string cmd = command_of(op);
      // ask and confirm have no command of their own here: allow-ask and allow-confirm both grant
      // message, as allow-message does.
      if (std::string_view(g.id) == "dialog" && (op == "ask" || op == "confirm")) cmd = "message";
      pg.permissions["allow-" + op] =
          PermissionRule{"allow-" + op, {cmd}, {}, std::nullopt, std::nullopt};
      pg.permissions["deny-" + op] =
          PermissionRule{"deny-" + op, {}, {cmd}, std::nullopt, std::nullopt};
    }
    // This permission carries scope instead of commands. It is in the opener default set, so
    // expanding opener:default also yields the four URL patterns that opener_url_allowed() reads.
    if (std::string_view(g.id) == "opener") {
      std::vector<Json> urls;
      for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"})
        urls.push_back(Json{{"url", u}});
      pg.permissions["allow-default-urls"] =
          PermissionRule{"allow-default-urls", {}, {}, std::move(urls), std::nullopt};
    }
    pg.default_set = PermissionBundle{"default", "", words(g.defaults)};
    cat[g.id] = std::move(pg);
  }
  return cat;
}

Expansion expand_permission(const PermissionCatalogue& cat, std::string_view identifier,
                            std::string_view context_group) {
  Expansion out;
  expand_into(cat, identifier, context_group, out, 0);
  return out;
}

// Expands the permissions of each capability into entries under the command's key. Entries of
// different capabilities gather in the same list: plugin:event|emit gets one from main and three
// from each import window, seven in all.
AccessTable build_access_table(const PermissionCatalogue& cat) {
  struct Capability {
    std::vector<std::string> windows, webviews;
    std::vector<std::string> remote;
    std::vector<std::string> permissions;
  };
  const std::string host(kFlashcardServiceHost);
  // main is given as a webview label and the import windows as window labels; resolve_grants()
  // accepts a match on either. The host itself and its subdomains need separate patterns, because
  // the one with *. requires a dot before the host and so does not cover the bare name.
  const Capability caps[] = {
      {{},
       {"main"},
       {},
       {"core:default", "core:window:allow-show", "core:window:allow-set-focus",
        "deep-link:default", "notification:default", "opener:default", "os:default",
        "updater:default"}},
      {{"quizlet-import"},
       {},
       {"https://" + host + "/*", "https://*." + host + "/*"},
       {"core:event:allow-emit"}},
      {{"web-import"}, {}, {"https://*", "http://*"}, {"core:event:allow-emit"}},
  };
  AccessTable t;
  for (const auto& cap : caps) {
    for (const auto& perm : cap.permissions) {
      Expansion e = expand_permission(cat, perm);
      auto add = [&](std::map<std::string, std::vector<AccessEntry>>& into,
                     const std::string& group, const std::string& cmd) {
        auto& list = into["plugin:" + key_group(group) + "|" + cmd];
        // A local entry is added for every capability, including those with remote patterns, and
        // each remote pattern gets an entry of its own beside it.
        AccessEntry local;
        local.local = true;
        local.windows = cap.windows;
        local.webviews = cap.webviews;
        list.push_back(local);
        for (const auto& r : cap.remote) {
          AccessEntry remote;
          remote.local = false;
          remote.remote.emplace(r);
          remote.windows = cap.windows;
          remote.webviews = cap.webviews;
          list.push_back(std::move(remote));
        }
      };
      for (const auto& [g, c] : e.allowed) add(t.allowed, g, c);
      for (const auto& [g, c] : e.denied) add(t.denied, g, c);
      // Scope is pooled by group under the short name and carries no window label, unlike the
      // command entries above.
      for (const auto& [g, entry] : e.group_scope)
        t.group_scopes[key_group(g)].allow.push_back(entry);
    }
  }
  return t;
}

// Collects the entries that admit this caller. The pointers refer into t, so they are valid only
// while the table exists and its lists are unchanged. An unknown key gives an empty result, which
// admit() treats as a refusal.
std::vector<const AccessEntry*> resolve_grants(const AccessTable& t, std::string_view key,
                                               std::string_view window_label,
                                               std::string_view webview_label,
                                               const shell::CallerOrigin& origin) {
  std::vector<const AccessEntry*> out;
  auto it = t.allowed.find(std::string(key));
  if (it == t.allowed.end()) return out;
  for (const auto& e : it->second) {
    // The two kinds do not overlap: a local entry serves only local content, and a remote one
    // needs a non-local origin whose URL fits its pattern.
    bool context_ok =
        e.local ? origin.local : (!origin.local && e.remote && e.remote->matches(origin.url));
    if (!context_ok) continue;
    bool label_ok =
        label_matches(e.webviews, webview_label) || label_matches(e.windows, window_label);
    if (label_ok) out.push_back(&e);
  }
  return out;
}

bool AccessTableAuthority::admit(std::string_view key, std::string_view window_label,
                                 std::string_view webview_label,
                                 const shell::CallerOrigin& origin) const {
  return !resolve_grants(t_, key, window_label, webview_label, origin).empty();
}

bool AccessTableAuthority::opener_url_allowed(std::string_view url) const {
  auto it = t_.group_scopes.find("opener");
  if (it == t_.group_scopes.end()) return false;
  // Deny entries are tried first so that they win over any allow entry. In both loops an entry
  // without a string url is skipped, and the type checks must precede get(), which throws on
  // another type.
  for (const auto& e : it->second.deny)
    if (e.is_object() && e.contains("url") && e["url"].is_string() &&
        glob_match(e["url"].get<std::string>(), url))
      return false;
  for (const auto& e : it->second.allow)
    if (e.is_object() && e.contains("url") && e["url"].is_string() &&
        glob_match(e["url"].get<std::string>(), url))
      return true;
  return false;
}

}  // namespace orvanta::context
