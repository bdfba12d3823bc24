/*
 * Generates a fresh Ed25519 pair and a random 8-byte id at construction, then renders a public key
 * file and signature files from them. The id goes into both kinds of file, which is how a verifier
 * matches a signature to its key. Each renderer packs a binary line, encodes it, adds the comment
 * lines and encodes the whole text again.
 */
#include "testing/minisign/minisign_key.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace orvanta::testing {

std::string base64_of(const std::vector<std::uint8_t>& d) {
  // EVP_EncodeBlock writes 4 characters for every 3 bytes started, then a NUL, hence the + 1. The
  // 42-byte key line needs 56 characters and a 57-byte buffer; the resize drops the NUL.
  std::string out(4 * ((d.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d.data(),
                          static_cast<int>(d.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}
std::string base64_of(const std::string& s) {
  return base64_of(std::vector<std::uint8_t>(s.begin(), s.end()));
}

MinisignKey::MinisignKey() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(c);
  EVP_PKEY_keygen(c, &key);
  EVP_PKEY_CTX_free(c);
  key_ = key;
  RAND_bytes(id_.data(), 8);
}

MinisignKey::~MinisignKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::vector<std::uint8_t> MinisignKey::sign_raw(const std::vector<std::uint8_t>& msg) const {
  std::vector<std::uint8_t> sig(64);
  size_t len = 64;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest argument stays null and the message goes through the
  // one-shot call.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
  EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::string MinisignKey::public_file_b64() const {
  std::vector<std::uint8_t> pk(32);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), pk.data(), &len);
  std::vector<std::uint8_t> line = {'E', 'd'};
  line.insert(line.end(), id_.begin(), id_.end());
  line.insert(line.end(), pk.begin(), pk.end());
  return base64_of("untrusted comment: minisign public key\n" + base64_of(line) + "\n");
}

std::string MinisignKey::signature_b64(const std::vector<std::uint8_t>& data, bool prehashed,
                                       std::string comment) const {
  std::vector<std::uint8_t> msg = data;
  if (prehashed) {
    msg.assign(64, 0);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), msg.data(), &n, EVP_blake2b512(), nullptr);
  }
  std::vector<std::uint8_t> sig = sign_raw(msg);
  // The second letter tells the verifier whether the signature covers the BLAKE2b digest or the
  // data itself.
  std::vector<std::uint8_t> line = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
  line.insert(line.end(), id_.begin(), id_.end());
  line.insert(line.end(), sig.begin(), sig.end());
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // "trusted comment: " label.
  std::vector<std::uint8_t> global_msg = sig;
  global_msg.insert(global_msg.end(), comment.begin(), comment.end());
  std::vector<std::uint8_t> global = sign_raw(global_msg);
  return base64_of("untrusted comment: signature from the test key\n" + base64_of(line) +
                   "\ntrusted comment: " + comment + "\n" + base64_of(global) + "\n");
}

}  // namespace orvanta::testing
