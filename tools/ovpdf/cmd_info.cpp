// ovpdf info FILE [--password P]: version, page count, encryption, repair, trailer keys.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "tools/ovpdf/subcommand.h"
#include "tools/ovpdf/syntax_open.h"

namespace {
using namespace folaria::syntax;

PdfDocument* volatile kept_document = nullptr;

std::string version_text(uint8_t v) {
  if (v <= 7) return "1." + std::to_string(v);
  if (v == 8) return "2.0";
  return "unknown";
}

void print_text(const char* label, const std::optional<Bytes>& b) {
  if (!b) return;
  std::printf("%s: %s\n", label, pdf_escape_string(*b).c_str());
}

void print_date(const char* label, const std::optional<PdfDate>& d) {
  if (!d) return;
  std::printf("%s: %04u-%02u-%02u %02u:%02u:%02u %+03d:%02u\n", label, d->year, d->month, d->day,
              d->hour, d->minute, d->second, d->offset_hours, d->offset_minutes);
}

int run(std::span<char* const> args) {
  auto parsed = ovpdf::split_syntax_args(args);
  if (!parsed.error.empty()) return ovpdf::usage_error(parsed.error);
  if (parsed.words.size() > 1)
    return ovpdf::usage_error(std::string("unexpected argument ") + parsed.words[1]);
  const std::string path = parsed.words.empty() ? std::string() : parsed.words[0];
  const std::string& password = parsed.password;
  if (path.empty()) return ovpdf::usage_error("usage: ovpdf info FILE [--password P]");
  // The page list is made once and the process ends: a walk on one thread does the least work
  // (helpers that walk parts of the tree beside it gain some wall time for much more CPU).
  pdf_set_page_walk_threads(1);
  // Most of the memory the open takes is fresh: decoded object streams, member bytes, the pages.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) ovpdf::heap_on_huge_pages(static_cast<size_t>(st.st_size));
  int status = 0;
  // Only the number of pages is printed: their records are not kept.
  auto doc = ovpdf::open_pdf(path, password, &status, PdfPageListing::CountOnly);
  if (!doc) return status;
  const PdfXref& x = *doc->xref;
  std::printf("version: %s\n", version_text(doc->header_version).c_str());
  std::printf("catalog version: %s\n", version_text(x.version).c_str());
  std::printf("pages: %zu\n", doc->page_count);
  std::printf("objects: %zu\n", x.object_count());
  std::printf("encrypted: %s\n", x.crypt ? "yes" : "no");
  std::printf("repaired: %s\n", doc->repaired ? "yes" : "no");
  std::printf("optional content: %s\n", x.optional_content ? "yes" : "no");
  if (!x.trailer_bytes.empty()) {
    PdfReader r(x.trailer_bytes);
    if (auto t = pdf_parse_dict(r, PdfObjectContext::detached(false))) {
      std::string keys;
      for (const auto& k : (*t)->keys())
        keys += (keys.empty() ? "" : " ") + std::string("/") + std::string(k.text());
      std::printf("trailer keys: %s\n", keys.c_str());
    }
  } else {
    std::printf("trailer keys: (rebuilt from the catalog)\n");
  }
  if (x.info) {
    print_text("title", x.info->title);
    print_text("author", x.info->author);
    print_text("subject", x.info->subject);
    print_text("keywords", x.info->keywords);
    print_text("creator", x.info->creator);
    print_text("producer", x.info->producer);
    print_date("created", x.info->creation_date);
    print_date("modified", x.info->mod_date);
  }
  // The process ends here: taking a large document apart object by object would cost more than
  // opening it, so it is left for the system to reclaim with the rest of the process. A volatile
  // global keeps it reachable, so leak checkers do not report it.
  kept_document = new PdfDocument(std::move(*doc));
  return 0;
}
}  // namespace

OVPDF_SUBCOMMAND("info", "info FILE [--password P]", run);
