// Standard security handler: password candidates, file keys (revisions 2 to 6) and the keys of
// single objects.
#include "pdf/syntax/crypt/crypt_keys.h"

#include <unicode/usprep.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>

#include "pdf/base/encoding/pdfdoc.h"
#include "pdf/base/encoding/utf8.h"

namespace folaria::syntax {
namespace {

// ISO 32000-1 Algorithm 2, step a.
constexpr uint8_t kPad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                              0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                              0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// The view borrows the string's bytes, so it is valid only while the string lives and is not
// resized.
ByteView bv(const std::string& s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

// The writes go through a volatile pointer because a plain fill just before the clear could be
// optimised away. Afterwards the object is empty, and a second call does nothing.
void SecretBytes::wipe() {
  if (!b_.empty()) {
    volatile uint8_t* p = b_.data();
    for (size_t i = 0; i < b_.size(); ++i) p[i] = 0;
  }
  b_.clear();
}

// An empty result means either the end of the text or a failure, and only failed tells them apart.
// It is set for malformed UTF-8 and for a character PDFDocEncoding lacks, and is never reset here,
// so callers start it at false and check it after their loop.
std::optional<uint8_t> pdf_doc_encode_next(std::string_view text, size_t& pos, bool& failed) {
  if (pos >= text.size()) return std::nullopt;
  const ByteView b(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  const auto cp = encoding::utf8_next(b, pos);
  if (!cp) {
    failed = true;
    return std::nullopt;
  }
  const auto byte = encoding::pdfdoc_from_unicode(*cp);
  if (!byte) failed = true;
  return byte;
}

// The bytes as given come first. A second candidate follows when they are valid UTF-8 with
// non-ASCII characters that all exist in PDFDocEncoding: "é" typed as C3 A9 is then also tried as
// the single byte E9.
std::vector<SecretBytes> crypt_password_candidates_r4(ByteView password) {
  std::vector<SecretBytes> out;
  out.emplace_back(password);
  const bool non_ascii =
      std::any_of(password.begin(), password.end(), [](uint8_t c) { return c >= 0x80; });
  if (!non_ascii || !encoding::utf8_valid(password)) return out;
  const std::string_view text(reinterpret_cast<const char*>(password.data()), password.size());
  Bytes converted;
  bool failed = false;
  size_t pos = 0;
  while (auto byte = pdf_doc_encode_next(text, pos, failed)) converted.push_back(*byte);
  // A conversion that stopped halfway would be a different, shorter password, so it is not
  // offered.
  if (!failed) out.emplace_back(ByteView(converted));
  std::fill(converted.begin(), converted.end(), 0);
  return out;
}

// The text goes from UTF-8 to UTF-16, through the ICU profile and back. ICU reports problems, a
// short buffer included, through status, and each stage runs only if the one before succeeded. All
// failures give nullopt. After the profile is opened there is no early return, so the buffers are
// overwritten and the profile closed on every path.
std::optional<std::string> saslprep(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  UStringPrepProfile* prof = usprep_openByType(USPREP_RFC4013_SASLPREP, &status);
  if (U_FAILURE(status) || !prof) return std::nullopt;
  // UTF-16 never needs more units than UTF-8 needs bytes, so this always fits, with one unit over
  // for the terminator.
  std::u16string in(utf8.size() + 1, u'\0');
  int32_t in_len = 0;
  u_strFromUTF8(reinterpret_cast<UChar*>(in.data()), static_cast<int32_t>(in.size()), &in_len,
                utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  std::optional<std::string> result;
  if (U_SUCCESS(status)) {
    // Normalisation can lengthen text, hence the margin: 10 units get room for 56. A result that
    // is still longer sets an error status and ends as nullopt.
    std::u16string out(static_cast<size_t>(in_len) * 4 + 16, u'\0');
    const int32_t out_len =
        usprep_prepare(prof, reinterpret_cast<const UChar*>(in.data()), in_len,
                       reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                       USPREP_DEFAULT, nullptr, &status);
    if (U_SUCCESS(status)) {
      std::string utf(static_cast<size_t>(out_len) * 4 + 4, '\0');
      int32_t utf_len = 0;
      u_strToUTF8(utf.data(), static_cast<int32_t>(utf.size()), &utf_len,
                  reinterpret_cast<const UChar*>(out.data()), out_len, &status);
      if (U_SUCCESS(status)) {
        utf.resize(static_cast<size_t>(utf_len));
        result = std::move(utf);
      }
    }
    std::fill(out.begin(), out.end(), u'\0');
  }
  std::fill(in.begin(), in.end(), u'\0');
  usprep_close(prof);
  return result;
}

// The prepared form is tried before the raw bytes, and both are cut to 127 bytes. When they are
// equal, as for most plain ASCII passwords, only one candidate is returned, which saves a repeat
// of the costly key hash.
std::vector<SecretBytes> crypt_password_candidates_r6(ByteView password) {
  std::vector<SecretBytes> out;
  const ByteView raw = password.first(std::min<size_t>(password.size(), 127));
  // The whole password is checked, not the cut one, because a cut at 127 bytes can split a
  // character and make valid text look malformed.
  if (!encoding::utf8_valid(password)) {
    out.emplace_back(raw);
    return out;
  }
  const std::string_view text(reinterpret_cast<const char*>(password.data()), password.size());
  // If preparation fails, the text itself is used. After the cut it equals raw, so the raw
  // candidate alone remains.
  std::string prepared = saslprep(text).value_or(std::string(text));
  if (prepared.size() > 127) prepared.resize(127);
  const ByteView pv = bv(prepared);
  if (!std::equal(pv.begin(), pv.end(), raw.begin(), raw.end())) out.emplace_back(pv);
  out.emplace_back(raw);
  std::fill(prepared.begin(), prepared.end(), '\0');
  return out;
}

// The key is an MD5 over the password cut or padded to 32 bytes, the owner entry, the permissions,
// the file ID and, from revision 4 with plain metadata, four FF bytes. The order is part of the
// format, and a change to any piece gives another key. An empty candidate is hashed as the padding
// alone.
Bytes crypt_file_key_r4(ByteView candidate, bool encrypt_metadata, uint32_t r, size_t n, ByteView o,
                        int64_t p, ByteView id) {
  Bytes in;
  // The reserve covers the largest input, so the vector never reallocates and leaves a copy of the
  // password in freed memory.
  in.reserve(32 + o.size() + 4 + id.size() + 4);
  const size_t take = std::min<size_t>(candidate.size(), 32);
  in.insert(in.end(), candidate.begin(), candidate.begin() + static_cast<ptrdiff_t>(take));
  in.insert(in.end(), kPad, kPad + (32 - take));
  in.insert(in.end(), o.begin(), o.end());
  // Permissions go in as 32 bits, low byte first: -4 becomes FFFFFFFC and is added as FC FF FF FF.
  const uint32_t p32 = static_cast<uint32_t>(p);
  for (int i = 0; i < 4; ++i) in.push_back(static_cast<uint8_t>(p32 >> (8 * i)));
  in.insert(in.end(), id.begin(), id.end());
  if (r >= 4 && !encrypt_metadata) in.insert(in.end(), 4, 0xFF);
  auto h = md5_digest(in);
  // An MD5 digest has 16 bytes, so a larger n would read past its end in the rounds and in the
  // return.
  n = std::min<size_t>(n, 16);
  if (r >= 3)
    for (int i = 0; i < 50; ++i) h = md5_digest(ByteView(h.data(), n));
  std::fill(in.begin(), in.end(), 0);
  return Bytes(h.begin(), h.begin() + static_cast<ptrdiff_t>(n));
}

// Tests a file key by rebuilding the user entry from it and hands the key back on a match.
// PasswordProtected means the key does not fit, so another candidate may still work;
// InvalidEncryption means the revision is not handled here.
KeyOrKind crypt_check_user_r4(uint32_t r, ByteView id, ByteView u, Bytes file_key) {
  if (r == 2) {
    const Bytes x = rc4_crypt(file_key, ByteView(kPad, 32));
    if (u.size() == 32 && std::equal(x.begin(), x.end(), u.begin())) return file_key;
    return PdfDecryptionKind::PasswordProtected;
  }
  if (r == 3 || r == 4) {
    Bytes in(kPad, kPad + 32);
    in.insert(in.end(), id.begin(), id.end());
    const auto h = md5_digest(in);
    Bytes x = rc4_crypt(file_key, ByteView(h.data(), 16));
    Bytes k(file_key.size());
    // The first pass above used the key itself. These 19 use it with every byte XOR-ed with the
    // pass number, which makes twenty in all and must run in rising order.
    for (uint8_t i = 1; i <= 19; ++i) {
      for (size_t j = 0; j < k.size(); ++j) k[j] = file_key[j] ^ i;
      x = rc4_crypt(k, x);
    }
    std::fill(k.begin(), k.end(), 0);
    // Only the first 16 bytes carry the check value, the rest of the entry being arbitrary filler,
    // so they are the only ones compared.
    if (u.size() >= 16 && std::equal(x.begin(), x.begin() + 16, u.begin())) return file_key;
    return PdfDecryptionKind::PasswordProtected;
  }
  return PdfDecryptionKind::InvalidEncryption;
}

// Recovers the user password from the owner entry. The result is still padded to 32 bytes, so
// crypt_file_key_r4 can take it as a candidate and adds no padding of its own. A wrong owner
// password is not noticed here: it yields meaningless bytes, which crypt_check_user_r4 then turns
// down through the key made from them.
SecretBytes crypt_owner_user_password_r4(ByteView candidate, uint32_t r, size_t n, ByteView o) {
  Bytes padded(candidate.begin(),
               candidate.begin() + static_cast<ptrdiff_t>(std::min<size_t>(candidate.size(), 32)));
  padded.insert(padded.end(), kPad, kPad + (32 - padded.size()));
  auto h = md5_digest(padded);
  std::fill(padded.begin(), padded.end(), 0);
  // These rounds hash all 16 bytes each time, unlike those for the file key, which hash only the
  // first n.
  if (r >= 3)
    for (int i = 0; i < 50; ++i) h = md5_digest(ByteView(h.data(), h.size()));
  // Revision 2 keys the owner entry with 5 bytes whatever /Length says (ISO 32000-1 Algorithm 3,
  // step d).
  n = r == 2 ? 5 : std::min<size_t>(n, 16);
  Bytes key(h.begin(), h.begin() + static_cast<ptrdiff_t>(n));
  std::fill(h.begin(), h.end(), 0);
  // Revision 2 decrypts once with the key; later ones undo the twenty passes of Algorithm 3,
  // the key XOR-ed with 19 down to 0.
  Bytes user(o.begin(), o.begin() + static_cast<ptrdiff_t>(std::min<size_t>(o.size(), 32)));
  Bytes k(key.size());
  for (int i = r >= 3 ? 19 : 0; i >= 0; --i) {
    for (size_t j = 0; j < k.size(); ++j) k[j] = key[j] ^ static_cast<uint8_t>(i);
    user = rc4_crypt(k, user);
  }
  std::fill(k.begin(), k.end(), 0);
  std::fill(key.begin(), key.end(), 0);
  SecretBytes out{ByteView(user)};
  std::fill(user.begin(), user.end(), 0);
  return out;
}

// The first 48 bytes of o and u are a 32-byte hash, an 8-byte validation salt and an 8-byte key
// salt. The candidate is hashed with the validation salt to see whether it fits, then with the key
// salt to get the key that decrypts the file key. The owner entry is tried first, so a password
// that fits both counts as the owner's.
KeyOrKind crypt_file_key_r6(uint32_t r, ByteView candidate, ByteView o, ByteView u,
                            std::optional<ByteView> oe, std::optional<ByteView> ue) {
  if (o.size() < 48 || u.size() < 48) return PdfDecryptionKind::InvalidEncryption;
  const ByteView u48 = u.first(48);
  // Runs only once the password has matched, so a missing or wrongly sized wrapped key is reported
  // as broken encryption and not as a wrong password.
  auto unwrap = [&](ByteView salt, std::optional<ByteView> user,
                    std::optional<ByteView> wrapped) -> KeyOrKind {
    const auto k = crypt_hash_r6(candidate, salt, user, r);
    if (!k) return PdfDecryptionKind::InvalidEncryption;
    if (!wrapped || wrapped->size() != 32) return PdfDecryptionKind::InvalidEncryption;
    const auto key = aes256_expand_key(ByteView(k->data(), 32));
    if (!key) return PdfDecryptionKind::InvalidEncryption;
    const uint8_t iv[16] = {};
    return aes256_cbc_decrypt(*key, *wrapped, iv, false);
  };
  // The owner hashes also take in the 48 bytes of the user entry, and the user hashes do not. The
  // same value must go to unwrap, or the key comes out wrong.
  const auto h_owner = crypt_hash_r6(candidate, o.subspan(32, 8), u48, r);
  if (!h_owner) return PdfDecryptionKind::InvalidEncryption;
  if (std::equal(h_owner->begin(), h_owner->end(), o.begin()))
    return unwrap(o.subspan(40, 8), u48, oe);
  const auto h_user = crypt_hash_r6(candidate, u.subspan(32, 8), std::nullopt, r);
  if (!h_user) return PdfDecryptionKind::InvalidEncryption;
  if (std::equal(h_user->begin(), h_user->end(), u.begin()))
    return unwrap(u.subspan(40, 8), std::nullopt, ue);
  return PdfDecryptionKind::PasswordProtected;
}

// Names match exactly, case included. An unknown name gives nullopt, which keeps it distinct from
// None, where data passes through unchanged.
std::optional<PdfCryptMethod> pdf_crypt_method_from_name(std::string_view name) {
  if (name == "None" || name == "Identity") return PdfCryptMethod::None;
  if (name == "V2") return PdfCryptMethod::V2;
  if (name == "AESV2") return PdfCryptMethod::AESV2;
  if (name == "AESV3") return PdfCryptMethod::AESV3;
  return std::nullopt;
}

// Mixes the object's number and generation into the file key, low bytes first: object 4660 (hex
// 1234), generation 0, adds 34 12 00 00 00. The extra AES bytes give the same object a different
// key under AES than under RC4.
Bytes crypt_object_key(ByteView file_key, uint32_t num, uint32_t gen, bool aes) {
  Bytes in(file_key.begin(), file_key.end());
  in.push_back(static_cast<uint8_t>(num));
  in.push_back(static_cast<uint8_t>(num >> 8));
  in.push_back(static_cast<uint8_t>(num >> 16));
  in.push_back(static_cast<uint8_t>(gen));
  in.push_back(static_cast<uint8_t>(gen >> 8));
  if (aes) in.insert(in.end(), {0x73, 0x41, 0x6C, 0x54});
  const auto h = md5_digest(in);
  std::fill(in.begin(), in.end(), 0);
  // The key is five bytes longer than the file key, up to the 16 of the digest: 5 bytes give 10,
  // and 16 stay 16.
  const size_t n = std::min<size_t>(file_key.size() + 5, 16);
  return Bytes(h.begin(), h.begin() + static_cast<ptrdiff_t>(n));
}

Bytes crypt_rc4_object(ByteView file_key, ByteView data, uint32_t num, uint32_t gen) {
  Bytes key = crypt_object_key(file_key, num, gen, false);
  Bytes out = rc4_crypt(key, data);
  std::fill(key.begin(), key.end(), 0);
  return out;
}

// The first 16 bytes of the data are the initialisation vector and the rest is ciphertext, so
// shorter data gives nullopt. The object key is overwritten before that check, which covers the
// failing path as well.
std::optional<Bytes> crypt_aesv2_object(ByteView file_key, ByteView data, uint32_t num,
                                        uint32_t gen) {
  Bytes key = crypt_object_key(file_key, num, gen, true);
  const auto k = aes128_expand_key(key);
  std::fill(key.begin(), key.end(), 0);
  if (!k || data.size() < 16) return std::nullopt;
  return aes_cbc_decrypt(*k, data.subspan(16), data.data(), true);
}

// AESV3 uses the file key directly for every object, so number and generation play no part.
std::optional<Bytes> crypt_aesv3_data(ByteView file_key, ByteView data) {
  const auto k = aes256_expand_key(file_key);
  if (!k || data.size() < 16) return std::nullopt;
  return aes256_cbc_decrypt(*k, data.subspan(16), data.data(), true);
}

// Picks the cipher for one string or stream. Without a handler, or with one of kind None, the data
// is returned as a copy. The Rc4 kind ignores the target and its filters; otherwise the target
// decides the method. An empty optional means decryption failed, which differs from a result of
// zero bytes.
std::optional<Bytes> pdf_decrypt_object_data(const PdfCryptState* handler, uint32_t num,
                                             uint32_t gen, ByteView data,
                                             const PdfCryptTarget& target) {
  if (!handler || handler->kind == PdfCryptState::Kind::None)
    return Bytes(data.begin(), data.end());
  const ByteView key = handler->file_key.view();
  if (handler->kind == PdfCryptState::Kind::Rc4) return crypt_rc4_object(key, data, num, gen);
  // A named filter that is not in the map leaves this None, and the data is then returned
  // unchanged.
  PdfCryptMethod m = PdfCryptMethod::None;
  switch (target.kind) {
    case PdfCryptTarget::Kind::String:
      m = handler->filters.string_method;
      break;
    case PdfCryptTarget::Kind::Stream:
      m = handler->filters.stream_method;
      break;
    case PdfCryptTarget::Kind::Named: {
      const auto it = handler->filters.filters.find(target.name);
      if (it != handler->filters.filters.end()) m = it->second;
      break;
    }
  }
  switch (m) {
    case PdfCryptMethod::None:
      return Bytes(data.begin(), data.end());
    case PdfCryptMethod::V2:
      return crypt_rc4_object(key, data, num, gen);
    case PdfCryptMethod::AESV2:
      return crypt_aesv2_object(key, data, num, gen);
    case PdfCryptMethod::AESV3:
      return crypt_aesv3_data(key, data);
  }
  return std::nullopt;
}

}  // namespace folaria::syntax
