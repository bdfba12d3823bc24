#include "pdf/syntax/document_open.h"

#include <set>

#include "pdf/codec/char_class.h"

namespace folaria::syntax {
namespace {

bool is_white(uint8_t c) { return codec::pdf_is_white(c); }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
bool ends_keyword(uint8_t c) { return !codec::pdf_is_regular(c); }

// Whether "N G obj" starts anywhere in tail at a token boundary.
bool tail_has_object_header(ByteView tail) {
  size_t n = tail.size();
  size_t p = 0;
  while (p < n) {
    if (!is_digit(tail[p]) || (p > 0 && tail[p - 1] != '>' && !is_white(tail[p - 1]))) {
      ++p;
      continue;
    }
    size_t q = p;
    uint64_t value = 0;
    bool fits = true;
    while (q < n && is_digit(tail[q])) {
      value = value * 10 + (tail[q] - '0');
      if (value > 0xFFFFFFFFull) fits = false, value = 0x100000000ull;
      ++q;
    }
    size_t first_run_end = q;
    auto accept = [&]() {
      if (!fits) return false;
      size_t s = q;
      while (q < n && is_white(tail[q])) ++q;
      if (q == s) return false;
      s = q;
      while (q < n && is_digit(tail[q])) ++q;
      if (q == s) return false;
      s = q;
      while (q < n && is_white(tail[q])) ++q;
      if (q == s) return false;
      if (n - q < 3 || tail[q] != 'o' || tail[q + 1] != 'b' || tail[q + 2] != 'j') return false;
      q += 3;
      return q == n || ends_keyword(tail[q]);
    };
    if (accept()) return true;
    p = first_run_end;
  }
  return false;
}

// The catalogue resolves to a dictionary within 32 hops through references.
bool catalog_resolves(const PdfXrefHandle& x) {
  PdfObjectContext ctx = pdf_parse_context_new(x);
  PdfObjRef ref = x->catalog;
  for (int hop = 0; hop < 32; ++hop) {
    auto r = xref_resolve<ReadDict>(x.get(), ref.num, ref.gen, ctx);
    if (!r) return false;
    if (r->index() == 1) return true;
    ref = std::get<0>(*r);
  }
  return false;
}

bool trailer_has_prev(ByteView trailer) {
  PdfReader r(trailer, 0);
  auto d = pdf_parse_dict(r, PdfObjectContext::detached(false));
  if (!d) return false;
  auto m = dict_get_or_ref<ReadI32>(**d, "Prev");
  if (!m) return false;
  return m->index() == 0 || std::get<1>(*m) >= 0;
}

bool core_repaired(const PdfXref& x) {
  std::shared_lock<PdfIndexLock> lk(x.index_lock);
  return x.repaired;
}

// Objects appended after the last "startxref" are reachable only through a rebuilt index.
bool objects_after_startxref(ByteView bytes, std::optional<size_t> last_sx) {
  return last_sx && bytes.size() >= 4096 && *last_sx < bytes.size() - 4096 &&
         *last_sx + 9 < bytes.size() && tail_has_object_header(bytes.subspan(*last_sx + 9));
}

// The version code of a "%PDF-" header within the first 1024 bytes, as a /Version name reads;
// 255 without one.
uint8_t header_version_by_name(ByteView bytes) {
  size_t h = find_bytes(bytes.subspan(0, std::min<size_t>(bytes.size(), 1024)), "%PDF-");
  if (h == std::string_view::npos || h + 5 >= bytes.size()) return 255;
  return pdf_version_from_name(bytes.subspan(h + 5));
}

// The file's own cross-reference chain and the set-up from it.
struct ChainSetup {
  std::optional<size_t> startxref;
  bool read = false;      // the chain read; the set-up then holds an index or an error
  bool has_prev = false;  // the newest section links to an earlier one
  PdfSetupResult setup;
};

ChainSetup setup_from_chain(const std::shared_ptr<FileBytes>& file, ByteView password) {
  ChainSetup c;
  ByteView bytes = file->view();
  c.startxref = xref_find_startxref(bytes);
  auto chain = c.startxref ? xref_read_chain_at(bytes, *c.startxref) : std::nullopt;
  if (!chain) return c;
  c.read = true;
  c.has_prev = trailer_has_prev(chain->trailer);
  XrefTrailerSource ts;
  ts.kind = XrefTrailerSource::Dictionary;
  ts.dict_bytes = std::move(chain->trailer);
  c.setup = pdf_document_setup(file, std::move(chain->index), ts, false, password);
  return c;
}

// The document set up from the index the scan rebuilt.
PdfSetupResult setup_from_scan(std::shared_ptr<FileBytes> file, XrefScanResult scan,
                               ByteView password) {
  if (scan.trailer.kind == XrefTrailerSource::None) return PdfSetupResult{nullptr, PdfLoadError{}};
  return pdf_document_setup(std::move(file), std::move(scan.index), scan.trailer, true, password);
}

}  // namespace

PdfHeaderVersion pdf_header_version(ByteView file) {
  ByteView head = file.subspan(0, std::min<size_t>(file.size(), 2000));
  size_t at = find_bytes(head, "%PDF-");
  if (at == std::string_view::npos || head.size() - (at + 5) < 3) return PdfHeaderVersion::Pdf10;
  uint8_t c1 = head[at + 5], c2 = head[at + 6], c3 = head[at + 7];
  if (c1 == '1' && c2 == '.' && c3 >= '0' && c3 <= '7')
    return static_cast<PdfHeaderVersion>(c3 - '0');
  if (c1 == '2' && c2 == '.' && c3 == '0') return PdfHeaderVersion::Pdf20;
  return PdfHeaderVersion::Pdf10;
}

PdfOpenResult syntax_open_document(std::shared_ptr<FileBytes> file, ByteView password) {
  return syntax_open_document_with(std::move(file), password, PdfPageRecords::Full);
}

PdfOpenResult syntax_open_document_with(std::shared_ptr<FileBytes> file, ByteView password,
                                        PdfPageRecords records) {
  PdfOpenResult out;
  const ByteView bytes = file->view();
  const uint8_t version = static_cast<uint8_t>(pdf_header_version(bytes));
  auto fail = [&] {
    out.error = PdfLoadError{};
    return std::move(out);
  };

  // 1. The file's own cross-reference chain.
  ChainSetup chain = setup_from_chain(file, password);
  if (chain.setup.error && chain.setup.error->kind == PdfLoadError::Decryption) {
    out.error = chain.setup.error;
    return out;
  }
  PdfXrefHandle normal = chain.setup.xref;

  // 2. What the chain lacks. A last update without /Prev hides the earlier revisions (the page
  // tree among them) when there were any: the set-up then fails on the catalogue, or the
  // catalogue does not resolve and the index is to be rebuilt in place. A resolution that missed
  // (the set-up's own look-up of the catalogue included) may already have rebuilt it; that is
  // the same repair. The backward search for an earlier "startxref" is made only when a repair
  // depends on it: a clean file of one revision never needs a scan of its whole length.
  auto earlier = [&] {
    return !chain.has_prev &&
           rfind_bytes(bytes.subspan(0, *chain.startxref), "startxref") != std::string_view::npos;
  };
  const bool lost_prev = chain.read && !normal && earlier();
  const bool repair_in_place = normal && !chain.has_prev &&
                               (!catalog_resolves(normal) || core_repaired(*normal)) && earlier();
  // Objects appended after the last "startxref" are reachable only through a rebuilt index.
  const bool tail = objects_after_startxref(bytes, chain.startxref);
  // The chain's page tree, read first when its index stands as it is and no objects follow.
  const bool repair_pending = repair_in_place && !core_repaired(*normal);
  const bool chain_first = normal && !repair_pending && !tail;
  std::optional<std::vector<PdfPage>> chain_pages;
  if (chain_first) chain_pages = pdf_collect_pages(normal, records);

  // 3. The rebuild by scan, decided once: for a chain that does not set up, the repair in place,
  // objects after "startxref", or a page tree that the chain's index cannot reach (one behind a
  // broken /Root may still be intact).
  std::optional<XrefScanResult> scan;
  if (!normal || repair_pending || tail || (chain_first && !chain_pages))
    scan = xref_rebuild_by_scan(file->view(), password);
  if (repair_pending) xref_repair_with(*normal, scan->index);

  // 4. The index the document is set up on, and its page list: the rebuilt one first when objects
  // follow the last "startxref" (kept only with pages, and encrypted as the chain says), the
  // chain's own next, the rebuilt one when the chain gives none or its page tree does not read.
  bool repaired = repair_in_place;
  std::optional<PdfSetupResult> rebuilt;
  auto rebuilt_setup = [&]() -> const PdfSetupResult& {
    if (!rebuilt) rebuilt = setup_from_scan(file, std::move(*scan), password);
    return *rebuilt;
  };
  std::optional<std::optional<std::vector<PdfPage>>> rebuilt_pages;
  auto rebuilt_page_list = [&]() -> std::optional<std::vector<PdfPage>>& {
    if (!rebuilt_pages) {
      rebuilt_pages.emplace();
      if (const PdfSetupResult& r = rebuilt_setup(); !r.error && r.xref)
        *rebuilt_pages = pdf_collect_pages(r.xref, records);
    }
    return *rebuilt_pages;
  };
  auto finish = [&](PdfXrefHandle x, std::vector<PdfPage> pages) {
    PdfDocument doc;
    doc.xref = std::move(x);
    doc.file = file;
    doc.pages = std::move(pages);
    doc.page_count = doc.pages.size();
    doc.repaired = repaired;
    doc.header_version = version;
    doc.has_page_list = true;
    out.doc = std::move(doc);
    return std::move(out);
  };
  if (tail) {
    const PdfSetupResult& r = rebuilt_setup();
    if (!r.error && r.xref &&
        (!normal || (normal->crypt != nullptr) == (r.xref->crypt != nullptr))) {
      if (auto& pages = rebuilt_page_list(); pages && !pages->empty()) {
        if (!normal) repaired = lost_prev;
        return finish(r.xref, std::move(*pages));
      }
    }
  }
  if (!normal) {
    const PdfSetupResult& r = rebuilt_setup();
    if (r.error || !r.xref) return fail();
    repaired = lost_prev;
    auto& pages = rebuilt_page_list();
    if (!pages) return fail();
    return finish(r.xref, std::move(*pages));
  }
  if (!chain_first) chain_pages = pdf_collect_pages(normal, records);
  if (chain_pages) return finish(normal, std::move(*chain_pages));
  if (auto& pages = rebuilt_page_list()) return finish(rebuilt_setup().xref, std::move(*pages));
  return fail();
}

PdfOpenResult open_document(std::shared_ptr<FileBytes> file, ByteView password,
                            PdfPageListing listing) {
  PdfOpenResult out;
  const uint8_t version = header_version_by_name(file->view());

  // 1. The file's own cross-reference chain; the index rebuilt by scan when it does not read or
  // set up.
  ChainSetup chain = setup_from_chain(file, password);
  const bool rebuilt =
      !chain.read || (chain.setup.error && chain.setup.error->kind == PdfLoadError::Invalid);
  PdfSetupResult setup =
      rebuilt ? setup_from_scan(file, xref_rebuild_by_scan(file->view(), password), password)
              : std::move(chain.setup);
  if (setup.error) {
    out.error = setup.error;
    return out;
  }
  // The cross-reference sections have been read into the index: their file pages can go.
  file->drop_resident();
  PdfDocument doc;
  doc.xref = setup.xref;
  doc.file = file;
  doc.header_version = version;

  // 2. A page-tree root that does not resolve means the index is wrong: rebuild it in place (a
  // rebuilt index is not rebuilt again).
  if (!resolve_chain<ReadDict>(doc.xref->page_root, pdf_parse_context_new(doc.xref)))
    xref_repair_once(*doc.xref);

  // 3. The page list.
  if (listing == PdfPageListing::CountOnly) {
    if (auto n = pdf_count_pages(doc.xref)) {
      doc.page_count = *n;
      doc.has_page_list = true;
    }
  } else if (auto pages = pdf_collect_pages(doc.xref)) {
    doc.pages = std::move(*pages);
    doc.page_count = doc.pages.size();
    doc.has_page_list = true;
  }
  doc.repaired = rebuilt || core_repaired(*doc.xref);
  out.doc = std::move(doc);
  return out;
}

}  // namespace folaria::syntax
