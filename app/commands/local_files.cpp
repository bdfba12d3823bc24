/*
 * Serves local files to the main window over a custom URI scheme. A request is decoded to an
 * absolute path, tested against the app's data roots and the set of files the user opened, then
 * opened and answered either with one byte range read into memory or with the whole file as an
 * open descriptor. Refusals and failed opens are logged to a size-limited file under the first
 * root. The work runs on a background task, and the window label is checked before any path is
 * looked at.
 */
#include "app/commands/local_files.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "app/commands/opened_files.h"
#include "app/context/asset_table.h"
#include "app/core/decimal.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/core/runtime.h"
#include "app/core/utf8.h"
#include "pdf/base/hex.h"

namespace orvanta {
namespace fs = std::filesystem;
namespace {

std::string os_error_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// Accepts tab and 0x20 to 0x7E. Callers treat a header value with other bytes as if the header
// were absent.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

// The path of the request URI without its query, "/" when empty.
std::string uri_path(std::string_view uri) {
  size_t scheme = uri.find("://");
  std::string_view rest = scheme == std::string_view::npos ? uri : uri.substr(scheme + 3);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  std::string_view path = rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  return path.empty() ? "/" : std::string(path);
}

// Splits on slashes and drops empty and "." parts, so "/a//./b/" gives a, b. A ".." is kept as a
// component for callers to judge.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

// Compares whole components, not characters: "/data/app2/x" is not under "/data/app", though the
// text starts the same way.
bool starts_with_components(std::string_view path, std::string_view root) {
  auto p = components(path), r = components(root);
  if (r.size() > p.size()) return false;
  for (size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return false;
  return true;
}

std::string debug_list(const std::vector<fs::path>& roots) {
  std::string out = "[";
  for (size_t i = 0; i < roots.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    // Quotes, backslashes and control characters are escaped, so a newline in a path cannot split
    // the log line.
    for (char c : roots[i].string()) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
      } else {
        out += c;
      }
    }
    out += '"';
  }
  return out + "]";
}

shell::SchemeResponse empty_response(int status) {
  shell::SchemeResponse r;
  r.status = status;
  return r;
}

shell::SchemeResponse local_file_response(std::string_view origin, std::string_view path) {
  shell::SchemeResponse r;
  r.status = 200;
  // Only the app's own pages may read these answers from script.
  if (!origin.empty() && origin == context::kAppOrigin)
    r.headers.emplace_back("access-control-allow-origin", std::string(origin));
  r.headers.emplace_back("content-type", local_file_content_type(path));
  r.headers.emplace_back("accept-ranges", "bytes");
  // Without this header, page script reading across origins could not see content-range and so
  // could not learn the file's full size.
  r.headers.emplace_back("access-control-expose-headers", "content-range");
  // A served file is a document, never a page of the app.
  r.headers.emplace_back("content-security-policy", "sandbox");
  // Keeps the browser to the declared content type instead of guessing one from the bytes.
  r.headers.emplace_back("x-content-type-options", "nosniff");
  return r;
}

}  // namespace

