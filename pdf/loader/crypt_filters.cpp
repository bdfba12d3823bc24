/*
 * Turns PDF data between its encrypted and plain form under the RC4, AES and pass-through methods,
 * and builds the table of filters a document defines. A caller first has compute_key derive the
 * key for one object from the file key, then passes that key to encrypt or decrypt, which answer
 * with either the new text or an error. The filters keep no changing state, so one instance can
 * serve several threads.
 */
#include "pdf/loader/crypt_filters.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "pdf/loader/security.h"
#include "pdf/syntax/crypt/crypto.h"

namespace folaria::loader {

namespace {
namespace sx = folaria::syntax;

ByteView bytes_of(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
std::string text_of(const sx::Bytes& b) { return std::string(b.begin(), b.end()); }
DecryptionError err(DecryptionErrorKind k) { return DecryptionError{k, {}}; }

// 16 bytes from the kernel's generator; each thread asks for its own.
bool random_iv(uint8_t iv[16]) {
  // getrandom may deliver fewer bytes than asked, so the loop resumes at iv + got until all 16 are
  // filled; a call interrupted by a signal is repeated, and another failure gives up.
  size_t got = 0;
  while (got < 16) {
    const ssize_t n = getrandom(iv + got, 16 - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

class Rc4Filter final : public LoaderCryptFilter {
 public:
  const char* debug_name() const override { return "Rc4CryptFilter"; }
  const char* method_name() const override { return "V2"; }
  // The working copy of the key is zeroed before returning, which relies on SecretBytes holding
  // bytes of its own by then.
  SecretBytes compute_key(ByteView file_key, uint32_t n, uint16_t g) const override {
    sx::Bytes k = sx::crypt_object_key(file_key, n, g, false);
    SecretBytes out{ByteView(k)};
    std::fill(k.begin(), k.end(), 0);
    return out;
  }
  // RC4 XORs the data with a key stream, so the same operation works in both directions.
  LoaderCryptResult encrypt(ByteView key, std::string_view data) const override {
    return decrypt(key, data);
  }
  LoaderCryptResult decrypt(ByteView key, std::string_view data) const override {
    // RC4's key schedule works with 1 to 256 key bytes; other lengths are refused before the
    // cipher sees them.
    if (key.empty() || key.size() > 256) return err(DecryptionErrorKind::InvalidKeyLength);
    return text_of(loader_rc4(key, bytes_of(data)));
  }
};

class AesFilter final : public LoaderCryptFilter {
 public:
  explicit AesFilter(bool v3) : v3_(v3) {}
  const char* debug_name() const override {
    return v3_ ? "Aes256CryptFilter" : "Aes128CryptFilter";
  }
  const char* method_name() const override { return v3_ ? "AESV3" : "AESV2"; }
  SecretBytes compute_key(ByteView file_key, uint32_t n, uint16_t g) const override {
    // AESV3 uses the file key as it stands for every object; only AESV2 mixes in the object and
    // generation numbers.
    if (v3_) return SecretBytes(file_key);
    sx::Bytes k = sx::crypt_object_key(file_key, n, g, true);
    SecretBytes out{ByteView(k)};
    std::fill(k.begin(), k.end(), 0);
    return out;
  }
  std::optional<sx::AesKey> expand(ByteView key) const {
    if (key.size() != (v3_ ? 32u : 16u)) return std::nullopt;
    return v3_ ? sx::aes256_expand_key(key) : sx::aes128_expand_key(key);
  }
  LoaderCryptResult encrypt(ByteView key, std::string_view data) const override {
    auto k = expand(key);
    if (!k) return err(DecryptionErrorKind::InvalidKeyLength);
    // The padding is 1 to 16 bytes, each holding the padding's length, and is added even when the
    // data already fills its blocks. 20 bytes get 12 more and, with the IV in front, become 48; 32
    // bytes get 16 more and become 64.
    const size_t pad = 16 - data.size() % 16;
    sx::Bytes plain(data.begin(), data.end());
    plain.insert(plain.end(), pad, static_cast<uint8_t>(pad));
    uint8_t iv[16];
    if (!random_iv(iv)) return err(DecryptionErrorKind::InvalidKeyLength);
    sx::Bytes body = sx::aes_cbc_encrypt_nopad(*k, plain, iv);
    std::string out(reinterpret_cast<const char*>(iv), 16);
    out.append(body.begin(), body.end());
    return out;
  }
  LoaderCryptResult decrypt(ByteView key, std::string_view data) const override {
    auto k = expand(key);
    if (!k) return err(DecryptionErrorKind::InvalidKeyLength);
    if (data.size() % 16 != 0) return err(DecryptionErrorKind::InvalidCiphertextLength);
    // Empty data, or an IV alone, counts as an empty text. Past this point there is at least one
    // block after the IV, which the padding check below needs.
    if (data.size() <= 16) return std::string();
    uint8_t iv[16];
    std::memcpy(iv, data.data(), 16);
    sx::Bytes plain = sx::aes_cbc_decrypt(*k, bytes_of(data.substr(16)), iv, false);
    const uint8_t p = plain.back();
    // The range check comes first because p then sets where the loop starts: a value above 16
    // could reach back before the start of the plaintext.
    if (p < 1 || p > 16) return err(DecryptionErrorKind::InvalidPadding);
    for (size_t i = plain.size() - p; i < plain.size(); ++i)
      if (plain[i] != p) return err(DecryptionErrorKind::InvalidPadding);
    plain.resize(plain.size() - p);
    return text_of(plain);
  }

 private:
  bool v3_;
};

class IdentityFilter final : public LoaderCryptFilter {
 public:
  const char* debug_name() const override { return "IdentityCryptFilter"; }
  const char* method_name() const override { return "Identity"; }
  SecretBytes compute_key(ByteView file_key, uint32_t, uint16_t) const override {
    return SecretBytes(file_key);
  }
  LoaderCryptResult encrypt(ByteView, std::string_view data) const override {
    return std::string(data);
  }
  LoaderCryptResult decrypt(ByteView, std::string_view data) const override {
    return std::string(data);
  }
};
}  // namespace

std::shared_ptr<const LoaderCryptFilter> loader_rc4_crypt_filter() {
  static const auto f = std::make_shared<const Rc4Filter>();
  return f;
}
std::shared_ptr<const LoaderCryptFilter> loader_aes128_crypt_filter() {
  static const auto f = std::make_shared<const AesFilter>(false);
  return f;
}
std::shared_ptr<const LoaderCryptFilter> loader_aes256_crypt_filter() {
  static const auto f = std::make_shared<const AesFilter>(true);
  return f;
}
std::shared_ptr<const LoaderCryptFilter> loader_identity_crypt_filter() {
  static const auto f = std::make_shared<const IdentityFilter>();
  return f;
}

LoaderCryptFilterMap loader_crypt_filters(const LoaderDocument& document) {
  LoaderCryptFilterMap out;
  auto enc = loader_encrypt_object(document);
  if (!enc) return out;
  const LoaderObject* cf = (*enc)->find("CF");
  const LoaderDictionary* filters = cf ? cf->as_dict() : nullptr;
  if (!filters) return out;
  for (const LoaderDictEntry& e : filters->entries()) {
    const LoaderDictionary* d = e.value.as_dict();
    if (!d) continue;
    // A missing /Type is accepted; one that is present must be the name CryptFilter.
    if (const LoaderObject* t = d->find("Type"); t && !t->is_name("CryptFilter")) continue;
    const LoaderObject* cfm = d->find("CFM");
    std::shared_ptr<const LoaderCryptFilter> f;
    if (!cfm || !cfm->as_name() || cfm->is_name("Identity")) {
      f = std::make_shared<const IdentityFilter>();
    } else if (cfm->is_name("V2")) {
      f = std::make_shared<const Rc4Filter>();
    } else if (cfm->is_name("AESV2")) {
      f = std::make_shared<const AesFilter>(false);
    } else if (cfm->is_name("AESV3")) {
      f = std::make_shared<const AesFilter>(true);
    } else {
      // An unknown method leaves its name out of the map, so the lookup in decrypt.cpp treats that
      // name as undefined.
      continue;
    }
    out[e.key] = std::move(f);
  }
  return out;
}

}  // namespace folaria::loader
