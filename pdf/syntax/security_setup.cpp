// Stand-in for the security module: it knows no handler, so a file with /Encrypt cannot be
// read. The security module replaces this file with the standard security handler.
#include "pdf/syntax/crypt_handler.h"
#include "pdf/syntax/object.h"

namespace folaria::syntax {

PdfSecuritySetup pdf_security_setup(const PdfDict& trailer, ByteView /*password*/) {
  PdfSecuritySetup s;
  if (trailer.contains("Encrypt")) s.error = PdfDecryptionError::UnsupportedAlgorithm;
  return s;
}

}  // namespace folaria::syntax