std::string local_file_content_type(std::string_view path) {
  std::string_view name = path;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name = name.substr(slash + 1);
  if (name.empty() || name == "..") return "application/octet-stream";
  size_t dot = name.rfind('.');
  // A name without a dot, with only a leading dot (".png") or with a trailing dot ("a.") counts as
  // having no extension.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
    return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // Folds ASCII letters only, independent of the locale, so "PNG" finds the png row.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::pair<const char*, const char*> kTypes[] = {
      {"md", "text/plain; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"pdf", "application/pdf"},
      {"json", "application/json"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"m4b", "audio/mp4"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"aac", "audio/aac"},
      {"aif", "audio/aiff"},
      {"aiff", "audio/aiff"},
      {"flac", "audio/flac"},
      {"caf", "audio/x-caf"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},
      {"webm", "video/webm"},
  };
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

// The data root comes first when it is known, and the log below is written under the first entry.
// The list is empty when neither directory can be determined.
std::vector<fs::path> allowed_roots() {
  std::vector<fs::path> roots;
  if (auto r = get_data_root()) roots.push_back(*r);
  if (auto d = app_data_dir()) {
    bool dup = false;
    // Compared by components, so a trailing or doubled slash does not list the same directory
    // twice.
    for (const auto& r : roots) dup |= components(r.string()) == components(d->string());
    if (!dup) roots.push_back(*d);
  }
  return roots;
}

// Returns inclusive first and last offsets. For a 1000-byte file, "bytes=0-499" gives 0 and 499,
// "bytes=900-" gives 900 and 999, and "bytes=900-5000" is cut to 900 and 999. A start of 1000 or
// more, an end before the start, or any range of an empty file gives nothing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range_header(std::string_view value,
                                                                          std::uint64_t size) {
  std::string v = trim_unicode_whitespace(value);
  std::string_view s = v;
  if (s.substr(0, 6) != "bytes=") return std::nullopt;
  s.remove_prefix(6);
  // Only the first range of a comma-separated list is used.
  s = s.substr(0, s.find(','));
  std::string first = trim_unicode_whitespace(s);
  std::string_view r = first;
  size_t dash = r.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view start = r.substr(0, dash), end = r.substr(dash + 1);
  // No start means the last n bytes: "bytes=-200" of 1000 gives 800 and 999. Taking the smaller of
  // n and size keeps an oversized n from wrapping below zero; it then covers the whole file.
  if (start.empty()) {
    if (end.empty()) return std::nullopt;
    auto n = parse_decimal_u64(end);
    if (!n || size == 0 || *n == 0) return std::nullopt;
    return std::pair{size - std::min(*n, size), size - 1};
  }
  auto a = parse_decimal_u64(start);
  // The size test comes before the uses of size - 1 below, which would wrap for an empty file.
  if (!a || size == 0 || *a >= size) return std::nullopt;
  if (end.empty()) return std::pair{*a, size - 1};
  auto b = parse_decimal_u64(end);
  if (!b) return std::nullopt;
  std::uint64_t last = std::min(*b, size - 1);
  if (last < *a) return std::nullopt;
  return std::pair{*a, last};
}

