// Files made by ghostscript, qpdf and our writer: every object qpdf lists resolves, and every
// stream's decoded bytes equal qpdf's, also after the index is damaged.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "pdf/base/encoding/base64.h"
#include "pdf/syntax/document.h"
#include "pdf/syntax/filter.h"
#include "testing/pdf/test_pdf_writer.h"
#include "testing/pdf_peers/pdf_peers.h"

namespace folaria::syntax {
namespace {
namespace fs = std::filesystem;
using folaria::syntax::testing::PdfWriter;
using folaria::syntax::testing::zlib_compress;

using folaria::testing::peer_read_file;
using folaria::testing::peer_run;
using folaria::testing::peer_write_file;
using folaria::testing::PeerFixtures;

// Two kinds of packet alternate: a run of 2 to 128 equal bytes becomes 257 minus its length and
// the byte, and other bytes become their count minus one and the bytes themselves. "AAAB" gives
// 254 'A' 0 'B' 128.
std::string run_length_encode(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && j - i < 128 && s[j] == s[i]) ++j;
    if (j - i >= 2) {
      // Because a run is capped at 128, the smallest value written here is 129, which keeps clear
      // of 128, the end-of-data mark.
      out.push_back(static_cast<char>(257 - (j - i)));
      out.push_back(s[i]);
      i = j;
      continue;
    }
    // A literal packet stops just before two equal bytes, so that the next round of the outer loop
    // can take them as a run.
    size_t k = i;
    while (k < s.size() && k - i < 128 && !(k + 1 < s.size() && s[k] == s[k + 1])) ++k;
    if (k == i) k = i + 1;
    out.push_back(static_cast<char>(k - i - 1));
    out.append(s, i, k - i);
    i = k;
  }
  out.push_back(static_cast<char>(128));
  return out;
}

// Each group of four bytes is read as one big-endian number and written as five base-85 digits
// from '!'. A zero group is written out as "!!!!!", not with the short form z.
std::string ascii85_encode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    uint32_t v = 0;
    size_t n = std::min<size_t>(4, s.size() - i);
    // A short last group is filled up with zero bytes. The cast to uint8_t keeps bytes of 128 and
    // more from being sign-extended over the bytes already shifted in.
    for (size_t k = 0; k < 4; ++k) v = (v << 8) | (k < n ? static_cast<uint8_t>(s[i + k]) : 0);
    char g[5];
    for (int k = 4; k >= 0; --k) {
      g[k] = static_cast<char>('!' + v % 85);
      v /= 85;
    }
    // n bytes need n + 1 digits, so a short group drops the digits that stand only for padding: a
    // lone 'A' is written as "5l".
    out.append(g, n + 1);
  }
  return out + "~>";
}

// PNG Up predictor rows of 4 columns, then Flate.
std::string png_up_flate(const std::string& s) {
  // The row above the first one counts as zeros. Bytes past the last full row of 4 are not
  // written, so callers pass a length that is a multiple of 4.
  std::string rows;
  std::string prev(4, '\0');
  for (size_t i = 0; i + 4 <= s.size(); i += 4) {
    // Each row begins with its own filter type, 2 for Up. The differences after it wrap modulo
    // 256, and the decoder undoes them by adding the decoded row above, which is why prev keeps
    // the original bytes and not the differences.
    rows.push_back(2);
    for (int k = 0; k < 4; ++k) rows.push_back(static_cast<char>(s[i + k] - prev[k]));
    prev = s.substr(i, 4);
  }
  return zlib_compress(rows);
}

// One page whose five content streams each take another filter or chain of filters; four of them
// carry the same text, the predictor one cut to whole rows.
std::string own_fixture() {
  std::string text;
  for (int i = 0; i < 400; ++i)
    text += "BT /F1 12 Tf 72 " + std::to_string(700 - i) + " Td (line) Tj ET\n";
  // A run longer than one packet can hold: the 300 bytes are split into 128, 128 and 44, with
  // length bytes 129, 129 and 213.
  text += std::string(300, 'A');
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3,
           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents [4 0 R 5 0 R 6 0 R 7 0 "
           "R 8 0 R] >>");
  w.stream(4, " /Filter /RunLengthDecode", run_length_encode(text));
  w.stream(5, " /Filter /ASCII85Decode", ascii85_encode(text));
  w.stream(6, " /Filter [/ASCIIHexDecode]", "48656c6c6f20776f726c64>");
  std::string body = text.substr(0, text.size() / 4 * 4);
  w.stream(7, " /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 4 >>",
           png_up_flate(body));
  // Filters are listed in the order a reader undoes them, so the text is deflated first and the
  // result then written as ASCII85.
  w.stream(8, " /Filter [/ASCII85Decode /FlateDecode]", ascii85_encode(zlib_compress(text, 9)));
  w.xref_table(" /Root 1 0 R");
  return w.bytes();
}

