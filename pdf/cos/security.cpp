/*
 * Opens password-protected PDF files and decrypts their objects. `cos_security_open` reads the
 * encryption dictionary, tries the password as owner and as user, and installs a handler holding
 * the file key and the chosen ciphers in the document. Until that last step the document has no
 * new handler, so the parameters are read without the decryption being set up. Later
 * `cos_decrypt_object` takes a loaded object, picks a cipher for its strings and its stream data,
 * and passes the bytes to `cos_crypt_bytes`, which derives a key for that object. Buffers holding
 * keys or passwords are mostly kept in types that overwrite them on destruction.
 */
#include "pdf/cos/security.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "pdf/cos/filters.h"
#include "pdf/cos/store.h"
#include "pdf/syntax/crypt/crypto.h"

namespace folaria::cos {

namespace sx = folaria::syntax;

namespace {

// Fills passwords shorter than 32 bytes, and is also the known text that the user password check
// encrypts. The bytes are fixed by the PDF standard; changing one would make every key of
// revisions 2 to 4 wrong.
constexpr uint8_t kPadding[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                  0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                  0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// PDFDocEncoding bytes whose characters differ from Latin-1 (ISO 32000-1, Annex D).
struct DocChar {
  uint8_t byte;
  uint16_t code;
};
constexpr DocChar kDocChars[] = {
    {0x18, 0x02D8}, {0x19, 0x02C7}, {0x1A, 0x02C6}, {0x1B, 0x02D9}, {0x1C, 0x02DD}, {0x1D, 0x02DB},
    {0x1E, 0x02DA}, {0x1F, 0x02DC}, {0x80, 0x2022}, {0x81, 0x2020}, {0x82, 0x2021}, {0x83, 0x2026},
    {0x84, 0x2014}, {0x85, 0x2013}, {0x86, 0x0192}, {0x87, 0x2044}, {0x88, 0x2039}, {0x89, 0x203A},
    {0x8A, 0x2212}, {0x8B, 0x2030}, {0x8C, 0x201E}, {0x8D, 0x201C}, {0x8E, 0x201D}, {0x8F, 0x2018},
    {0x90, 0x2019}, {0x91, 0x201A}, {0x92, 0x2122}, {0x93, 0xFB01}, {0x94, 0xFB02}, {0x95, 0x0141},
    {0x96, 0x0152}, {0x97, 0x0160}, {0x98, 0x0178}, {0x99, 0x017D}, {0x9A, 0x0131}, {0x9B, 0x0142},
    {0x9C, 0x0153}, {0x9D, 0x0161}, {0x9E, 0x017E}, {0xA0, 0x20AC},
};

// RC4 of the object layer: the syntax layer's implementation of the published algorithm.
sx::Bytes cos_rc4(sx::ByteView key, sx::ByteView data) { return sx::rc4_crypt(key, data); }

// Views the characters as bytes without copying, so the string must outlive the view.
sx::ByteView bv(std::string_view s) {
  return sx::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
void wipe_key(sx::AesKey& k) {
  // Writes through a volatile pointer must be carried out, so the compiler cannot drop them even
  // though the key is not read again.
  volatile uint32_t* e = k.enc.data();
  volatile uint32_t* d = k.dec.data();
  for (size_t i = 0; i < k.enc.size(); ++i) {
    e[i] = 0;
    d[i] = 0;
  }
}

// Wiped on every path out.
struct Scratch {
  sx::Bytes b;
  ~Scratch() { wipe(); }
  void wipe() {
    volatile uint8_t* p = b.data();
    for (size_t i = 0; i < b.size(); ++i) p[i] = 0;
  }
};

template <size_t N>
void wipe_array(std::array<uint8_t, N>& a) {
  volatile uint8_t* p = a.data();
  for (size_t i = 0; i < N; ++i) p[i] = 0;
}

// Decodes UTF-8 into code points; an invalid byte becomes 0xFFFFFFFF (no PDFDocEncoding byte).
std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  std::string clean = cos_lossy_utf8(s);
  size_t i = 0;
  while (i < clean.size()) {
    uint8_t c = static_cast<uint8_t>(clean[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F, len = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F, len = 3;
    } else {
      cp = c & 0x07, len = 4;
    }
    for (size_t k = 1; k < len && i + k < clean.size(); ++k)
      cp = (cp << 6) | (static_cast<uint8_t>(clean[i + k]) & 0x3F);
    out.push_back(cp == 0xFFFD ? 0xFFFFFFFFu : cp);
    i += len;
  }
  std::fill(clean.begin(), clean.end(), '\0');
  return out;
}

// Reads entries of one dictionary with references resolved. A missing entry or one of the wrong
// type gives the default, or an empty string, instead of an error. It keeps references only, so
// the document and the dictionary must outlive it.
class ParamReader {
 public:
  ParamReader(const CosDocument& doc, const CosDictionary& d) : doc_(doc), d_(d) {}
  CosObjectRef get(std::string_view key) const {
    const CosObject* v = cos_dict_get(d_, key);
    if (!v) return nullptr;
    return cos_resolve_shared(doc_, *v);
  }
  std::string name(std::string_view key, std::string dflt) const {
    auto v = get(key);
    if (v && v->as_name()) return v->as_name()->bytes;
    return dflt;
  }
  std::string string(std::string_view key) const {
    auto v = get(key);
    if (v && v->as_string()) return v->as_string()->bytes;
    return {};
  }
  int64_t number(std::string_view key, int64_t dflt) const {
    auto v = get(key);
    if (!v) return dflt;
    return cos_integral_value(*v).value_or(dflt);
  }

 private:
  const CosDocument& doc_;
  const CosDictionary& d_;
};

// A missing or unknown method name maps to `Plain`, meaning that data under such a filter is
// passed through unchanged.
CosCryptMethod cfm_method(const CosObject* cfm) {
  if (!cfm || !cfm->as_name()) return CosCryptMethod::Plain;
  const std::string& n = cfm->as_name()->bytes;
  if (n == "V2") return CosCryptMethod::Rc4;
  if (n == "AESV2") return CosCryptMethod::AesV2;
  if (n == "AESV3") return CosCryptMethod::AesV3;
  return CosCryptMethod::Plain;
}

// /Identity, an empty name and a name absent from /CF all mean no encryption.
CosCryptMethod cos_crypt_filter_method(const CosCryptFilterTable& t, const std::string& name) {
  if (name.empty() || name == "Identity") return CosCryptMethod::Plain;
  auto it = t.find(name);
  return it == t.end() ? CosCryptMethod::Plain : it->second;
}

CosCryptFilterTable cos_build_crypt_filters(const CosEncryptParams& p) {
  CosCryptFilterTable t;
  for (const auto& [n, m] : p.crypt_filters) t.emplace(n, m);
  return t;
}

// The resolved crypt filter dictionaries of /CF, in dictionary order.
std::vector<std::pair<std::string, CosObjectRef>> crypt_filter_dicts(const CosDocument& doc,
                                                                     const ParamReader& r) {
  std::vector<std::pair<std::string, CosObjectRef>> out;
  auto cf = r.get("CF");
  const CosDictionary* d = cf ? cf->dict_or_stream_dict() : nullptr;
  if (!d) return out;
  for (const auto& e : d->entries) {
    auto v = cos_resolve_shared(doc, e.value);
    // Entries that do not resolve to a dictionary are left out, so callers may dereference
    // `dict_or_stream_dict()` without a check.
    if (v->dict_or_stream_dict()) out.emplace_back(e.key, v);
  }
  return out;
}

// Gathers the references found directly within a value without following them; the work list in
// `cos_security_open` does the following. The depth limit bounds recursion on nested values.
void cos_collect_references(const CosObject& o, std::vector<CosReference>& out, int depth = 0) {
  if (depth > 256) return;
  if (auto r = o.as_ref()) {
    out.push_back(*r);
  } else if (auto a = o.as_array()) {
    for (const auto& e : *a) cos_collect_references(e, out, depth + 1);
  } else if (auto d = o.dict_or_stream_dict()) {
    for (const auto& e : d->entries) cos_collect_references(e.value, out, depth + 1);
  }
}

// MD5 of the padded owner password, rehashed 50 times for R 3 and 4; the first n bytes.
SecretBytes owner_key(const CosEncryptParams& p, sx::ByteView candidate, size_t n) {
  Scratch padded;
  padded.b.assign(candidate.begin(), candidate.begin() + std::min<size_t>(32, candidate.size()));
  // Tops the password up to exactly 32 bytes: 10 password bytes are followed by the first 22
  // padding bytes, and 32 or more leave room for none.
  padded.b.insert(padded.b.end(), kPadding, kPadding + (32 - padded.b.size()));
  auto d = sx::md5_digest(padded.b);
  if (p.r >= 3)
    for (int i = 0; i < 50; ++i) d = sx::md5_digest(sx::ByteView(d.data(), 16));
  // The digest has 16 bytes, so `n` must not exceed 16. The caller ensures this by limiting the
  // key length to 128 bits.
  SecretBytes key(sx::ByteView(d.data(), n));
  wipe_array(d);
  return key;
}

// Derives the file key for revisions 2 to 4. The MD5 input is the padded password, /O, /P, the
// file identifier and, in one case, four extra bytes; the order is part of the algorithm, and any
// change gives a different key.
SecretBytes cos_user_password_key(const CosEncryptParams& p, sx::ByteView id, sx::ByteView password,
                                  size_t n, bool encrypt_metadata) {
  Scratch in;
  in.b.assign(password.begin(), password.begin() + std::min<size_t>(32, password.size()));
  in.b.insert(in.b.end(), kPadding, kPadding + (32 - in.b.size()));
  sx::ByteView o = bv(p.o);
  in.b.insert(in.b.end(), o.begin(), o.begin() + std::min<size_t>(32, o.size()));
  const uint32_t pv = static_cast<uint32_t>(p.p);
  // /P goes in with its lowest byte first: -4 is FFFFFFFC as an unsigned value and is appended as
  // FC FF FF FF.
  for (int i = 0; i < 4; ++i) in.b.push_back(static_cast<uint8_t>(pv >> (8 * i)));
  in.b.insert(in.b.end(), id.begin(), id.end());
  // From revision 4 on, a file whose metadata is not encrypted mixes this marker into its key, so
  // the flag affects the password check as well as the metadata.
  if (p.r >= 4 && !encrypt_metadata) in.b.insert(in.b.end(), 4, 0xFF);
  auto d = sx::md5_digest(in.b);
  // These rounds hash only the first `n` bytes of the digest, whereas `owner_key` hashes all 16.
  // The two agree only for 128-bit keys.
  if (p.r >= 3)
    for (int i = 0; i < 50; ++i) d = sx::md5_digest(sx::ByteView(d.data(), n));
  SecretBytes key(sx::ByteView(d.data(), n));
  wipe_array(d);
  return key;
}

// Derives the key for one password and proves it by recomputing /U; the key is returned only if
// the result matches. The length checks on /U come before the comparisons, which would otherwise
// read past its end.
std::optional<SecretBytes> check_user_once(const CosEncryptParams& p, sx::ByteView id,
                                           sx::ByteView password, size_t n, bool em) {
  SecretBytes key = cos_user_password_key(p, id, password, n, em);
  sx::ByteView u = bv(p.u);
  // Revision 2 stores the padding encrypted once with the file key, so all 32 bytes can be
  // compared.
  if (p.r == 2) {
    if (u.size() < 32) return std::nullopt;
    Scratch c;
    c.b = cos_rc4(key.view(), sx::ByteView(kPadding, 32));
    if (std::equal(c.b.begin(), c.b.end(), u.begin())) return key;
    return std::nullopt;
  }
  if (u.size() < 16) return std::nullopt;
  Scratch in;
  // Later revisions encrypt a digest of the padding and the file identifier, so the result also
  // depends on the identifier.
  in.b.assign(kPadding, kPadding + 32);
  in.b.insert(in.b.end(), id.begin(), id.end());
  auto d = sx::md5_digest(in.b);
  Scratch c;
  c.b = cos_rc4(key.view(), sx::ByteView(d.data(), 16));
  Scratch k;
  for (int i = 1; i <= 19; ++i) {
    // Each round starts again from the unmodified key, so the XOR does not accumulate: a key byte
    // 0x5A becomes 0x5B in round 1 and 0x58 in round 2.
    k.b.assign(key.view().begin(), key.view().end());
    for (auto& b : k.b) b ^= static_cast<uint8_t>(i);
    c.b = cos_rc4(k.b, c.b);
  }
  wipe_array(d);
  // Only 16 bytes are significant from revision 3 on; the remainder of /U is filler and must not
  // be compared.
  if (std::equal(c.b.begin(), c.b.begin() + 16, u.begin())) return key;
  return std::nullopt;
}

std::optional<SecretBytes> cos_check_user_password(const CosEncryptParams& p, sx::ByteView id,
                                                   sx::ByteView password, size_t n) {
  if (auto k = check_user_once(p, id, password, n, p.encrypt_metadata)) return k;
  // Second attempt for files that declare unencrypted metadata but whose key was derived without
  // the marker. Only the derivation changes; `encrypt_metadata` keeps its value, so metadata
  // streams are still left alone when objects are decrypted.
  if (p.r >= 4 && !p.encrypt_metadata) return check_user_once(p, id, password, n, true);
  return std::nullopt;
}

// /O holds the padded user password encrypted under a key made from the owner password. Decrypting
// it yields a candidate user password, and the user check decides whether it is right, so a wrong
// owner password is noticed only there. On success the result is the file key, as with the user
// password.
std::optional<SecretBytes> check_owner(const CosEncryptParams& p, sx::ByteView id,
                                       sx::ByteView candidate, size_t n) {
  SecretBytes key = owner_key(p, candidate, n);
  sx::ByteView o = bv(p.o);
  Scratch user;
  user.b.assign(o.begin(), o.begin() + std::min<size_t>(32, o.size()));
  if (p.r == 2) {
    user.b = cos_rc4(key.view(), user.b);
  } else {
    Scratch k;
    // Undoes 20 RC4 passes, with the key XORed with 19 down to 0; at 0 the key is used as it is.
    for (int i = 19; i >= 0; --i) {
      k.b.assign(key.view().begin(), key.view().end());
      for (auto& b : k.b) b ^= static_cast<uint8_t>(i);
      user.b = cos_rc4(k.b, user.b);
    }
  }
  return cos_check_user_password(p, id, user.b, n);
}

// Both members empty means that the password gave no key. `malformed` is set only after the
// password has matched, when the wrapped key is too short.
struct R6Result {
  std::optional<SecretBytes> key;
  std::optional<std::string> malformed;
};

std::array<uint8_t, 32> cos_password_hash_r6(int64_t r, sx::ByteView password, sx::ByteView salt,
                                             sx::ByteView user) {
  auto h = sx::crypt_hash_r6(password, salt, user, static_cast<uint32_t>(r));
  return h.value_or(std::array<uint8_t, 32>{});
}

// Checks one password for revisions 5 and 6. Bytes 0 to 31 of /O or /U are a hash, 32 to 39 the
// salt for checking it, and 40 to 47 the salt for unwrapping the file key. Both strings must have
// at least 48 bytes, which the caller verifies first.
R6Result cos_check_password_r6(const CosEncryptParams& p, sx::ByteView password, bool owner) {
  R6Result out;
  sx::ByteView hashed = owner ? bv(p.o) : bv(p.u);
  // The owner hash also covers the first 48 bytes of /U, which ties the owner entry to the user
  // entry; the user hash takes nothing extra.
  sx::ByteView user = owner ? bv(p.u).subspan(0, 48) : sx::ByteView();
  auto h = cos_password_hash_r6(p.r, password, hashed.subspan(32, 8), user);
  const bool match = std::equal(h.begin(), h.end(), hashed.begin());
  wipe_array(h);
  if (!match) return out;
  sx::ByteView wrapped = owner ? bv(p.oe) : bv(p.ue);
  if (wrapped.size() < 32) {
    out.malformed = "/OE or /UE must be 32 bytes";
    return out;
  }
  // The same password is hashed again with the second salt. That result is not the file key but
  // the AES-256 key that unwraps it from /OE or /UE.
  auto k = cos_password_hash_r6(p.r, password, hashed.subspan(40, 8), user);
  auto aes = sx::aes256_expand_key(sx::ByteView(k.data(), 32));
  wipe_array(k);
  if (!aes) return out;
  const uint8_t iv[16] = {};
  Scratch fk;
  fk.b = sx::aes_cbc_decrypt(*aes, wrapped.subspan(0, 32), iv, false);
  wipe_key(*aes);
  out.key = SecretBytes(fk.b);
  return out;
}

// True if at least one crypt filter encrypts and each that does asks for its password only when an
// embedded file is opened. A filter without /AuthEvent counts against this, and filters with a
// plain method are ignored.
bool cos_efopen_only(const CosDocument& doc, const ParamReader& r) {
  bool any = false;
  for (const auto& [name, v] : crypt_filter_dicts(doc, r)) {
    const CosDictionary& d = *v->dict_or_stream_dict();
    ParamReader fr(doc, d);
    auto cfm = fr.get("CFM");
    const CosCryptMethod m = cfm_method(cfm.get());
    if (m == CosCryptMethod::Plain) continue;
    any = true;
    if (fr.name("AuthEvent", "") != "EFOpen") return false;
  }
  return any;
}

}  // namespace

// Ranges where the byte equals the code point are returned directly, and the rest are searched in
// the table. U+20AC becomes byte 0xA0, so U+00A0 itself has no byte and gives none, as does the
// invalid marker from `code_points`.
std::optional<uint8_t> pdfdoc_encode_char(uint32_t c) {
  if (c <= 0x17 || (c >= 0x20 && c <= 0x7F) || (c >= 0xA1 && c <= 0xFF))
    return static_cast<uint8_t>(c);
  for (const auto& d : kDocChars)
    if (d.code == c) return d.byte;
  return std::nullopt;
}

// Returns none both when the handler has been installed and when /Encrypt leads to no dictionary
// and the file is read as unencrypted; an error means that the file cannot be opened. The
// document's security and cache members are set only in the last step, so an error leaves them
// untouched.
std::optional<CosError> cos_security_open(CosDocument& doc, const CosObject& encrypt,
                                          const std::optional<std::string>& password) {
  // 1. The encryption dictionary.
  CosObjectRef holder;
  // For an indirect dictionary this points into the object that `holder` keeps alive, so `holder`
  // must last as long as `ed` and the reader built on it.
  const CosDictionary* ed = nullptr;
  std::optional<uint32_t> indirect;
  if (auto d = encrypt.as_dict()) {
    ed = d;
  } else if (auto r = encrypt.as_ref()) {
    auto loaded = cos_resolve_reference(doc, r->number, r->generation);
    if (loaded) {
      holder = *loaded;
      ed = holder->dict_or_stream_dict();
      if (ed) indirect = r->number;
    }
  }
  if (!ed) {
    doc.warnings->push_back(
        "the trailer names an /Encrypt dictionary that does not exist; reading the file as "
        "unencrypted");
    cos_dict_remove(doc.trailer, "Encrypt");
    return std::nullopt;
  }
  // 2. Parameters.
  ParamReader r(doc, *ed);
  CosEncryptParams p;
  p.filter = r.name("Filter", "");
  p.o = r.string("O");
  p.u = r.string("U");
  p.oe = r.string("OE");
  p.ue = r.string("UE");
  p.perms = r.string("Perms");
  for (const auto& [name, v] : crypt_filter_dicts(doc, r)) {
    ParamReader fr(doc, *v->dict_or_stream_dict());
    auto cfm = fr.get("CFM");
    p.crypt_filters.emplace_back(name, cfm_method(cfm.get()));
  }
  p.stm_f = r.name("StmF", "Identity");
  p.str_f = r.name("StrF", "Identity");
  p.eff = r.name("EFF", "");
  p.v = r.number("V", 0);
  p.r = r.number("R", 0);
  // Writers store /P either signed or as an unsigned 32-bit number. Keeping the low 32 bits makes
  // both equal: 4294967292 becomes -4.
  p.p = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(r.number("P", -1))));
  if (auto em = r.get("EncryptMetadata"); em && em->as_bool()) p.encrypt_metadata = *em->as_bool();
  // 3. Key length in bits.
  if (p.v > 4) {
    p.key_length = 256;
  } else if (p.v == 4) {
    p.key_length = 128;
    auto cf = r.get("CF");
    if (const CosDictionary* cfd = cf ? cf->dict_or_stream_dict() : nullptr) {
      if (const CosObject* std_cf = cos_dict_get(*cfd, "StdCF")) {
        auto sd = cos_resolve_shared(doc, *std_cf);
        if (const CosDictionary* sdd = sd->dict_or_stream_dict()) {
          if (const CosObject* l = cos_dict_get(*sdd, "Length")) {
            auto lv = cos_resolve_shared(doc, *l);
            // /Length in a crypt filter appears in bytes in some files and in bits in others.
            // Values below 33 are taken as bytes, so 16 becomes 128 bits and 128 stays as it is;
            // zero and negative values leave the default.
            if (auto n = cos_integral_value(*lv); n && *n > 0) p.key_length = *n < 33 ? *n * 8 : *n;
          }
        }
      }
    }
  } else {
    p.key_length = r.number("Length", 40);
  }
  // 4. Document identifier.
  std::string id;
  // Only the first element of /ID enters the key derivation. If it is missing or not a string the
  // identifier stays empty, and the password checks run with nothing in its place.
  if (const CosObject* idv = cos_dict_get(doc.trailer, "ID")) {
    auto ida = cos_resolve_shared(doc, *idv);
    if (auto a = ida->as_array(); a && !a->empty()) {
      auto first = cos_resolve_shared(doc, (*a)[0]);
      if (auto s = first->as_string(); s && !s->bytes.empty()) id = s->bytes;
    }
  }
  // 5. Objects never decrypted.
  auto unencrypted = std::make_shared<CosUnencryptedObjects>();
  {
    std::vector<CosReference> work;
    cos_collect_references(encrypt, work);
    if (const CosObject* idv = cos_dict_get(doc.trailer, "ID")) cos_collect_references(*idv, work);
    // Follows references outward from the encryption dictionary and /ID, whose strings are stored
    // in the clear and would be garbled by decryption. The walk stops once 64 numbers are
    // recorded.
    while (!work.empty() && unencrypted->numbers.size() <= 63) {
      CosReference ref = work.back();
      work.pop_back();
      if (unencrypted->numbers.count(ref.number)) continue;
      auto o = cos_resolve_reference(doc, ref.number, ref.generation);
      if (!o || (*o)->is_null() || (*o)->as_stream()) continue;
      // Recorded before its own references are queued, so objects that refer to each other in a
      // circle are visited once.
      unencrypted->numbers.insert(ref.number);
      cos_collect_references(**o, work);
    }
  }
  // 6. Handler selection.
  if (!p.filter.empty() && p.filter != "Standard")
    return CosError::unsupported(
        fmt::format("unsupported security handler: /Filter /{}", cos_lossy_utf8(p.filter)));
  std::optional<SecretBytes> key;
  const bool given = password.has_value();
  const std::string_view pw = password ? std::string_view(*password) : std::string_view();
  if (p.r >= 2 && p.r <= 4) {
    // 7. Revisions 2 to 4.
    int64_t bits = std::clamp<int64_t>(p.key_length, 40, 128);
    // Revision 2 has a fixed 40-bit key, whatever /Length says. Otherwise the clamp gives 5 to 16
    // bytes, so a /Length of 0 still yields 5.
    const size_t n = p.r == 2 ? 5 : static_cast<size_t>(bits / 8);
    std::vector<SecretBytes> candidates;
    {
      Scratch one;
      bool missing = false;
      for (uint32_t c : code_points(pw)) {
        auto b = pdfdoc_encode_char(c);
        if (!b) {
          missing = true;
          continue;
        }
        // Only 32 bytes are kept, but the loop runs to the end of the password so that a later
        // character without a byte still sets `missing`.
        if (one.b.size() < 32) one.b.push_back(*b);
      }
      candidates.emplace_back(sx::ByteView(one.b));
      // If some character cannot be encoded, the password's own bytes, at most 32, are tried as a
      // second candidate after the version with those characters dropped.
      if (missing) candidates.emplace_back(bv(pw).subspan(0, std::min<size_t>(32, pw.size())));
    }
    for (const auto& c : candidates) {
      // The owner check comes first for each candidate; both checks return the same kind of
      // result, the file key.
      key = check_owner(p, bv(id), c.view(), n);
      if (!key) key = cos_check_user_password(p, bv(id), c.view(), n);
      if (key) break;
    }
  } else if (p.r == 5 || p.r == 6) {
    // 8. Revisions 5 and 6.
    std::string prepared = sx::saslprep(pw).value_or(std::string(pw));
    if (prepared.size() > 127) prepared.resize(127);
    SecretBytes prep{std::string_view(prepared)};
    std::fill(prepared.begin(), prepared.end(), '\0');
    if (p.o.size() < 48 || p.u.size() < 48)
      return CosError::unsupported(
          "malformed encryption dictionary: /O and /U must be 48 bytes for R5/R6");
    // Tries the password as owner, then as user. A malformed entry ends the search with an error,
    // since it is reported only for a password that matched.
    for (bool owner : {true, false}) {
      R6Result res = cos_check_password_r6(p, prep.view(), owner);
      if (res.malformed)
        return CosError::unsupported("malformed encryption dictionary: " + *res.malformed);
      if (res.key) {
        key = std::move(res.key);
        break;
      }
    }
  } else {
    return CosError::unsupported(fmt::format("unsupported security handler: revision {}", p.r));
  }
  auto handler = std::make_shared<CosSecurityHandler>();
  handler->filters = cos_build_crypt_filters(p);
  // These choices matter only from /V 4 on. For lower versions `string_method` and
  // `cos_decrypt_object` use RC4 without looking at them.
  handler->string_method = cos_crypt_filter_method(handler->filters, p.str_f);
  handler->stream_method = cos_crypt_filter_method(handler->filters, p.stm_f);
  // Without /EFF, embedded files use the same filter as other streams.
  handler->embedded_file_method =
      cos_crypt_filter_method(handler->filters, p.eff.empty() ? p.stm_f : p.eff);
  if (!key) {
    // 9. Files whose only encryption is of embedded files open without a key.
    if (cos_efopen_only(doc, r) && p.v >= 4 && handler->string_method == CosCryptMethod::Plain &&
        handler->stream_method == CosCryptMethod::Plain) {
      // An empty password is treated here like none, so only a non-empty wrong one is refused.
      if (given && !pw.empty()) return CosError::simple(CosErrorKind::WrongPassword);
      // An empty key makes `cos_crypt_bytes` return data unchanged: the document is readable while
      // its embedded files stay encrypted.
      key = SecretBytes();
    } else {
      return CosError::simple(given ? CosErrorKind::WrongPassword : CosErrorKind::PasswordRequired);
    }
  }
  // 10. Installation.
  handler->params = std::move(p);
  handler->file_key = std::move(*key);
  doc.security = std::move(handler);
  doc.encrypt_object = indirect;
  doc.unencrypted_objects = std::move(unencrypted);
  // Objects cached while the handler was not yet installed were loaded without decryption, so both
  // caches are replaced by empty ones.
  doc.object_cache = std::make_shared<CosLocked<CosObjectCache>>();
  doc.object_stream_cache = std::make_shared<CosLocked<CosObjectStreamCache>>();
  return std::nullopt;
}

namespace {

// Makes the key for one object from the file key, the low three bytes of its number and the low
// two of its generation, so equal text in two objects encrypts differently. Object 258, generation
// 0, appends 02 01 00 00 00. AESV3 uses the file key directly.
SecretBytes cos_object_key(const CosSecurityHandler& h, CosCryptMethod m, uint32_t num,
                           uint16_t gen) {
  if (m == CosCryptMethod::AesV3) return h.file_key;
  Scratch in;
  in.b.assign(h.file_key.view().begin(), h.file_key.view().end());
  // With /V 4, a short RC4 file key is extended with zeros to 16 bytes before hashing, which also
  // raises the length of the resulting key.
  if (m == CosCryptMethod::Rc4 && h.params.v == 4 && in.b.size() < 16) in.b.resize(16, 0);
  // Measured before anything is appended, because the result length depends on the file key alone:
  // 5 bytes give a 10-byte key, and 11 or more give the maximum of 16.
  const size_t klen = in.b.size();
  in.b.push_back(static_cast<uint8_t>(num));
  in.b.push_back(static_cast<uint8_t>(num >> 8));
  in.b.push_back(static_cast<uint8_t>(num >> 16));
  in.b.push_back(static_cast<uint8_t>(gen));
  in.b.push_back(static_cast<uint8_t>(gen >> 8));
  if (m == CosCryptMethod::AesV2) in.b.insert(in.b.end(), {0x73, 0x41, 0x6C, 0x54});
  auto d = sx::md5_digest(in.b);
  SecretBytes key(sx::ByteView(d.data(), std::min<size_t>(klen + 5, 16)));
  wipe_array(d);
  return key;
}

// Number and generation of the enclosing indirect object. Strings nested at any depth are
// decrypted with these, since direct values have no number of their own.
struct StringContext {
  const CosSecurityHandler& h;
  uint32_t number;
  uint16_t generation;
};

CosCryptMethod string_method(const CosSecurityHandler& h) {
  return h.params.v < 4 ? CosCryptMethod::Rc4 : h.string_method;
}

CosObject cos_decrypt_value(const CosObject& v, const StringContext& ctx, int depth = 0);

// Without a document, references are not resolved and count as present, because a reference is not
// itself null. With one, `call` must be given and `resolved` receives the value.
bool present_not_null(const CosDocument* doc, const CosObject* v, CosObjectRef& resolved,
                      CosCall* call) {
  if (!v) return false;
  if (doc) {
    resolved = cos_resolve_budgeted(*doc, *v, *call);
    return !resolved->is_null();
  }
  return !v->is_null();
}

// `call` is the loading call's when `doc` is given.
bool cos_is_signature_dict(const CosDocument* doc, const CosDictionary& d, CosCall* call) {
  const CosObject* contents = cos_dict_get(d, "Contents");
  if (!contents || !contents->as_string()) return false;
  CosObjectRef r;
  if (present_not_null(doc, cos_dict_get(d, "Subtype"), r, call)) return false;
  const CosObject* type = cos_dict_get(d, "Type");
  if (present_not_null(doc, type, r, call)) {
    const CosObject& t = doc ? *r : *type;
    return t.is_name("Sig") || t.is_name("DocTimeStamp");
  }
  const CosObject* br = cos_dict_get(d, "ByteRange");
  if (!br) return false;
  if (doc) return cos_resolve_budgeted(*doc, *br, *call)->as_array() != nullptr;
  return br->as_array() != nullptr;
}

// Works on a copy, so the object passed in keeps its encrypted strings. Keys are names and are
// never encrypted; only the values are visited.
CosDictionary decrypt_dict(const CosDictionary& d, const StringContext& ctx, bool signature,
                           int depth) {
  CosDictionary out = d;
  for (auto& e : out.entries) {
    if (signature && e.key == "Contents" && e.value.as_string()) continue;
    e.value = cos_decrypt_value(e.value, ctx, depth + 1);
  }
  return out;
}

// Rebuilds a value with its strings decrypted. Arrays and dictionaries are descended into, while
// numbers, names and references come back as they are, as does anything nested deeper than 256
// levels.
CosObject cos_decrypt_value(const CosObject& v, const StringContext& ctx, int depth) {
  if (depth > 256) return v;
  if (auto s = v.as_string()) {
    CosBytes b =
        cos_crypt_bytes(ctx.h, string_method(ctx.h), ctx.number, ctx.generation, bv(s->bytes));
    // The `hex` flag is carried over so that the string keeps its notation.
    return CosObject(CosString{std::string(b.begin(), b.end()), s->hex});
  }
  if (auto a = v.as_array()) {
    CosArray out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(cos_decrypt_value(e, ctx, depth + 1));
    return CosObject(std::move(out));
  }
  if (auto d = v.as_dict())
    return CosObject(decrypt_dict(*d, ctx, cos_is_signature_dict(nullptr, *d, nullptr), depth));
  return v;
}

}  // namespace

// Returns a plain copy if there is no key or no cipher. For AES the first 16 bytes are the
// initialization vector, so shorter input cannot be decrypted and gives empty output.
CosBytes cos_crypt_bytes(const CosSecurityHandler& h, CosCryptMethod m, uint32_t num, uint16_t gen,
                         CosByteView bytes) {
  if (h.file_key.empty() || m == CosCryptMethod::Plain) return CosBytes(bytes.begin(), bytes.end());
  SecretBytes key = cos_object_key(h, m, num, gen);
  if (m == CosCryptMethod::Rc4) return cos_rc4(key.view(), bytes);
  if (bytes.size() < 16) return {};
  std::optional<sx::AesKey> aes;
  if (key.size() >= 32) {
    aes = sx::aes256_expand_key(key.view().subspan(0, 32));
  } else {
    Scratch k;
    k.b.assign(key.view().begin(), key.view().begin() + std::min<size_t>(16, key.size()));
    // AES-128 needs exactly 16 bytes, whereas an object key can be shorter: a 5-byte file key
    // gives 10, and the rest is filled with zeros.
    k.b.resize(16, 0);
    aes = sx::aes128_expand_key(k.b);
  }
  if (!aes) return {};
  CosBytes out = sx::aes_cbc_decrypt(*aes, bytes.subspan(16), bytes.data(), true);
  wipe_key(*aes);
  return out;
}

// Decrypts a whole indirect object. Dictionaries get the signature test with references resolved,
// other non-stream values go through `cos_decrypt_value`, and for streams the dictionary strings
// and the data are handled separately, possibly with different ciphers.
CosObject cos_decrypt_object(const CosDocument& doc, const CosSecurityHandler& h,
                             const CosObject& object, uint32_t number, uint16_t generation,
                             CosCall& call) {
  CosBudgetScope budget(call);
  StringContext ctx{h, number, generation};
  if (auto d = object.as_dict())
    return CosObject(decrypt_dict(*d, ctx, cos_is_signature_dict(&doc, *d, &call), 0));
  const CosStream* s = object.as_stream();
  if (!s) return cos_decrypt_value(object, ctx);
  CosObjectRef type;
  if (const CosObject* t = cos_dict_get(s->dictionary, "Type"))
    type = cos_resolve_budgeted(doc, *t, call);
  // Cross-reference streams are never encrypted, so decrypting one would destroy it.
  if (type && type->is_name("XRef")) return object;
  if (type && type->is_name("Metadata") && !h.params.encrypt_metadata) {
    // The copy keeps the stream's data as stored and changes only the strings in its dictionary,
    // which are encrypted even when the metadata itself is not.
    CosStream out = *s;
    out.dictionary = decrypt_dict(s->dictionary, ctx, false, 0);
    return CosObject(std::move(out));
  }
  const uint32_t skipped_before = call.budget_skipped;
  std::optional<std::string> crypt_name;
  if (const CosObject* f = cos_dict_get(s->dictionary, "Filter")) {
    auto fv = cos_resolve_budgeted(doc, *f, call);
    std::optional<size_t> index;
    if (fv->is_name("Crypt")) {
      index = 0;
    } else if (auto a = fv->as_array(); a && a->size() < 10) {
      // Finds the position of /Crypt, since its parameters sit at the same position in
      // /DecodeParms. With two filters and /Crypt second, index 1 selects the second parameter
      // entry. Arrays of ten or more filters are not searched.
      for (size_t i = 0; i < a->size(); ++i)
        if (cos_resolve_budgeted(doc, (*a)[i], call)->is_name("Crypt")) {
          index = i;
          break;
        }
    }
    if (index) {
      // A /Crypt filter without a usable /Name means /Identity, so the data is left unencrypted.
      crypt_name = "Identity";
      if (const CosObject* dp = cos_dict_get(s->dictionary, "DecodeParms")) {
        auto dpv = cos_resolve_budgeted(doc, *dp, call);
        CosObjectRef used;
        if (auto a = dpv->as_array()) {
          if (*index < a->size()) used = cos_resolve_budgeted(doc, (*a)[*index], call);
        } else if (*index == 0) {
          used = dpv;
        }
        if (used) {
          if (const CosDictionary* ud = used->dict_or_stream_dict()) {
            if (const CosObject* nm = cos_dict_get(*ud, "Name")) {
              auto nv = cos_resolve_budgeted(doc, *nm, call);
              if (nv->as_name()) crypt_name = nv->as_name()->bytes;
            }
          }
        }
      }
    }
  }
  // If the budget cut short any lookup above, the name found may rest on incomplete values. It is
  // dropped, and the choice falls back to the stream's type and the document default.
  if (call.budget_skipped != skipped_before) crypt_name.reset();
  CosCryptMethod method;
  // The order sets the precedence: old versions know only RC4, then the stream's own /Crypt filter
  // wins, then the embedded file method, then the general stream method.
  if (h.params.v < 4) {
    method = CosCryptMethod::Rc4;
  } else if (crypt_name) {
    method = cos_crypt_filter_method(h.filters, *crypt_name);
  } else if (type && type->is_name("EmbeddedFile")) {
    method = h.embedded_file_method;
  } else {
    method = h.stream_method;
  }
  CosStream out;
  out.dictionary = decrypt_dict(s->dictionary, ctx, false, 0);
  CosBytes data = cos_crypt_bytes(h, method, number, generation, cos_stream_raw(*s));
  // The decrypted bytes live in a new buffer of their own, so the range covers it from 0 to its
  // size and not the place in the file. AES output is shorter than its input, so the old bounds
  // would not fit.
  out.start = 0;
  out.end = data.size();
  out.buffer = std::make_shared<const CosBytes>(std::move(data));
  return CosObject(std::move(out));
}

}  // namespace folaria::cos
