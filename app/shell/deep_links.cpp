// Deep links: the configured schemes registered with the desktop as a handler entry, the link a
// launch was given, and a later launch's link forwarded to the pages.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/core/paths.h"
#include "app/shell/plugins.h"
#include "app/shell/shell_internal.h"

namespace orvanta::shell {

namespace {

// Checks a launch argument against the configured schemes, remembers the matching link and
// announces it to the pages. At start-up the plugin's init stores the shared state and seeds it
// from the program's own arguments; a later launch's arguments go through forward_deep_link, which
// updates that state under its mutex before it emits the event. Registration is a separate path:
// it writes a desktop entry whose Exec line ends in %u, the place where the desktop puts the link,
// and then asks xdg-mime to make that entry the default handler.
struct DeepLinkState {
  std::mutex m;
  // Stays empty until a link with a configured scheme arrives; reading it does not clear it.
  std::optional<std::string> current;
};

// Absolute URL: a scheme (letter, then letters, digits, "+", "-", ".") and ":".
std::optional<std::string> url_scheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  // The cast matters because isalpha and isalnum are undefined for negative char values, which
  // non-ASCII bytes can be.
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  // Callers compare this with the configured schemes exactly, so those have to be written in lower
  // case to match.
  return ascii_lower(url.substr(0, colon));
}

}  // namespace

std::vector<std::string> deep_link_schemes(const App& app) {
  std::vector<std::string> out;
  const Json* cfg = app.context().config.plugin_config("deep-link");
  // The key has to be checked before the lookup below, as operator[] on a const object must not be
  // given a missing key.
  if (!cfg || !cfg->is_object() || !cfg->contains("desktop")) return out;
  const Json& d = (*cfg)["desktop"];
  if (d.is_object() && d.contains("schemes") && d["schemes"].is_array())
    for (const auto& s : d["schemes"])
      if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

std::string desktop_exec_word(const std::string& program) {
  // A word is quoted only when it holds a reserved character: xdg-open's generic mode takes the
  // first word as it stands and cannot run a quoted one.
  const bool quoted = program.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
  std::string word = quoted ? "\"" : "";
  for (char c : program) {
    // These four stay special inside double quotes. An unquoted word cannot hold them, since they
    // are all in the reserved set above.
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) word += '\\';
    word += c;
    // A single percent sign would start a field code such as %u, so it is doubled whether or not
    // the word is quoted.
    if (c == '%') word += '%';
  }
  if (quoted) word += '"';
  // The value's own escapes come on top of the quoting's.
  std::string value;
  // Doubles the backslashes the quoting added: the program /opt/a $b becomes "/opt/a \$b" as a
  // word and "/opt/a \\$b" as the value.
  for (char c : word) {
    if (c == '\\')
      value += "\\\\";
    else if (c == '\n')
      value += "\\n";
    else if (c == '\t')
      value += "\\t";
    else
      value += c;
  }
  return value;
}

// Reverses desktop_exec_word in the opposite order, value escapes first and quoting second, and
// drops the arguments. The value "/opt/a \\$b" %u becomes "/opt/a \$b" %u and then /opt/a $b.
std::string desktop_exec_program(const std::string& value) {
  std::string text;  // the value's escapes undone
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    const char e = value[++i];
    text += e == 's' ? ' ' : e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
  }
  std::string out;
  const bool quoted = !text.empty() && text[0] == '"';
  for (size_t i = quoted ? 1 : 0; i < text.size(); ++i) {
    const char c = text[i];
    // A quoted program ends at its closing quote and may hold spaces; an unquoted one ends at the
    // first space.
    if (quoted ? c == '"' : c == ' ') break;
    if (quoted && c == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else {
      out += c;
      // Skips the second half of a doubled percent sign, so "100%%" reads as "100%".
      if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
    }
  }
  return out;
}

