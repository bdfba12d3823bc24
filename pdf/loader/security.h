/*
 * Declares the steps from an encrypted document to its file key: read the parameters, authenticate
 * a password, then compute the key from what authentication returned. The lower-level pieces are
 * declared too, so that they can be called one by one. Most take parameters already read, and
 * expect the lengths checked at that point.
 */
#pragma once
// The standard security handler: its parameters, password checks and the file encryption key.
#include <array>
#include <optional>
#include <string_view>
#include <variant>

#include "pdf/loader/object.h"
#include "pdf/syntax/crypt/crypto.h"

namespace folaria::loader {

using LoaderKeyResult = std::variant<SecretBytes, DecryptionError>;

// Fails when the trailer has no /Encrypt or holds it directly instead of by reference.
LoaderResult<const LoaderDictionary*> loader_encrypt_object(const LoaderDocument& document);
LoaderResult<LoaderSecurityParams> loader_read_security_params(const LoaderDocument& document);
// The key password: what loader_compute_file_key takes.
LoaderResult<SecretBytes> loader_authenticate_password(const LoaderDocument& document,
                                                       std::string_view password);
LoaderKeyResult loader_compute_file_key(const LoaderSecurityParams& params,
                                        const LoaderDocument& document,
                                        const SecretBytes& key_password);
// For revisions 2 to 4 only. It does not test the revision or the password.
LoaderKeyResult loader_rc4_file_key(const LoaderSecurityParams& params,
                                    const LoaderDocument& document,
                                    folaria::syntax::ByteView password);
// An empty optional means that the password is right.
std::optional<DecryptionError> loader_check_user_password(const LoaderSecurityParams& params,
                                                          const LoaderDocument& document,
                                                          folaria::syntax::ByteView password);
// `user` is the /U value for owner hashes and empty for user hashes.
std::array<uint8_t, 32> loader_password_hash(int64_t revision, folaria::syntax::ByteView password,
                                             folaria::syntax::ByteView salt,
                                             std::optional<folaria::syntax::ByteView> user);
// Takes the finished file key, not a password; empty means agreement.
std::optional<DecryptionError> loader_check_perms(const LoaderSecurityParams& params,
                                                  folaria::syntax::ByteView file_key);
folaria::syntax::Bytes loader_rc4(folaria::syntax::ByteView key, folaria::syntax::ByteView data);

// The password as revisions 2 to 4 take it: PDFDocEncoding, unmappable characters left out.
folaria::syntax::Bytes loader_pdfdoc_password(std::string_view utf8);
// SASLprep for revisions 5 and 6, cut to 127 bytes.
std::variant<std::string, DecryptionError> loader_saslprep_password(std::string_view utf8);

}  // namespace folaria::loader