class Peers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without both tools fixtures_ stays null, and SetUp then skips each test instead of failing
    // it.
    if (std::system("command -v qpdf >/dev/null 2>&1 && command -v gs >/dev/null 2>&1") != 0)
      return;
    // Six pages by ghostscript and qpdf's variants of them (encrypted.pdf: AES-128 with object
    // streams, user password "u"), then the writer's own file and the variants made here.
    fixtures_ = new PeerFixtures(
        "Syntax peers",
        "/Helvetica findfont 14 scalefont setfont "
        "1 1 6 { /i exch def 72 700 moveto (Page ) show i 3 string cvs show "
        "newpath 100 100 moveto 300 400 lineto 200 50 lineto closepath 0.5 setgray fill "
        "<< /PageSize [612 792] >> setpagedevice showpage } for\n");
    // file() and quoted() read fixtures_, so it must be set by now, and own.pdf must be on disk
    // before qpdf makes own-objstm.pdf from it below.
    peer_write_file(file("own.pdf"), own_fixture());
    const std::string g = quoted("gs.pdf");
    // Streams that are already Flate would be passed through as they are without
    // --recompress-flate.
    peer_run("qpdf --compress-streams=y --recompress-flate --compression-level=9 " + g + " " +
             quoted("compressed.pdf") + " 2>&1");
    peer_run("qpdf --object-streams=generate " + quoted("own.pdf") + " " +
             quoted("own-objstm.pdf") + " 2>&1");
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  void SetUp() override {
    if (!fixtures_) GTEST_SKIP() << "qpdf or ghostscript missing";
  }
  static fs::path file(const std::string& name) {
    return name == "encrypted.pdf" ? fixtures_->path("aes128_objstm.pdf") : fixtures_->path(name);
  }
  static std::string quoted(const std::string& name) { return "'" + file(name).string() + "'"; }

  struct Expected {
    PdfObjRef id;
    bool is_stream;
    // When unset, check_file still checks that the object resolves and whether it is a stream, but
    // compares no bytes.
    std::optional<std::string> decoded;  // set when qpdf decoded the stream fully
  };
  // What qpdf says about every object of a file.
  static std::vector<Expected> qpdf_objects(const fs::path& p, const std::string& password = "") {
    std::vector<Expected> out;
    std::string pw = password.empty() ? "" : " --password=" + password;
    auto j = nlohmann::json::parse(
        peer_run("qpdf --json=2 --json-stream-data=inline --decode-level=specialized" + pw + " '" +
                 p.string() + "'"),
        nullptr, false);
    // The parser is told not to throw, so output that is not JSON ends here as an empty list,
    // which the tests treat as a failure.
    if (j.is_discarded()) return out;
    for (const auto& part : j["qpdf"]) {
      if (!part.is_object()) continue;
      for (auto it = part.begin(); it != part.end(); ++it) {
        unsigned num, gen;
        // Keys such as "obj:4 0 R" match; others, such as the trailer's, are passed over.
        if (std::sscanf(it.key().c_str(), "obj:%u %u R", &num, &gen) != 2) continue;
        Expected e{PdfObjRef{num, gen}, false, std::nullopt};
        if (it.value().contains("stream")) {
          e.is_stream = true;
          const auto& s = it.value()["stream"];
          // A /Filter left in the dictionary means that qpdf did not decode the stream to the end,
          // so its data cannot be compared with fully decoded bytes.
          if (s.contains("data") && !s["dict"].contains("/Filter")) {
            const auto data = encoding::base64_decode(s["data"].get<std::string>());
            EXPECT_TRUE(data) << "qpdf's data of object " << num << " is not base64";
            if (data) e.decoded = std::string(data->begin(), data->end());
          }
        }
        out.push_back(e);
      }
    }
    return out;
  }

  // The expected list always comes from the undamaged file, while the bytes may be a damaged copy.
  // A failed ASSERT leaves only this function, so the calling test goes on to its next file.
  static void check_file(const std::string& name, const std::string& bytes,
                         const std::vector<Expected>& expected, bool expect_repaired,
                         const std::string& password = "") {
    auto r = open_document(FileBytes::from_vector(Bytes(bytes.begin(), bytes.end())),
                           as_bytes(password));
    ASSERT_TRUE(r.doc) << name;
    if (expect_repaired) {
      EXPECT_TRUE(r.doc->repaired) << name;
    }
    auto ctx = pdf_parse_context_new(r.doc->xref);
    size_t streams = 0;
    for (const auto& e : expected) {
      auto o = resolve_chain<ReadObject>(e.id, ctx);
      if (!o) {
        // The cross-reference stream itself is gone when the index was cut off.
        if (expect_repaired) continue;
        ADD_FAILURE() << name << ": object " << e.id.num << " does not resolve";
        continue;
      }
      EXPECT_EQ(o->index() == kStream, e.is_stream) << name << " " << e.id.num;
      if (!e.decoded || o->index() != kStream) continue;
      const PdfStream& s = std::get<PdfStream>(*o);
      // Cross-reference streams are neither compared nor counted, so they cannot satisfy the check
      // on the count below.
      if (pdf_dict_name_is(*s.dict, "Type", "XRef")) continue;
      StreamDecodeResult d = pdf_stream_decode(s);
      ASSERT_TRUE(d.ok()) << name << " " << e.id.num;
      EXPECT_EQ(as_text(d.bytes()), *e.decoded) << name << " stream " << e.id.num;
      ++streams;
    }
    // Guards against a run that passes because no stream was compared at all.
    EXPECT_GT(streams, 0u) << name;
  }
  static PeerFixtures* fixtures_;
};
PeerFixtures* Peers::fixtures_ = nullptr;

