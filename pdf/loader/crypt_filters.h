#pragma once
// The four crypt filters (RC4, AES-128, AES-256, Identity) and the map of a document's /CF.
#include <string>
#include <variant>

#include "pdf/loader/object.h"

namespace folaria::loader {

using folaria::syntax::ByteView;
using LoaderCryptResult = std::variant<std::string, DecryptionError>;

class LoaderCryptFilter {
 public:
  virtual ~LoaderCryptFilter() = default;
  virtual const char* debug_name() const = 0;
  virtual const char* method_name() const = 0;
  virtual SecretBytes compute_key(ByteView file_key, uint32_t number,
                                  uint16_t generation) const = 0;
  virtual LoaderCryptResult encrypt(ByteView key, std::string_view data) const = 0;
  virtual LoaderCryptResult decrypt(ByteView key, std::string_view data) const = 0;
};

std::shared_ptr<const LoaderCryptFilter> loader_rc4_crypt_filter();
std::shared_ptr<const LoaderCryptFilter> loader_aes128_crypt_filter();
std::shared_ptr<const LoaderCryptFilter> loader_aes256_crypt_filter();
std::shared_ptr<const LoaderCryptFilter> loader_identity_crypt_filter();

// Never fails: anything unusable in /CF is left out.
LoaderCryptFilterMap loader_crypt_filters(const LoaderDocument& document);

}  // namespace folaria::loader
