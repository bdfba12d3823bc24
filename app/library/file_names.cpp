/*
 * Turns arbitrary text into file names and extensions, and finds, checks and creates directories.
 * Names are decoded from UTF-8, mapped one code point at a time and trimmed at code point
 * boundaries, so a cleaned name is valid UTF-8. Paths are judged in two ways: ids by their
 * characters, targets by comparing normalised components. No state is kept between calls.
 */
#include "app/library/file_names.h"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/core/paths.h"

namespace orvanta::library {
namespace fs = std::filesystem;
namespace {

// The plain space is the one white space character kept, so a tab or an ideographic space becomes
// "_" before any trimming. The number classes let through digits of other scripts and signs such
// as ½ or ².
bool keep_char(UChar32 c) {
  if (c == ' ' || c == '.' || c == '_' || c == '-') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Decodes the UTF-8 text into scalar values; an invalid byte reads as U+FFFD.
template <class F>
void for_each_scalar(std::string_view s, F&& f) {
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT gives a negative value for ill-formed input. U+FFFD is neither letter nor number, so
    // clean_file_name writes "_" for it.
    f(c < 0 ? 0xFFFD : c);
  }
}

std::string trim_chars(std::string_view s, bool (*drop)(UChar32)) {
  // Work on scalar boundaries so that a multi-byte character is never cut.
  std::vector<std::pair<std::size_t, UChar32>> cps;
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    std::size_t at = static_cast<std::size_t>(i);
    UChar32 c;
    U8_NEXT(p, i, n, c);
    cps.emplace_back(at, c);
  }
  std::size_t b = 0, e = cps.size();
  while (b < e && drop(cps[b].second)) ++b;
  while (e > b && drop(cps[e - 1].second)) --e;
  if (b == e) return {};
  std::size_t from = cps[b].first;
  // The end is the offset of the first character dropped at the back, or the end of the text if
  // none was: "ab  " has its third character at offset 2, so two bytes are kept.
  std::size_t to = e < cps.size() ? cps[e].first : s.size();
  return std::string(s.substr(from, to - from));
}

// trim_chars passes ill-formed bytes as negative values; they are not white space, so trimming
// stops at them.
bool is_ws(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }
bool is_dot(UChar32 c) { return c == '.'; }

// Expands $HOME at the start of a user-dirs value; other values must be absolute.
std::optional<fs::path> user_dir_value(std::string value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  std::string out;
  for (std::size_t k = 0; k < value.size(); ++k) {
    if (value[k] == '\\' && k + 1 < value.size()) {
      out += value[++k];
    } else {
      out += value[k];
    }
  }
  if (out.rfind("$HOME", 0) == 0) {
    fs::path home = home_dir();
    if (home.empty()) return std::nullopt;
    std::string rest = out.substr(5);
    // Refuses $HOMEX and the like, where the variable's name goes on.
    if (!rest.empty() && rest[0] != '/') return std::nullopt;
    // relative_path drops the leading slash; joining "/Downloads" as it stands would discard home
    // and give /Downloads.
    return home / fs::path(rest).relative_path();
  }
  if (out.empty() || out[0] != '/') return std::nullopt;
  return fs::path(out);
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string out = clean_file_name(name);
  return out.empty() ? std::string("essay") : out;
}

std::string clean_file_name(std::string_view name) {
  std::string mapped;
  mapped.reserve(name.size());
  for_each_scalar(name, [&](UChar32 c) {
    if (keep_char(c)) {
      char buf[4];
      int32_t len = 0;
      UBool err = false;
      U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, c, err);
      if (err) len = 0;
      mapped.append(buf, static_cast<std::size_t>(len));
    } else {
      mapped += '_';
    }
  });
  // White space goes first, then dots, once each: "  ..hidden.  " becomes "..hidden." and then
  // "hidden", while ". a ." loses only its dots and ends as " a ".
  return trim_chars(trim_chars(mapped, &is_ws), &is_dot);
}

std::string trim_white_space(std::string_view text) { return trim_chars(text, &is_ws); }

Result<fs::path> downloads_dir() {
  fs::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    config = xdg;
  } else {
    fs::path home = home_dir();
    if (home.empty()) return Err("unknown path");
    config = home / ".config";
  }
  std::ifstream in(config / "user-dirs.dirs");
  if (!in) return Err("unknown path");
  std::optional<fs::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    line = line.substr(b);
    const std::string key = "XDG_DOWNLOAD_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.pop_back();
    // The last usable entry wins; a malformed one after it leaves the earlier value in place.
    if (auto p = user_dir_value(value)) found = *p;
  }
  if (!found) return Err("unknown path");
  return *found;
}

std::string file_ext_for_mime(std::string_view mime, std::string_view file_name) {
  if (auto dot = file_name.rfind('.'); dot != std::string_view::npos) {
    std::string_view ext = file_name.substr(dot + 1);
    // A suffix of more than five characters does not count as an extension: "notes.markdown" falls
    // through to the MIME type, while "archive.tar.gz" gives "gz".
    bool ok = !ext.empty() && ext.size() <= 5;
    for (char c : ext)
      if (!std::isalnum(static_cast<unsigned char>(c))) ok = false;
    if (ok) {
      std::string lower(ext);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return lower;
    }
  }
  if (mime == "application/pdf") return "pdf";
  // A prefix match, so "audio/mpeg; charset=x" still gives mp3; the other types must match
  // exactly, case included.
  if (mime.rfind("audio/mpeg", 0) == 0) return "mp3";
  if (mime == "audio/mp4" || mime == "audio/aac" || mime == "audio/x-m4a") return "m4a";
  if (mime == "audio/wav" || mime == "audio/x-wav") return "wav";
  if (mime == "audio/ogg") return "ogg";
  if (mime == "audio/webm") return "webm";
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  return "bin";
}

bool is_safe_path_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

// Compares whole components rather than strings, so /a/bc does not count as inside /a/b. A path
// that cannot be resolved counts as outside.
bool target_inside(const fs::path& target, const fs::path& dir) {
  std::error_code ec;
  fs::path d = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) return false;
  fs::path t = fs::weakly_canonical(fs::absolute(target, ec), ec);
  if (ec) return false;
  auto ti = t.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++ti) {
    if (di->empty()) continue;
    if (ti == t.end() || *ti != *di) return false;
  }
  // Something must remain after the directory's own components, so a directory is not inside
  // itself.
  return ti != t.end();
}

Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path parent = dir.parent_path();
  // Parents come first. The recursion ends at an existing directory, at the empty parent of a
  // relative path, or at the root, which is its own parent.
  if (!parent.empty() && parent != dir) OV_TRY(make_dirs(parent));
  // EEXIST is accepted because another process may create the directory between the check and this
  // call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err(os_error_text(errno));
  return {};
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace orvanta::library
