// ovpdf text FILE [--password P] [--pages A-B] [--threads K] [--items|--runs]: the text of each
// page, every page a text job of a real page-job pool of K threads (2 by default), printed in page
// order. Plain: the items of a line joined (a space before an item whose space flag is set), a
// line feed between lines, a form feed after each page. --items: "PAGE LINE SPACE x0,y0,x1,y1
// TEXT" per item. --runs: the glyph runs before layout, in the form `ovpdf layout` reads.
// Standard error: "page N: incomplete", "page N: warnings C,C" or "page N: error TEXT".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "pdf/interpret/context.h"
#include "pdf/jobs/raster_pool.h"
#include "pdf/text/extract.h"
#include "pdf/text/runs_text.h"
#include "tools/ovpdf/notices.h"
#include "tools/ovpdf/subcommand.h"
#include "tools/ovpdf/syntax_open.h"

namespace {

using namespace folaria;
using namespace folaria::text;
using namespace folaria::jobs;

constexpr const char* kUsage =
    "usage: ovpdf text FILE [--password P] [--pages A-B] [--threads K] [--items|--runs]";

std::string items_text(const PageText& t, uint64_t page) {
  std::string out;
  for (size_t i = 0; i < t.items.size(); ++i) {
    const Box& b = t.items[i].box;
    out += std::to_string(page) + ' ' + std::to_string(t.line_numbers[i]) + ' ' +
           std::to_string(t.space_flags[i]) + ' ' + format_f32(b.x0) + ',' + format_f32(b.y0) +
           ',' + format_f32(b.x1) + ',' + format_f32(b.y1) + ' ' + json_quote(t.items[i].text) +
           '\n';
  }
  return out;
}

bool parse_range(const std::string& s, uint64_t* a, uint64_t* b) {
  const size_t dash = s.find('-');
  const std::string x = s.substr(0, dash), y = dash == std::string::npos ? x : s.substr(dash + 1);
  auto A = ovpdf::parse_u32(x.c_str()), B = ovpdf::parse_u32(y.c_str());
  if (!A || !B || *A == 0 || *B < *A) return false;
  *a = *A;
  *b = *B;
  return true;
}

int cmd_text(std::span<char* const> args) {
  ovpdf::SyntaxArgs sa = ovpdf::split_syntax_args(args);
  if (!sa.error.empty()) return ovpdf::usage_error(sa.error);
  std::string path;
  uint64_t first = 1, last = UINT64_MAX;
  uint32_t threads = 2;
  bool items = false, runs = false;
  for (size_t i = 0; i < sa.words.size(); ++i) {
    const std::string a = sa.words[i];
    if (a == "--pages" && i + 1 < sa.words.size()) {
      if (!parse_range(sa.words[++i], &first, &last))
        return ovpdf::usage_error("--pages needs A-B from 1");
    } else if (a == "--threads" && i + 1 < sa.words.size()) {
      auto v = ovpdf::parse_u32(sa.words[++i]);
      if (!v || *v == 0 || *v > 64)
        return ovpdf::usage_error("--threads needs a count from 1 to 64");
      threads = *v;
    } else if (a == "--items") {
      items = true;
    } else if (a == "--runs") {
      runs = true;
    } else if (path.empty() && a.rfind("--", 0) != 0) {
      path = a;
    } else {
      return ovpdf::usage_error(kUsage);
    }
  }
  if (path.empty() || (items && runs)) return ovpdf::usage_error(kUsage);
  int status = 0;
  // The page count comes from a first open, which the pool's jobs then share.
  auto doc = ovpdf::open_whole_pdf(path, sa.password, &status);
  if (!doc) return status;
  const uint64_t count = doc->pages.size();
  if (last == UINT64_MAX) last = count;
  if (first > count || last > count)
    return ovpdf::fail("--pages lies beyond the " + std::to_string(count) + " pages");

  auto options = std::make_shared<DocumentOptions>();
  options->notices = ovpdf::stderr_notices();
  if (!sa.password.empty())
    options->password = std::make_shared<const syntax::SecretBytes>(std::string_view(sa.password));

  if (runs) {
    // The runs before layout, page by page on this thread.
    const interpret::InterpreterSettings settings = pool_interpreter_settings(*options);
    auto fonts = std::make_shared<interpret::DocumentFontCache>();
    std::string out;
    for (uint64_t p = first; p <= last; ++p) {
      auto r = text_extract_page_runs(doc->pages, p - 1, settings, ExclusionSet{}, fonts);
      if (auto* e = std::get_if<std::string>(&r)) {
        std::fprintf(stderr, "page %llu: error %s\n", (unsigned long long)p, e->c_str());
        continue;
      }
      const PageRuns& pr = std::get<PageRuns>(r);
      out += "page " + format_f32(pr.width) + ' ' + format_f32(pr.height) + '\n';
      for (const GlyphRun& g : pr.runs) out += format_run_line(g) + '\n';
      // Forms the text device skips at its limits mark nothing, but are still said.
      if (pr.incomplete || !pr.incomplete_why.empty())
        std::fprintf(stderr, "page %llu: incomplete%s\n", (unsigned long long)p,
                     ovpdf::incomplete_reason(doc->pages[p - 1], pr.incomplete_why).c_str());
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }

  DocumentBytes bytes = doc->file;
  auto pool = raster_pool_new(bytes, options);
  // The first open parsed the same bytes the same way: the pool's jobs take that parse.
  auto seeded = std::make_shared<const syntax::PdfDocument>(std::move(*doc));
  shared_parser_seed(pool->parser, seeded);
  for (uint32_t i = 0; i < threads; ++i)
    if (!shared_parser_spawn(pool)) return ovpdf::fail("cannot start a page-job thread");
  for (uint64_t p = first; p <= last; ++p) {
    PageJobKey key;
    key.page_index = p - 1;
    key.job_kind = JobKind::Text;
    raster_pool_want(*pool, key, p);
  }
  // Pages are printed in page order as soon as every page before them has come, and written out
  // at once, so that a reader of the pipe sees the first pages while later ones still run.
  std::map<uint64_t, PageJobOutcome> done;
  std::string out;
  uint64_t next = first;
  auto print_page = [&](uint64_t page, const PageJobOutcome& o) {
    if (o.error) {
      std::fprintf(stderr, "page %llu: error %s\n", (unsigned long long)page, o.error->c_str());
      if (!items) out += '\f';
      return;
    }
    if (o.text && (o.text->incomplete || !o.incomplete_why.empty()))
      std::fprintf(stderr, "page %llu: incomplete%s\n", (unsigned long long)page,
                   ovpdf::incomplete_reason(seeded->pages[page - 1], o.incomplete_why).c_str());
    if (!o.warning_codes.empty()) {
      std::string codes;
      for (uint8_t c : o.warning_codes) codes += (codes.empty() ? "" : ",") + std::to_string(c);
      std::fprintf(stderr, "page %llu: warnings %s\n", (unsigned long long)page, codes.c_str());
    }
    if (!o.text) return;
    out += items ? items_text(*o.text, page) : text_plain(*o.text);
  };
  while (next <= last) {
    auto e = raster_pool_next_outcome(*pool, std::chrono::milliseconds(60000));
    if (!e) {
      raster_pool_close(*pool);
      return ovpdf::fail("page-job pool delivered nothing for a minute");
    }
    const uint64_t page = e->outcome.key.page_index + 1;
    {
      std::lock_guard<std::mutex> l(pool->queue->lock);
      pool->queue->wanted.erase(e->outcome.key);
    }
    done.emplace(page, std::move(e->outcome));
    for (auto it = done.find(next); it != done.end(); it = done.find(++next)) {
      print_page(next, it->second);
      done.erase(it);
    }
    if (!out.empty()) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
      out.clear();
    }
  }
  raster_pool_close(*pool);
  raster_pool_wait_threads(*pool, std::chrono::milliseconds(5000));
  return 0;
}

}  // namespace

OVPDF_SUBCOMMAND("text", "text FILE [--password P] [--pages A-B] [--threads K] [--items|--runs]",
                 cmd_text);
