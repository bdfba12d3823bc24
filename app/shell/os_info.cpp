// The "os" plugin: what the page may know of the system it runs on.
#include <sys/utsname.h>

#include <clocale>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/shell/plugins.h"

namespace orvanta::shell {

Plugin os_plugin() {
  Plugin p;
  p.name = "os";
  // Wraps a fixed value: it is captured when the plugin is built, and each call replies with it.
  auto value = [](Json v) {
    return [v](const OpCall&, OpReply reply) { reply(CommandResult(v)); };
  };
  // Zeroed first, so the fields read as empty strings if uname does not fill them.
  struct utsname u {};
  ::uname(&u);
  p.operations["arch"] = value(std::string(u.machine));
  p.operations["family"] = value("unix");
  p.operations["os_type"] = value("linux");
  p.operations["platform"] = value("linux");
  p.operations["version"] = value(std::string(u.release));
  p.operations["exe_extension"] = value("");
  p.operations["hostname"] = value(std::string(u.nodename));
  p.operations["locale"] = [](const OpCall&, OpReply reply) {
    // The first non-empty variable decides, read anew on each call. "C" and "POSIX" name no
    // language and give null.
    const char* lang = std::getenv("LC_ALL");
    if (!lang || !*lang) lang = std::getenv("LC_MESSAGES");
    if (!lang || !*lang) lang = std::getenv("LANG");
    if (!lang || !*lang || std::string_view(lang) == "C" || std::string_view(lang) == "POSIX")
      return reply(CommandResult(Json(nullptr)));
    std::string l(lang);
    // Drops the encoding and modifier, then swaps underscores: de_DE.UTF-8@euro becomes de-DE.
    l = l.substr(0, l.find_first_of(".@"));
    for (char& c : l)
      if (c == '_') c = '-';
    reply(CommandResult(Json(l)));
  };
  return p;
}
}  // namespace orvanta::shell