// Looks in the user's data directory first and then in the system ones, in their listed order. The
// result is empty when no entry exists or when the first one found names no usable program.
std::optional<std::string> installed_entry_program(const std::string& entry) {
  namespace fs = std::filesystem;
  std::vector<fs::path> dirs;
  if (fs::path user = user_data_home(); !user.empty()) dirs.push_back(user);
  const char* sys = std::getenv("XDG_DATA_DIRS");
  std::string list = sys && *sys ? sys : "/usr/local/share:/usr/share";
  // The bound includes list.size(), so an empty list or a trailing colon gives one last empty
  // piece; that piece is not absolute and is dropped like a relative one.
  for (size_t at = 0; at <= list.size();) {
    size_t end = std::min(list.find(':', at), list.size());
    if (fs::path d = list.substr(at, end - at); d.is_absolute()) dirs.push_back(d);
    at = end + 1;
  }
  for (const auto& d : dirs) {
    auto text = read_file(d / "applications" / entry);
    if (!text) continue;
    // The first entry found is the one the desktop uses, whatever it says.
    bool in_entry = false;
    size_t pos = 0;
    while (pos < text->size()) {
      size_t end = std::min(text->find('\n', pos), text->size());
      std::string line = text->substr(pos, end - pos);
      pos = end + 1;
      // Each group header switches the flag, so an Exec line in another group, such as a desktop
      // action, is passed over.
      if (!line.empty() && line[0] == '[') in_entry = line == "[Desktop Entry]";
      if (!in_entry || line.rfind("Exec=", 0) != 0) continue;
      std::string program = desktop_exec_program(line.substr(5));
      // The first Exec line of the group decides: a relative or non-executable program ends the
      // search without trying a later directory.
      if (fs::path(program).is_absolute() && ::access(program.c_str(), X_OK) == 0) return program;
      return std::nullopt;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

Status register_deep_link_schemes(App& app) {
  namespace fs = std::filesystem;
  auto schemes = deep_link_schemes(app);
  // Having no schemes configured counts as success and leaves the desktop untouched.
  if (schemes.empty()) return {};
  const fs::path entry = link_handler_desktop_path();
  if (entry.empty()) return Err("no home directory");
  const fs::path apps = entry.parent_path();
  const std::string desktop_name = entry.filename().string();
  char exe[4096];
  // readlink adds no terminator; one byte is held back for the zero written below.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return Err("the executable's path is unknown");
  exe[n] = 0;
  // A link opens the AppImage that runs; else the installed app, also when a copy elsewhere
  // (a build tree) registers the handler; else this program.
  const char* appimage = std::getenv("APPIMAGE");
  std::string exec = appimage && *appimage ? appimage : exe;
  if (!(appimage && *appimage)) {
    if (auto installed = installed_entry_program(app.context().config.identifier + ".desktop"))
      exec = *installed;
  }
  for (const auto& scheme : schemes) {
    if (auto s = create_private_dirs(apps); !s) return s;
    std::string entry =
        "[Desktop Entry]\nType=Application\nName=" + app.context().config.product_name +
        "\nExec=" + desktop_exec_word(exec) +
        " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" + scheme + ";\n";
    if (auto s = write_file_atomic(apps / desktop_name, entry); !s) return s;
    // Without xdg-mime the entry is still written and the call succeeds, but the default handler
    // is not set here.
    gchar* xdg_mime = g_find_program_in_path("xdg-mime");
    if (xdg_mime) {
      std::string mime = "x-scheme-handler/" + scheme;
      const gchar* argv[] = {xdg_mime, "default", desktop_name.c_str(), mime.c_str(), nullptr};
      GError* err = nullptr;
      // The child is not waited for: ok tells that it started, not that the default was changed.
      gboolean ok = g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                                  G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &err);
      // Freed only after the spawn, because argv points at this string.
      g_free(xdg_mime);
      if (!ok) {
        std::string msg = err ? err->message : "xdg-mime failed";
        if (err) g_error_free(err);
        return Err(msg);
      }
    }
  }
  return {};
}

void forward_deep_link(App& app, const std::vector<std::string>& argv) {
  auto state = app.state<DeepLinkState>();
  // A link launch has exactly two arguments, the program and the link; anything else is ignored.
  if (!state || argv.size() != 2) return;
  auto scheme = url_scheme(argv[1]);
  if (!scheme) return;
  for (const auto& s : deep_link_schemes(app)) {
    if (s == *scheme) {
      {
        // The lock covers only the assignment and is released before the event goes out, so a page
        // that reacts by asking for the current link already finds the new one.
        std::lock_guard<std::mutex> l(state->m);
        state->current = argv[1];
      }
      app.emit("deep-link://new-url", Json::array({argv[1]}));
      // Leaving at the first match keeps a scheme that is configured twice from emitting twice.
      return;
    }
  }
}

// Returns a copy made under the lock, so the caller's link does not change when a later launch
// replaces the stored one.
std::optional<std::string> current_deep_link(App& app) {
  auto state = app.state<DeepLinkState>();
  if (!state) return std::nullopt;
  std::lock_guard<std::mutex> l(state->m);
  return state->current;
}

Plugin deep_link_plugin() {
  Plugin p;
  p.name = "deep-link";
  p.init = [](App& app) {
    // No lock is needed while filling this, as nothing else can reach the state until manage is
    // called.
    auto state = std::make_shared<DeepLinkState>();
    // A link given to the first launch is the current one from the start.
    const auto& argv = app.argv();
    if (argv.size() == 2) {
      auto scheme = url_scheme(argv[1]);
      for (const auto& s : deep_link_schemes(app))
        if (scheme && s == *scheme) state->current = argv[1];
    }
    app.manage(state);
  };
  p.operations["get_current"] = [](const OpCall& c, OpReply reply) {
    auto link = current_deep_link(c.app);
    // A page receives an array holding the one link, the same shape as the event's payload, or
    // null when there is none.
    reply(CommandResult(link ? Json::array({*link}) : Json(nullptr)));
  };
  p.operations["is_registered"] = [](const OpCall& c, OpReply reply) {
    std::string scheme = arg_text(c.args, "protocol");
    bool found = false;
    // Answers from the configuration alone; the desktop is not asked which handler is in force.
    for (const auto& s : deep_link_schemes(c.app)) found |= s == scheme;
    reply(CommandResult(Json(found)));
  };
  return p;
}
}  // namespace orvanta::shell
