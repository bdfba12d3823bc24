#pragma once
// Which page may call which window-shell operation: the permission catalogue of the shell's
// operation groups, and the access table derived from the app's three capabilities.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/config.h"

namespace orvanta::context {

struct PermissionRule {
  std::string identifier;
  std::vector<std::string> allow, deny;
  std::optional<std::vector<Json>> allow_scope, deny_scope;
};
struct PermissionBundle {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};
struct PermissionGroup {
  std::optional<PermissionBundle> default_set;
  std::map<std::string, PermissionRule> permissions;
  std::map<std::string, PermissionBundle> sets;
  std::optional<Json> scope_schema;
};
using PermissionCatalogue = std::map<std::string, PermissionGroup>;

PermissionCatalogue build_permission_catalogue();

// What one permission identifier stands for.
struct Expansion {
  std::vector<std::pair<std::string, std::string>> allowed;  // (group, command)
  std::vector<std::pair<std::string, std::string>> denied;
  std::vector<std::pair<std::string, Json>> group_scope;  // (group, entry)
};
// identifier: "group:name", or a bare name inside `context_group`.
Expansion expand_permission(const PermissionCatalogue& cat, std::string_view identifier,
                            std::string_view context_group = {});

// A URL pattern in the constructor-string form ("https://*.host/*"), compiled once.
class UrlPattern {
 public:
  explicit UrlPattern(std::string text);
  const std::string& text() const { return text_; }
  bool matches(std::string_view url) const;

 private:
  std::string text_, protocol_, hostname_, port_, pathname_;
};

// Glob over a whole text: "*" any run, "?" one character, "[...]" a class.
bool glob_match(std::string_view pattern, std::string_view text);

struct AccessEntry {
  bool local = true;
  std::optional<UrlPattern> remote;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::uint64_t> scope;
};
struct GroupScope {
  std::vector<Json> allow, deny;
};
struct AccessTable {
  std::map<std::string, std::vector<AccessEntry>> allowed, denied;
  std::map<std::uint64_t, GroupScope> entry_scopes;
  std::map<std::string, GroupScope> group_scopes;
  bool app_command_manifest = false;
};

// The host of the outside flashcard service whose pages the flashcard-import window shows.
inline constexpr std::string_view kFlashcardServiceHost = "quizlet.com";

AccessTable build_access_table(const PermissionCatalogue& cat);

// The matching entries of a key for a caller, in table order (empty: none).
std::vector<const AccessEntry*> resolve_grants(const AccessTable& t, std::string_view key,
                                               std::string_view window_label,
                                               std::string_view webview_label,
                                               const shell::CallerOrigin& origin);

class AccessTableAuthority final : public shell::AccessAuthority {
 public:
  explicit AccessTableAuthority(AccessTable t) : t_(std::move(t)) {}
  bool admit(std::string_view key, std::string_view window_label, std::string_view webview_label,
             const shell::CallerOrigin& origin) const override;
  bool opener_url_allowed(std::string_view url) const override;
  bool app_commands_need_grant() const override { return t_.app_command_manifest; }
  const AccessTable& table() const { return t_; }

 private:
  AccessTable t_;
};

}  // namespace orvanta::context
