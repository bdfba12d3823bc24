#include "pdf/syntax/crypt/crypt_keys.h"

#include <gtest/gtest.h>

#include <string>

namespace folaria::syntax {
namespace {

ByteView text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
Bytes bytes_of(const SecretBytes& s) { return Bytes(s.view().begin(), s.view().end()); }

TEST(PasswordCandidates, PdfDocEncodingSecondCandidate) {
  struct Case {
    const char* what;
    std::string password;
    std::vector<Bytes> want;
  };
  const std::vector<Case> cases = {
      {"empty", "", {Bytes{}}},
      {"ascii only", "secret", {Bytes{'s', 'e', 'c', 'r', 'e', 't'}}},
      {"e acute and y diaeresis",
       "\xC3\xA9t\xC3\xBF",
       {Bytes{0xC3, 0xA9, 't', 0xC3, 0xBF}, Bytes{0xE9, 't', 0xFF}}},
      {"euro sign", "a\xE2\x82\xAC", {Bytes{'a', 0xE2, 0x82, 0xAC}, Bytes{'a', 0xA0}}},
      {"bullet, fi ligature, breve",
       "\xE2\x80\xA2\xEF\xAC\x81\xCB\x98",
       {Bytes{0xE2, 0x80, 0xA2, 0xEF, 0xAC, 0x81, 0xCB, 0x98}, Bytes{0x80, 0x93, 0x18}}},
      {"no-break space has no code", "a\xC2\xA0", {Bytes{'a', 0xC2, 0xA0}}},
      {"CJK has no code", "\xE4\xB8\xAD", {Bytes{0xE4, 0xB8, 0xAD}}},
      {"not UTF-8", "\xE9t\xE9", {Bytes{0xE9, 't', 0xE9}}},
  };
  for (const Case& c : cases) {
    const auto got = crypt_password_candidates_r4(text(c.password));
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(bytes_of(got[i]), c.want[i]) << c.what;
  }
}

TEST(PasswordCandidates, PdfDocEncoderFlagsUnmappedCharacters) {
  bool failed = false;
  size_t pos = 0;
  const std::string s = "\xC5\x81\xC2\x9F";  // U+0141 maps, U+009F has no code
  EXPECT_EQ(pdf_doc_encode_next(s, pos, failed), std::optional<uint8_t>(0x95));
  EXPECT_FALSE(failed);
  EXPECT_EQ(pdf_doc_encode_next(s, pos, failed), std::nullopt);
  EXPECT_TRUE(failed);
}

TEST(PasswordCandidates, SaslprepForRevisionSix) {
  // U+00A0 maps to a space and U+00AD to nothing: the prepared text comes first.
  auto c =
      crypt_password_candidates_r6(text("a\xC2\xA0"
                                        "b\xC2\xAD"));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(bytes_of(c[0]), (Bytes{'a', ' ', 'b'}));
  EXPECT_EQ(bytes_of(c[1]), (Bytes{'a', 0xC2, 0xA0, 'b', 0xC2, 0xAD}));
  // Already prepared: one candidate.
  c = crypt_password_candidates_r6(text("plain"));
  ASSERT_EQ(c.size(), 1u);
  // Not UTF-8: the raw bytes only.
  c = crypt_password_candidates_r6(text("\xFF\xFE"));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(bytes_of(c[0]), (Bytes{0xFF, 0xFE}));
  // A prohibited character makes preparation fail; the text is then used as it was.
  c = crypt_password_candidates_r6(text("a\x07"));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(bytes_of(c[0]), (Bytes{'a', 0x07}));
  // Long passwords are cut to 127 bytes.
  c = crypt_password_candidates_r6(Bytes(200, 'x'));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].size(), 127u);
}

TEST(ObjectKeys, InputBytesAndLength) {
  const Bytes key5 = {1, 2, 3, 4, 5};
  Bytes in = key5;
  in.insert(in.end(), {0x02, 0x01, 0x01, 0x03, 0x00});
  const auto h = md5_digest(in);
  EXPECT_EQ(crypt_object_key(key5, 65794, 3, false), Bytes(h.begin(), h.begin() + 10));
  EXPECT_EQ(crypt_object_key(key5, 16777217, 0, false), crypt_object_key(key5, 1, 0, false));
  EXPECT_EQ(crypt_object_key(Bytes(16, 9), 1, 0, false).size(), 16u);
  EXPECT_NE(crypt_object_key(Bytes(16, 9), 1, 0, true),
            crypt_object_key(Bytes(16, 9), 1, 0, false));
}

