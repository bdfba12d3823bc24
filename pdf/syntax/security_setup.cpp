// The standard security handler: reads /Encrypt and /ID, selects the scheme, reads the crypt
// filters, authenticates the password and builds the document's decryption handler.
#include <algorithm>
#include <string>

#include "pdf/base/encoding/utf8.h"
#include "pdf/syntax/crypt/crypt_keys.h"
#include "pdf/syntax/crypt_handler.h"
#include "pdf/syntax/object.h"
#include "pdf/syntax/xref.h"

namespace folaria::syntax {
namespace {

// Turns a trailer's /Encrypt dictionary and a password into a handler, an error, or neither when
// the document is to be read as stored. The setup function checks filter, version and key length,
// then tries password candidates until one yields a file key, with separate paths for revisions
// below 5 and from 5 up. That key, plus the crypt filter methods for versions 4 and 5, goes into a
// state object that the handler owns and hands to every decryption call.
class StandardCryptHandler final : public PdfCryptHandler {
 public:
  explicit StandardCryptHandler(PdfCryptState s) : s_(std::move(s)) {}
  std::optional<Bytes> decrypt_object_data(uint32_t num, uint32_t gen, ByteView data,
                                           CryptTarget target,
                                           std::string_view filter_name) const override {
    PdfCryptTarget t;
    switch (target) {
      case CryptTarget::String:
        t = PdfCryptTarget::string();
        break;
      case CryptTarget::Stream:
        t = PdfCryptTarget::stream();
        break;
      case CryptTarget::Named: {
        // The name comes from the file and may hold arbitrary bytes; names that are not valid
        // UTF-8 all reach decryption as the same fixed text.
        const ByteView b(reinterpret_cast<const uint8_t*>(filter_name.data()), filter_name.size());
        t = PdfCryptTarget::named(encoding::utf8_valid(b) ? std::string(filter_name)
                                                          : "{non-ascii key}");
        break;
      }
    }
    return pdf_decrypt_object_data(&s_, num, gen, data, t);
  }

