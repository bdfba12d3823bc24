#include "app/commands/shell_commands.h"

#include <cctype>

#include "app/api/api_base.h"
#include "app/commands/device_id.h"
#include "app/core/paths.h"

namespace orvanta {
namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

CommandResult init_api(const CommandArgs& args) {
  OV_ARG(base_url, args.required<std::string>("baseUrl"));
  // Later requests carry the bearer token to this address, so it must be TLS or loopback.
  if (!api_base_url_allowed(trim_unicode_whitespace(base_url)))
    return CommandResult::error("API base URL must use https (http only for this computer)");
  if (auto dir = app_data_dir()) {
    (void)create_private_dirs(*dir);
    (void)write_file_atomic(*dir / "api-base", trim_unicode_whitespace(base_url));
  }
  set_api_base(base_url);
  return CommandResult();
}

CommandResult speech_capture_supported(const CommandArgs&) { return CommandResult(Json(true)); }

CommandResult auto_import_open_privacy_settings(const CommandArgs&) { return CommandResult(); }

CommandResult device_id(const CommandArgs&) {
  auto id = compute_device_id();
  if (!id) return CommandResult::error(id.take_error());
  return CommandResult(Json(*id));
}

}  // namespace

bool api_base_url_allowed(std::string_view url) {
  // A control character (NUL above all) would be saved and sent in every request line.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  std::string u = lower_ascii(url);
  if (u.rfind("https://", 0) == 0) return u.size() > 8;
  if (u.rfind("http://", 0) != 0) return false;
  std::string_view rest = std::string_view(u).substr(7);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

void bind_shell_commands(CommandBinder& b) {
  b.bind("init_api", &init_api);
  b.bind("speech_capture_supported", &speech_capture_supported);
  b.bind("auto_import_open_privacy_settings", &auto_import_open_privacy_settings);
  b.bind("device_id", &device_id);
}

}  // namespace orvanta
