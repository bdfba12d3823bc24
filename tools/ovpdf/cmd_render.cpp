// ovpdf render FILE --page N [--scale S | --dpi D] -o out.png [--size WxH --offset X,Y
//   --bg r,g,b,a] [--password P]: renders one page to PNG.
// ovpdf render FILE --all --dpi D -o DIR: every page to DIR/page-N.png, pages in parallel.
#include <malloc.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pdf/interpret/context.h"
#include "pdf/jobs/raster_pool.h"
#include "pdf/render/renderer.h"
#include "pdf/text/cjk_fonts.h"
#include "tools/ovpdf/notices.h"
#include "tools/ovpdf/output_file.h"
#include "tools/ovpdf/png_file.h"
#include "tools/ovpdf/subcommand.h"
#include "tools/ovpdf/syntax_open.h"

namespace {

using namespace folaria;

// A page's pixels in fresh zeroed memory asked for in huge pages: first touching millions of
// small pages costs more than drawing a scanned page into them.
class PageBuffer {
 public:
  PageBuffer() = default;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() { release(); }
  void assign_zeroed(size_t n) {
    release();
    if (n == 0) return;
    // Huge pages need 2 MiB alignment: one more of them in the mapping leaves room to align.
    constexpr size_t kHuge = size_t(2) << 20;
    mapped_ = (n + kHuge - 1) / kHuge * kHuge + kHuge;
    void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      mapped_ = 0;
      throw std::bad_alloc();
    }
    base_ = static_cast<uint8_t*>(p);
    data_ = base_ + (kHuge - reinterpret_cast<uintptr_t>(base_) % kHuge) % kHuge;
    madvise(data_, mapped_ - size_t(data_ - base_), MADV_HUGEPAGE);
    size_ = n;
  }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void release() {
    if (base_) munmap(base_, mapped_);
    base_ = data_ = nullptr;
    size_ = mapped_ = 0;
  }
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t size_ = 0, mapped_ = 0;
};

bool all_opaque(const uint8_t* px, size_t n) {
  for (size_t i = 3; i < n; i += 4)
    if (px[i] != 255) return false;
  return true;
}

// Straight alpha from premultiplied pixels; RGB when the page is opaque.
std::string write_png(const std::string& path, const uint8_t* px, uint32_t w, uint32_t h) {
  const bool opaque = all_opaque(px, size_t(w) * h * 4);
  return ovpdf::write_png_file(path, {w, h, opaque ? ovpdf::PngColour::Rgb : ovpdf::PngColour::Rgba,
                                      [&](uint32_t y, uint8_t* row) {
                                        const uint8_t* src = &px[size_t(y) * w * 4];
                                        if (!opaque) return ovpdf::unpremultiply_rgba(src, w, row);
                                        for (uint32_t x = 0; x < w; x++)
                                          std::memcpy(&row[size_t(x) * 3], src + size_t(x) * 4, 3);
                                      },
                                      /*fast=*/true});
}

bool parse_floats(const std::string& s, char sep, float* out, int n) {
  size_t pos = 0;
  for (int i = 0; i < n; i++) {
    size_t end = i + 1 < n ? s.find(sep, pos) : s.size();
    if (end == std::string::npos) return false;
    std::string part = s.substr(pos, end - pos);
    char* e = nullptr;
    out[i] = std::strtof(part.c_str(), &e);
    if (part.empty() || *e || !std::isfinite(out[i])) return false;
    pos = end + 1;
  }
  return true;
}

struct Options {
  std::string file, out, password;
  uint32_t page = 0;
  bool all = false;
  std::optional<float> scale, dpi;
  std::optional<std::pair<uint16_t, uint16_t>> size;
  float offset[2] = {0, 0};
  float bg[4] = {1, 1, 1, 1};
  std::optional<uint32_t> threads;
  std::optional<folaria::jobs::JobTile> tile;
};

// The pages of --all as they are written: "page N of M" on a terminal (standard error), nothing
// otherwise; an interrupt reports how many were written.
class PageProgress {
 public:
  explicit PageProgress(size_t total) : total_(total), shown_(::isatty(STDERR_FILENO) == 1) {
    ovpdf::set_interrupt_count(&written_, total);
  }
  ~PageProgress() {
    ovpdf::set_interrupt_count(nullptr, 0);
    if (shown_ && written_.load()) std::fputc('\n', stderr);
  }
  void page_written() {
    const size_t n = ++written_;
    if (!shown_) return;
    std::lock_guard<std::mutex> l(m_);
    std::fprintf(stderr, "\rpage %zu of %zu", n, total_);
    std::fflush(stderr);
  }

 private:
  std::atomic<size_t> written_{0};
  const size_t total_;
  const bool shown_;
  std::mutex m_;
};

