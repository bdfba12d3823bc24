#include "app/viewer/raster_session.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <thread>

#include "app/core/decimal.h"
#include "app/core/path_guard.h"
#include "pdf/render/renderer.h"
#include "pdf/syntax/document.h"
#include "pdf/syntax/reader.h"

namespace orvanta {
namespace fs = std::filesystem;
namespace syntax = folaria::syntax;
namespace render = folaria::render;

namespace {

std::size_t mix(std::size_t h, std::uint64_t v) {
  return h ^ (std::hash<std::uint64_t>{}(v) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}

std::size_t hash_tile(std::size_t h, const std::optional<RasterTile>& t) {
  h = mix(h, t.has_value());
  if (t)
    for (auto v : *t) h = mix(h, v);
  return h;
}

std::uint32_t float_bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

std::string os_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

RasterKey raster_key_of(const Want& w) { return RasterKey{w.page - 1, w.tag, w.tile, w.quick}; }

bool same_raster(const Want& a, const Want& b) {
  return a.page == b.page && a.tag == b.tag && a.tile == b.tile && a.quick == b.quick;
}

std::size_t RasterKeyHash::operator()(const RasterKey& k) const {
  std::size_t h = mix(mix(0, k.page_index), k.tag);
  return mix(hash_tile(h, k.tile), k.quick);
}

bool PageJobKey::operator==(const PageJobKey& o) const {
  return page_index == o.page_index && scale_word == o.scale_word && tile == o.tile &&
         float_bits(scale) == float_bits(o.scale) && text == o.text && quick == o.quick;
}

std::size_t PageJobKeyHash::operator()(const PageJobKey& k) const {
  std::size_t h = mix(mix(0, k.page_index), k.scale_word);
  h = hash_tile(h, k.tile);
  return mix(mix(mix(h, float_bits(k.scale)), k.text), k.quick);
}

PageJobKey page_job_key_of(const Want& w) {
  PageJobKey k;
  k.page_index = w.page - 1;
  k.scale_word = w.tag;
  k.tile = w.tile;
  k.scale = static_cast<float>(w.tag) * (1.0f / 65536.0f);
  k.quick = w.quick;
  return k;
}

// ---- the machine and the sizing ----

namespace {

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// CPUs the process may run on: its affinity mask, lowered by a control-group quota.
std::optional<std::uint64_t> usable_cpus(const fs::path& proc_root, const fs::path& sys_root) {
  std::optional<std::uint64_t> n;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::uint64_t>(CPU_COUNT(&set));
  // cgroup v2: "0::/path" in /proc/self/cgroup, then "QUOTA PERIOD" (or "max ...") in cpu.max.
  if (auto groups = read_text(proc_root / "self" / "cgroup")) {
    std::istringstream lines(*groups);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("0::", 0) != 0) continue;
      std::string rel = line.substr(3);
      while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
      auto max = read_text(sys_root / "fs" / "cgroup" / rel / "cpu.max");
      if (!max) break;
      std::istringstream words(*max);
      std::string quota, period;
      words >> quota >> period;
      auto q = parse_decimal_u64(quota), p = parse_decimal_u64(period);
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
  auto text = read_text(proc_root / "meminfo");
  if (!text) return 0;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    std::istringstream rest(line.substr(9));
    std::string token;
    rest >> token;
    auto kib = parse_decimal_u64(token);
    if (!kib || token[0] == '+' || *kib > UINT64_MAX / 1024) return 0;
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

// ---- the pool's queue and the jobs run in place ----

std::optional<PageJobKey> pool_take_job(RasterPool& pool) {
  std::lock_guard l(pool.queue_lock);
  auto& q = pool.queue;
  if (q.closed || q.pending.empty()) return std::nullopt;
  PageJobKey k = q.pending.back();
  q.pending.pop_back();
  q.in_flight.insert(k);
  return k;
}

void pool_forget_job(RasterPool& pool, const PageJobKey& key) {
  std::lock_guard l(pool.queue_lock);
  pool.queue.in_flight.erase(key);
}

namespace {

struct RenderResult {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0, height = 0;
  std::optional<std::string> error;
  bool crashed = false;
};

RenderResult render_job(const syntax::PdfDocument& doc, const PageJobKey& key,
                        std::vector<std::uint8_t>& warnings) {
  RenderResult r;
  const std::uint64_t n = key.page_index + 1;
  if (key.page_index >= doc.pages.size()) {
    r.error = fmt::format("page {} is not in the document ({} pages)", n, doc.pages.size());
    return r;
  }
  const syntax::PdfPage& page = doc.pages[key.page_index];
  render::PageRenderSettings rs;
  float s = key.scale;
  if (key.tile) {
    s = std::clamp(std::isfinite(s) ? s : 0.01f, 0.01f, 400.0f);
    rs.width = static_cast<std::uint16_t>(std::clamp<std::uint32_t>((*key.tile)[2], 1, 4096));
    rs.height = static_cast<std::uint16_t>(std::clamp<std::uint32_t>((*key.tile)[3], 1, 4096));
    rs.offset_x = static_cast<float>((*key.tile)[0]);
    rs.offset_y = static_cast<float>((*key.tile)[1]);
  } else {
    auto [w, h] = syntax::pdf_page_device_size(page);
    if (page.rotation % 2) std::swap(w, h);
    if (!(s > 0) || !std::isfinite(s)) s = 1.0f / 65536;
    if (w * s > 8192) s = 8192 / w;
    if (h * s > 8192) s = 8192 / h;
    if (double(w) * s * double(h) * s > 64e6) s = static_cast<float>(std::sqrt(64e6 / (double(w) * h)));
  }
  rs.scale_x = rs.scale_y = s;
  auto [pw, ph] = render::pdf_render_page_size(page, rs);
  if (pw == 0) rs.width = pw = 1;
  if (ph == 0) rs.height = ph = 1;
  r.pixels.assign(std::size_t(pw) * ph * 4, 0);
  folaria::interpret::InterpreterSettings settings;
  auto seen = std::make_shared<std::vector<std::uint8_t>>();
  auto mu = std::make_shared<std::mutex>();
  settings.warning_sink = std::make_shared<const folaria::interpret::WarningSinkFn>(
      [seen, mu](std::uint8_t kind) {
        if (kind < 2 || kind > 5) return;
        std::lock_guard l(*mu);
        const std::uint8_t code = static_cast<std::uint8_t>(kind - 2);
        if (std::find(seen->begin(), seen->end(), code) == seen->end()) seen->push_back(code);
      });
  render::RenderCache cache = render::pdf_render_cache_new();
  try {
    if (auto e = render::pdf_render_page(page, cache, settings, rs, r.pixels.data(),
                                         r.pixels.size())) {
      r.error = *e;
    }
  } catch (const std::exception& e) {
    r.error = fmt::format("renderer crashed on page {}: {}", n, e.what());
    r.crashed = true;
  } catch (...) {
    r.error = fmt::format("renderer crashed on page {}: unknown failure", n);
    r.crashed = true;
  }
  {
    std::lock_guard l(*mu);
    warnings = *seen;
  }
  if (r.error) {
    r.pixels.clear();
    r.pixels.shrink_to_fit();
  } else {
    r.width = pw;
    r.height = ph;
  }
  return r;
}

std::shared_ptr<syntax::PdfDocument> parse_document(const RasterPool& pool) {
  std::string pw = pool.password.value_or("");
  auto opened = syntax::open_document(pool.file, syntax::as_bytes(pw));
  ::explicit_bzero(pw.data(), pw.size());
  if (!opened.doc) return nullptr;
  return std::make_shared<syntax::PdfDocument>(std::move(*opened.doc));
}

}  // namespace

PageJobOutcome pool_run_job_in_place(RasterPool& pool, const PageJobKey& key) {
  const auto start = std::chrono::steady_clock::now();
  PageJobOutcome out;
  out.key = key;
  if (!pool.document) {
    out.error = "the document could not be parsed";
  } else {
    RenderResult r = render_job(*pool.document, key, out.warnings);
    if (r.crashed) {
      pool.document = parse_document(pool);
      ++pool.parse_count;
    }
    out.error = std::move(r.error);
    out.pixels = std::move(r.pixels);
    out.width = r.width;
    out.height = r.height;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  out.elapsed_ms = static_cast<std::uint32_t>(std::max<std::int64_t>(0, ms));
  return out;
}

std::string raster_give_up_text(const PageJobKey& key, std::chrono::nanoseconds limit) {
  float seconds = static_cast<float>(limit.count() / 1'000'000'000) +
                  static_cast<float>(limit.count() % 1'000'000'000) / 1e9f;
  seconds = std::max(seconds, 1.0f);
  return fmt::format(
      "{} {} took longer than {} s and was skipped; the page may be damaged or extremely complex",
      key.text ? "text extraction for page" : "page", key.page_index + 1,
      static_cast<std::uint64_t>(std::round(seconds)));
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
    st.cache_bytes -= std::min<std::uint64_t>(st.cache_bytes, 4 * it->second.pixel_count());
    it = st.cache.erase(it);
  }
  raster_schedule(s, st.wants);
  s.state_changed.notify_all();
}

// ---- the collector ----

namespace {

void deliver(RasterSession& s, PageJobOutcome out, bool& end) {
  std::unique_lock l(s.state_lock);
  if (s.state_poisoned) {
    end = true;
    return;
  }
  auto& st = s.state;
  const PageJobKey& k = out.key;
  bool wanted = std::any_of(st.wants.begin(), st.wants.end(), [&](const Want& w) {
    return w.page == k.page_index + 1 && w.tag == k.scale_word && w.quick == k.quick &&
           w.tile == k.tile;
  });
  const std::uint64_t cost = 4 * out.pixel_count();
  if (wanted && cost > s.cache_budget) {
    // It could never be stored: rendering it again would only repeat this until the request
    // times out. An error outcome ends the request at once instead.
    PageJobOutcome too_big;
    too_big.key = out.key;
    too_big.error = fmt::format(
        "the raster of page {} ({} x {} pixels) is larger than the document's raster cache of {} "
        "MiB",
        k.page_index + 1, out.width, out.height, s.cache_budget >> 20);
    out = std::move(too_big);
  }
  const std::uint64_t stored = 4 * out.pixel_count();
  if (wanted && st.cache_bytes + stored <= s.cache_budget) {
    const std::uint64_t cost = stored;
    st.cache_bytes += cost;
    RasterKey rk{k.page_index, k.scale_word, k.tile, k.quick};
    auto it = st.cache.find(rk);
    if (it != st.cache.end()) {
      st.cache_bytes -= std::min<std::uint64_t>(st.cache_bytes, 4 * it->second.pixel_count());
      it->second = std::move(out);
    } else {
      st.cache.emplace(rk, std::move(out));
    }
  }
  raster_schedule(s, st.wants);
  s.state_changed.notify_all();
}

}  // namespace

void raster_collect_loop(std::weak_ptr<RasterSession> weak) {
  std::uint32_t idle = 0;
  while (true) {
    std::shared_ptr<RasterSession> s = weak.lock();
    if (!s) return;
    std::optional<PageJobKey> key;
    {
      std::unique_lock pl(s->pool_lock);
      if (!s->pool_poisoned) key = pool_take_job(s->pool());
    }
    // The job runs without the pool lock: the wish list's callers, some on the UI's own thread,
    // would otherwise wait out a whole render. Only this thread touches the parsed document.
    std::optional<PageJobOutcome> out;
    if (key) {
      out = pool_run_job_in_place(s->pool(), *key);
      pool_forget_job(s->pool(), *key);
    }
    if (out) {
      bool end = false;
      deliver(*s, std::move(*out), end);
      if (end) return;
      idle = 0;
      continue;
    }
    s.reset();
    if (idle < UINT32_MAX) ++idle;
    std::this_thread::sleep_for(idle < 2000 ? std::chrono::microseconds(250)
                                            : std::chrono::microseconds(5000));
  }
}

// ---- opening ----

namespace {

std::atomic<std::uint32_t> g_next_id{1};

Result<std::vector<std::uint8_t>> read_whole_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(os_text(errno));
  std::vector<std::uint8_t> data;
  std::uint8_t buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Err(os_text(e));
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  return data;
}

// The crop box within the media box, in user units, turned with the page; 612 by 792 when a
// side is not finite or below one point.
std::array<float, 2> page_size(const syntax::PdfPage& p) {
  double x0 = std::max(p.crop_box[0], p.media_box[0]), y0 = std::max(p.crop_box[1], p.media_box[1]);
  double x1 = std::min(p.crop_box[2], p.media_box[2]), y1 = std::min(p.crop_box[3], p.media_box[3]);
  float w = static_cast<float>((x1 - x0) * p.user_unit);
  float h = static_cast<float>((y1 - y0) * p.user_unit);
  if (!std::isfinite(w) || !std::isfinite(h) || w < 1 || h < 1) {
    w = 612;
    h = 792;
  }
  if (p.rotation % 2) std::swap(w, h);
  return {w, h};
}

}  // namespace

Result<RasterOpenResult> pdf_raster_open_blocking(const std::string& path,
                                                  const std::optional<std::string>& password) {
  auto canon = guard_app_data_path(path);
  if (!canon) return Err(canon.take_error());
  auto bytes = read_whole_file(*canon);
  if (!bytes) return Err(bytes.take_error());
  auto file = syntax::FileBytes::from_vector(std::move(*bytes));
  std::string pw = password.value_or("");
  auto opened = syntax::open_document(file, syntax::as_bytes(pw));
  ::explicit_bzero(pw.data(), pw.size());  // the pool keeps the only lasting copy
  if (!opened.doc) {
    const syntax::PdfLoadError e = opened.error.value_or(syntax::PdfLoadError{});
    if (e.kind == syntax::PdfLoadError::Invalid)
      return Err("the file is not a readable PDF: " + syntax::pdf_load_error_text(e));
    if (e.decryption == syntax::PdfDecryptionError::PasswordProtected)
      return Err(password ? "the password is incorrect" : "the document is protected by a password");
    return Err(syntax::pdf_load_error_text(e));
  }
  if (opened.doc->pages.empty()) return Err("the document has no pages");
  RasterOpenResult result;
  for (const auto& p : opened.doc->pages) result.pages.push_back(page_size(p));

  const std::size_t open_now = raster_session_count();
  const char* var = std::getenv("OV_RASTER_MACHINE");
  RasterSizing size = raster_sizing(
      raster_machine(var ? std::optional<std::string>(var) : std::nullopt), open_now);

  auto pool = std::make_unique<RasterPool>();
  pool->file = file;
  pool->password = password;
  pool->document = std::make_shared<syntax::PdfDocument>(std::move(*opened.doc));
  auto session = std::make_shared<RasterSession>(size.workers, size.cache_budget, std::move(pool));
  const std::uint32_t id = g_next_id.fetch_add(1);
  try {
    std::thread([weak = std::weak_ptr<RasterSession>(session)] {
      // The system keeps the first 15 bytes of a thread's name.
      ::pthread_setname_np(::pthread_self(), std::string("pdf-raster-collect").substr(0, 15).c_str());
      raster_collect_loop(weak);
    }).detach();
  } catch (const std::system_error& e) {
    return Err(os_text(e.code().value()));
  }
  {
    auto g = raster_registry().lock();
    if (!g) return Err(g.take_error());
    (**g)[id] = session;
  }
  result.id = id;
  result.threads = size.workers;
  return result;
}

RasterPool::~RasterPool() {
  if (password) ::explicit_bzero(password->data(), password->size());
}

}  // namespace orvanta
