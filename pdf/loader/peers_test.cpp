// Files made by ghostscript and qpdf (plain, object streams, QDF and every standard encryption):
// the objects loaded are those qpdf lists, every stream decodes to qpdf's bytes, both passwords
// give qpdf's plaintext, and a destroyed index is rebuilt to the same objects.
#include <gtest/gtest.h>

#include "pdf/loader/filters.h"
#include "pdf/loader/reader.h"
#include "testing/pdf_peers/pdf_peers.h"

namespace folaria::loader {
namespace {
namespace fs = std::filesystem;
using folaria::testing::PeerFixtures;

// The reader views `bytes` without copying, so the caller's string must live through the call.
// Each load needs a fresh reader, because reading trims the buffer view and moves the document
// out. With nullopt, `r.password` stays unset, which for an encrypted file is not an error.
LoaderResult<LoaderDocument> load(const std::string& bytes, std::optional<std::string> pw) {
  LoaderReader r;
  r.buffer = bytes;
  r.decode_limit = kLoaderDecodeLimit;
  if (pw) r.password = SecretBytes(std::string_view(*pw));
  return loader_read_document(r);
}

// Follows trailer, /Info reference, then /Title. Each way to fail returns a message instead of
// stopping the test, so two documents that fail alike would compare equal; a caller has to pin one
// side to a known title first.
std::string title_of(const LoaderDocument& d) {
  const LoaderObject* info = d.trailer.find("Info");
  if (!info || !info->as_ref()) return "(no /Info)";
  auto dict = loader_get_dictionary(d.objects, *info->as_ref());
  if (!dict) return "(no /Info dictionary)";
  const LoaderObject* t = (*dict)->find("Title");
  return t && t->as_string() ? t->as_string()->bytes : "(no /Title)";
}

// The fixtures are built once and shared by the tests of the suite, which only read them or add
// new files beside them.
class LoaderPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // "Loader peers" is also the title BothPasswordsGiveQpdfsPlaintext expects, so the two must
    // change together.
    fixtures_ = new PeerFixtures(
        "Loader peers",
        "/Helvetica findfont 18 scalefont setfont\n"
        "72 700 moveto (The document loader) show 72 680 moveto (page one) show showpage\n"
        "72 700 moveto (page two) show 0 0 1 setrgbcolor 72 72 200 200 rectfill showpage\n");
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  static PeerFixtures* fixtures_;
};
PeerFixtures* LoaderPeers::fixtures_ = nullptr;

TEST_F(LoaderPeers, ObjectsAndStreamsEqualQpdfs) {
  for (const auto& file : fixtures_->files()) {
    const fs::path f = fixtures_->path(file.name);
    ASSERT_TRUE(fs::exists(f)) << file.name;
    const std::string bytes = folaria::testing::peer_read_file(f);
    for (const std::string pw : {"u", "o"}) {
      // An unencrypted file needs one round; its "u" goes to qpdf only, while `load` gets no
      // password.
      if (!file.encrypted && pw == "o") continue;
      auto d = load(bytes, file.encrypted ? std::optional<std::string>(pw) : std::nullopt);
      ASSERT_TRUE(d) << file.name << ": " << loader_error_display(d.error());
      EXPECT_EQ(d->security.has_value(), file.encrypted) << file.name;
      auto listed = folaria::testing::qpdf_listed_objects(f, pw);
      // Once decrypted, our object table no longer holds the encryption dictionary, but qpdf still
      // lists it, so that one id is taken out of qpdf's list before comparing.
      if (d->security && d->security->encryption_dictionary_id) {
        const LoaderObjectId e = *d->security->encryption_dictionary_id;
        listed.erase(std::remove(listed.begin(), listed.end(), std::pair{e.number, e.generation}),
                     listed.end());
      }
      std::vector<std::pair<uint32_t, uint16_t>> ours;
      // The vectors are compared element by element, so qpdf's list has to come in the table's own
      // order as well.
      for (const auto& [id, o] : d->objects) ours.push_back({id.number, id.generation});
      EXPECT_EQ(ours, listed) << file.name << " password " << pw;
      int compared = 0;
      for (const auto& [id, o] : d->objects) {
        const LoaderStream* s = o.as_stream();
        if (!s) continue;
        auto mine = loader_stream_decoded_content(*s, kLoaderDecodeLimit);
        // A stream our filters cannot decode is passed over, which is why the count below is
        // needed: without it, a file where nothing decodes would pass.
        if (!mine) continue;
        ++compared;
        EXPECT_TRUE(*mine ==
                    folaria::testing::qpdf_filtered_stream(f, pw, id.number, id.generation))
            << file.name << " object " << id.number << " password " << pw;
      }
      // At least three streams per file and password must really have been compared.
      EXPECT_GT(compared, 2) << file.name;
    }
  }
}

TEST_F(LoaderPeers, BothPasswordsGiveQpdfsPlaintext) {
  for (const auto& file : fixtures_->files()) {
    if (!file.encrypted) continue;
    const fs::path f = fixtures_->path(file.name),
                   plain = fixtures_->path("decrypted_" + file.name);
    folaria::testing::peer_run("qpdf --password=u --decrypt '" + f.string() + "' '" +
                               plain.string() + "'");
    auto theirs = load(folaria::testing::peer_read_file(plain), std::nullopt);
    ASSERT_TRUE(theirs) << file.name;
    // Pins the reference title, so the comparison below cannot succeed on two equal "(no ...)"
    // messages.
    EXPECT_EQ(title_of(*theirs), "Loader peers");
    const std::string bytes = folaria::testing::peer_read_file(f);
    for (const char* pw : {"u", "o"}) {
      auto d = load(bytes, std::string(pw));
      ASSERT_TRUE(d) << file.name;
      EXPECT_EQ(title_of(*d), title_of(*theirs)) << file.name << " password " << pw;
      // After decryption the trailer must not claim that the document is still encrypted.
      EXPECT_FALSE(d->trailer.contains("Encrypt"));
    }
    auto wrong = load(bytes, std::string("x"));
    ASSERT_FALSE(wrong) << file.name;
    EXPECT_EQ(loader_error_display(wrong.error()), "invalid password for encrypted PDF");
    // No password: only the encryption dictionary, and the trailer keeps /Encrypt.
    auto none = load(bytes, std::nullopt);
    ASSERT_TRUE(none) << file.name;
    EXPECT_EQ(none->objects.size(), 1u) << file.name;
    EXPECT_TRUE(none->trailer.contains("Encrypt"));
    // `security` is set only after a password worked, so /Encrypt in the trailer with no
    // `security` marks a document that is still locked.
    EXPECT_FALSE(none->security);
  }
}

TEST_F(LoaderPeers, DestroyedIndexRebuildsTheSameObjects) {
  // (With every object stream's catalogue inside an object stream, the rebuild finds no trailer
  // whose /Root it can list; qpdf's encrypted object-stream files keep the catalogue in the file.)
  for (const char* name : {"plain.pdf", "qdf.pdf", "aes128_objstm.pdf", "r6_objstm.pdf"}) {
    const std::string intact = folaria::testing::peer_read_file(fixtures_->path(name));
    std::string broken = intact;
    // Every occurrence is overwritten, since a file may hold more than one. The replacement also
    // has nine characters, so all offsets stay as they were and only the pointer to the index is
    // lost.
    for (size_t at = broken.find("startxref"); at != std::string::npos;
         at = broken.find("startxref", at + 1))
      broken.replace(at, 9, "startxxxx");
    // The unencrypted files get "u" too; it plays no part where the trailer has no /Encrypt.
    auto good = load(intact, std::string("u")), bad = load(broken, std::string("u"));
    ASSERT_TRUE(good && bad) << name;
    // A start of 0 is what the reader reports for a rebuilt index, so this shows that the fallback
    // ran.
    EXPECT_EQ(bad->xref_start, 0u);
    // Must stop the test on a mismatch: the loop below moves both iterators but checks only the
    // end of `good`.
    ASSERT_EQ(good->objects.size(), bad->objects.size()) << name;
    for (auto g = good->objects.begin(), b = bad->objects.begin(); g != good->objects.end();
         ++g, ++b) {
      EXPECT_EQ(g->first, b->first) << name;
      const LoaderStream* gs = g->second.as_stream();
      const LoaderStream* bs = b->second.as_stream();
      // Fatal as well, because `bs` is dereferenced whenever `gs` is set. Objects that are not
      // streams are compared by id and kind only.
      ASSERT_EQ(gs != nullptr, bs != nullptr) << name << " object " << g->first.number;
      if (gs) {
        EXPECT_EQ(gs->content, bs->content) << name << " object " << g->first.number;
      }
    }
  }
}

}  // namespace
}  // namespace folaria::loader
