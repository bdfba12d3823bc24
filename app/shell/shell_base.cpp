// The parts of the shell's interface that need no toolkit: tools and the command core use them.
#include "app/shell/shell_base.h"

namespace orvanta::shell {
namespace {

std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

}  // namespace

std::string not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

bool is_app_origin_url(std::string_view url) {
  if (url.substr(0, kAppOrigin.size()) != kAppOrigin) return false;
  std::string_view rest = url.substr(kAppOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::optional<std::string> SchemeRequest::header(std::string_view name) const {
  std::string n = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == n) return v;
  return std::nullopt;
}

}  // namespace orvanta::shell
