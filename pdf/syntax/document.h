#pragma once
// Document set-up (the handle, decryption, catalog, information) and the document an open gives.
// Both opens (open_document and syntax_open_document) live in document_open.cpp, step by step.
#include "pdf/syntax/page.h"
#include "pdf/syntax/repair.h"

namespace folaria::syntax {

struct PdfLoadError {
  enum Kind : uint8_t { Invalid, Decryption };
  Kind kind = Invalid;
  PdfDecryptionError decryption = PdfDecryptionError::InvalidEncryption;
  uint8_t code() const { return kind == Invalid ? 255 : static_cast<uint8_t>(decryption); }
};

struct PdfSetupResult {
  PdfXrefHandle xref;  // set on success
  std::optional<PdfLoadError> error;
};

PdfSetupResult pdf_document_setup(std::shared_ptr<FileBytes> file, XrefIndexMap index,
                                  const XrefTrailerSource& trailer, bool repaired,
                                  ByteView password);

// What an open keeps of the page list: its records, or its length alone (for a caller that reads
// nothing of the pages; the walk is the same).
enum class PdfPageListing : uint8_t { Records, CountOnly };

struct PdfDocument {
  PdfXrefHandle xref;
  std::shared_ptr<FileBytes> file;
  std::vector<PdfPage> pages;  // empty when opened with PdfPageListing::CountOnly
  size_t page_count = 0;       // the list's length, also when its records were not kept
  bool repaired = false;       // the index was rebuilt or repaired while opening
  uint8_t header_version = 255;
  bool has_page_list = false;
};

struct PdfOpenResult {
  std::optional<PdfDocument> doc;
  std::optional<PdfLoadError> error;
};
// The cross-reference chain, or the index rebuilt by scan when it does not read or set up; a
// page-tree root that does not resolve rebuilds the index in place.
PdfOpenResult open_document(std::shared_ptr<FileBytes> file, ByteView password,
                            PdfPageListing listing = PdfPageListing::Records);

std::string pdf_load_error_text(const PdfLoadError& e);

}  // namespace folaria::syntax
