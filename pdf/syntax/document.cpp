#include "pdf/syntax/document.h"

namespace folaria::syntax {

namespace {
PdfSetupResult invalid() {
  PdfSetupResult r;
  r.error = PdfLoadError{PdfLoadError::Invalid, PdfDecryptionError::InvalidEncryption};
  return r;
}

std::optional<DictRef> parse_bytes_dict(const Bytes& b, const PdfXrefHandle& x) {
  PdfReader r(b);
  return pdf_parse_dict(r, pdf_parse_context_new(x));
}

std::optional<Bytes> info_string(const PdfDict& d, std::string_view key) {
  auto s = pdf_dict_get_string(d, key);
  if (!s) return std::nullopt;
  return Bytes(s->view().begin(), s->view().end());
}
}  // namespace

PdfSetupResult pdf_document_setup(std::shared_ptr<FileBytes> file, XrefIndexMap index,
                                  const XrefTrailerSource& trailer, bool repaired,
                                  ByteView password) {
  auto x = std::make_shared<PdfXref>();
  x->file = std::move(file);
  x->password = SecretBytes(password);
  x->index = std::move(index);
  x->repaired = repaired;
  x->info = std::make_shared<PdfInfo>();
  if (trailer.kind == XrefTrailerSource::None) return invalid();
  if (trailer.kind == XrefTrailerSource::Catalog) {
    if (!trailer.encrypt_holder.empty()) {
      auto holder = parse_bytes_dict(trailer.encrypt_holder, x);
      if (holder) {
        PdfSecuritySetup sec = pdf_security_setup(**holder, password);
        if (sec.error) {
          PdfSetupResult r;
          r.error = PdfLoadError{PdfLoadError::Decryption, *sec.error};
          return r;
        }
        x->crypt = sec.handler;
      }
    }
    auto cat = resolve_chain<ReadDict>(trailer.catalog, pdf_parse_context_new(x));
    if (!cat) return invalid();
    auto pages = (*cat)->value_reader("Pages");
    if (!pages) return invalid();
    auto ref = pdf_parse_ref(*pages);
    if (!ref) return invalid();
    x->page_root = *ref;
    x->catalog = trailer.catalog;
    PdfSetupResult r;
    r.xref = x;
    return r;
  }
  auto t1 = parse_bytes_dict(trailer.dict_bytes, x);
  if (!t1) return invalid();
  PdfSecuritySetup sec = pdf_security_setup(**t1, password);
  if (sec.error) {
    PdfSetupResult r;
    r.error = PdfLoadError{PdfLoadError::Decryption, *sec.error};
    return r;
  }
  t1->reset();
  x->crypt = sec.handler;
  x->trailer_bytes = trailer.dict_bytes;
  auto t2 = parse_bytes_dict(x->trailer_bytes, x);
  if (!t2) return invalid();
  const PdfDict& t = **t2;
  auto root_r = t.value_reader("Root");
  if (!root_r) return invalid();
  auto root = pdf_parse_ref(*root_r);
  if (!root) return invalid();
  x->catalog = *root;
  auto cat = resolve_chain<ReadDict>(*root, t.ctx);
  if (!cat) return invalid();
  auto info = std::make_shared<PdfInfo>();
  if (auto idict = pdf_dict_get_dict(t, "Info")) {
    const PdfDict& id = **idict;
    if (auto s = pdf_dict_get_string(id, "CreationDate"))
      info->creation_date = pdf_parse_date(s->view());
    if (auto s = pdf_dict_get_string(id, "ModDate")) info->mod_date = pdf_parse_date(s->view());
    info->title = info_string(id, "Title");
    info->author = info_string(id, "Author");
    info->subject = info_string(id, "Subject");
    info->keywords = info_string(id, "Keywords");
    info->creator = info_string(id, "Creator");
    info->producer = info_string(id, "Producer");
  }
  const PdfDict& c = **cat;
  auto pages = c.value_reader("Pages");
  if (!pages) return invalid();
  auto pref = pdf_parse_ref(*pages);
  if (!pref) return invalid();
  x->page_root = *pref;
  x->optional_content = pdf_dict_get_dict(c, "OCProperties").has_value();
  if (auto v = pdf_dict_get_name(c, "Version")) x->version = pdf_version_from_name(v->view());
  x->info = std::move(info);
  PdfSetupResult r;
  r.xref = x;
  return r;
}

PdfSetupResult xref_rebuild_and_setup(std::shared_ptr<FileBytes> file, ByteView password) {
  XrefScanResult scan =
      xref_rebuild_by_scan(file->view(), PdfObjectContext::detached(false), true, password);
  if (scan.trailer.kind == XrefTrailerSource::None) return invalid();
  return pdf_document_setup(std::move(file), std::move(scan.index), scan.trailer, true, password);
}

PdfOpenResult open_document(std::shared_ptr<FileBytes> file, ByteView password,
                            PdfPageListing listing) {
  PdfOpenResult out;
  ByteView bytes = file->view();
  uint8_t header_version = 255;
  {
    size_t h = find_bytes(bytes.subspan(0, std::min<size_t>(bytes.size(), 1024)), "%PDF-");
    if (h != std::string_view::npos && h + 5 < bytes.size())
      header_version = pdf_version_from_name(bytes.subspan(h + 5));
  }
  PdfSetupResult setup;
  bool rebuilt = false;
  bool chain_ok = false;
  if (auto sx = xref_find_startxref(bytes)) {
    if (auto chain = xref_read_chain_at(bytes, *sx)) {
      XrefTrailerSource ts;
      ts.kind = XrefTrailerSource::Dictionary;
      ts.dict_bytes = std::move(chain->trailer);
      setup = pdf_document_setup(file, std::move(chain->index), ts, false, password);
      chain_ok = true;
    }
  }
  if (!chain_ok || (setup.error && setup.error->kind == PdfLoadError::Invalid)) {
    setup = xref_rebuild_and_setup(file, password);
    rebuilt = true;
    if (setup.error && setup.error->kind == PdfLoadError::Invalid) {
      out.error = setup.error;
      return out;
    }
  }
  if (setup.error) {
    out.error = setup.error;
    return out;
  }
  // The cross-reference sections have been read into the index: their file pages can go.
  file->drop_resident();
  PdfDocument doc;
  doc.xref = setup.xref;
  doc.file = file;
  doc.header_version = header_version;
  // A page-tree root that does not resolve means the index is wrong: repair it once in place.
  {
    auto ctx = pdf_parse_context_new(doc.xref);
    if (!resolve_chain<ReadDict>(doc.xref->page_root, ctx)) xref_repair_once(*doc.xref);
  }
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
  {
    std::shared_lock<PdfIndexLock> lk(doc.xref->index_lock);
    doc.repaired = rebuilt || doc.xref->repaired;
  }
  out.doc = std::move(doc);
  return out;
}

std::string pdf_load_error_text(const PdfLoadError& e) {
  if (e.kind == PdfLoadError::Invalid) return "not a readable PDF file";
  switch (e.decryption) {
    case PdfDecryptionError::PasswordProtected:
      return "the document is password protected";
    case PdfDecryptionError::InvalidEncryption:
      return "the document's encryption is invalid";
    case PdfDecryptionError::UnsupportedAlgorithm:
      return "the document's encryption is not supported";
  }
  return "cannot open the document";
}

}  // namespace folaria::syntax