void local_files_log(std::string_view message) {
  // Logged here first, so the message gets out even when no root exists or the file cannot be
  // opened.
  log_line("ovfile", message);
  auto roots = allowed_roots();
  if (roots.empty()) return;
  fs::path dir = roots.front() / "logs";
  if (!create_private_dirs(dir)) return;
  fs::path file = dir / "ovfile.log";
  struct stat st {};
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  // A file already over the limit is emptied by this open and starts again with the new line;
  // otherwise lines are appended.
  if (::stat(file.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kLogLimit)
    flags |= O_TRUNC;
  else
    flags |= O_APPEND;
  int fd = ::open(file.c_str(), flags, 0600);
  if (fd < 0) return;
  std::time_t now = std::time(nullptr);
  // Built whole so that one write carries it, since requests on different tasks may log at the
  // same time.
  std::string line = fmt::format("{} {}\n", now < 0 ? 0 : static_cast<long long>(now), message);
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

shell::SchemeResponse serve_local_file(const shell::SchemeRequest& request, bool from_main) {
  if (!from_main) {
    local_files_log("refused (not the main window): " + request.uri);
    return empty_response(403);
  }
  // 2. path: leading "/" removed, then percent-decoded
  std::string raw = uri_path(request.uri);
  // All leading slashes go, so the absolute path's own slash has to arrive encoded:
  // "/%2Fdata%2Fa.md" becomes "/data/a.md", while "/data/a.md" becomes "data/a.md" and is refused
  // below as relative.
  size_t lead = raw.find_first_not_of('/');
  std::string_view rest =
      lead == std::string::npos ? std::string_view() : std::string_view(raw).substr(lead);
  std::string decoded;
  for (size_t i = 0; i < rest.size(); ++i) {
    // Decodes in a single pass: "%2F" is 2 * 16 + 15 = 47, a slash, and "%2541" yields the text
    // "%41". A percent sign without two hex digits after it stays as it is.
    if (rest[i] == '%' && i + 2 < rest.size() && folaria::base::hex_digit_value(rest[i + 1]) >= 0 &&
        folaria::base::hex_digit_value(rest[i + 2]) >= 0) {
      decoded += static_cast<char>(folaria::base::hex_digit_value(rest[i + 1]) * 16 +
                                   folaria::base::hex_digit_value(rest[i + 2]));
      i += 2;
    } else {
      decoded += rest[i];
    }
  }
  if (!is_valid_utf8(decoded)) {
    local_files_log("bad path encoding: " + request.uri);
    return empty_response(400);
  }
  // The UI's text for a name that is not UTF-8 (see path_ui_text) names the exact bytes; the
  // log lines keep the text.
  const std::string& shown = decoded;
  const std::string path = path_from_ui_text(decoded);

  // 3. path test: a path counts only by where it really leads
  auto roots = allowed_roots();
  auto refuse = [&](const std::string& canonical_text) {
    local_files_log(fmt::format("refused (outside app data): {} \u2192 {}; roots {}", shown,
                                canonical_text, debug_list(allowed_roots())));
    return empty_response(403);
  };
  bool lexical_ok = !path.empty() && path[0] == '/';
  // Any ".." is refused, even one that would resolve to a place inside a root.
  for (auto c : components(path)) lexical_ok &= c != "..";
  std::error_code ec;
  // Resolves symbolic links and fails when the path does not exist; ec then selects the comparison
  // by text in the loop below.
  fs::path canonical = path.empty() ? fs::path() : fs::canonical(path, ec);
  if (path.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  std::string canonical_text =
      ec ? "(" + os_error_text(ec.value()) + ")" : utf8_lossy(canonical.string());
  if (!lexical_ok) return refuse(canonical_text);
  bool allowed = false;
  // An existing path is compared with the resolved root, because a root reached through a link
  // would not match otherwise. An unresolvable path outside the roots gets the same 403 as an
  // existing one there, so the answer does not tell which it was.
  for (const auto& root : roots) {
    if (!ec) {
      std::error_code rec;
      fs::path croot = fs::canonical(root, rec);
      if (!rec && starts_with_components(canonical.string(), croot.string())) {
        allowed = true;
        break;
      }
    } else if (starts_with_components(path, root.string())) {
      // Nothing exists there: the open below answers 404 without revealing anything.
      allowed = true;
      break;
    }
  }
  // Files the user opened may lie outside the roots. They must exist, and either the path as asked
  // for or its resolved form may be in the set.
  if (!allowed && !ec && (opened_file_set_contains(path) || opened_file_set_contains(canonical)))
    allowed = true;
  if (!allowed) return refuse(canonical_text);

  // 5. open
  // Not blocking: opening a FIFO must not wait for a writer. Only regular files are served,
  // and that is known from the open descriptor before any header goes out.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) {
      local_files_log("not found: " + shown);
      return empty_response(404);
    }
    local_files_log(fmt::format("open failed for {}: {}", shown, os_error_text(e)));
    return empty_response(500);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    local_files_log("not a regular file: " + shown);
    return empty_response(500);
  }
  // Non-blocking mode was needed only for the open; it is cleared before the descriptor is read
  // here or handed on.
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

  std::string origin;
  if (auto o = request.header("origin"); o && visible_ascii(*o)) origin = *o;
  auto range = request.header("range");
  if (range && visible_ascii(*range)) {
    auto r = parse_range_header(*range, size);
    // An unusable range is answered with 416 and the real size, from which the client can form a
    // valid one.
    if (!r) {
      ::close(fd);
      shell::SchemeResponse resp = empty_response(416);
      resp.headers.emplace_back("content-range", fmt::format("bytes */{}", size));
      return resp;
    }
    // Caps the buffer at kRangeLimit bytes. A longer request gets a shorter 206 answer, and
    // content-range tells the client where to continue. Both ends are inclusive, so 0 to 499 makes
    // a length of 500.
    std::uint64_t first = r->first, last = std::min(r->second, r->first + (kRangeLimit - 1));
    std::uint64_t length = last - first + 1;
    std::vector<std::uint8_t> buf(length);
    std::size_t got = 0;
    int e = read_all_at_fd(fd, buf.data(), buf.size(), first, got);
    ::close(fd);
    if (e) return empty_response(500);
    buf.resize(got);
    shell::SchemeResponse resp = local_file_response(origin, shown);
    resp.status = 206;
    resp.headers.emplace_back("content-range", fmt::format("bytes {}-{}/{}", first, last, size));
    resp.headers.emplace_back("content-length", std::to_string(got));
    resp.body = std::move(buf);
    return resp;
  }
  // Whole file: streamed by the shell from the open descriptor.
  shell::SchemeResponse resp = local_file_response(origin, shown);
  resp.status = 200;
  resp.headers.emplace_back("content-length", std::to_string(size));
  // The descriptor leaves with the response and is not closed here; the other exits after a
  // successful open close it themselves.
  resp.body_fd = fd;
  resp.body_length = size;
  return resp;
}

void local_file_protocol_handler(shell::SchemeRequest request, shell::Responder responder) {
  // Read before the request is moved into the task, after which its label would no longer be here
  // to compare.
  const bool from_main = request.webview_label == "main";
  TaskRuntime::global().spawn_blocking_detached(
      kOutsideTasks, [request = std::move(request), responder, from_main](const TaskContext&) {
        responder.respond(serve_local_file(request, from_main));
      });
}

}  // namespace orvanta
