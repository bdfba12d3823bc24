#pragma once
// Opening a whole document the way every reader of shared documents does: the file's own
// cross-reference chain first, an in-place repair when the newest update lost its /Prev link,
// a rebuilt index when objects were appended after the last "startxref", and the rebuild by scan
// when nothing else works.
#include "pdf/syntax/document.h"

namespace folaria::syntax {

// Header version codes of the opened document: 0 to 7 for 1.0 to 1.7, 8 for 2.0.
enum class PdfHeaderVersion : uint8_t {
  Pdf10,
  Pdf11,
  Pdf12,
  Pdf13,
  Pdf14,
  Pdf15,
  Pdf16,
  Pdf17,
  Pdf20
};

// The version declared by the "%PDF-" header within the first 2000 bytes; 1.0 otherwise.
PdfHeaderVersion pdf_header_version(ByteView file);

// The document with its page list (doc.header_version holds a PdfHeaderVersion code, and
// doc.repaired is set only by the in-place repair of a lost /Prev link), or the load failure:
// a security failure of the set-up is passed on as it is, everything else is Invalid.
PdfOpenResult syntax_open_document(std::shared_ptr<FileBytes> file, ByteView password);
// The same open with page records of the given kind (page.h).
PdfOpenResult syntax_open_document_with(std::shared_ptr<FileBytes> file, ByteView password,
                                        PdfPageRecords records);

}  // namespace folaria::syntax
