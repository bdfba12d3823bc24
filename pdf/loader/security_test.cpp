// The standard security handler and the crypt filters: reading the parameters, preparing
// passwords, owner and user checks, file and object keys, and AES and RC4 on their edges.
#include "pdf/loader/security.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pdf/loader/crypt_filters.h"
#include "pdf/loader/parser.h"
#include "pdf/loader/reader.h"
#include "pdf/syntax/crypt/crypto.h"
#include "testing/cos_pdf/cos_pdf_writer.h"

namespace folaria::loader {
namespace {
namespace fs = std::filesystem;
namespace sx = folaria::syntax;

// The view owns nothing. Passing a temporary string is fine within one call, since it lives until
// the end of the full expression.
sx::ByteView bv(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string str(sx::ByteView b) { return std::string(b.begin(), b.end()); }
// If the result holds an error, std::get throws and the test fails there.
std::string str(const LoaderCryptResult& r) { return std::get<std::string>(r); }
// Success gives an empty optional, which never equals an expected error kind.
std::optional<DecryptionErrorKind> kind(const LoaderCryptResult& r) {
  if (auto* e = std::get_if<DecryptionError>(&r)) return e->kind;
  return std::nullopt;
}

TEST(LoaderCryptFilters, ObjectKeys) {
  const std::string five = "\x01\x02\x03\x04\x05", sixteen(16, '\x07');
  // An object key has five bytes more than the file key, up to 16: 5 + 5 = 10, while 16 + 5 is
  // capped at 16 below.
  EXPECT_EQ(loader_rc4_crypt_filter()->compute_key(bv(five), 12, 0).size(), 10u);
  EXPECT_EQ(loader_aes128_crypt_filter()->compute_key(bv(five), 12, 0).size(), 10u);
  EXPECT_EQ(loader_rc4_crypt_filter()->compute_key(bv(sixteen), 12, 0).size(), 16u);
  // The AES-256 and identity filters hand the file key back unchanged, whatever the object number.
  EXPECT_EQ(str(loader_aes256_crypt_filter()->compute_key(bv(sixteen), 12, 0).view()), sixteen);
  EXPECT_EQ(str(loader_identity_crypt_filter()->compute_key(bv(five), 12, 0).view()), five);
  // The salt makes the AES key differ from the RC4 key of the same object.
  EXPECT_NE(str(loader_rc4_crypt_filter()->compute_key(bv(five), 12, 0).view()),
            str(loader_aes128_crypt_filter()->compute_key(bv(five), 12, 0).view()));
}

TEST(LoaderCryptFilters, AesEdges) {
  const auto& aes = *loader_aes128_crypt_filter();
  const std::string key(16, 'k');
  // Sixteen bytes are the vector alone, with no data behind it, so the result is empty, as it is
  // for no input at all.
  EXPECT_EQ(str(aes.decrypt(bv(key), std::string(16, 'i'))), "");
  EXPECT_EQ(str(aes.decrypt(bv(key), "")), "");
  // One byte after the vector is not a whole block.
  EXPECT_EQ(kind(aes.decrypt(bv(key), std::string(17, 'i'))),
            DecryptionErrorKind::InvalidCiphertextLength);
  // Both the key and the data have a wrong length here; the key is reported, which shows that it
  // is checked first.
  EXPECT_EQ(kind(aes.decrypt(bv(std::string(24, 'k')), std::string(17, 'i'))),
            DecryptionErrorKind::InvalidKeyLength);
  EXPECT_EQ(kind(loader_aes256_crypt_filter()->decrypt(bv(key), std::string(32, 'i'))),
            DecryptionErrorKind::InvalidKeyLength);
  for (const std::string& plain :
       {std::string("short"), std::string(16, 'x'), std::string(40, 'y')}) {
    const std::string c = str(aes.encrypt(bv(key), plain));
    // The vector takes 16 bytes and padding always adds at least one: 5 bytes give 32, 16 give 48
    // and 40 give 64.
    EXPECT_EQ(c.size(), 16 + (plain.size() / 16 + 1) * 16);
    EXPECT_EQ(str(aes.decrypt(bv(key), c)), plain);
    EXPECT_NE(c, str(aes.encrypt(bv(key), plain))) << "a fresh vector each time";
  }
  // Last blocks encrypted without padding: the decrypted ending decides.
  auto k = sx::aes128_expand_key(bv(key));
  // The vector is put in front of the blocks, where decrypt expects to find it.
  const uint8_t iv[16] = {9};
  auto with_ending = [&](const std::string& block) {
    const sx::Bytes body = sx::aes_cbc_encrypt_nopad(*k, bv(block), iv);
    return std::string(reinterpret_cast<const char*>(iv), 16) + str(body);
  };
  // A final zero byte is no valid padding count.
  EXPECT_EQ(kind(aes.decrypt(bv(key), with_ending(std::string(15, 'a') + '\0'))),
            DecryptionErrorKind::InvalidPadding);
  // The last byte asks for five padding bytes, but the four before it are letters.
  EXPECT_EQ(kind(aes.decrypt(bv(key), with_ending(std::string(15, 'a') + '\x05'))),
            DecryptionErrorKind::InvalidPadding);
  // Five bytes of value 5 are removed, which leaves 16 - 5 = 11 letters.
  EXPECT_EQ(str(aes.decrypt(bv(key), with_ending(std::string(11, 'a') + std::string(5, '\x05')))),
            std::string(11, 'a'));
  // A whole block of padding is removed, which leaves the first block untouched.
  EXPECT_EQ(str(aes.decrypt(bv(key), with_ending(std::string(16, 'b') + std::string(16, '\x10')))),
            std::string(16, 'b'));
}

// RC4 XORs the data with a stream that depends on the key alone, so the same call encrypts and
// decrypts.
TEST(LoaderCryptFilters, Rc4TwiceIsTheIdentity) {
  const std::string key = "\x01\x02\x03\x04\x05", data = "attack at dawn, twice over";
  const auto& rc4 = *loader_rc4_crypt_filter();
  const std::string once = str(rc4.decrypt(bv(key), data));
  EXPECT_NE(once, data);
  EXPECT_EQ(str(rc4.decrypt(bv(key), once)), data);
}

// Builds just enough of a document for the handler: object 9 holds the encryption dictionary and
// the trailer refers to it. The first /ID string has 16 bytes. Both parse results are used
// unchecked, so the text passed in must parse.
LoaderDocument with_encrypt(const std::string& dict, const std::string& trailer_extra = "") {
  LoaderDocument d;
  LoaderParseLimits limits;
  std::string_view s = dict;
  d.objects[{9, 0}] = *loader_parse_object(s, limits);
  std::string t =
      "<< /Encrypt 9 0 R /ID [<00112233445566778899aabbccddeeff> <00>]" + trailer_extra + " >>";
  std::string_view ts = t;
  LoaderParseLimits tl;
  d.trailer = *loader_parse_dictionary(ts, tl);
  return d;
}

TEST(LoaderCryptFilters, MapOfCf) {
  auto d = with_encrypt(
      "<< /CF << /A << /CFM /AESV2 >> /B << /Type /Foo /CFM /V2 >> /C << /Type /CryptFilter >> "
      "/D << /CFM /None >> /E << /CFM /AESV3 /Type /CryptFilter >> /F 3 >> >>");
  const auto m = loader_crypt_filters(d);
  // Three of six entries survive. B has a foreign /Type, D names /None, and F is not a dictionary.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_STREQ(m.at("A")->method_name(), "AESV2");
  // C has no /CFM and becomes the identity filter instead of being dropped.
  EXPECT_STREQ(m.at("C")->method_name(), "Identity");
  EXPECT_STREQ(m.at("E")->debug_name(), "Aes256CryptFilter");
  d.objects[{10, 0}] = LoaderObject::dictionary({});
  EXPECT_TRUE(loader_crypt_filters(with_encrypt("<< /CF 10 0 R >>")).empty());
}

// Revisions up to 4 require exactly 32 bytes for each hash.
const std::string o32(32, 'o'), u32(32, 'u');
// Hex strings keep arbitrary bytes clear of the escapes and brackets of literal strings.
std::string hex(const std::string& s) {
  std::string h = "<";
  for (unsigned char c : s) h += fmt::format("{:02x}", c);
  return h + ">";
}

TEST(LoaderSecurityParams, ReadingRules) {
  const std::string base = " /O " + hex(o32) + " /U " + hex(u32) + " /P -4";
  // The 127-byte /O is longer than needed on purpose: it must be accepted and cut to 48 bytes,
  // which the loop checks. /Perms is left out so that cases can add it or go without.
  const std::string r6 = " /O " + hex(std::string(127, 'o')) + " /U " + hex(std::string(48, 'u')) +
                         " /OE " + hex(std::string(32, 'e')) + " /UE " + hex(std::string(32, 'e')) +
                         " /P -4";
  struct Case {
    std::string dict;
    std::string outcome;  // "ok:KEYBITS", a DecryptionError kind number as "d:N", or an error text
  };
  // Kinds are compared as numbers in text form, which lets one string field hold every sort of
  // outcome.
  auto d = [](DecryptionErrorKind k) { return "d:" + std::to_string(static_cast<int>(k)); };
  // Each case breaks one rule. The negative and the non-numeric /Length are refused before /V is
  // read, so they show up as loader errors, not as decryption kinds.
  const Case cases[] = {
      {"/V 2 /R 3 /Length 128" + base, "ok:128"},
      {"/V 2 /R 3 /Length 41" + base, d(DecryptionErrorKind::InvalidKeyLength)},
      {"/V 2 /R 3 /Length 136" + base, d(DecryptionErrorKind::InvalidKeyLength)},
      {"/V 1 /R 2 /Length 128" + base, d(DecryptionErrorKind::InvalidKeyLength)},
      {"/V 1 /R 2" + base, "ok:none"},
      {"/V 4 /R 4" + base, "ok:128"},
      {"/V 3 /R 3" + base, d(DecryptionErrorKind::UnsupportedVersion)},
      {"/V 6 /R 3" + base, d(DecryptionErrorKind::InvalidVersion)},
      {"/V -1 /R 3" + base, d(DecryptionErrorKind::InvalidVersion)},
      {"/R 3" + base, d(DecryptionErrorKind::MissingVersion)},
      {"/V 2 /R 3 /Length -8" + base, "converting integer"},
      {"/V 2 /R 3 /Length /X" + base,
       "object has wrong type; expected type Integer but found type Name"},
      {"/V 4 /R 4 /O " + hex(std::string(33, 'o')) + " /U " + hex(u32) + " /P 0",
       d(DecryptionErrorKind::InvalidHashLength)},
      {"/V 4 /R 4 /O 12 0 R /U " + hex(u32) + " /P 0", d(DecryptionErrorKind::InvalidType)},
      {"/V 5 /R 6 /Perms " + hex(std::string(16, 'p')) + r6, "ok:256"},
      {"/V 5 /R 6" + r6, d(DecryptionErrorKind::InvalidCiphertextLength)},
      {"/V 5 /R 6 /Perms " + hex(std::string(16, 'p')) + " /O " + hex(std::string(48, 'o')) +
           " /U " + hex(std::string(48, 'u')) + " /OE " + hex(std::string(31, 'e')) + " /UE " +
           hex(std::string(32, 'e')) + " /P 0",
       d(DecryptionErrorKind::InvalidCiphertextLength)},
      {"/V 2 /R 3 /EncryptMetadata 1" + base, d(DecryptionErrorKind::InvalidType)},
      {"/V 2 /R 3 /O " + hex(o32) + " /U " + hex(u32), d(DecryptionErrorKind::MissingPermissions)},
  };
  for (const Case& c : cases) {
    auto p = loader_read_security_params(with_encrypt("<< " + c.dict + " >>"));
    std::string got;
    if (p) {
      // A missing length is told apart from a number because /V 1 without /Length leaves the field
      // empty.
      got = "ok:" + (p->key_length ? std::to_string(*p->key_length) : std::string("none"));
      if (p->revision == 6) {
        EXPECT_EQ(p->owner_hash.size(), 48u);
      }
    } else if (p.error().kind == LoaderErrorKind::DecryptionFailed) {
      got = d(p.error().decryption.kind);
    } else {
      got = loader_error_display(p.error());
    }
    EXPECT_EQ(got, c.outcome) << c.dict;
  }
}

TEST(LoaderSecurityKeys, RevisionTwoIgnoresTheLengthAndTheIdIsRequired) {
  const std::string base = " /O " + hex(o32) + " /U " + hex(u32) + " /P -4";
  // The length is valid for /V 2 and is stored as 128, yet the revision 2 key below still has 5
  // bytes.
  auto doc = with_encrypt("<< /V 2 /R 2 /Length 128" + base + " >>");
  auto p = loader_read_security_params(doc);
  ASSERT_TRUE(p);
  auto k = loader_rc4_file_key(*p, doc, bv(""));
  ASSERT_TRUE(std::holds_alternative<SecretBytes>(k));
  EXPECT_EQ(std::get<SecretBytes>(k).size(), 5u);
  auto no_id = doc;
  // Only the trailer of the copy changes; the parameters were read earlier and stay usable.
  no_id.trailer.remove("ID");
  p->revision = 3;
  auto missing = loader_rc4_file_key(*p, no_id, bv(""));
  ASSERT_TRUE(std::holds_alternative<DecryptionError>(missing));
  EXPECT_EQ(std::get<DecryptionError>(missing).kind, DecryptionErrorKind::MissingFileId);
  // A reference in place of the array is not followed, so it counts as a wrong type and not as a
  // missing ID.
  no_id.trailer.insert("ID", LoaderObject::reference({4, 0}));
  auto ref = loader_rc4_file_key(*p, no_id, bv(""));
  EXPECT_EQ(std::get<DecryptionError>(ref).kind, DecryptionErrorKind::InvalidType);
}

TEST(LoaderSecurityPasswords, Preparation) {
  // U+00E9 is encoded as its own code, while the euro sign on the next line goes through the table
  // to A0.
  EXPECT_EQ(str(loader_pdfdoc_password("\xC3\xA9")), "\xE9");
  EXPECT_EQ(str(loader_pdfdoc_password("\xE2\x82\xAC")), "\xA0");
  EXPECT_EQ(str(loader_pdfdoc_password("\t")), "");
  // The no-break space and the character outside the basic plane have no byte and vanish. The
  // literal is split because a hex escape takes in every hex digit after it, and b is one.
  EXPECT_EQ(str(loader_pdfdoc_password("a\xC2\xA0"
                                       "b\xF0\x9F\x98\x80"
                                       "c")),
            "abc");
  auto ascii = loader_saslprep_password("plain ASCII ~");
  EXPECT_EQ(std::get<std::string>(ascii), "plain ASCII ~");
  EXPECT_EQ(std::get<std::string>(loader_saslprep_password("")), "");
  // Split for the same reason: unsplit, the b would become part of the escape.
  auto bell = loader_saslprep_password(
      "a\x07"
      "b");
  ASSERT_TRUE(std::holds_alternative<DecryptionError>(bell));
  EXPECT_EQ(std::get<DecryptionError>(bell).kind, DecryptionErrorKind::SaslPrepFailed);
  EXPECT_NE(std::get<DecryptionError>(bell).detail.find("U+0007"), std::string::npos);
  // Non-ASCII spaces map to a space; the result is cut to 127 bytes.
  EXPECT_EQ(std::get<std::string>(loader_saslprep_password("a\xC2\xA0"
                                                           "b")),
            "a b");
  // The input has 2 + 200 = 202 bytes, so the cut is certain to apply.
  EXPECT_EQ(
      std::get<std::string>(loader_saslprep_password("\xC3\xA9" + std::string(200, 'x'))).size(),
      127u);
}

// Returns what the command prints and does not look at its exit status. An empty string can also
// mean that it could not be started.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A file that qpdf encrypted, read without a password: the encryption dictionary and trailer.
LoaderDocument encrypted_by_qpdf(const std::string& args) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("loader_sec_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "in.pdf", std::ios::binary) << cos::testing::cos_simple_document(1);
  run("qpdf " + args + " '" + (dir / "in.pdf").string() + "' '" + (dir / "out.pdf").string() +
      "' 2>&1");
  // If qpdf is missing or refuses the arguments, there is no output file, the buffer stays empty
  // and the read below fails the test.
  std::ifstream f(dir / "out.pdf", std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  fs::remove_all(dir);
  const std::string bytes = s.str();
  LoaderReader r;
  r.buffer = bytes;
  auto d = loader_read_document(r);
  EXPECT_TRUE(d) << args;
  // An empty document stands for failure, because ASSERT macros cannot be used in a function that
  // returns a value. Callers therefore assert that there are objects before going on.
  return d ? std::move(*d) : LoaderDocument();
}

// Runs the whole path from password to key and folds each outcome into one string, so that tests
// can compare keys and errors alike. Authentication failures start with "error: ", key failures
// with "key error ".
std::string key_of(const LoaderDocument& d, const std::string& pw) {
  auto kp = loader_authenticate_password(d, pw);
  if (!kp) return "error: " + loader_error_display(kp.error());
  auto p = loader_read_security_params(d);
  // The parameters can be used unchecked, since authentication has just read the same ones with
  // success.
  auto k = loader_compute_file_key(*p, d, *kp);
  if (auto* e = std::get_if<DecryptionError>(&k))
    return "key error " + std::to_string(static_cast<int>(e->kind));
  return str(std::get<SecretBytes>(k).view());
}

// The reference points into the document, so an insert through it changes what the next key_of
// call reads.
LoaderDictionary& encrypt_dict(LoaderDocument& d) {
  return *d.objects.at(*d.trailer.find("Encrypt")->as_ref()).as_dict();
}

TEST(LoaderSecurityKeys, OwnerAndUserGiveOneKey) {
  // The five option sets cover revisions 2, 3, 4, 5 and 6 in this order, so both ways of checking
  // a password are run.
  for (const char* args :
       {"--allow-weak-crypto --encrypt u o 40 --",
        "--allow-weak-crypto --encrypt u o 128 --use-aes=n --", "--encrypt u o 128 --use-aes=y --",
        "--encrypt u o 256 --force-R5 --", "--encrypt u o 256 --"}) {
    LoaderDocument d = encrypted_by_qpdf(args);
    ASSERT_FALSE(d.objects.empty()) << args;
    const std::string user = key_of(d, "u"), owner = key_of(d, "o");
    EXPECT_EQ(user.rfind("error", 0), std::string::npos) << args << ": " << user;
    // The two passwords take different paths and must still end at the same file key.
    EXPECT_EQ(user, owner) << args;
    EXPECT_EQ(key_of(d, "wrong"), "error: decryption error") << args;
  }
}

TEST(LoaderSecurityKeys, PermsIsCheckedOnTheUserPathOnly) {
  LoaderDocument d = encrypted_by_qpdf("--encrypt u o 256 --");
  ASSERT_FALSE(d.objects.empty());
  const std::string key = key_of(d, "u");
  auto params = loader_read_security_params(d);
  ASSERT_TRUE(params);
  // Decrypt /Perms, change one byte, encrypt it back.
  auto k = sx::aes256_expand_key(bv(key));
  auto perms_with = [&](size_t at, uint8_t v) {
    uint8_t block[16];
    sx::aes_decrypt_block(*k, reinterpret_cast<const uint8_t*>(params->permissions_check.data()),
                          block);
    block[at] = v;
    uint8_t out[16];
    sx::aes_encrypt_block(*k, block, out);
    // Each variant works on a copy, which leaves the original block in place for the next one.
    LoaderDocument copy = d;
    encrypt_dict(copy).insert("Perms",
                              LoaderObject::string(std::string(reinterpret_cast<char*>(out), 16)));
    return copy;
  };
  // Byte 8 is the metadata flag, so 'F' contradicts the dictionary and the user path fails. Byte 3
  // is the top byte of the permissions, which loader_check_perms does not compare, so changing it
  // does no harm.
  const LoaderDocument wrong_t = perms_with(8, 'F'), high_byte = perms_with(3, 0x12);
  EXPECT_EQ(
      key_of(wrong_t, "u"),
      "key error " + std::to_string(static_cast<int>(DecryptionErrorKind::IncorrectPassword)));
  EXPECT_EQ(key_of(wrong_t, "o"), key) << "the owner path takes /OE and skips /Perms";
  EXPECT_EQ(key_of(high_byte, "u"), key);
  LoaderDocument damaged = d;
  // Sixteen bytes satisfy the length rule for /Perms, so the parameters still read and the owner
  // path gives the same key.
  encrypt_dict(damaged).insert("Perms", LoaderObject::string(std::string(16, '\0')));
  EXPECT_EQ(key_of(damaged, "o"), key);
}

}  // namespace
}  // namespace folaria::loader