TEST(ObjectDecryption, MethodsByTarget) {
  PdfCryptState aes;
  aes.kind = PdfCryptState::Kind::FiltersV4;
  aes.file_key = SecretBytes(ByteView(Bytes(16, 3)));
  aes.filters.filters["StdCF"] = PdfCryptMethod::AESV2;
  aes.filters.stream_method = PdfCryptMethod::AESV2;
  aes.filters.string_method = PdfCryptMethod::AESV2;

  const Bytes sixteen(16, 0x55);
  EXPECT_EQ(pdf_decrypt_object_data(&aes, 4, 0, sixteen, PdfCryptTarget::string()), Bytes{});
  EXPECT_EQ(pdf_decrypt_object_data(&aes, 4, 0, Bytes(15), PdfCryptTarget::string()), std::nullopt);
  EXPECT_EQ(pdf_decrypt_object_data(&aes, 4, 0, Bytes(56), PdfCryptTarget::stream())->size() % 16,
            0u);
  // Identity is never a crypt filter entry: the data passes unchanged.
  EXPECT_EQ(pdf_decrypt_object_data(&aes, 4, 0, sixteen, PdfCryptTarget::named("Identity")),
            sixteen);

  // AES round trip through our own encryption with the object key.
  const Bytes okey = crypt_object_key(aes.file_key.view(), 7, 2, true);
  const auto k = aes128_expand_key(okey);
  ASSERT_TRUE(k);
  Bytes plain = {'h', 'e', 'l', 'l', 'o'};
  Bytes padded = plain;
  padded.insert(padded.end(), 11, 11);
  const uint8_t iv[16] = {9, 8, 7};
  Bytes enc(iv, iv + 16);
  const Bytes body = aes_cbc_encrypt_nopad(*k, padded, iv);
  enc.insert(enc.end(), body.begin(), body.end());
  EXPECT_EQ(pdf_decrypt_object_data(&aes, 7, 2, enc, PdfCryptTarget::named("StdCF")), plain);

  // A single-method handler uses RC4 whatever the target.
  PdfCryptState rc4;
  rc4.kind = PdfCryptState::Kind::Rc4;
  rc4.file_key = SecretBytes(ByteView(Bytes(5, 1)));
  const Bytes data = {1, 2, 3};
  const Bytes want = rc4_crypt(crypt_object_key(rc4.file_key.view(), 3, 0, false), data);
  EXPECT_EQ(pdf_decrypt_object_data(&rc4, 3, 0, data, PdfCryptTarget::named("Identity")), want);
  EXPECT_EQ(pdf_decrypt_object_data(&rc4, 3, 0, data, PdfCryptTarget::string()), want);
  EXPECT_EQ(pdf_decrypt_object_data(nullptr, 3, 0, data, PdfCryptTarget::string()), data);
}

TEST(FileKeys, RevisionSixNeedsLongStrings) {
  EXPECT_EQ(std::get<PdfDecryptionKind>(
                crypt_file_key_r6(6, Bytes{}, Bytes(47), Bytes(48), std::nullopt, std::nullopt)),
            PdfDecryptionKind::InvalidEncryption);
  EXPECT_EQ(std::get<PdfDecryptionKind>(
                crypt_file_key_r6(6, Bytes{}, Bytes(48), Bytes(48), std::nullopt, std::nullopt)),
            PdfDecryptionKind::PasswordProtected);
  EXPECT_EQ(std::get<PdfDecryptionKind>(crypt_check_user_r4(1, {}, Bytes(32), Bytes(5))),
            PdfDecryptionKind::InvalidEncryption);
  // Revision 2 needs a U of exactly 32 bytes.
  const Bytes key = crypt_file_key_r4(Bytes{}, true, 2, 5, Bytes(32), -4, Bytes{});
  EXPECT_EQ(std::get<PdfDecryptionKind>(crypt_check_user_r4(2, {}, Bytes(31), key)),
            PdfDecryptionKind::PasswordProtected);
}

}  // namespace
}  // namespace folaria::syntax
