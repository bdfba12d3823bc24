// The "path" group: paths taken apart and joined, and the base directories by name from the XDG
// rules ("app…" ones end in the app's identifier).
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/core/paths.h"
#include "app/shell/shell_internal.h"

namespace orvanta::shell {
namespace {
namespace fs = std::filesystem;

using R = CommandResult;
// Doubles as a marker: base_directory compares errors with this text to replace it by one that
// names the directory.
constexpr const char* kNoSuchDirectory = "this desktop has no such directory";

// GLib returns null for a user directory that is not set, which becomes an error here instead of
// an empty path.
Result<fs::path> given(const char* p) {
  if (!p || !*p) return Err(kNoSuchDirectory);
  return fs::path(p);
}
Result<fs::path> home() {
  fs::path h = home_dir();
  if (h.empty()) return Err("there is no home directory");
  return h;
}
Result<fs::path> runtime() {
  // A relative value is refused like a missing one, and there is no fallback directory.
  const char* r = std::getenv("XDG_RUNTIME_DIR");
  if (!r || *r != '/') return Err("there is no runtime directory");
  return fs::path(r);
}

// A base directory: a user directory of the desktop's, a GLib base directory, or one of its own;
// then the app's identifier, when per_app, and the tail.
struct BaseRow {
  // Where the path comes from is decided in order: own, then glib, then special. A row that leaves
  // out the first two must therefore name a real special directory.
  const char* name;
  GUserDirectory special = G_USER_N_DIRECTORIES;  // none
  const gchar* (*glib)() = nullptr;
  Result<fs::path> (*own)(const App&) = nullptr;
  bool per_app = false;
  const char* tail = "";
};

// The fields are positional, so G_USER_N_DIRECTORIES fills the place of special in rows that use
// another source.
constexpr BaseRow kBaseRows[] = {
    {"audio", G_USER_DIRECTORY_MUSIC},
    {"cache", G_USER_N_DIRECTORIES, g_get_user_cache_dir},
    {"config", G_USER_N_DIRECTORIES, g_get_user_config_dir},
    {"data", G_USER_N_DIRECTORIES, g_get_user_data_dir},
    {"localData", G_USER_N_DIRECTORIES, g_get_user_data_dir},
    {"desktop", G_USER_DIRECTORY_DESKTOP},
    {"document", G_USER_DIRECTORY_DOCUMENTS},
    {"download", G_USER_DIRECTORY_DOWNLOAD},
    {"picture", G_USER_DIRECTORY_PICTURES},
    {"public", G_USER_DIRECTORY_PUBLIC_SHARE},
    {"template", G_USER_DIRECTORY_TEMPLATES},
    {"video", G_USER_DIRECTORY_VIDEOS},
    {"home", G_USER_N_DIRECTORIES, nullptr, [](const App&) { return home(); }},
    {"temp", G_USER_N_DIRECTORIES, g_get_tmp_dir},
    {"runtime", G_USER_N_DIRECTORIES, nullptr, [](const App&) { return runtime(); }},
    {"font", G_USER_N_DIRECTORIES, g_get_user_data_dir, nullptr, false, "fonts"},
    {"executable", G_USER_N_DIRECTORIES, nullptr, [](const App&) { return home(); }, false,
     ".local/bin"},
    {"resource", G_USER_N_DIRECTORIES, nullptr,
     [](const App& app) -> Result<fs::path> {
       auto dir = app.resource_dir();
       if (!dir) return Err(dir.error());
       return fs::path(*dir);
     }},
    {"appConfig", G_USER_N_DIRECTORIES, g_get_user_config_dir, nullptr, true},
    {"appData", G_USER_N_DIRECTORIES, g_get_user_data_dir, nullptr, true},
    {"appLocalData", G_USER_N_DIRECTORIES, g_get_user_data_dir, nullptr, true},
    {"appCache", G_USER_N_DIRECTORIES, g_get_user_cache_dir, nullptr, true},
    {"appLog", G_USER_N_DIRECTORIES, g_get_user_data_dir, nullptr, true, "logs"},
};

// For "appLog" with a data directory of /home/u/.local/share, the result is that path, then the
// app's identifier, then "logs". The directory is neither created nor checked for existence.
Result<fs::path> base_directory(const App& app, const std::string& name) {
  for (const auto& row : kBaseRows) {
    if (name != row.name) continue;
    Result<fs::path> out = row.own    ? row.own(app)
                           : row.glib ? given(row.glib())
                                      : given(g_get_user_special_dir(row.special));
    if (!out) {
      if (out.error() == kNoSuchDirectory)
        return Err("the base directory " + name + " is not available");
      return out;
    }
    fs::path p = *out;
    if (row.per_app) p /= app.context().config.identifier;
    // An empty tail is skipped, because appending an empty path would add a trailing slash.
    if (*row.tail) p /= row.tail;
    return p;
  }
  return Err("unknown base directory " + name);
}

// A row's body over the "path" argument.
template <Json (*F)(const fs::path&)>
R on_path(const App&, const OpCall& c) {
  // The function is a template argument, so each use becomes a plain function that fits PathRow. A
  // missing path acts as an empty one.
  return R(F(fs::path(arg_text(c.args, "path"))));
}

// A trailing slash counts as an empty last part: for "/a/b/" the basename is empty and the dirname
// is "/a/b".
Json basename(const fs::path& p) { return Json(p.filename().string()); }
Json dirname(const fs::path& p) { return Json(p.parent_path().string()); }
// Gives the last extension without its dot: "a.tar.gz" yields "gz". A name such as ".profile" has
// none.
Json extname(const fs::path& p) {
  std::string e = p.extension().string();
  return Json(e.empty() ? e : e.substr(1));
}
Json is_absolute(const fs::path& p) { return Json(p.is_absolute()); }
// Works on the text alone, without following symbolic links: "a/../b" becomes "b".
Json normalize(const fs::path& p) { return Json(p.lexically_normal().string()); }

// Like a shell's cd through each part in turn, from the working directory.
R resolve(const App&, const OpCall& c) {
  std::error_code ec;
  // An absolute part replaces what came before it. From /w, the parts "a", "/b" and "../c" lead to
  // /c. If the working directory cannot be read, the path starts empty.
  fs::path out = fs::current_path(ec);
  if (c.args.is_object() && c.args.contains("paths") && c.args["paths"].is_array())
    for (const auto& part : c.args["paths"])
      if (part.is_string() && !part.get<std::string>().empty()) out /= part.get<std::string>();
  std::string text = out.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return R(Json(text));
}

R resolve_directory(const App& app, const OpCall& c) {
  auto base = base_directory(app, arg_text(c.args, "directory"));
  if (!base) return R::error(base.error());
  fs::path out = *base;
  std::string rest = arg_text(c.args, "path");
  if (!rest.empty()) {
    fs::path p(rest);
    // Checked before the join, since appending an absolute path would replace the base. Any ".."
    // part is refused, even in "a/../b", which would stay inside.
    if (p.is_absolute()) return R::error("the path must be relative to the directory");
    for (const auto& part : p)
      if (part == "..") return R::error("the path must stay inside the directory");
    out /= p;
  }
  return R(Json(out.lexically_normal().string()));
}

R join(const App&, const OpCall& c) {
  // Unlike resolve, this starts from nothing and does not normalize: "a", "..", "b" give "a/../b".
  // A later absolute part still replaces the earlier ones.
  fs::path out;
  if (c.args.is_object() && c.args.contains("paths") && c.args["paths"].is_array())
    for (const auto& part : c.args["paths"])
      if (part.is_string()) out /= part.get<std::string>();
  return R(Json(out.string()));
}

// The key is the full operation name with its plugin prefix, as it goes into the operations map.
struct PathRow {
  const char* key;
  R (*run)(const App&, const OpCall&);
};

constexpr PathRow kPathRows[] = {
    {"plugin:path|basename", on_path<basename>},
    {"plugin:path|dirname", on_path<dirname>},
    {"plugin:path|extname", on_path<extname>},
    {"plugin:path|is_absolute", on_path<is_absolute>},
    {"plugin:path|normalize", on_path<normalize>},
    {"plugin:path|resolve", resolve},
    {"plugin:path|resolve_directory", resolve_directory},
    {"plugin:path|join", join},
};

}  // namespace

void register_path_operations(const App& app, std::map<std::string, Operation>& ops) {
  // The app is captured by reference and must outlive the map. The function pointer is copied out
  // of the row, and the reply is sent before the operation returns.
  for (const auto& row : kPathRows)
    ops[row.key] = [&app, run = row.run](const OpCall& c, OpReply reply) { reply(run(app, c)); };
}

}  // namespace orvanta::shell
