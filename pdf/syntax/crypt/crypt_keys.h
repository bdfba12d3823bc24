#pragma once
// Password candidates, file keys and per-object decryption of the standard security handler.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pdf/syntax/crypt/crypto.h"

namespace folaria::syntax {

// Failure kinds of the security handler; the numbers are their one-byte forms.
enum class PdfDecryptionKind : uint8_t {
  PasswordProtected = 1,
  InvalidEncryption = 2,
  UnsupportedAlgorithm = 3,
};

// Bytes that are wiped when they go away; for passwords and keys.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(ByteView b) : b_(b.begin(), b.end()) {}
  explicit SecretBytes(std::string_view s) : b_(s.begin(), s.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      wipe();
      b_ = o.b_;
    }
    return *this;
  }
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }
  ByteView view() const { return b_; }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  void wipe();

 private:
  Bytes b_;
};

// PDFDocEncoding of one character of UTF-8 text at `pos` (advanced past it). None at the end of
// the text; none with `failed` set for a character that has no code (or bad UTF-8).
std::optional<uint8_t> pdf_doc_encode_next(std::string_view text, size_t& pos, bool& failed);

std::vector<SecretBytes> crypt_password_candidates_r4(ByteView password);
std::vector<SecretBytes> crypt_password_candidates_r6(ByteView password);
// SASLprep (RFC 4013) of UTF-8 text; none when preparation fails.
std::optional<std::string> saslprep(std::string_view utf8);

// ISO 32000-1 Algorithm 2: an n-byte file key.
Bytes crypt_file_key_r4(ByteView candidate, bool encrypt_metadata, uint32_t r, size_t n, ByteView o,
                        int64_t p, ByteView id);

// ISO 32000-1 Algorithms 4-6: the file key back when it authenticates.
using KeyOrKind = std::variant<Bytes, PdfDecryptionKind>;
KeyOrKind crypt_check_user_r4(uint32_t r, ByteView id, ByteView u, Bytes file_key);

// ISO 32000-1 Algorithm 7, first half: the user password that `candidate`, taken as the owner
// password, recovers from /O (it then authenticates as the user password does).
SecretBytes crypt_owner_user_password_r4(ByteView candidate, uint32_t r, size_t n, ByteView o);

// ISO 32000-2 Algorithm 2.A: the 32-byte file key; /OE and /UE are given when present.
KeyOrKind crypt_file_key_r6(uint32_t r, ByteView candidate, ByteView o, ByteView u,
                            std::optional<ByteView> oe, std::optional<ByteView> ue);

enum class PdfCryptMethod : uint8_t { None = 0, V2 = 1, AESV2 = 2, AESV3 = 3 };
std::optional<PdfCryptMethod> pdf_crypt_method_from_name(std::string_view name);

struct PdfCryptFilterSet {
  std::map<std::string, PdfCryptMethod, std::less<>> filters;  // never holds "Identity"
  PdfCryptMethod stream_method = PdfCryptMethod::None;
  PdfCryptMethod string_method = PdfCryptMethod::None;
};

// The decryption state of a document; immutable after set-up.
struct PdfCryptState {
  enum class Kind : uint8_t { None = 0, Rc4 = 1, FiltersV4 = 2, FiltersV5 = 3 };
  Kind kind = Kind::None;
  SecretBytes file_key;
  PdfCryptFilterSet filters;
  bool encrypted() const { return kind != Kind::None; }
};

struct PdfCryptTarget {
  enum class Kind : uint8_t { String, Stream, Named };
  Kind kind = Kind::String;
  std::string name;  // for Named: the crypt filter's name
  static PdfCryptTarget string() { return {Kind::String, {}}; }
  static PdfCryptTarget stream() { return {Kind::Stream, {}}; }
  static PdfCryptTarget named(std::string n) { return {Kind::Named, std::move(n)}; }
};

// The key of ISO 32000-1 Algorithm 1: MD5 of the file key, 3 bytes of the object number and 2 of
// the generation (least significant first), and "sAlT" for AES; min(n + 5, 16) bytes.
Bytes crypt_object_key(ByteView file_key, uint32_t num, uint32_t gen, bool aes);
Bytes crypt_rc4_object(ByteView file_key, ByteView data, uint32_t num, uint32_t gen);
std::optional<Bytes> crypt_aesv2_object(ByteView file_key, ByteView data, uint32_t num,
                                        uint32_t gen);
std::optional<Bytes> crypt_aesv3_data(ByteView file_key, ByteView data);

// The plain bytes of one string or stream of object (num, gen); a copy when nothing applies;
// none when AES data or key cannot be used.
std::optional<Bytes> pdf_decrypt_object_data(const PdfCryptState* handler, uint32_t num,
                                             uint32_t gen, ByteView data,
                                             const PdfCryptTarget& target);

}  // namespace folaria::syntax