 private:
  PdfCryptState s_;
};

// The error is converted by numeric value, so the two enums must keep matching numbers. No handler
// is set.
PdfSecuritySetup failure(PdfDecryptionKind k) {
  PdfSecuritySetup s;
  s.error = static_cast<PdfDecryptionError>(static_cast<uint8_t>(k));
  return s;
}

std::string_view key_text(const PdfName& n) {
  return {reinterpret_cast<const char*>(n.view().data()), n.view().size()};
}

std::optional<Bytes> string_bytes(const PdfDict& d, std::string_view key) {
  auto s = pdf_dict_get_string(d, key);
  if (!s) return std::nullopt;
  return Bytes(s->view().begin(), s->view().end());
}

// Gives nothing when /CFM is missing; both callers then skip that filter entry.
std::optional<PdfCryptMethod> cfm_of(const PdfDict& entry) {
  auto cfm = pdf_dict_get_name(entry, "CFM");
  if (!cfm) return std::nullopt;
  return pdf_crypt_method_from_name(key_text(*cfm));
}

PdfCryptFilterSet crypt_filters_read(const PdfDict& enc) {
  PdfCryptFilterSet set;
  if (auto cf = pdf_dict_get_dict(enc, "CF")) {
    for (const PdfName& k : (*cf)->keys()) {
      auto entry = pdf_dict_get_dict(**cf, key_text(k));
      if (!entry) continue;
      auto m = cfm_of(**entry);
      if (!m) continue;
      set.filters[pdf_name_as_str(k)] = *m;
    }
  }
  // Dropped even if /CF defines it, so a /StmF or /StrF naming Identity finds no entry below and
  // gets method None.
  set.filters.erase("Identity");
  // A missing key and a name without a usable /CF entry both give None. With /StmF /A and an entry
  // /A in the set, the stream method is the one that entry's /CFM named.
  auto method_of = [&](std::string_view key) {
    auto n = pdf_dict_get_name(enc, key);
    if (!n) return PdfCryptMethod::None;
    auto it = set.filters.find(pdf_name_as_str(*n));
    return it == set.filters.end() ? PdfCryptMethod::None : it->second;
  };
  set.stream_method = method_of("StmF");
  set.string_method = method_of("StrF");
  return set;
}

// After an empty password failed: a document whose only real crypt filters open embedded files
// is read as stored.
bool embedded_files_rule(const PdfDict& enc) {
  auto v = pdf_dict_get_u8(enc, "V");
  if (!v || *v < 4) return false;
  auto cf = pdf_dict_get_dict(enc, "CF");
  if (!cf) return false;
  std::vector<std::string> set;
  for (const PdfName& k : (*cf)->keys()) {
    auto entry = pdf_dict_get_dict(**cf, key_text(k));
    if (!entry) continue;
    auto m = cfm_of(**entry);
    // Filters that do not encrypt have no say in the rule; they neither satisfy nor break it.
    if (!m || *m == PdfCryptMethod::None) continue;
    auto ev = pdf_dict_get_name(**entry, "AuthEvent");
    // One encrypting filter with another /AuthEvent, or with none, is enough to rule the whole
    // document out.
    if (!ev || key_text(*ev) != "EFOpen") return false;
    set.push_back(pdf_name_as_str(k));
  }
  if (set.empty()) return false;
  auto in_set = [&](std::string_view key) {
    auto n = pdf_dict_get_name(enc, key);
    if (!n) return false;
    const std::string t = pdf_name_as_str(*n);
    return std::find(set.begin(), set.end(), t) != set.end();
  };
  // If streams or strings used one of the collected filters, reading them as stored would return
  // ciphertext.
  return !in_set("StmF") && !in_set("StrF");
}

// First string of /ID, or empty bytes when the array is absent or starts with something else.
// Setup goes on with the empty value, which enters the key derivation for revisions below 5.
Bytes first_id(const PdfDict& trailer) {
  auto arr = pdf_dict_get_array(trailer, "ID");
  if (!arr) return {};
  PdfArrayIter it(*arr);
  auto first = it.next_object();
  if (!first || first->index() != kString) return {};
  const auto& s = std::get<PdfString>(*first);
  return Bytes(s.view().begin(), s.view().end());
}

}  // namespace

PdfSecuritySetup pdf_security_setup(const PdfDict& trailer, ByteView password) {
  // An /Encrypt entry that cannot be read must not let an encrypted file open as plaintext.
  if (!trailer.contains("Encrypt")) return {};
  if (auto raw = trailer.value_reader("Encrypt")) {
    PdfReader r = *raw;
    pdf_skip_ws_and_comments(r);
    static constexpr std::string_view kNull = "null";
    if (r.len - r.pos >= 4 &&
        std::string_view(reinterpret_cast<const char*>(r.data + r.pos), 4) == kNull)
      return {};  // a null value is the same as no entry
  }
  auto enc_ref = pdf_dict_get_dict(trailer, "Encrypt");
  if (!enc_ref) return failure(PdfDecryptionKind::InvalidEncryption);
  const PdfDict& enc = **enc_ref;

  const Bytes id = first_id(trailer);
  auto filter = pdf_dict_get_name(enc, "Filter");
  if (!filter) return failure(PdfDecryptionKind::InvalidEncryption);
  if (key_text(*filter) != "Standard") return failure(PdfDecryptionKind::UnsupportedAlgorithm);
  auto v = pdf_dict_get_u8(enc, "V");
  if (!v) return failure(PdfDecryptionKind::InvalidEncryption);
  // Absent means true. The flag is an input to the file key for revisions below 5, so a wrong
  // default would make a correct password fail.
  const bool encrypt_metadata = pdf_dict_get_bool(enc, "EncryptMetadata").value_or(true);
  auto r = pdf_dict_get_u8(enc, "R");
  if (!r) return failure(PdfDecryptionKind::InvalidEncryption);

  // Key length in bits: fixed for versions 1 and 5, taken from /Length for 2 and 4 with defaults
  // of 40 and 128.
  uint32_t bits = 0;
  switch (*v) {
    case 1:
      bits = 40;
      break;
    case 2:
      bits = dict_get<ReadU16>(enc, "Length").value_or(40);
      break;
    case 4:
      bits = dict_get<ReadU16>(enc, "Length").value_or(128);
      break;
    case 5:
      bits = 256;
      break;
    default:
      return failure(PdfDecryptionKind::UnsupportedAlgorithm);
  }
  // Whole bytes: a /Length of 128 gives 16, while anything under 8 gives 0 and is refused. The
  // upper bound also refuses version 5 combined with revision 4 or lower, since 256 bits make 32
  // bytes.
  const size_t n = bits / 8;
  if (n == 0 || (*r <= 4 && n > 16)) return failure(PdfDecryptionKind::InvalidEncryption);

  const auto o = string_bytes(enc, "O");
  const auto u = string_bytes(enc, "U");
  const auto p = pdf_dict_get_integer(enc, "P");
  if (!o || !u || !p) return failure(PdfDecryptionKind::InvalidEncryption);

  std::optional<Bytes> key;
  // Keeps the reason of the latest failed candidate, which is what the caller gets if none
  // succeeds.
  PdfDecryptionKind last = PdfDecryptionKind::PasswordProtected;
  if (*r >= 5) {
    const auto oe = string_bytes(enc, "OE");
    const auto ue = string_bytes(enc, "UE");
    // Absent /OE or /UE is passed on as absent rather than as an empty string.
    const auto as_view = [](const std::optional<Bytes>& b) -> std::optional<ByteView> {
      if (!b) return std::nullopt;
      return ByteView(*b);
    };
    for (const SecretBytes& c : crypt_password_candidates_r6(password)) {
      KeyOrKind res = crypt_file_key_r6(*r, c.view(), *o, *u, as_view(oe), as_view(ue));
      if (auto* k = std::get_if<Bytes>(&res)) {
        key = std::move(*k);
        break;
      }
      last = std::get<PdfDecryptionKind>(res);
    }
  } else {
    // Each candidate as the user password, then as the owner password, whose key recovers the
    // user password from /O.
    for (const SecretBytes& c : crypt_password_candidates_r4(password)) {
      const SecretBytes as_owner = crypt_owner_user_password_r4(c.view(), *r, n, *o);
      for (const SecretBytes* user : {&c, &as_owner}) {
        Bytes fk = crypt_file_key_r4(user->view(), encrypt_metadata, *r, n, *o, *p, id);
        KeyOrKind res = crypt_check_user_r4(*r, id, *u, std::move(fk));
        if (auto* k = std::get_if<Bytes>(&res)) {
          key = std::move(*k);
          break;
        }
        last = std::get<PdfDecryptionKind>(res);
      }
      // The break above leaves only the user/owner loop; this one stops the remaining candidates.
      if (key) break;
    }
  }
  if (!key) {
    // The exception applies only to a password failure with an empty password. The empty result
    // carries neither error nor handler, unlike a failure.
    if (last == PdfDecryptionKind::PasswordProtected && password.empty() &&
        embedded_files_rule(enc))
      return {};
    return failure(last);
  }
  // Shorter version 4 keys are padded with zero bytes: a 5-byte key gains 11. Keys of 16 bytes or
  // more stay as they are.
  if (*v == 4 && key->size() < 16) key->resize(16, 0);

  PdfCryptState st;
  st.file_key = SecretBytes(ByteView(*key));
  // Overwrites the working key, so it must come after the state's file key is built from it.
  std::fill(key->begin(), key->end(), 0);
  // Versions 1 and 2 use one cipher throughout, so /CF, /StmF and /StrF are not read for them.
  if (*v == 1 || *v == 2) {
    st.kind = PdfCryptState::Kind::Rc4;
  } else {
    st.kind = *v == 4 ? PdfCryptState::Kind::FiltersV4 : PdfCryptState::Kind::FiltersV5;
    st.filters = crypt_filters_read(enc);
  }
  PdfSecuritySetup out;
  out.handler = std::make_shared<StandardCryptHandler>(std::move(st));
  return out;
}

}  // namespace folaria::syntax