// --all with --scale, --threads or --tile: every page a render job of a page-job pool.
// What follows an incomplete page's warning code (the renderer's 2, the page-job pool's 0): why
// the filter of its content stopped.
std::string warning_reason(uint8_t code, uint8_t incomplete, const syntax::PdfPage& page,
                           const std::string& why = {}) {
  return code == incomplete ? ovpdf::incomplete_reason(page, why) : std::string();
}

// Page rasters and decoded images (megabytes each) are asked for on several threads, page after
// page. The allocator's own threshold rises to the size of the first one freed, and from then on
// they are cut from the per-thread heaps, which keep what is freed: a whole document grew by a
// raster's worth for each heap it touched. Fixed at 1 MiB, each is mapped and given back whole.
void page_buffers_mapped() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

int render_through_pool(const Options& o, const syntax::PdfDocument& doc, float scale) {
  using namespace folaria::text;
  using namespace folaria::jobs;
  auto options = std::make_shared<DocumentOptions>();
  options->notices = ovpdf::stderr_notices();
  if (!o.password.empty())
    options->password = std::make_shared<const syntax::SecretBytes>(std::string_view(o.password));
  auto pool = raster_pool_new(doc.file, options);
  const uint32_t threads = o.threads.value_or(2);
  for (uint32_t i = 0; i < threads; ++i)
    if (!shared_parser_spawn(pool)) return ovpdf::fail("cannot start a page-job thread");
  const size_t n = doc.pages.size();
  // Pages are asked for a window of one a thread, one more for each one written: a page being
  // written counts among them, so the rasters held at once are never more than the threads (with
  // one thread, one page at a time, as a peer holds).
  size_t asked = 0;
  auto ask_next = [&] {
    if (asked >= n) return;
    PageJobKey key;
    key.page_index = asked;
    key.scale = scale;
    key.tile = o.tile;
    raster_pool_want(*pool, key, asked);
    ++asked;
  };
  for (uint32_t k = 0; k < threads; ++k) ask_next();
  std::vector<std::optional<PageJobOutcome>> done(n);
  size_t received = 0;
  std::optional<PageProgress> progress(std::in_place, n);
  int rc = 0;
  while (received < n) {
    auto e = raster_pool_next_outcome(*pool, std::chrono::milliseconds(120000));
    if (!e) {
      raster_pool_close(*pool);
      return ovpdf::fail("page-job pool delivered nothing for two minutes");
    }
    {
      std::lock_guard<std::mutex> l(pool->queue->lock);
      pool->queue->wanted.erase(e->outcome.key);
    }
    PageJobOutcome& out = e->outcome;
    const size_t i = out.key.page_index;
    if (!out.error) {
      std::string err =
          write_png(o.out + "/page-" + std::to_string(i + 1) + ".png",
                    reinterpret_cast<const uint8_t*>(out.pixels.data()), out.width, out.height);
      if (!err.empty())
        out.error = err;
      else
        progress->page_written();
    }
    // Released, not only cleared: the outcome is kept for the summary.
    std::vector<uint32_t>().swap(out.pixels);
    ask_next();
    done[i] = std::move(out);
    ++received;
  }
  raster_pool_close(*pool);
  progress.reset();
  for (size_t i = 0; i < n; ++i) {
    const PageJobOutcome& out = *done[i];
    if (out.error) {
      std::fprintf(stderr, "ovpdf: page %zu: %s\n", i + 1, out.error->c_str());
      rc = 1;
      continue;
    }
    std::string codes;
    for (uint8_t c : out.warning_codes)
      codes += (codes.empty() ? "" : ",") + std::to_string(c) +
               warning_reason(c, 0, doc.pages[i], out.incomplete_why);
    std::printf("page %zu: %ux%u px, %u ms, warnings [%s]\n", i + 1, out.width, out.height,
                out.elapsed, codes.c_str());
  }
  raster_pool_wait_threads(*pool, std::chrono::milliseconds(5000));
  return rc;
}