TEST_F(Peers, EveryObjectResolvesAndStreamsDecodeAsQpdf) {
  for (const char* f : {"gs.pdf", "plain.pdf", "objstm.pdf", "qdf.pdf", "compressed.pdf", "own.pdf",
                        "own-objstm.pdf"}) {
    fs::path p = file(f);
    ASSERT_TRUE(fs::exists(p)) << f;
    auto expected = qpdf_objects(p);
    ASSERT_FALSE(expected.empty()) << f;
    check_file(f, peer_read_file(p), expected, false);
  }
}

TEST_F(Peers, ShiftedOffsetsAndCutIndexesOpenThroughRepair) {
  for (const char* f :
       {"gs.pdf", "plain.pdf", "objstm.pdf", "qdf.pdf", "own.pdf", "own-objstm.pdf"}) {
    fs::path p = file(f);
    std::string bytes = peer_read_file(p);
    auto expected = qpdf_objects(p);
    // The search lands after the object's number, so the loop steps back to the start of that
    // line; inserting any later would split the object's header.
    size_t first_obj = bytes.find(" 0 obj");
    while (first_obj > 0 && bytes[first_obj - 1] != '\n' && bytes[first_obj - 1] != '\r')
      --first_obj;
    std::string shifted = bytes;
    // The comment line is 32 bytes long and harmless to the syntax, but the recorded offsets of
    // the objects after it, and the startxref value, now fall 32 bytes short.
    shifted.insert(first_obj, "% these bytes move every object\n");
    check_file(std::string(f) + " shifted", shifted, expected, true);
    size_t sx = bytes.rfind("startxref");
    // Ten skips the nine letters of startxref and one line-end character; stoul passes over
    // further white space and stops after the digits.
    size_t off = std::stoul(bytes.substr(sx + 10));
    // What is dropped is the last index with everything after it. Where the index is a stream, an
    // object goes with it, which is why check_file tolerates unresolved objects after a repair.
    std::string cut = bytes.substr(0, off);
    check_file(std::string(f) + " cut", cut, expected, true);
  }
}

// An encrypted file whose objects lie in object streams, whole and with its index cut off.
TEST_F(Peers, EncryptedObjectStreamsWholeAndRebuilt) {
  fs::path p = file("encrypted.pdf");
  ASSERT_TRUE(fs::exists(p));
  std::string bytes = peer_read_file(p);
  auto expected = qpdf_objects(p, "u");
  ASSERT_FALSE(expected.empty());
  check_file("encrypted", bytes, expected, false, "u");
  std::string shifted = bytes;
  // Unlike the cut below, this leaves the dictionary with /ID in the bytes, so the key can still
  // be derived once the index is rebuilt.
  shifted.insert(bytes.find("\n1 0 obj") + 1, "% moved\n");
  check_file("encrypted shifted", shifted, expected, true, "u");
  size_t sx = bytes.rfind("startxref");
  std::string cut = bytes.substr(0, std::stoul(bytes.substr(sx + 10)));
  // The /ID went with the cross-reference stream, so the file key cannot be derived: the
  // rebuild fails with a decryption error instead of reading ciphertext as plaintext.
  auto rebuilt =
      open_document(FileBytes::from_vector(Bytes(cut.begin(), cut.end())), as_bytes("u"));
  // This must stop the test when a document does come back, since the next line reads the error.
  ASSERT_FALSE(rebuilt.doc);
  EXPECT_EQ(rebuilt.error->kind, PdfLoadError::Decryption);
  auto wrong =
      open_document(FileBytes::from_vector(Bytes(bytes.begin(), bytes.end())), as_bytes("nope"));
  EXPECT_FALSE(wrong.doc);
}

TEST_F(Peers, PageCountsMatchQpdf) {
  for (const char* f : {"gs.pdf", "objstm.pdf", "own.pdf"}) {
    fs::path p = file(f);
    // stoi stops at the newline that ends qpdf's output.
    int n = std::stoi(peer_run("qpdf --show-npages '" + p.string() + "'"));
    std::string bytes = peer_read_file(p);
    auto r = open_document(FileBytes::from_vector(Bytes(bytes.begin(), bytes.end())), ByteView());
    ASSERT_TRUE(r.doc);
    EXPECT_EQ(static_cast<int>(r.doc->pages.size()), n) << f;
  }
}

}  // namespace
}  // namespace folaria::syntax
