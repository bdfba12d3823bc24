/*
 * Fills the shared PdfXref handle of a document from an index and trailer that the caller has
 * already read. The file, password and index go in first, because parsing resolves references
 * through the handle; decryption follows, and only then are the catalog and information read. A
 * trailer dictionary and a bare catalog reference take separate paths, but both must end in a
 * reference to the page tree. The handle is returned only once that is found; otherwise the result
 * carries an error.
 */
#include "pdf/syntax/document.h"

namespace folaria::syntax {

namespace {
// The decryption reason is only a filler here: for kind Invalid, code() gives 255 whatever it
// holds.
PdfSetupResult invalid() {
  PdfSetupResult r;
  r.error = PdfLoadError{PdfLoadError::Invalid, PdfDecryptionError::InvalidEncryption};
  return r;
}

std::optional<DictRef> parse_bytes_dict(const Bytes& b, const PdfXrefHandle& x) {
  PdfReader r(b);
  return pdf_parse_dict(r, pdf_parse_context_new(x));
}

// None when the key gives no string. The bytes are copied, since the view belongs to the local s,
// and are kept as they stand, without text decoding.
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
  // An empty record, so that info is not null on the catalog path, which never reads one.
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
        // Must be in place before the catalog is resolved through x below.
        x->crypt = sec.handler;
      }
    }
    auto cat = resolve_chain<ReadDict>(trailer.catalog, pdf_parse_context_new(x));
    if (!cat) return invalid();
    auto pages = (*cat)->value_reader("Pages");
    if (!pages) return invalid();
    // /Pages has to be a reference, as page_root stores one; a dictionary written in place makes
    // the set-up invalid.
    auto ref = pdf_parse_ref(*pages);
    if (!ref) return invalid();
    x->page_root = *ref;
    x->catalog = trailer.catalog;
    PdfSetupResult r;
    r.xref = x;
    return r;
  }
  // This first parse serves only to set up decryption.
  auto t1 = parse_bytes_dict(trailer.dict_bytes, x);
  if (!t1) return invalid();
  PdfSecuritySetup sec = pdf_security_setup(**t1, password);
  if (sec.error) {
    PdfSetupResult r;
    r.error = PdfLoadError{PdfLoadError::Decryption, *sec.error};
    return r;
  }
  // Lets go of the dictionary parsed before decryption was known. The optional t1 still holds a
  // value, but an empty one, so it must not be dereferenced again.
  t1->reset();
  x->crypt = sec.handler;
  x->trailer_bytes = trailer.dict_bytes;
  // Parsed afresh with a context made after crypt was set, and from the handle's own copy of the
  // bytes rather than the caller's.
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
  // Filled aside and put into x only after the page root is found. A missing /Info, or a missing
  // entry in it, is no error.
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
  // Without a /Version name the handle keeps its initial version.
  if (auto v = pdf_dict_get_name(c, "Version")) x->version = pdf_version_from_name(v->view());
  x->info = std::move(info);
  PdfSetupResult r;
  r.xref = x;
  return r;
}

std::string pdf_load_error_text(const PdfLoadError& e) {
  // Tested first, because an Invalid error also carries a decryption value, which would otherwise
  // pick the wrong message.
  if (e.kind == PdfLoadError::Invalid) return "not a readable PDF file";
  switch (e.decryption) {
    case PdfDecryptionError::PasswordProtected:
      return "the document is password protected";
    case PdfDecryptionError::InvalidEncryption:
      return "the document's encryption is invalid";
    case PdfDecryptionError::UnsupportedAlgorithm:
      return "the document's encryption is not supported";
  }
  // Reached only by a value outside the three enumerators.
  return "cannot open the document";
}

}  // namespace folaria::syntax