// One page into px. `why`: what the interpreter said of an incomplete page (which limit, what
// was left out), read on the thread that rendered it.
std::set<uint8_t> render_one(const syntax::PdfPage& page, render::RenderCache& cache,
                             const render::PageRenderSettings& rs, PageBuffer& px,
                             std::string* error, uint16_t* w, uint16_t* h, std::string* why) {
  auto [pw, ph] = render::pdf_render_page_size(page, rs);
  *w = pw;
  *h = ph;
  // A raster over the budget is refused before its memory is asked for.
  if (auto refused = render::pdf_render_size_refusal(pw, ph)) {
    *error = *refused;
    return {};
  }
  try {
    px.assign_zeroed(size_t(pw) * ph * 4);
  } catch (const std::bad_alloc&) {
    *error = "not enough memory for a raster of " + std::to_string(pw) + "x" + std::to_string(ph) +
             " pixels (" + std::to_string((uint64_t(pw) * ph * 4) >> 20) + " MiB)";
    return {};
  }
  auto warnings = std::make_shared<std::set<uint8_t>>();
  auto mu = std::make_shared<std::mutex>();
  // The page's own state, which the warning sink reads while the page is drawn.
  auto page_state = std::make_shared<interpret::PageState>();
  interpret::InterpreterSettings settings;
  // CJK fonts a document does not embed are drawn with installed fonts, as the page-job pool
  // draws them.
  settings.font_resolver = text::system_font_resolver_new(settings.font_resolver, true);
  settings.notice_sink = ovpdf::stderr_notices();
  settings.warning_sink =
      std::make_shared<const interpret::WarningSinkFn>([warnings, mu, page_state](uint8_t c) {
        // An image refused for the size it claims says so.
        const std::string& refusal = page_state->decode.refusal;
        if (c == 1 && !refusal.empty()) (*ovpdf::stderr_notices())(refusal);
        std::lock_guard<std::mutex> l(*mu);
        warnings->insert(c);
      });
  render::PageRenderOutcome drawn =
      render::pdf_render_page(page, cache, settings, rs, px.data(), px.size(), *page_state);
  if (drawn.error) *error = *drawn.error;
  *why = std::move(drawn.incomplete_why);
  return *warnings;
}

