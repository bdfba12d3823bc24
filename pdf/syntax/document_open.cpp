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
  ByteView bytes = file->view();
  const uint8_t version = static_cast<uint8_t>(pdf_header_version(bytes));
  bool repaired = false;
  bool lost_prev = false;

  // The file's own cross-reference chain.
  PdfXrefHandle normal;
  std::optional<size_t> last_sx = xref_find_startxref(bytes);
  if (auto chain = last_sx ? xref_read_chain_at(bytes, *last_sx) : std::nullopt) {
    bool has_prev = trailer_has_prev(chain->trailer);
    XrefTrailerSource ts;
    ts.kind = XrefTrailerSource::Dictionary;
    ts.dict_bytes = std::move(chain->trailer);
    PdfSetupResult setup = pdf_document_setup(file, std::move(chain->index), ts, false, password);
    if (setup.error && setup.error->kind == PdfLoadError::Decryption) {
      out.error = setup.error;
      return out;
    }
    // Searched only when a repair depends on it: a clean file of one revision never needs a
    // backward scan of its whole length.
    auto earlier = [&] {
      return !has_prev &&
             rfind_bytes(bytes.subspan(0, *last_sx), "startxref") != std::string_view::npos;
    };
    if (setup.error) {
      // The set-up looks the catalogue up itself and refuses one it cannot reach, so an
      // update that lost its /Prev link fails here; the rebuild below is that repair.
      lost_prev = earlier();
    } else if (setup.xref) {
      normal = setup.xref;
      if (!has_prev) {
        // A last update without /Prev hides the earlier revisions (the page tree among them)
        // when there were any: rebuild the index in place. A resolution that missed (the
        // set-up's own look-up of the catalogue included) may already have rebuilt it; that
        // is the same repair.
        bool found = catalog_resolves(normal);
        if ((!found || core_repaired(*normal)) && earlier()) {
          xref_repair_once(*normal);
          repaired = true;
        }
      }
    }
  }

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

  // Objects appended after the last "startxref" are reachable only through a rebuilt index.
  if (last_sx && bytes.size() >= 4096 && *last_sx < bytes.size() - 4096 &&
      *last_sx + 9 < bytes.size() && tail_has_object_header(bytes.subspan(*last_sx + 9))) {
    PdfSetupResult rebuilt = xref_rebuild_and_setup(file, password);
    if (!rebuilt.error && rebuilt.xref &&
        (!normal || (normal->crypt != nullptr) == (rebuilt.xref->crypt != nullptr))) {
      auto pages = pdf_collect_pages(rebuilt.xref, records);
      if (pages && !pages->empty()) {
        if (!normal) repaired = lost_prev;
        return finish(rebuilt.xref, std::move(*pages));
      }
    }
  }

  bool from_scan = false;
  if (!normal) {
    from_scan = true;
    PdfSetupResult rebuilt = xref_rebuild_and_setup(file, password);
    if (rebuilt.error || !rebuilt.xref) {
      out.error = PdfLoadError{};
      return out;
    }
    normal = rebuilt.xref;
    repaired = lost_prev;
  }
  auto pages = pdf_collect_pages(normal, records);
  if (!pages && !from_scan) {
    // A page tree that the file's own index cannot reach may still be intact behind a broken
    // /Root: the scan finds its objects (and the catalogue) again.
    PdfSetupResult rebuilt = xref_rebuild_and_setup(file, password);
    if (!rebuilt.error && rebuilt.xref) {
      pages = pdf_collect_pages(rebuilt.xref, records);
      if (pages) normal = rebuilt.xref;
    }
  }
  if (!pages) {
    out.error = PdfLoadError{};
    return out;
  }
  return finish(normal, std::move(*pages));
}

}  // namespace folaria::syntax
