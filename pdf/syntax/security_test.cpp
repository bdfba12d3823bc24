// Opening encrypted documents: qpdf-encrypted fixtures at every scheme it writes, and
// hand-written encryption dictionaries for the failure kinds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "pdf/syntax/document.h"
#include "testing/pdf/test_pdf_writer.h"

namespace folaria::syntax {
namespace {

namespace fs = std::filesystem;
using testing::PdfWriter;

// Checks which password opens an encrypted PDF and which error is reported when none does. The
// parameterised suite writes a plain PDF, has the qpdf command line tool encrypt it, and opens the
// result; the second test builds files in memory around hand-written encryption dictionaries. Both
// routes hand raw bytes to open_bytes and then judge the PdfOpenResult. The qpdf cases share one
// temporary directory and one plain input file, both made on first use, so qpdf must be on the
// PATH.
constexpr const char* kContent = "BT /F1 12 Tf 20 100 Td (Hello secret world) Tj ET";

// The objects refer to each other by number: catalog 1, page tree 2, page 3, content stream 4,
// info 5. The title and kContent are what the qpdf test looks for after decryption, so a change
// here must be matched there.
std::string plain_document() {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>");
  w.stream(4, "", kContent);
  w.object(5, "<< /Title (Orvanta test title) /Author (Ada Lovelace) >>");
  w.xref_table("/Root 1 0 R /Info 5 0 R");
  return w.bytes();
}

struct TempDir {
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/security_test_XXXXXX";
    // On failure mkdtemp returns null and path stays empty, which the destructor checks before
    // removing anything.
    if (const char* d = mkdtemp(tmpl)) path = d;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

const fs::path& temp_dir() {
  // Made on the first call and destroyed at normal process exit, so the files outlive each single
  // test and are removed together.
  static TempDir d;
  return d.path;
}

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // The empty braces are the end-of-stream iterator. A file that cannot be opened gives an empty
  // string.
  return {std::istreambuf_iterator<char>(f), {}};
}

// qpdf's encryption of the plain document with the given options (shell words).
std::string qpdf_encrypt(const std::string& name, const std::string& options) {
  const fs::path plain = temp_dir() / "plain.pdf";
  // Written once per process and reused by later cases. The temporary stream closes at the end of
  // this statement, so the file is complete before qpdf reads it.
  if (!fs::exists(plain)) std::ofstream(plain, std::ios::binary) << plain_document();
  const fs::path out = temp_dir() / (name + ".pdf");
  // The options go through the shell unescaped, which lets a row write '' for an empty password.
  // Case rc4_40 runs qpdf --allow-weak-crypto --encrypt user owner 40 -- plain.pdf rc4_40.pdf,
  // with full paths; the -- ends the encryption options.
  const std::string cmd = "qpdf " + options + " -- " + plain.string() + " " + out.string();
  // Any non-zero status, including that of a shell that finds no qpdf, becomes an empty string,
  // which the test asserts against.
  if (std::system(cmd.c_str()) != 0) return {};
  return read_all(out);
}

PdfOpenResult open_bytes(const std::string& bytes, const std::string& password) {
  // The bytes are copied into a vector that FileBytes owns, so the opened document does not depend
  // on the caller's string. The password is passed as a view.
  auto fb = FileBytes::from_vector(Bytes(bytes.begin(), bytes.end()));
  return open_document(
      fb, ByteView(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
}

std::string page_text(const PdfDocument& doc) {
  // Without pages the result is empty, so the caller's search for the text fails instead of
  // indexing an empty list.
  if (doc.pages.empty()) return {};
  PdfPageContent c = pdf_page_content_bytes(doc.pages[0]);
  Bytes out;
  while (stream_reader_read(c, out, 4096) > 0) {
  }
  return std::string(out.begin(), out.end());
}

std::string title(const PdfDocument& doc) {
  const auto& t = doc.xref->info->title;
  // The placeholder makes a missing title distinguishable from an empty one in a failure message.
  return t ? std::string(t->begin(), t->end()) : "(none)";
}

// The name serves as both output file name and test name, so it must be unique and hold only
// letters, digits and underscores. The options carry shell quoting; the password is the raw bytes
// given to open_document.
struct QpdfCase {
  const char* name;
  const char* options;
  const char* password;
  // Empty means the document must open.
  std::optional<PdfDecryptionError> error;
};

class QpdfEncrypted : public ::testing::TestWithParam<QpdfCase> {};

TEST_P(QpdfEncrypted, OpensWithTheRightPasswordOnly) {
  const QpdfCase& c = GetParam();
  const std::string file = qpdf_encrypt(c.name, c.options);
  // Stops here, since opening empty bytes would fail for a reason unrelated to the password.
  ASSERT_FALSE(file.empty()) << "qpdf failed: " << c.options;
  PdfOpenResult r = open_bytes(file, c.password);
  if (c.error) {
    ASSERT_FALSE(r.doc);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, PdfLoadError::Decryption);
    EXPECT_EQ(r.error->decryption, *c.error);
    return;
  }
  ASSERT_TRUE(r.doc) << (r.error ? pdf_load_error_text(*r.error) : "");
  // Proves that the file was really encrypted; the two checks below would also pass on a plaintext
  // copy.
  EXPECT_TRUE(r.doc->xref->crypt);
  // The title is an encrypted string and the page text an encrypted stream, so both kinds of data
  // are checked.
  EXPECT_EQ(title(*r.doc), "Orvanta test title");
  EXPECT_NE(page_text(*r.doc).find("Hello secret world"), std::string::npos);
}

constexpr auto kWrong = PdfDecryptionError::PasswordProtected;

// Each row becomes its own test, named by the lambda at the end. Rows for one scheme vary the
// password: aes_128 opens with "user" and with "owner", while "userx" matches neither and must
// give kWrong. In new rows, a \x escape must not be followed directly by a hex digit meant as
// text.
INSTANTIATE_TEST_SUITE_P(
    Schemes, QpdfEncrypted,
    ::testing::Values(
        QpdfCase{"rc4_40", "--allow-weak-crypto --encrypt user owner 40", "user", {}},
        QpdfCase{"rc4_40_wrong", "--allow-weak-crypto --encrypt user owner 40", "nope", kWrong},
        // The owner password opens revisions 2 to 4 as well: its key recovers the user password.
        QpdfCase{"rc4_40_owner", "--allow-weak-crypto --encrypt user owner 40", "owner", {}},
        QpdfCase{"rc4_128", "--allow-weak-crypto --encrypt user owner 128 --use-aes=n", "user", {}},
        QpdfCase{"rc4_128_owner",
                 "--allow-weak-crypto --encrypt user owner 128 --use-aes=n",
                 "owner",
                 {}},
        QpdfCase{"aes_128", "--encrypt user owner 128 --use-aes=y", "user", {}},
        QpdfCase{"aes_128_owner", "--encrypt user owner 128 --use-aes=y", "owner", {}},
        QpdfCase{"aes_128_owner_empty_user", "--encrypt '' owner 128 --use-aes=y", "owner", {}},
        QpdfCase{"aes_128_user_as_owner", "--encrypt user owner 128 --use-aes=y", "userx", kWrong},
        QpdfCase{"aes_128_empty", "--encrypt '' owner 128 --use-aes=y", "", {}},
        QpdfCase{"aes_256", "--encrypt user owner 256", "user", {}},
        QpdfCase{"aes_256_owner", "--encrypt user owner 256", "owner", {}},
        QpdfCase{"aes_256_wrong", "--encrypt user owner 256", "", kWrong},
        QpdfCase{"aes_256_r5", "--encrypt user owner 256 --force-R5", "user", {}},
        QpdfCase{"aes_256_r5_owner", "--encrypt user owner 256 --force-R5", "owner", {}},
        // qpdf stores an R4 password in PDFDocEncoding: the UTF-8 text opens it through the
        // converted second candidate.
        QpdfCase{"r4_pdfdoc",
                 "--encrypt '\xC3\xBCn\xC3\xAF\xE2\x82\xAC' o 128 --use-aes=y",
                 "\xC3\xBCn\xC3\xAF\xE2\x82\xAC",
                 {}},
        // Stored prepared ("pass w"); typed with a soft hyphen and a no-break space, SASLprep
        // maps it to the stored text.
        QpdfCase{"r6_saslprep", "--encrypt 'pass w' o 256", "pa\xC2\xADss\xC2\xA0w", {}},
        QpdfCase{"r6_long",
                 "--encrypt 'abcdefghijklmnopqrstuvwxyz' o 256",
                 "abcdefghijklmnopqrstuvwxyz",
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A document whose trailer carries `encrypt` (a reference or an inline value) and whose object 6
// holds `enc_dict`.
std::string with_encrypt(const std::string& encrypt, const std::string& enc_dict) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>");
  w.stream(4, "", "0 0 m 1 1 l S");
  w.object(5, "<< /Title (t) >>");
  // An empty enc_dict leaves object 6 out of the file.
  if (!enc_dict.empty()) w.object(6, enc_dict);
  // The text of encrypt lands directly after the key, so "6 0 R" points at object 6, "7" is an
  // inline number and "99 0 R" names an object that does not exist.
  w.xref_table("/Root 1 0 R /Info 5 0 R /ID [<00112233445566778899AABBCCDDEEFF> <00>] /Encrypt " +
               encrypt);
  return w.bytes();
}

// 64 hex digits make 32 bytes per entry, the size used up to revision 4. The leading space lets
// the text follow a value directly, as in "/R 2" + kOU.
const std::string kOU =
    " /O <" + std::string(64, '1') + "> /U <" + std::string(64, '2') + "> /P -4";
// 96 hex digits make the 48 bytes that revision 6 needs. With kOU a revision 6 dictionary is
// malformed; with this one it gets as far as the password check.
const std::string kOU48 =
    " /O <" + std::string(96, '1') + "> /U <" + std::string(96, '2') + "> /P -4";

TEST(SecuritySetup, FailureKinds) {
  struct Case {
    const char* what;
    // encrypt is the trailer's value, dict the body of object 6.
    std::string encrypt, dict, password;
    std::optional<PdfDecryptionError> want;  // none: opens
    bool encrypted = false;
  };
  using E = PdfDecryptionError;
  // The last three rows belong together: with only an embedded-file filter the empty password
  // opens the file and "x" is refused, and adding a /DocOpen filter makes the empty password fail
  // too.
  const std::vector<Case> cases = {
      // An /Encrypt that points nowhere, or at no dictionary, must not open as plaintext.
      {"dangling reference", "99 0 R", "", "", E::InvalidEncryption},
      {"not a dictionary", "6 0 R", "42", "", E::InvalidEncryption},
      {"inline number", "7", "", "", E::InvalidEncryption},
      {"null is no entry", "null", "", "", std::nullopt},
      {"no filter", "6 0 R", "<< /V 1 /R 2" + kOU + " >>", "", E::InvalidEncryption},
      {"public key handler", "6 0 R", "<< /Filter /Adobe.PubSec /V 1 /R 2" + kOU + " >>", "",
       E::UnsupportedAlgorithm},
      {"no V", "6 0 R", "<< /Filter /Standard /R 2" + kOU + " >>", "", E::InvalidEncryption},
      {"V 3", "6 0 R", "<< /Filter /Standard /V 3 /R 3" + kOU + " >>", "", E::UnsupportedAlgorithm},
      {"V 300", "6 0 R", "<< /Filter /Standard /V 300 /R 3" + kOU + " >>", "",
       E::InvalidEncryption},
      {"no R", "6 0 R", "<< /Filter /Standard /V 2" + kOU + " >>", "", E::InvalidEncryption},
      {"V 2 Length 256", "6 0 R", "<< /Filter /Standard /V 2 /R 3 /Length 256" + kOU + " >>", "",
       E::InvalidEncryption},
      {"V 2 Length 7", "6 0 R", "<< /Filter /Standard /V 2 /R 3 /Length 7" + kOU + " >>", "",
       E::InvalidEncryption},
      {"no O", "6 0 R", "<< /Filter /Standard /V 2 /R 3 /U <00> /P -4 >>", "",
       E::InvalidEncryption},
      {"no P", "6 0 R", "<< /Filter /Standard /V 2 /R 3 /O <00> /U <00> >>", "",
       E::InvalidEncryption},
      {"R 1", "6 0 R", "<< /Filter /Standard /V 1 /R 1" + kOU + " >>", "", E::InvalidEncryption},
      {"wrong password", "6 0 R", "<< /Filter /Standard /V 2 /R 3" + kOU + " >>", "x",
       E::PasswordProtected},
      {"R 6 short O", "6 0 R", "<< /Filter /Standard /V 5 /R 6" + kOU + " >>", "",
       E::InvalidEncryption},
      {"R 6 mismatch", "6 0 R", "<< /Filter /Standard /V 5 /R 6" + kOU48 + " >>", "",
       E::PasswordProtected},
      {"V 5 with R 4", "6 0 R", "<< /Filter /Standard /V 5 /R 4" + kOU48 + " >>", "",
       E::InvalidEncryption},
      // Embedded-file filters only, and an empty password: read as stored.
      {"embedded files only", "6 0 R",
       "<< /Filter /Standard /V 4 /R 4 /CF << /EF << /CFM /AESV2 /AuthEvent /EFOpen >> >> /StmF "
       "/Identity /StrF /Identity /EFF /EF" +
           kOU + " >>",
       "", std::nullopt},
      {"embedded files, wrong password", "6 0 R",
       "<< /Filter /Standard /V 4 /R 4 /CF << /EF << /CFM /AESV2 /AuthEvent /EFOpen >> >> /StmF "
       "/Identity /StrF /Identity" +
           kOU + " >>",
       "x", E::PasswordProtected},
      {"embedded files and a document filter", "6 0 R",
       "<< /Filter /Standard /V 4 /R 4 /CF << /EF << /CFM /AESV2 /AuthEvent /EFOpen >> /D << /CFM "
       "/V2 /AuthEvent /DocOpen >> >> /StmF /Identity /StrF /Identity" +
           kOU + " >>",
       "", E::PasswordProtected},
  };
  // All rows run in one test, so c.what names the row in each message, and a failed ASSERT skips
  // the rows after it.
  for (const Case& c : cases) {
    PdfOpenResult r = open_bytes(with_encrypt(c.encrypt, c.dict), c.password);
    if (!c.want) {
      ASSERT_TRUE(r.doc) << c.what << ": " << (r.error ? pdf_load_error_text(*r.error) : "");
      // With crypt unset, pdf_decrypt_object_data returns the bytes as stored.
      EXPECT_FALSE(r.doc->xref->crypt) << c.what;
      continue;
    }
    // Must hold before the checks below dereference the error.
    ASSERT_TRUE(r.error) << c.what;
    EXPECT_EQ(r.error->kind, PdfLoadError::Decryption) << c.what;
    EXPECT_EQ(r.error->decryption, *c.want) << c.what;
  }
}

}  // namespace
}  // namespace folaria::syntax
