// Corrupted copies of fixtures (object streams, cross-reference streams and tables, updates,
// encryption) are read, walked and decoded with a result or one error value, never a crash.
// OV_MUTATION_ITERATIONS raises the count (`make sanitize` runs 10,000 under ASan and UBSan).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "pdf/loader/filters.h"
#include "pdf/loader/queries.h"
#include "pdf/loader/reader.h"
#include "testing/cos_pdf/cos_pdf_writer.h"
#include "testing/pdf/mutate.h"
#include "testing/pdf_peers/pdf_peers.h"

namespace folaria::loader {
namespace {
using cos::testing::CosPdfWriter;
using cos::testing::zlib_compress;

// Two documents are built in memory and up to two more come from qpdf. They are whole, readable
// files, so a damaged copy gets past the header and reaches the deeper loader steps.
std::vector<std::string> seeds() {
  std::vector<std::string> out;
  out.push_back(cos::testing::cos_simple_document(3));
  {
    CosPdfWriter w;
    w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    // Objects 2, 3, 6 and 7 live in object stream 10, so the page is reached only by unpacking a
    // container. Fonts come by two routes: F1 from the /Pages node, F2 from the page's own
    // indirect /Resources.
    w.object_stream(
        10,
        {{2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << /Font << /F1 6 0 R >> >> >>"},
         {3, "<< /Type /Page /Parent 2 0 R /Contents 5 0 R /Resources 7 0 R >>"},
         {6, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
         {7, "<< /Font << /F2 6 0 R >> >>"}});
    // With /Columns 4 a row is one predictor tag plus four data bytes, so these 10 bytes form two
    // whole rows.
    w.stream(5, " /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 4 >>",
             zlib_compress(std::string("\x02\x01\x02\x03\x04\x02\x01\x01\x01\x01", 10)));
    w.stream(8, " /Filter [/ASCIIHexDecode /RunLengthDecode /ASCII85Decode]", "02616263FE7880>");
    // The length is a reference to object 11, which holds the real 3.0 and not an integer. Object
    // 9 is written again below with a direct length, so the file carries two revisions of it.
    w.object(9, "<< /Length 11 0 R >>\nstream\nabc\nendstream");
    w.object(11, "3.0");
    const size_t x = w.xref_stream(12, " /Root 1 0 R", false);
    w.object(9, "<< /Length 3 >>\nstream\nxyz\nendstream");
    // /XRefStm and /Prev both name offset x, so the final table leads to the same cross-reference
    // stream twice.
    w.xref_table(" /Root 1 0 R /XRefStm " + std::to_string(x) + " /Prev " + std::to_string(x));
    out.push_back(w.bytes());
  }
  // Encrypted with an empty user password, so the decryption runs on every copy.
  const folaria::testing::PeerFixtures none("m", "showpage\n");
  for (const char* args : {"--allow-weak-crypto --encrypt '' o 128 --use-aes=n --",
                           "--object-streams=generate --encrypt '' o 256 --"}) {
    const auto dst = none.path("enc.pdf");
    folaria::testing::peer_run(std::string("qpdf ") + args + " '" + none.path("gs.pdf").string() +
                               "' '" + dst.string() + "' 2>&1");
    const std::string b = folaria::testing::peer_read_file(dst);
    if (!b.empty()) out.push_back(b);
  }
  return out;
}

// A failed read must still give a non-empty message. A successful one has its streams decoded
// under a 1 MiB cap and its dictionaries' direct entries dereferenced; errors from those calls are
// accepted, since damaged references may dangle or loop.
void exercise(const std::string& bytes) {
  LoaderReader r;
  r.buffer = bytes;
  r.decode_limit = 1 << 20;
  auto d = loader_read_document(r);
  if (!d) {
    EXPECT_FALSE(loader_error_display(d.error()).empty());
    return;
  }
  for (const auto& [id, o] : d->objects) {
    if (const LoaderStream* s = o.as_stream()) {
      auto c = loader_stream_decoded_content(*s, 1 << 20);
      if (c) {
        EXPECT_LE(c->size(), 1u << 20);
      }
    }
    if (const LoaderDictionary* dict = o.as_dict()) {
      (void)loader_dict_type_name(*dict);
      if (dict->find("Type") && dict->find("Type")->is_name("Page"))
        (void)loader_page_font_map(*d, id);
      for (const LoaderDictEntry& e : dict->entries())
        (void)loader_dereference(d->objects, e.value);
    }
  }
}

// Damage aimed at the object and stream syntax the loader reads.
constexpr fuzz::Mutations kLoaderMutations{"0123456789 <>[]/()Robjstream", 4, false, 0};

TEST(LoaderMutation, CorruptedCopiesReadOrFailCleanly) {
  const int iterations = fuzz::mutation_iterations(300);
  const auto base = seeds();
  // Two seeds are built in memory, so this needs at least one encrypted copy from qpdf.
  ASSERT_GE(base.size(), 3u);
  // The fixed seed makes runs repeatable, but each copy draws on the generator state left by
  // earlier ones, so replaying iteration i means starting from 0.
  std::mt19937 rng(30);
  for (int i = 0; i < iterations; ++i) {
    std::string b = base[static_cast<size_t>(i) % base.size()];
    fuzz::mutate(b, rng, kLoaderMutations);
    exercise(b);
    if (HasFailure()) {
      ADD_FAILURE() << "iteration " << i;
      return;
    }
  }
}

}  // namespace
}  // namespace folaria::loader
