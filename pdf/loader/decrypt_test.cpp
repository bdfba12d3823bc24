// Loading encrypted files: authentication outcomes, which crypt filter each string and stream
// takes, and streams that the raw text of an object must not cut short.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

#include "pdf/loader/crypt_filters.h"
#include "pdf/loader/reader.h"
#include "pdf/loader/security.h"
#include "pdf/syntax/crypt/crypto.h"
#include "testing/cos_pdf/cos_pdf_writer.h"

namespace folaria::loader {
namespace {
namespace sx = folaria::syntax;
using cos::testing::CosPdfWriter;

// The view does not own its bytes, so the string passed in must outlive every use of it; str() is
// the way back and makes a copy.
sx::ByteView bv(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string str(sx::ByteView b) { return std::string(b.begin(), b.end()); }
std::string hex(std::string_view s) {
  std::string h = "<";
  for (unsigned char c : s) h += fmt::format("{:02x}", c);
  return h + ">";
}

const uint8_t kPad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                          0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                          0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
const std::string kId = "0123456789abcdef";

// Runs RC4 twenty times, feeding each round's output into the next. Round i uses the key with
// every byte XORed with i, so the round with i = 0 uses the key as given. The key is copied afresh
// each round; changing it in place would let the XOR values build up.
sx::Bytes rc4_rounds(sx::ByteView key, sx::Bytes v, bool down) {
  for (int r = 0; r < 20; ++r) {
    const int i = down ? 19 - r : r;
    sx::Bytes k(key.begin(), key.end());
    for (uint8_t& b : k) b ^= static_cast<uint8_t>(i);
    v = sx::rc4_crypt(k, v);
  }
  return v;
}

// A revision 4 handler (128-bit key) whose user password is empty and owner password "o".
struct Handler {
  // The constructor fills these in dependency order: o goes into the file key, and the file key
  // encrypts u.
  std::string o, u, file_key;
  Handler() {
    // A short password is filled up to 32 bytes from the start of kPad: here "o" and then the
    // first 31 pad bytes.
    uint8_t pad[32];
    std::memcpy(pad, "o", 1);
    std::memcpy(pad + 1, kPad, 31);
    auto d = sx::md5_digest(sx::ByteView(pad, 32));
    for (int i = 0; i < 50; ++i) d = sx::md5_digest(sx::ByteView(d.data(), 16));
    // The text encrypted here is the padded user password. That password is empty, so it is kPad
    // unchanged.
    o = str(rc4_rounds(sx::ByteView(d.data(), 16), sx::Bytes(kPad, kPad + 32), false));
    // These values must agree with what v4_file writes: /Length 128, /R 4, /P -4, the same /O and
    // the same ID. A change on one side alone gives a file key that the loader does not derive
    // from the file.
    LoaderSecurityParams p;
    p.key_length = 128;
    p.revision = 4;
    p.owner_hash = o;
    p.permissions = -4;
    LoaderDocument doc;
    doc.trailer.insert("ID",
                       LoaderObject::array({LoaderObject::string(kId), LoaderObject::string(kId)}));
    file_key = str(std::get<SecretBytes>(loader_rc4_file_key(p, doc, {})).view());
    // The digest covers the pad and then the ID. Its 16 bytes, encrypted, are followed by 16 zero
    // bytes to make a 32-byte /U.
    sx::Bytes in(kPad, kPad + 32);
    in.insert(in.end(), kId.begin(), kId.end());
    auto h = sx::md5_digest(in);
    u = str(rc4_rounds(bv(file_key), sx::Bytes(h.begin(), h.end()), false)) + std::string(16, '\0');
  }
  // The key is derived from object number n and generation 0, so the result decrypts only inside
  // object n of that generation. Text made with aes(5, ...) has to be written in object 5.
  std::string aes(uint32_t n, const std::string& plain) const {
    const auto& f = *loader_aes128_crypt_filter();
    return std::get<std::string>(f.encrypt(f.compute_key(bv(file_key), n, 0).view(), plain));
  }
  // An AES string of object n whose decrypted last byte is 0: bad padding.
  std::string bad_padding(uint32_t n) const {
    const SecretBytes k = loader_aes128_crypt_filter()->compute_key(bv(file_key), n, 0);
    auto key = sx::aes128_expand_key(k.view());
    // The vector is fixed so that repeated calls give identical bytes; the test calls this again
    // to check that the string was left as read.
    const uint8_t iv[16] = {1};
    const std::string block(16, '\0');
    return std::string(reinterpret_cast<const char*>(iv), 16) +
           str(sx::aes_cbc_encrypt_nopad(*key, bv(block), iv));
  }
};

// Builds the whole test file. The strf text is pasted into the encryption dictionary and also
// decides whether object 5 holds encrypted or plain strings, so the two cannot disagree. Stream 4
// is encrypted in every case because /StmF is always /StdCF.
std::string v4_file(const Handler& h, const std::string& strf) {
  CosPdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  w.stream(4, "", h.aes(4, "stream four"));
  const bool strings_aes = strf.find("StdCF") != std::string::npos;
  const std::string s = strings_aes ? hex(h.aes(5, "secret")) : "(as written)";
  // The damaged string sits between two good ones, so the array shows both that earlier elements
  // are decrypted and that later ones are not reached.
  const std::string a = strings_aes ? "[" + hex(h.aes(5, "one")) + " " + hex(h.bad_padding(5)) +
                                          " " + hex(h.aes(5, "three")) + "]"
                                    : "[]";
  w.object(5, "<< /S " + s + " /A " + a + " >>");
  // Identity by name: the bytes, "endobj" among them, stay as they are.
  w.stream(6, " /Filter /Crypt /DecodeParms << /Name /Identity >>", "plain\nendobj\nstill plain");
  // A length that only the settling pass can use.
  const std::string seven = h.aes(7, "settled then decrypted");
  w.object(7, "<< /Length 8 0 R >>\nstream\n" + seven + "\nendstream");
  // The length is written as a real number. The 22 bytes of plain text pad to 32, and the 16-byte
  // vector makes 48, so this object reads "48.0".
  w.object(8, std::to_string(seven.size()) + ".0");
  w.object(
      9,
      "<< /Filter /Standard /V 4 /R 4 /Length 128 /CF << /StdCF << /CFM /AESV2 /Length 16 >> >> "
      "/StmF /StdCF " +
          strf + " /O " + hex(h.o) + " /U " + hex(h.u) + " /P -4 >>");
  w.xref_table(" /Root 1 0 R /Encrypt 9 0 R /ID [" + hex(kId) + hex(kId) + "]");
  return w.bytes();
}

// Without pw the reader's password stays unset, which is a different case from a password that is
// given and wrong; EncryptDictionaryInTheTrailer depends on the difference.
LoaderResult<LoaderDocument> read(const std::string& bytes, std::optional<std::string> pw = {}) {
  LoaderReader r;
  r.buffer = bytes;
  r.decode_limit = kLoaderDecodeLimit;
  if (pw) r.password = SecretBytes(std::string_view(*pw));
  return loader_read_document(r);
}

TEST(LoaderDecryption, CryptFilterVersionFour) {
  const Handler h;
  for (const char* strf : {"/StrF /Identity", "", "/StrF /StdCF"}) {
    auto d = read(v4_file(h, strf));
    ASSERT_TRUE(d) << strf << ": " << loader_error_display(d.error());
    ASSERT_TRUE(d->security) << strf;
    EXPECT_FALSE(d->trailer.contains("Encrypt"));
    EXPECT_FALSE(d->objects.count({9, 0})) << "the encryption dictionary is gone";
    EXPECT_EQ(d->objects.at({4, 0}).as_stream()->content, "stream four") << strf;
    const LoaderDictionary& five = *d->objects.at({5, 0}).as_dict();
    if (std::string(strf).find("StdCF") == std::string::npos) {
      // An absent /StrF or /Identity means Identity: strings stay as written.
      EXPECT_EQ(five.find("S")->as_string()->bytes, "as written") << strf;
    } else {
      EXPECT_EQ(five.find("S")->as_string()->bytes, "secret");
      // Decrypted, the last element would be the 5 bytes of "three"; as read it is 16 bytes of
      // vector plus a 16-byte block.
      const LoaderArray& a = *five.find("A")->as_array();
      EXPECT_EQ(a[0].as_string()->bytes, "one");
      EXPECT_EQ(a[1].as_string()->bytes, h.bad_padding(5)) << "left as read";
      // After a failure the rest stays as read: still the vector and one block.
      EXPECT_EQ(a[2].as_string()->bytes.size(), 32u);
    }
    const LoaderStream& six = *d->objects.at({6, 0}).as_stream();
    EXPECT_EQ(six.content, "plain\nendobj\nstill plain") << strf;
    // 5 + 1 + 6 + 1 + 11 = 24 bytes, counting both line breaks. A stream cut at the inner "endobj"
    // would be shorter.
    EXPECT_EQ(*six.dictionary.find("Length")->as_int(), 24);
    EXPECT_EQ(d->objects.at({7, 0}).as_stream()->content, "settled then decrypted") << strf;
  }
}

TEST(LoaderDecryption, AuthenticationOutcomes) {
  const Handler h;
  std::string file = v4_file(h, "");
  // The same handler with the user password "u": written by hand is not needed; qpdf makes one.
  auto empty = read(file, std::string("anything"));
  ASSERT_TRUE(empty) << "an empty user password opens whatever password is given";
  auto owner = read(file, std::string("o"));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->objects.at({4, 0}).as_stream()->content, "stream four");

  // The replacement has the same 17 characters as the text it replaces, which keeps every later
  // byte at the offset recorded in the cross-reference table. The same holds for the renamed key
  // below.
  std::string custom = file;
  custom.replace(custom.find("/Filter /Standard"), 17, "/Filter /Custom__");
  auto c = read(custom);
  ASSERT_FALSE(c);
  EXPECT_EQ(loader_error_display(c.error()), "unsupported security handler");
  std::string no_filter = file;
  no_filter.replace(no_filter.find("/Filter /Standard"), 17, "/Fxxxxx /Standard");
  auto nf = read(no_filter);
  ASSERT_FALSE(nf);
  EXPECT_EQ(loader_error_display(nf.error()), "missing required dictionary key \"Filter\"");
}

TEST(LoaderDecryption, EncryptDictionaryInTheTrailer) {
  CosPdfWriter w;
  w.object(1, "<< /Type /Catalog >>");
  // The dictionary is written directly in the trailer and has no /O or /U entry.
  w.xref_table(" /Root 1 0 R /Encrypt << /Filter /Standard /V 2 /R 3 >>");
  // With no password given, the read still succeeds but yields a locked document: no objects, no
  // security state, and /Encrypt kept in the trailer, whereas a decrypted document loses that key.
  auto none = read(w.bytes());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->objects.empty());
  EXPECT_TRUE(none->trailer.contains("Encrypt"));
  EXPECT_FALSE(none->security);
  // The same bytes with a password that does not authenticate are an error, not a locked document.
  auto given = read(w.bytes(), std::string("pw"));
  ASSERT_FALSE(given);
  EXPECT_EQ(loader_error_display(given.error()), "invalid password for encrypted PDF");
}

}  // namespace
}  // namespace folaria::loader
