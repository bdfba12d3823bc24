#include "app/viewer/raster_session.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <variant>

#include "app/core/decimal.h"
#include "app/core/log.h"
#include "app/core/path_guard.h"
#include "app/core/paths.h"
#include "app/viewer/viewer_control.h"
#include "pdf/inspect/inspect.h"
#include "pdf/interpret/font_settings.h"
#include "pdf/syntax/document.h"
#include "pdf/syntax/prefault.h"
#include "pdf/syntax/reader.h"

namespace orvanta {
namespace fs = std::filesystem;
namespace syntax = folaria::syntax;
namespace jobs = folaria::jobs;

namespace {

std::size_t mix(std::size_t h, std::uint64_t v) {
  return h ^ (std::hash<std::uint64_t>{}(v) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}

std::string os_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t pixel_bytes(const PageJobOutcome& o) { return 4 * std::uint64_t(o.pixels.size()); }

}  // namespace

RasterKey raster_key_of(const Want& w) { return RasterKey{w.page - 1, w.tag, w.tile, w.quick}; }

RasterKey raster_key_of(const PageJobKey& k) {
  RasterKey r{k.page_index, k.variant, std::nullopt, k.skip_tiny_images};
  if (k.tile) r.tile = RasterTile{k.tile->x, k.tile->y, k.tile->width, k.tile->height};
  return r;
}

bool same_raster(const Want& a, const Want& b) {
  return a.page == b.page && a.tag == b.tag && a.tile == b.tile && a.quick == b.quick;
}

std::size_t RasterKeyHash::operator()(const RasterKey& k) const {
  std::size_t h = mix(mix(0, k.page_index), k.tag);
  h = mix(h, k.tile.has_value());
  if (k.tile)
    for (auto v : *k.tile) h = mix(h, v);
  return mix(h, k.quick);
}

PageJobKey page_job_key_of(const Want& w) {
  PageJobKey k;
  k.page_index = w.page - 1;
  k.job_kind = jobs::JobKind::Render;
  if (w.tile) k.tile = jobs::JobTile{(*w.tile)[0], (*w.tile)[1], (*w.tile)[2], (*w.tile)[3]};
  k.scale = static_cast<float>(w.tag) * (1.0f / 65536.0f);
  k.variant = w.tag;
  k.skip_tiny_images = w.quick;
  return k;
}

// ---- the machine and the sizing ----

namespace {

// The whitespace-separated words of a text, as a stream's >> would read them (without the cost
// of a stream's set-up on the open's path).
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !space(text[j])) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// The lines of a text, as getline would give them: the last one may lack its newline.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// CPUs the process may run on: its affinity mask, lowered by a control-group quota.
std::optional<std::uint64_t> usable_cpus(const fs::path& proc_root, const fs::path& sys_root) {
  std::optional<std::uint64_t> n;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    n = static_cast<std::uint64_t>(CPU_COUNT(&set));
  // cgroup v2: "0::/path" in /proc/self/cgroup, then "QUOTA PERIOD" (or "max ...") in cpu.max.
  if (auto groups = read_file(proc_root / "self" / "cgroup")) {
    for (std::string_view line : lines_of(*groups)) {
      if (line.substr(0, 3) != "0::") continue;
      std::string_view rel = line.substr(3);
      while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
      auto max = read_file(sys_root / "fs" / "cgroup" / rel / "cpu.max");
      if (!max) break;
      auto w = words_of(*max);
      auto q = parse_decimal_u64(w.size() > 0 ? w[0] : std::string_view());
      auto p = parse_decimal_u64(w.size() > 1 ? w[1] : std::string_view());
      if (q && p && *p > 0) {
        std::uint64_t limit = std::max<std::uint64_t>(1, (*q + *p - 1) / *p);
        n = n ? std::min(*n, limit) : limit;
      }
      break;
    }
  }
  return n;
}

std::uint64_t mem_total(const fs::path& proc_root) {
  auto text = read_file(proc_root / "meminfo");
  if (!text) return 0;
  for (std::string_view line : lines_of(*text)) {
    if (line.substr(0, 9) != "MemTotal:") continue;
    auto w = words_of(line.substr(9));
    if (w.empty()) return 0;
    auto kib = parse_decimal_u64(w[0]);
    if (!kib || w[0][0] == '+' || *kib > UINT64_MAX / 1024) return 0;
    return *kib * 1024;
  }
  return 0;
}

}  // namespace

RasterMachine raster_machine(const std::optional<std::string>& variable, const fs::path& proc_root,
                             const fs::path& sys_root) {
  if (variable) {
    const std::string& v = *variable;
    std::size_t x = v.find('x');
    if (x != std::string::npos) {
      auto a = parse_decimal_u64(std::string_view(v).substr(0, x));
      auto b = parse_decimal_u64(std::string_view(v).substr(x + 1));
      if (a && b) {
        RasterMachine m;
        m.memory = *a > (UINT64_MAX >> 30) ? UINT64_MAX : *a << 30;
        m.cpus = *b;
        return m;
      }
    }
  }
  RasterMachine m;
  m.cpus = usable_cpus(proc_root, sys_root).value_or(4);
  m.memory = mem_total(proc_root);
  return m;
}

RasterSizing raster_sizing(const RasterMachine& m, std::size_t open_sessions) {
  const std::uint64_t gib = m.memory >> 30;
  std::uint64_t cap = 3, budget = 96ull << 20;
  if (gib >= 33) {
    cap = 7;
    budget = 192ull << 20;
  } else if (gib >= 17) {
    cap = 6;
    budget = 192ull << 20;
  } else if (gib >= 13) {
    cap = 4;
  }
  const std::uint64_t spare = m.cpus > 0 ? m.cpus - 1 : 0;
  const std::uint64_t base = std::max<std::uint64_t>(2, std::min(spare, cap));
  const unsigned shift = static_cast<unsigned>(std::min<std::size_t>(open_sessions, 4));
  RasterSizing s;
  s.workers = static_cast<std::size_t>(std::max<std::uint64_t>(1, base >> shift));
  s.cache_budget = static_cast<std::size_t>(std::max<std::uint64_t>(32ull << 20, budget >> shift));
  return s;
}

// ---- wishes ----

void raster_session_want(RasterSession& s, std::vector<Want> wants) {
  std::unique_lock l(s.state_lock);
  if (s.state_poisoned) return;
  auto& st = s.state;
  st.wants = std::move(wants);
  std::unordered_set<RasterKey, RasterKeyHash> wished;
  for (const Want& w : st.wants) wished.insert(raster_key_of(w));
  for (auto it = st.cache.begin(); it != st.cache.end();) {
    if (wished.count(it->first)) {
      ++it;
      continue;
    }
    st.cache_bytes = saturating_sub(st.cache_bytes, pixel_bytes(it->second));
    it = st.cache.erase(it);
  }
  raster_schedule(s, st.wants);
  s.state_changed.notify_all();
}

// ---- delivery ----

namespace {

// Moves a finished job into the cache and plans again; false once the session can take no more.
bool deliver(RasterSession& s, PageJobOutcome out) {
  std::unique_lock l(s.state_lock);
  if (s.state_poisoned) return false;
  auto& st = s.state;
  const PageJobKey& k = out.key;
  const RasterKey rk = raster_key_of(k);
  bool wanted = std::any_of(st.wants.begin(), st.wants.end(),
                            [&](const Want& w) { return raster_key_of(w) == rk; });
  if (wanted && pixel_bytes(out) > s.cache_budget) {
    // It could never be stored: rendering it again would only repeat this until the request
    // times out. An error outcome ends the request at once instead.
    PageJobOutcome too_big;
    too_big.key = k;
    too_big.error = fmt::format(
        "the raster of page {} ({} x {} pixels) is larger than the document's "
        "raster cache of {} "
        "MiB",
        k.page_index + 1, out.width, out.height, s.cache_budget >> 20);
    out = std::move(too_big);
  }
  const std::uint64_t cost = pixel_bytes(out);
  if (wanted && saturating_add(st.cache_bytes, cost) <= s.cache_budget) {
    st.cache_bytes += cost;
    auto it = st.cache.find(rk);
    if (it != st.cache.end()) {
      st.cache_bytes = saturating_sub(st.cache_bytes, pixel_bytes(it->second));
      it->second = std::move(out);
    } else {
      st.cache.emplace(rk, std::move(out));
    }
  }
  raster_schedule(s, st.wants);
  s.state_changed.notify_all();
  return true;
}

}  // namespace

// ---- opening ----

namespace {

std::atomic<std::uint32_t> g_next_id{1};

std::mutex& hooks_lock() {
  static std::mutex m;
  return m;
}
RasterJobHooks& hooks() {
  static RasterJobHooks h;
  return h;
}

// Reads [at, at + n) of the file into `to` (at the file's position where it has none of its own:
// `at` < 0); the bytes read (fewer at the file's end) or the system's error number.
std::variant<std::size_t, int> read_at(int fd, std::uint8_t* to, std::size_t n, off_t at) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = at < 0 ? ::read(fd, to + done, n - done)
                         : ::pread(fd, to + done, n - done, at + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// A large file is read in pieces side by side: copying a manual of several megabytes out of the
// system's cache was a fifth of the open, on one core.
constexpr std::size_t kPieceBytes = std::size_t(2) << 20;
constexpr std::size_t kMaxPieces = 4;

// Reads the first `size` bytes into `data` (which holds them), the pieces after the first on
// threads of their own. The bytes read, fewer when the file ended sooner, or the first error.
std::variant<std::size_t, int> read_known_size(int fd, std::uint8_t* data, std::size_t size) {
  const std::size_t pieces = std::clamp<std::size_t>(size / kPieceBytes, 1, kMaxPieces);
  const std::size_t step = (size + pieces - 1) / pieces;
  std::vector<std::variant<std::size_t, int>> got(pieces, std::size_t(0));
  std::vector<std::thread> helpers;
  auto piece = [&](std::size_t k) {
    const std::size_t at = k * step, n = std::min(step, size - at);
    got[k] = read_at(fd, data + at, n, static_cast<off_t>(at));
  };
  std::size_t k = 1;
  for (; k < pieces; ++k) {
    try {
      helpers.emplace_back(piece, k);
    } catch (const std::system_error&) {
      break;
    }
  }
  for (std::size_t j = k; j < pieces; ++j) piece(j);  // those no thread could be started for
  piece(0);
  for (auto& t : helpers) t.join();
  std::size_t total = 0;
  for (std::size_t j = 0; j < pieces; ++j) {
    if (auto* e = std::get_if<int>(&got[j])) return *e;
    const std::size_t n = std::get<std::size_t>(got[j]);
    total += n;
    // A piece cut short means the file shrank while it was read: what follows is not its tail.
    if (n < std::min(step, size - j * step)) return j == pieces - 1 ? total : std::size_t(0);
  }
  return total;
}

Result<std::vector<std::uint8_t>> read_whole_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(os_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Read straight into the buffer, sized from the file's length (and grown if it grows).
  std::vector<std::uint8_t> data;
  struct stat st {};
  std::size_t size = 0;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_size > 0) {
    const std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
    data.reserve(want);
    // A large file is most of the open's time in page faults, one per 4 KiB as the buffer is
    // first touched: they are taken in one go (on huge pages where the system offers them).
    folaria::syntax::prefault_for_write(data.data(), want);
    data.resize(want);
    auto known = read_known_size(fd, data.data(), want - 1);
    if (auto* e = std::get_if<int>(&known)) return Err(os_text(*e));
    size = std::get<std::size_t>(known);
  }
  // Whatever follows (all of it when the length was unknown or the file changed under the read).
  while (true) {
    if (data.size() == size) data.resize(size + (1 << 16));
    auto got = read_at(fd, data.data() + size, data.size() - size,
                       regular ? static_cast<off_t>(size) : off_t(-1));
    if (auto* e = std::get_if<int>(&got)) return Err(os_text(*e));
    const std::size_t n = std::get<std::size_t>(got);
    if (n == 0) break;
    size += n;
  }
  data.resize(size);
  return data;
}

// The engine's syntax layer reads FileBytes; the inspection a shared vector. One read of the
// file serves both: the FileBytes view keeps the vector alive.
std::shared_ptr<syntax::FileBytes> shared_view(const folaria::inspect::InspectBytes& bytes) {
  struct Both {
    folaria::inspect::InspectBytes bytes;
    std::shared_ptr<syntax::FileBytes> view;
  };
  auto both = std::make_shared<Both>();
  both->bytes = bytes;
  both->view = syntax::FileBytes::borrow(syntax::ByteView(bytes->data(), bytes->size()));
  return std::shared_ptr<syntax::FileBytes>(both, both->view.get());
}

std::string open_error_text(const folaria::inspect::InspectOpenError& e) {
  using Kind = folaria::inspect::InspectOpenErrorKind;
  switch (e.kind) {
    case Kind::Unreadable:
      return "the file is not a readable PDF: " + e.message;
    case Kind::PasswordRequired:
      return "the document is protected by a password";
    case Kind::WrongPassword:
      return "the password is incorrect";
    default:
      return e.message;
  }
}

}  // namespace

void control::set_raster_job_hooks(RasterJobHooks h) {
  std::lock_guard l(hooks_lock());
  hooks() = std::move(h);
}

Result<RasterOpenResult> pdf_raster_open_blocking(const std::string& path,
                                                  const std::optional<std::string>& password) {
  auto canon = guard_app_data_path(path);
  if (!canon) return Err(canon.take_error());
  auto read = read_whole_file(*canon);
  if (!read) return Err(read.take_error());
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*read));

  const std::size_t open_now = raster_session_count();
  const char* var = std::getenv("OV_RASTER_MACHINE");
  RasterSizing size =
      raster_sizing(raster_machine(var ? std::optional<std::string>(var) : std::nullopt), open_now);

  RasterJobHooks h;
  {
    std::lock_guard l(hooks_lock());
    h = hooks();
  }
  auto options = std::make_shared<jobs::DocumentOptions>();
  if (password) options->password = std::make_shared<const syntax::SecretBytes>(*password);
  // Text that cannot be drawn for want of a system font is said once per document.
  options->notices = folaria::interpret::notice_sink_once(
      [](const std::string& text) { log_line("viewer", text); });
  jobs::ViewingSetup setup;
  setup.workers = size.workers;
  if (h.job_time_limit) setup.job_time_limit = *h.job_time_limit;
  setup.runner = h.runner;
  setup.no_parser_threads = h.no_parser_threads;
  auto opened = jobs::viewing_open(shared_view(bytes), password, options, setup);
  if (auto* e = std::get_if<folaria::inspect::InspectOpenError>(&opened))
    return Err(open_error_text(*e));
  auto& viewing = std::get<jobs::ViewingOpened>(opened);
  RasterOpenResult result;
  result.pages = std::move(viewing.pages);

  auto session = std::make_shared<RasterSession>(size.workers, size.cache_budget, viewing.viewing);
  if (h.request_limit) session->request_limit = *h.request_limit;
  const std::uint32_t id = g_next_id.fetch_add(1);
  auto collecting = jobs::viewing_collect(
      viewing.viewing, [weak = std::weak_ptr<RasterSession>(session)](PageJobOutcome out) {
        auto s = weak.lock();
        return s && deliver(*s, std::move(out));
      });
  if (collecting) return Err(os_text(collecting->value()));
  {
    auto g = raster_registry().lock();
    if (!g) return Err(g.take_error());
    (**g)[id] = session;
  }
  result.id = id;
  result.threads = size.workers;
  return result;
}

}  // namespace orvanta
