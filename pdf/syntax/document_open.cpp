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

// The index rebuilt by scanning the whole file. The scan runs at most once an open, when a step
// first asks for it; the set-up from it, and its page list, are made once too.
class RebuildByScan {
 public:
  RebuildByScan(std::shared_ptr<FileBytes> file, ByteView password)
      : file_(std::move(file)), password_(password) {}

  // Replaces the index of a document set up from its chain, as a resolution that misses does.
  void repair(PdfXref& x) {
    if (core_repaired(x)) return;
    XrefIndexMap index = scan().index;
    std::unique_lock<PdfIndexLock> lk(x.index_lock);
    if (x.repaired) return;
    x.repaired = true;
    x.index = std::move(index);
  }

  const PdfSetupResult& setup() {
    if (!setup_) {
      const XrefScanResult& s = scan();
      setup_ = s.trailer.kind == XrefTrailerSource::None
                   ? PdfSetupResult{nullptr, PdfLoadError{}}
                   : pdf_document_setup(file_, s.index, s.trailer, true, password_);
    }
    return *setup_;
  }

  // The page list of the rebuilt document; none when it was not set up or its tree did not read.
  std::optional<std::vector<PdfPage>>& pages(PdfPageRecords records) {
    if (!pages_) {
      pages_.emplace();
      if (const PdfSetupResult& s = setup(); !s.error && s.xref)
        *pages_ = pdf_collect_pages(s.xref, records);
    }
    return *pages_;
  }

 private:
  const XrefScanResult& scan() {
    if (!scan_) scan_ = xref_rebuild_by_scan(file_->view(), password_);
    return *scan_;
  }

  std::shared_ptr<FileBytes> file_;
  ByteView password_;
  std::optional<XrefScanResult> scan_;
  std::optional<PdfSetupResult> setup_;
  std::optional<std::optional<std::vector<PdfPage>>> pages_;
};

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
  auto fail = [&](PdfLoadError e) {
    out.error = e;
    return std::move(out);
  };

  // 1. The file's own cross-reference chain.
  ChainSetup chain = setup_from_chain(file, password);
  if (chain.setup.error && chain.setup.error->kind == PdfLoadError::Decryption)
    return fail(*chain.setup.error);
  PdfXrefHandle normal = chain.setup.xref;
  RebuildByScan rebuild(file, password);

  // 2. What the chain lacks. A last update without /Prev hides the earlier revisions (the page
  // tree among them) when there were any: the set-up then fails on the catalogue, or the
  // catalogue does not resolve and the index is rebuilt in place. A resolution that missed (the
  // set-up's own look-up of the catalogue included) may already have rebuilt it; that is the same
  // repair. The backward search for an earlier "startxref" is made only when a repair depends on
  // it: a clean file of one revision never needs a scan of its whole length.
  auto earlier = [&] {
    return !chain.has_prev &&
           rfind_bytes(bytes.subspan(0, *chain.startxref), "startxref") != std::string_view::npos;
  };
  bool lost_prev = false;
  bool repaired = false;
  if (chain.read && !normal) {
    lost_prev = earlier();
  } else if (normal && !chain.has_prev && (!catalog_resolves(normal) || core_repaired(*normal)) &&
             earlier()) {
    rebuild.repair(*normal);
    repaired = true;
  }

  // 3. The index the document is set up on, and its page list: the rebuilt one first when objects
  // follow the last "startxref" (kept only with pages, and encrypted as the chain says), the
  // chain's own next, the rebuilt one when the chain gives none or its page tree does not read
  // (a page tree behind a broken /Root may still be intact: the scan finds it again).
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
  if (objects_after_startxref(bytes, chain.startxref)) {
    const PdfSetupResult& r = rebuild.setup();
    if (!r.error && r.xref &&
        (!normal || (normal->crypt != nullptr) == (r.xref->crypt != nullptr))) {
      auto& pages = rebuild.pages(records);
      if (pages && !pages->empty()) {
        if (!normal) repaired = lost_prev;
        return finish(r.xref, std::move(*pages));
      }
    }
  }
  if (!normal) {
    const PdfSetupResult& r = rebuild.setup();
    if (r.error || !r.xref) return fail(PdfLoadError{});
    repaired = lost_prev;
    auto& pages = rebuild.pages(records);
    if (!pages) return fail(PdfLoadError{});
    return finish(r.xref, std::move(*pages));
  }
  if (auto pages = pdf_collect_pages(normal, records)) return finish(normal, std::move(*pages));
  if (auto& pages = rebuild.pages(records)) return finish(rebuild.setup().xref, std::move(*pages));
  return fail(PdfLoadError{});
}

PdfOpenResult open_document(std::shared_ptr<FileBytes> file, ByteView password,
                            PdfPageListing listing) {
  PdfOpenResult out;
  const uint8_t version = header_version_by_name(file->view());

  // 1. The file's own cross-reference chain; the rebuilt index when it does not read or set up.
  ChainSetup chain = setup_from_chain(file, password);
  RebuildByScan rebuild(file, password);
  const bool rebuilt =
      !chain.read || (chain.setup.error && chain.setup.error->kind == PdfLoadError::Invalid);
  const PdfSetupResult& setup = rebuilt ? rebuild.setup() : chain.setup;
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

  // 2. A page-tree root that does not resolve means the index is wrong: rebuild it in place.
  if (!resolve_chain<ReadDict>(doc.xref->page_root, pdf_parse_context_new(doc.xref)))
    rebuild.repair(*doc.xref);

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
