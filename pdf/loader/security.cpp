/*
 * Turns a document's encryption dictionary and a password into the file encryption key. The
 * parameters are read and their lengths checked first, then authentication yields a key password,
 * and the key is computed from that password. Later steps cut salts and hashes out of the stored
 * strings at fixed offsets and depend on the lengths settled while reading. Revisions 2 to 4 use
 * MD5 and RC4 on a padded password, and an owner password is first turned into the user password
 * it unlocks. Revisions 5 and 6 compare salted hashes and unwrap a stored AES-256 key.
 */
#include "pdf/loader/security.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "pdf/syntax/crypt/crypt_keys.h"

namespace folaria::loader {

namespace {
namespace sx = folaria::syntax;
using sx::Bytes;
using sx::ByteView;

// Fills short passwords up to 32 bytes, stands in whole for an empty one, and is part of what the
// /U check encrypts. A change to any byte changes the keys of revisions 2 to 4.
constexpr uint8_t kPad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                              0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                              0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// The bare error suits the variant and optional results; failed() wraps the same kind for
// functions that return a LoaderResult.
DecryptionError err(DecryptionErrorKind k) { return DecryptionError{k, {}}; }
LoaderError failed(DecryptionErrorKind k) { return LoaderError::decryption_failed(err(k)); }
ByteView bv(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Wiped on every way out.
struct Scratch {
  Bytes b;
  ~Scratch() { std::fill(b.begin(), b.end(), 0); }
};

// The result is always 32 bytes: a 6-byte password is followed by the first 26 bytes of kPad, and
// a 40-byte one is cut to 32.
void padded(ByteView pw, uint8_t out[32]) {
  const size_t n = std::min<size_t>(pw.size(), 32);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n) std::memcpy(out, pw.data(), n);
  std::memcpy(out + n, kPad, 32 - n);
}

// Gives the low 32 bits, lowest byte first: -4 becomes FC FF FF FF. A /P written as the unsigned
// 4294967292 gives the same bytes, so both spellings lead to one key.
void permissions_bytes(int64_t p, uint8_t out[4]) {
  const uint32_t v = static_cast<uint32_t>(static_cast<uint64_t>(p));
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The first element of the trailer's /ID, read without following references.
std::variant<std::string, DecryptionError> file_id(const LoaderDocument& doc) {
  const LoaderObject* id = doc.trailer.find("ID");
  if (!id) return err(DecryptionErrorKind::MissingFileId);
  const LoaderArray* a = id->as_array();
  // An empty array or a first element that is not a direct string is a type error, distinct from a
  // missing /ID. The second element is not looked at.
  if (!a || a->empty() || !(*a)[0].as_string()) return err(DecryptionErrorKind::InvalidType);
  return (*a)[0].as_string()->bytes;
}

// The stored length is in bits, so 128 gives 16 bytes. Without a length the key has 5 bytes, which
// is 40 bits.
size_t rc4_key_bytes(const LoaderSecurityParams& p) { return p.key_length ? *p.key_length / 8 : 5; }

// Revisions 5 and 6: the hash of `pw` with the 8-byte salt at `salt_at` of `value`.
bool hash_matches(const LoaderSecurityParams& p, ByteView pw, const std::string& value,
                  size_t salt_at, std::optional<ByteView> user) {
  // The stored value is laid out as 32 bytes of hash, 8 bytes of salt for this check and 8 bytes
  // of salt for the key. It must hold 48 bytes, which loader_read_security_params ensures for
  // these revisions.
  const auto h = loader_password_hash(p.revision, pw, bv(value).subspan(salt_at, 8), user);
  return std::equal(h.begin(), h.end(), reinterpret_cast<const uint8_t*>(value.data()));
}

// The owner hash also covers the whole 48-byte /U value, so /U must already be cut to that length
// when this runs.
bool owner_check_r6(const LoaderSecurityParams& p, ByteView pw) {
  return hash_matches(p, pw, p.owner_hash, 32, bv(p.user_hash));
}
bool user_check_r6(const LoaderSecurityParams& p, ByteView pw) {
  return hash_matches(p, pw, p.user_hash, 32, std::nullopt);
}

// Algorithm 7 steps: the user password that an owner password unlocks.
std::variant<Bytes, DecryptionError> owner_to_user_r4(const LoaderSecurityParams& p, ByteView pw) {
  uint8_t pad[32];
  padded(pw, pad);
  auto d = sx::md5_digest(ByteView(pad, 32));
  std::fill(std::begin(pad), std::end(pad), 0);
  // From revision 3 the digest is hashed 50 more times, over all 16 bytes here, whereas
  // loader_rc4_file_key rehashes only the key's length.
  if (p.revision >= 3)
    for (int i = 0; i < 50; ++i) d = sx::md5_digest(ByteView(d.data(), 16));
  const size_t n = p.revision == 2 ? 5 : rc4_key_bytes(p);
  // The key is cut from a 16-byte MD5 digest, so a longer one would read past its end.
  if (n > 16 || n == 0) return err(DecryptionErrorKind::InvalidKeyLength);
  Bytes key(d.begin(), d.begin() + static_cast<long>(n));
  Bytes value(p.owner_hash.begin(), p.owner_hash.end());
  if (p.revision == 2) {
    value = loader_rc4(key, value);
  } else {
    // Undoes twenty RC4 passes, each with the key XORed by its pass number; pass 0 uses the key
    // unchanged.
    for (int i = 19; i >= 0; --i) {
      Bytes k = key;
      for (uint8_t& b : k) b ^= static_cast<uint8_t>(i);
      value = loader_rc4(k, value);
    }
  }
  std::fill(key.begin(), key.end(), 0);
  // Any password produces some value here, so the result proves nothing until
  // loader_check_user_password accepts it.
  return value;
}

}  // namespace

Bytes loader_rc4(ByteView key, ByteView data) { return sx::rc4_crypt(key, data); }

// The trailer must name the dictionary by reference; a direct dictionary is reported as a wrong
// type. The result is a plain pointer, so the document has to outlive its use.
LoaderResult<const LoaderDictionary*> loader_encrypt_object(const LoaderDocument& doc) {
  auto e = loader_dict_get(doc.trailer, "Encrypt");
  if (!e) return e.error();
  const LoaderObjectId* r = (*e)->as_ref();
  if (!r) return LoaderError::wrong_type("Reference", loader_object_type_name(**e));
  return loader_get_dictionary(doc.objects, *r);
}

// Reads entries in a fixed order, and the first one that fails decides the error. Whatever keeps
// the dictionary itself from being found is reported as one kind, EncryptDictionaryUnavailable.
LoaderResult<LoaderSecurityParams> loader_read_security_params(const LoaderDocument& doc) {
  auto enc = loader_encrypt_object(doc);
  if (!enc) return failed(DecryptionErrorKind::EncryptDictionaryUnavailable);
  const LoaderDictionary& d = **enc;
  LoaderSecurityParams p;
  if (const LoaderObject* m = d.find("EncryptMetadata")) {
    if (!m->as_bool()) return failed(DecryptionErrorKind::InvalidType);
    p.encrypt_metadata = *m->as_bool();
  }
  std::optional<int64_t> length;
  if (const LoaderObject* l = d.find("Length")) {
    auto i = loader_as_integer(*l);
    if (!i) return i.error();
    // Refused before the value is narrowed to an unsigned type further down, where a negative
    // length would turn into a huge one.
    if (*i < 0) return LoaderError::of(LoaderErrorKind::IntegerConversionFailed);
    length = *i;
  }
  const LoaderObject* v = d.find("V");
  if (!v) return failed(DecryptionErrorKind::MissingVersion);
  if (!v->as_int()) return failed(DecryptionErrorKind::InvalidType);
  p.version = *v->as_int();
  // Numbers outside 0 to 5 are invalid, while 0 and 3 are within the range but not supported, so
  // callers can tell the two apart.
  if (p.version > 5 || p.version < 0) return failed(DecryptionErrorKind::InvalidVersion);
  if (p.version == 0 || p.version == 3) return failed(DecryptionErrorKind::UnsupportedVersion);
  switch (p.version) {
    case 1:
      if (length && *length != 40) return failed(DecryptionErrorKind::InvalidKeyLength);
      // Without a /Length the field stays empty and rc4_key_bytes falls back to 5 bytes, the same
      // 40 bits.
      if (length) p.key_length = 40;
      break;
    case 2:
      // Whole bytes only, from 5 to 16: 128 passes, while 41 and 136 are refused.
      if (length && (*length < 40 || *length > 128 || *length % 8 != 0))
        return failed(DecryptionErrorKind::InvalidKeyLength);
      if (length) p.key_length = static_cast<uint32_t>(*length);
      break;
    case 4:
      if (length && *length != 128) return failed(DecryptionErrorKind::InvalidKeyLength);
      p.key_length = 128;
      break;
    default:
      // Only version 5 gets here, as the checks above have turned away the rest.
      if (length && *length != 256) return failed(DecryptionErrorKind::InvalidKeyLength);
      p.key_length = 256;
  }
  const LoaderObject* r = d.find("R");
  if (!r) return failed(DecryptionErrorKind::MissingRevision);
  if (!r->as_int()) return failed(DecryptionErrorKind::InvalidType);
  p.revision = *r->as_int();
  // The layout of the strings follows /R, not /V. A revision above 6 is read in the modern layout
  // and refused later, during authentication.
  const bool modern = p.revision >= 5;
  auto hash = [&](const char* key, DecryptionErrorKind missing,
                  std::string& out) -> std::optional<LoaderError> {
    const LoaderObject* o = d.find(key);
    if (!o) return failed(missing);
    if (!o->as_string()) return failed(DecryptionErrorKind::InvalidType);
    const std::string& b = o->as_string()->bytes;
    // Modern hashes may carry trailing bytes, so a 127-byte /O is accepted and cut to 48. Older
    // ones must have exactly 32 bytes.
    if (modern ? b.size() < 48 : b.size() != 32)
      return failed(DecryptionErrorKind::InvalidHashLength);
    out = modern ? b.substr(0, 48) : b;
    return std::nullopt;
  };
  auto optional_bytes = [&](const char* key, size_t need,
                            std::string& out) -> std::optional<LoaderError> {
    const LoaderObject* o = d.find(key);
    const LoaderString* s = o ? o->as_string() : nullptr;
    // Below revision 5 these entries play no part, so a missing or odd one is let through. From
    // revision 5 each must be a direct string of the exact length.
    if (modern) {
      if (!s || s->bytes.size() != need)
        return failed(DecryptionErrorKind::InvalidCiphertextLength);
    }
    if (s) out = s->bytes;
    return std::nullopt;
  };
  if (auto e = hash("O", DecryptionErrorKind::MissingOwnerHash, p.owner_hash)) return *e;
  if (auto e = optional_bytes("OE", 32, p.owner_encrypted_key)) return *e;
  if (auto e = hash("U", DecryptionErrorKind::MissingUserHash, p.user_hash)) return *e;
  if (auto e = optional_bytes("UE", 32, p.user_encrypted_key)) return *e;
  const LoaderObject* perm = d.find("P");
  if (!perm) return failed(DecryptionErrorKind::MissingPermissions);
  if (!perm->as_int()) return failed(DecryptionErrorKind::InvalidType);
  p.permissions = *perm->as_int();
  if (auto e = optional_bytes("Perms", 16, p.permissions_check)) return *e;
  return p;
}

Bytes loader_pdfdoc_password(std::string_view utf8) {
  static const std::pair<uint16_t, uint8_t> kSpecial[] = {
      {0x02D8, 0x18}, {0x02C7, 0x19}, {0x02C6, 0x1A}, {0x02D9, 0x1B}, {0x02DD, 0x1C},
      {0x02DB, 0x1D}, {0x02DA, 0x1E}, {0x02DC, 0x1F}, {0x2022, 0x80}, {0x2020, 0x81},
      {0x2021, 0x82}, {0x2026, 0x83}, {0x2014, 0x84}, {0x2013, 0x85}, {0x0192, 0x86},
      {0x2044, 0x87}, {0x2039, 0x88}, {0x203A, 0x89}, {0x2212, 0x8A}, {0x2030, 0x8B},
      {0x201E, 0x8C}, {0x201C, 0x8D}, {0x201D, 0x8E}, {0x2018, 0x8F}, {0x2019, 0x90},
      {0x201A, 0x91}, {0x2122, 0x92}, {0xFB01, 0x93}, {0xFB02, 0x94}, {0x0141, 0x95},
      {0x0152, 0x96}, {0x0160, 0x97}, {0x0178, 0x98}, {0x017D, 0x99}, {0x0131, 0x9A},
      {0x0142, 0x9B}, {0x0153, 0x9C}, {0x0161, 0x9D}, {0x017E, 0x9E}, {0x20AC, 0xA0}};
  const std::string text = loader_lossy_utf8(utf8);
  Bytes out;
  size_t i = 0;
  auto unit = [&](uint32_t u) {
    // Codes in these two ranges stand for themselves. The gap from 0x7F to 0xA0, the soft hyphen
    // 0xAD and the control characters fall through to the table, and are dropped if it has no
    // entry for them.
    if ((u >= 0x20 && u <= 0x7E) || (u >= 0xA1 && u <= 0xFF && u != 0xAD)) {
      out.push_back(static_cast<uint8_t>(u));
      return;
    }
    for (const auto& [cp, b] : kSpecial)
      if (cp == u) out.push_back(b);
  };
  while (i < text.size()) {
    const Utf8Step st = loader_utf8_step(text, i);
    const auto* s = reinterpret_cast<const uint8_t*>(text.data() + i);
    uint32_t cp = 0;
    switch (st.length) {
      case 1:
        cp = s[0];
        break;
      case 2:
        // For example C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which is its own byte.
        cp = ((s[0] & 0x1Fu) << 6) | (s[1] & 0x3Fu);
        break;
      case 3:
        // For example E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC, which the table maps to 0xA0.
        cp = ((s[0] & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
        break;
      default:
        // This value lies above every code in the table, so unit() appends nothing for it.
        cp = 0x10000;
        break;  // two surrogate units: neither has a byte
    }
    unit(cp);
    i += st.length;
  }
  return out;
}

std::variant<std::string, DecryptionError> loader_saslprep_password(std::string_view utf8) {
  // Printable ASCII passes through SASLprep unchanged, so it skips the call. An empty password
  // counts as ASCII too and comes back empty.
  const bool ascii =
      std::all_of(utf8.begin(), utf8.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  std::string out;
  if (ascii) {
    out = std::string(utf8);
  } else if (auto p = sx::saslprep(utf8)) {
    out = std::move(*p);
  } else {
    // Name the first character that is refused on its own; otherwise the mix is at fault.
    std::string reason = "bidirectional rule violated";
    // This search only serves the message. For "a", 0x07, "b" the first character passes alone,
    // the second is refused, and the reason names U+0007.
    for (size_t i = 0; i < utf8.size();) {
      const size_t n = loader_utf8_step(utf8, i).length;
      if (!sx::saslprep(utf8.substr(i, n))) {
        const std::string cp = loader_lossy_utf8(utf8.substr(i, n));
        uint32_t v = static_cast<uint8_t>(cp[0]);
        if (cp.size() == 2) v = ((v & 0x1Fu) << 6) | (static_cast<uint8_t>(cp[1]) & 0x3Fu);
        if (cp.size() == 3)
          v = ((v & 0x0Fu) << 12) | ((static_cast<uint8_t>(cp[1]) & 0x3Fu) << 6) |
              (static_cast<uint8_t>(cp[2]) & 0x3Fu);
        if (cp.size() == 4)
          v = ((v & 0x07u) << 18) | ((static_cast<uint8_t>(cp[1]) & 0x3Fu) << 12) |
              ((static_cast<uint8_t>(cp[2]) & 0x3Fu) << 6) | (static_cast<uint8_t>(cp[3]) & 0x3Fu);
        reason = fmt::format("prohibited character U+{:04X}", v);
        break;
      }
      i += n;
    }
    return DecryptionError{DecryptionErrorKind::SaslPrepFailed, reason};
  }
  // The limit counts bytes, not characters: a two-byte letter followed by 200 ASCII letters is 202
  // bytes and is cut to 127.
  if (out.size() > 127) out.resize(127);
  return out;
}

// Callers pass the 48-byte /U value as `user` for owner hashes and nothing for user hashes; mixing
// the two up gives a different hash. Revision 5 selects the older scheme, and 6 or above the newer
// one.
std::array<uint8_t, 32> loader_password_hash(int64_t revision, ByteView password, ByteView salt,
                                             std::optional<ByteView> user) {
  auto h = sx::crypt_hash_r6(password, salt, user, revision >= 6 ? 6u : 5u);
  return h.value_or(std::array<uint8_t, 32>{});
}

// Hashes the padded password, /O, the four bytes of /P and the first file ID, in that order. With
// a 16-byte ID that makes 32 + 32 + 4 + 16 = 84 bytes. It does not check the password, so a wrong
// one also yields a key.
LoaderKeyResult loader_rc4_file_key(const LoaderSecurityParams& p, const LoaderDocument& doc,
                                    ByteView pw) {
  auto id = file_id(doc);
  if (auto* e = std::get_if<DecryptionError>(&id)) return *e;
  const std::string& first = std::get<std::string>(id);
  Scratch in;
  uint8_t pad[32];
  padded(pw, pad);
  in.b.assign(pad, pad + 32);
  std::fill(std::begin(pad), std::end(pad), 0);
  in.b.insert(in.b.end(), p.owner_hash.begin(), p.owner_hash.end());
  uint8_t perm[4];
  permissions_bytes(p.permissions, perm);
  in.b.insert(in.b.end(), perm, perm + 4);
  in.b.insert(in.b.end(), first.begin(), first.end());
  // Four more bytes mark a file whose metadata is left unencrypted, but only from revision 4;
  // earlier revisions ignore the flag.
  if (p.revision >= 4 && !p.encrypt_metadata) in.b.insert(in.b.end(), 4, 0xFF);
  auto d = sx::md5_digest(in.b);
  // Revision 2 uses 5 bytes whatever key length was read, so a /Length of 128 has no effect here.
  if (p.revision == 2) return SecretBytes(ByteView(d.data(), 5));
  const size_t n = rc4_key_bytes(p);
  if (n > 16 || n == 0) return err(DecryptionErrorKind::InvalidKeyLength);
  // Each round hashes only the first n bytes of the last digest. Hashing all 16 would give another
  // key whenever n is smaller.
  for (int i = 0; i < 50; ++i) d = sx::md5_digest(ByteView(d.data(), n));
  SecretBytes key(ByteView(d.data(), n));
  std::fill(d.begin(), d.end(), 0);
  return key;
}

// An empty result means the password fits. Revision 2 encrypts the padding with the key and
// compares all 32 bytes of /U. Revisions 3 and 4 encrypt a digest of the padding and the file ID
// in twenty passes.
std::optional<DecryptionError> loader_check_user_password(const LoaderSecurityParams& p,
                                                          const LoaderDocument& doc, ByteView pw) {
  if (p.revision < 2 || p.revision > 4) return err(DecryptionErrorKind::UnsupportedRevision);
  auto key = loader_rc4_file_key(p, doc, pw);
  if (auto* e = std::get_if<DecryptionError>(&key)) return *e;
  const ByteView k = std::get<SecretBytes>(key).view();
  if (p.revision == 2) {
    const Bytes v = loader_rc4(k, ByteView(kPad, 32));
    // The comparison below reads 32 bytes of the stored hash, so its length has to be settled
    // first.
    if (p.user_hash.size() < 32) return err(DecryptionErrorKind::InvalidHashLength);
    if (!std::equal(v.begin(), v.end(), reinterpret_cast<const uint8_t*>(p.user_hash.data())))
      return err(DecryptionErrorKind::IncorrectPassword);
    return std::nullopt;
  }
  auto id = file_id(doc);
  if (auto* e = std::get_if<DecryptionError>(&id)) return *e;
  Bytes in(kPad, kPad + 32);
  const std::string& first = std::get<std::string>(id);
  in.insert(in.end(), first.begin(), first.end());
  const auto d = sx::md5_digest(in);
  Bytes v = loader_rc4(k, ByteView(d.data(), 16));
  // Pass 0 was the call above with the plain key; these nineteen use the key XORed with 1 to 19.
  for (int i = 1; i <= 19; ++i) {
    Bytes ki(k.begin(), k.end());
    for (uint8_t& b : ki) b ^= static_cast<uint8_t>(i);
    v = loader_rc4(ki, v);
    std::fill(ki.begin(), ki.end(), 0);
  }
  if (p.user_hash.size() < 16) return err(DecryptionErrorKind::InvalidHashLength);
  // Only the first 16 bytes of /U carry the result in these revisions, so the rest is not
  // compared.
  if (!std::equal(v.begin(), v.begin() + 16, reinterpret_cast<const uint8_t*>(p.user_hash.data())))
    return err(DecryptionErrorKind::IncorrectPassword);
  return std::nullopt;
}

// An empty result means the block agrees with the dictionary. Decrypted, bytes 0 to 2 must equal
// the low bytes of /P, byte 8 the metadata flag and bytes 9 to 11 "adb"; the other bytes are not
// compared.
std::optional<DecryptionError> loader_check_perms(const LoaderSecurityParams& p, ByteView key) {
  auto k = sx::aes256_expand_key(key);
  if (!k || p.permissions_check.size() != 16) return err(DecryptionErrorKind::IncorrectPassword);
  uint8_t out[16];
  sx::aes_decrypt_block(*k, reinterpret_cast<const uint8_t*>(p.permissions_check.data()), out);
  uint8_t perm[4];
  permissions_bytes(p.permissions, perm);
  const bool ok = std::memcmp(out + 9, "adb", 3) == 0 && out[0] == perm[0] && out[1] == perm[1] &&
                  out[2] == perm[2] && out[8] == (p.encrypt_metadata ? 'T' : 'F');
  if (!ok) return err(DecryptionErrorKind::IncorrectPassword);
  return std::nullopt;
}

// Returns the password that loader_compute_file_key needs, which is not always the one typed: for
// revisions 2 to 4 an owner password comes back as the user password it unlocks.
LoaderResult<SecretBytes> loader_authenticate_password(const LoaderDocument& doc,
                                                       std::string_view password) {
  if (!loader_encrypt_object(doc)) return LoaderError::of(LoaderErrorKind::NotEncrypted);
  auto params = loader_read_security_params(doc);
  if (!params) return params.error();
  const LoaderSecurityParams& p = *params;
  if (p.revision == 5 || p.revision == 6) {
    auto prep = loader_saslprep_password(password);
    if (auto* e = std::get_if<DecryptionError>(&prep)) return LoaderError::decryption_failed(*e);
    SecretBytes pw(std::get<std::string>(prep));
    std::fill(std::get<std::string>(prep).begin(), std::get<std::string>(prep).end(), '\0');
    const bool owner = owner_check_r6(p, pw.view());
    const bool user = user_check_r6(p, pw.view());
    // Either match is enough, and the result does not say which one it was;
    // loader_compute_file_key repeats the checks to choose its path.
    if (!owner && !user) return failed(DecryptionErrorKind::IncorrectPassword);
    return pw;
  }
  if (p.revision < 2 || p.revision > 4) return failed(DecryptionErrorKind::UnsupportedRevision);
  Scratch prepared;
  prepared.b = loader_pdfdoc_password(password);
  std::optional<Bytes> unlocked;
  auto owner_user = owner_to_user_r4(p, prepared.b);
  if (auto* u = std::get_if<Bytes>(&owner_user)) {
    // The check returns an error or nothing, so the negation means that the unlocked password
    // fits.
    if (!loader_check_user_password(p, doc, *u)) unlocked = *u;
    std::fill(u->begin(), u->end(), 0);
  }
  const auto user = loader_check_user_password(p, doc, prepared.b);
  // A password that fits as the user password is returned as prepared, even if it also unlocked
  // one as the owner.
  if (!user) {
    if (unlocked) std::fill(unlocked->begin(), unlocked->end(), 0);
    return SecretBytes(ByteView(prepared.b));
  }
  if (unlocked) {
    SecretBytes out{ByteView(*unlocked)};
    std::fill(unlocked->begin(), unlocked->end(), 0);
    return out;
  }
  // When both ways fail, the error of the user check is reported and that of the owner way is
  // dropped.
  return LoaderError::decryption_failed(*user);
}

LoaderKeyResult loader_compute_file_key(const LoaderSecurityParams& p, const LoaderDocument& doc,
                                        const SecretBytes& key_password) {
  if (p.revision >= 2 && p.revision <= 4) return loader_rc4_file_key(p, doc, key_password.view());
  if (p.revision != 5 && p.revision != 6) return err(DecryptionErrorKind::UnsupportedRevision);
  const ByteView pw = key_password.view();
  auto unwrap = [](const std::array<uint8_t, 32>& ik,
                   const std::string& wrapped) -> LoaderKeyResult {
    auto k = sx::aes256_expand_key(ByteView(ik.data(), 32));
    // The wrapped key is exactly two AES blocks of 16 bytes, so there is no padding to remove.
    if (!k || wrapped.size() != 32) return err(DecryptionErrorKind::InvalidCiphertextLength);
    const uint8_t iv[16] = {};
    Bytes key = sx::aes256_cbc_decrypt(*k, bv(wrapped), iv, false);
    SecretBytes out{ByteView(key)};
    std::fill(key.begin(), key.end(), 0);
    return out;
  };
  // The owner is tried first. The check uses the salt at offset 32, while the key that unwraps /OE
  // is hashed with the other salt, at offset 40.
  if (owner_check_r6(p, pw)) {
    auto ik =
        loader_password_hash(p.revision, pw, bv(p.owner_hash).subspan(40, 8), bv(p.user_hash));
    return unwrap(ik, p.owner_encrypted_key);
  }
  if (user_check_r6(p, pw)) {
    auto ik = loader_password_hash(p.revision, pw, bv(p.user_hash).subspan(40, 8), std::nullopt);
    LoaderKeyResult key = unwrap(ik, p.user_encrypted_key);
    if (auto* k = std::get_if<SecretBytes>(&key))
      if (loader_check_perms(p, k->view())) return err(DecryptionErrorKind::IncorrectPassword);
    return key;
  }
  return err(DecryptionErrorKind::IncorrectPassword);
}

}  // namespace folaria::loader
