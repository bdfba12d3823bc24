#pragma once
// The decryption seam of the syntax layer. The object parser asks the document's handler to
// decrypt each string (CryptTarget::String, with the enclosing object's identity) and the raw
// data of each stream (CryptTarget::Stream, or CryptTarget::Named with the /Name of the stream's
// Crypt filter). Document set-up obtains the handler from pdf_security_setup, which the security
// module defines (security_setup.cpp holds the stand-in that knows no handler).
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "pdf/syntax/reader.h"

namespace folaria::syntax {

class PdfDict;

enum class CryptTarget : uint8_t { String, Stream, Named };

class PdfCryptHandler {
 public:
  virtual ~PdfCryptHandler() = default;
  // The decrypted bytes, a copy when nothing applies, or none when decryption fails.
  virtual std::optional<Bytes> decrypt_object_data(uint32_t num, uint32_t gen, ByteView data,
                                                   CryptTarget target,
                                                   std::string_view filter_name) const = 0;
};

enum class PdfDecryptionError : uint8_t {
  PasswordProtected = 1,
  InvalidEncryption = 2,
  UnsupportedAlgorithm = 3,
};

struct PdfSecuritySetup {
  std::shared_ptr<const PdfCryptHandler> handler;  // null: the document is not encrypted
  std::optional<PdfDecryptionError> error;
};

// Sets decryption up from a trailer dictionary (its /Encrypt and /ID), trying the password.
// The dictionary's context reaches the new document, so /Encrypt may be a reference.
PdfSecuritySetup pdf_security_setup(const PdfDict& trailer, ByteView password);

}  // namespace folaria::syntax
