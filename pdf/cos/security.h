#pragma once
// The standard security handler (revisions 2 to 6) and the decryption of loaded objects.
#include "pdf/cos/document.h"
#include "pdf/syntax/crypt/crypt_keys.h"

namespace folaria::cos {

using folaria::syntax::SecretBytes;

enum class CosCryptMethod : uint8_t { Plain = 0, Rc4 = 1, AesV2 = 2, AesV3 = 3 };

struct CosEncryptParams {
  std::string filter;
  std::string o, u, oe, ue, perms;
  std::vector<std::pair<std::string, CosCryptMethod>> crypt_filters;
  std::string stm_f = "Identity", str_f = "Identity", eff;
  int64_t v = 0;
  int64_t r = 0;
  int64_t key_length = 40;
  int32_t p = -1;
  bool encrypt_metadata = true;
};

using CosCryptFilterTable = std::unordered_map<std::string, CosCryptMethod>;

struct CosSecurityHandler {
  CosEncryptParams params;
  SecretBytes file_key;
  CosCryptFilterTable filters;
  CosCryptMethod string_method = CosCryptMethod::Plain;
  CosCryptMethod stream_method = CosCryptMethod::Plain;
  CosCryptMethod embedded_file_method = CosCryptMethod::Plain;
};

// Reads /Encrypt, checks the password and installs the handler in the document being opened.
std::optional<CosError> cos_security_open(CosDocument& doc, const CosObject& encrypt,
                                          const std::optional<std::string>& password);

// Within the reference budget of the call that loads the object.
CosObject cos_decrypt_object(const CosDocument& doc, const CosSecurityHandler& handler,
                             const CosObject& object, uint32_t number, uint16_t generation,
                             CosCall& call);
CosBytes cos_crypt_bytes(const CosSecurityHandler& handler, CosCryptMethod method, uint32_t number,
                         uint16_t generation, CosByteView bytes);
std::optional<uint8_t> pdfdoc_encode_char(uint32_t c);

}  // namespace folaria::cos