int cmd_render(std::span<char* const> args) {
  Options o;
  for (size_t i = 0; i < args.size(); i++) {
    std::string a = args[i];
    auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (a == "-o") {
      o.out = value();
      if (o.out.empty()) return ovpdf::usage_error("-o needs a file name");
    } else if (a == "--page") {
      auto v = ovpdf::parse_u32(value().c_str());
      if (!v || *v == 0) return ovpdf::usage_error("--page needs a page number from 1");
      o.page = *v;
    } else if (a == "--all") {
      o.all = true;
    } else if (a == "--scale" || a == "--dpi") {
      float v;
      if (!parse_floats(value(), ',', &v, 1) || !(v > 0))
        return ovpdf::usage_error(a + " needs a positive number");
      (a == "--scale" ? o.scale : o.dpi) = v;
    } else if (a == "--size") {
      float wh[2];
      if (!parse_floats(value(), 'x', wh, 2) || wh[0] < 1 || wh[1] < 1 || wh[0] > 65535 ||
          wh[1] > 65535)
        return ovpdf::usage_error("--size needs WxH");
      o.size = std::pair{uint16_t(wh[0]), uint16_t(wh[1])};
    } else if (a == "--offset") {
      if (!parse_floats(value(), ',', o.offset, 2)) return ovpdf::usage_error("--offset needs X,Y");
    } else if (a == "--bg") {
      if (!parse_floats(value(), ',', o.bg, 4)) return ovpdf::usage_error("--bg needs r,g,b,a");
      for (float& c : o.bg) c = std::clamp(c, 0.0f, 1.0f);
    } else if (a == "--password") {
      o.password = value();
    } else if (a == "--threads") {
      auto v = ovpdf::parse_u32(value().c_str());
      if (!v || *v == 0 || *v > 64)
        return ovpdf::usage_error("--threads needs a count from 1 to 64");
      o.threads = *v;
    } else if (a == "--tile") {
      float t[4];
      if (!parse_floats(value(), ',', t, 4) || t[0] < 0 || t[1] < 0 || t[2] < 0 || t[3] < 0)
        return ovpdf::usage_error("--tile needs x,y,w,h");
      o.tile =
          folaria::jobs::JobTile{uint32_t(t[0]), uint32_t(t[1]), uint32_t(t[2]), uint32_t(t[3])};
    } else if (!a.empty() && a[0] == '-') {
      return ovpdf::usage_error("unknown option " + a);
    } else if (o.file.empty()) {
      o.file = a;
    } else {
      return ovpdf::usage_error("one file only");
    }
  }
  if (o.file.empty() || o.out.empty() || (!o.all && o.page == 0))
    return ovpdf::usage_error(
        "usage: ovpdf render FILE --page N [--scale S | --dpi D] -o out.png [--size WxH "
        "--offset X,Y --bg r,g,b,a] [--password P] | ovpdf render FILE --all --dpi D -o DIR | "
        "ovpdf render FILE --all --scale S [--threads K] [--tile x,y,w,h] -o DIR");
  if (o.scale && o.dpi) return ovpdf::usage_error("--scale and --dpi exclude each other");
  if (o.all && o.out == "-") return ovpdf::usage_error("--all writes a folder: -o names it");
  // A folder that cannot take the pages is found before any page is rendered.
  if (o.all) {
    if (std::string e = ovpdf::prepare_output_dir(o.out); !e.empty()) return ovpdf::fail(e);
    page_buffers_mapped();
  }
  float scale = o.scale ? *o.scale : o.dpi ? *o.dpi / 72.0f : 1.0f;
  render::PageRenderSettings rs;
  rs.scale_x = rs.scale_y = scale;
  rs.offset_x = o.offset[0];
  rs.offset_y = o.offset[1];
  std::copy(o.bg, o.bg + 4, rs.background);
  if (o.size) {
    rs.width = o.size->first;
    rs.height = o.size->second;
  }
  int status = 0;
  auto doc = ovpdf::open_whole_pdf(o.file, o.password, &status);
  if (!doc) return status;
  if (!o.all) {
    if (o.page > doc->pages.size())
      return ovpdf::fail("page " + std::to_string(o.page) + " of " +
                         std::to_string(doc->pages.size()));
    render::RenderCache cache = render::pdf_render_cache_new();
    PageBuffer px;
    std::string err, why;
    uint16_t w, h;
    auto warnings = render_one(doc->pages[o.page - 1], cache, rs, px, &err, &w, &h, &why);
    if (!err.empty()) return ovpdf::fail(err);
    std::FILE* report = ovpdf::report_stream(o.out);
    std::fprintf(report, "size %ux%u\n", w, h);
    for (uint8_t c : warnings)
      std::fprintf(report, "warning %u%s\n", c,
                   warning_reason(c, 2, doc->pages[o.page - 1], why).c_str());
    if (w == 0 || h == 0) return ovpdf::fail("the page has no pixels at this scale");
    std::string e = write_png(o.out, px.data(), w, h);
    if (!e.empty()) return ovpdf::fail(e);
    return 0;
  }
  if (o.scale || o.threads || o.tile) return render_through_pool(o, *doc, scale);
  // Each worker thread opens the document for itself and keeps its own render cache.
  struct Worker {
    std::optional<syntax::PdfDocument> doc;
    render::RenderCache cache = render::pdf_render_cache_new();
  };
  tbb::enumerable_thread_specific<Worker> workers;
  const size_t n = doc->pages.size();
  std::vector<double> ms(n, 0), png_ms(n, 0);
  std::vector<std::string> errors(n);
  std::vector<std::set<uint8_t>> warn(n);
  std::vector<std::string> why(n);
  std::vector<std::pair<uint16_t, uint16_t>> sizes(n);
  auto t0 = std::chrono::steady_clock::now();
  std::optional<PageProgress> progress(std::in_place, n);
  tbb::parallel_for(size_t(0), n, [&](size_t i) {
    Worker& wk = workers.local();
    if (!wk.doc) {
      int st = 0;
      wk.doc = ovpdf::open_whole_pdf(o.file, o.password, &st);
      if (!wk.doc || wk.doc->pages.size() != n) {
        errors[i] = "cannot open the document again";
        return;
      }
    }
    auto s = std::chrono::steady_clock::now();
    PageBuffer px;
    uint16_t w = 0, h = 0;
    warn[i] = render_one(wk.doc->pages[i], wk.cache, rs, px, &errors[i], &w, &h, &why[i]);
    ms[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count();
    sizes[i] = {w, h};
    if (errors[i].empty() && w && h) {
      auto p = std::chrono::steady_clock::now();
      errors[i] = write_png(o.out + "/page-" + std::to_string(i + 1) + ".png", px.data(), w, h);
      if (errors[i].empty()) progress->page_written();
      png_ms[i] =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - p).count();
    }
  });
  double total =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  progress.reset();
  int rc = 0;
  for (size_t i = 0; i < n; i++) {
    std::printf("page %zu size %ux%u %.1f ms", i + 1, sizes[i].first, sizes[i].second, ms[i]);
    for (uint8_t c : warn[i])
      std::printf(" warning %u%s", c, warning_reason(c, 2, doc->pages[i], why[i]).c_str());
    std::printf("\n");
    if (!errors[i].empty()) {
      std::fprintf(stderr, "ovpdf: page %zu: %s\n", i + 1, errors[i].c_str());
      rc = 1;
    }
  }
  double png_total = 0;
  for (double t : png_ms) png_total += t;
  // The PNG share is summed over the pages: the time outside rendering, on whichever thread.
  std::printf("total %.1f ms for %zu pages, png %.1f ms\n", total, n, png_total);
  return rc;
}

}  // namespace

OVPDF_SUBCOMMAND(
    "render",
    "render FILE --page N [--scale S | --dpi D] -o out.png [--size WxH --offset X,Y "
    "--bg r,g,b,a] [--password P] | render FILE --all --dpi D -o DIR | render FILE --all "
    "--scale S [--threads K] [--tile x,y,w,h] -o DIR",
    cmd_render);
