// Mutated copies of our own fixtures through open, load and decode: no crash, no hang, and every
// failure an error value. OV_MUTATION_ITERATIONS raises the count (the sanitizer script runs
// 10,000).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "pdf/cos/filters.h"
#include "pdf/cos/open.h"
#include "pdf/cos/store.h"
#include "testing/cos_pdf/cos_pdf_writer.h"
#include "testing/pdf/mutate.h"

namespace folaria::cos {
namespace {

using testing::CosPdfWriter;

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  out.push_back(testing::cos_simple_document(3));
  {
    // This seed has a classic table whose trailer names a cross-reference stream through /XRefStm,
    // so the stream is written first and its offset kept. Object 8 leads to object 9, whose
    // /Length refers to object 9 itself, a cycle that loading must end.
    CosPdfWriter w;
    w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    w.object(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>");
    w.stream(4, " /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 4 >>",
             testing::zlib_compress(std::string("\x02\x01\x02\x03\x04\x02\x01\x01\x01\x01", 10)));
    w.object_stream(5, {{6, "<< /A [1 2 3] >>"}, {7, "(text)"}, {8, "<< /Len 9 0 R >>"}});
    w.object(9, "<< /Length 9 0 R >>\nstream\nabc\nendstream");
    const size_t x = w.xref_stream(10, "", false);
    w.xref_table(" /Root 1 0 R /XRefStm " + std::to_string(x));
    out.push_back(w.bytes());
  }
  {
    // Here a cross-reference stream stands without a table. Objects 4 and 5 refer to themselves
    // from inside an object stream, and the four chained filters pass damage from one stage to the
    // next.
    CosPdfWriter w;
    w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    w.object_stream(3, {{4, "[4 0 R]"}, {5, "<< /Self 5 0 R >>"}});
    w.stream(6, " /Filter [/AHx /A85 /RL /LZW]", "3C7E7A7E3E");
    w.xref_stream(7, " /Root 1 0 R");
    out.push_back(w.bytes());
  }
  return out;
}

// Damage aimed at objects, streams and the cross-reference chain.
constexpr fuzz::Mutations kCosMutations{"0123456789 <>[]/()RobjendstreamxrefPrev", 4, true, 1};

TEST(CosMutation, MutatedFixturesNeverCrash) {
  const int iterations = fuzz::mutation_iterations(300);
  const auto base = seeds();
  // The fixed seed makes a failing iteration repeatable.
  std::mt19937 rng(29);
  for (int it = 0; it < iterations; ++it) {
    // A fresh copy each time keeps damage from piling up. Seeds take turns: with three of them,
    // iteration 4 uses index 1.
    std::string b = base[static_cast<size_t>(it) % base.size()];
    fuzz::mutate(b, rng, kCosMutations);
    auto d = cos_open_document(std::make_shared<const CosBytes>(b.begin(), b.end()), std::nullopt);
    if (!d) {
      EXPECT_FALSE(cos_error_display(d.error()).empty());
      continue;
    }
    // Results are discarded, since returning at all is what counts. The 1 MiB limit bounds the
    // output of each decoding stage.
    for (uint32_t n : cos_in_use_object_numbers(*d->xref, d->file())) {
      auto o = cos_load_object(*d, n);
      if (o && (*o)->as_stream()) (void)cos_decode_stream(*(*o)->as_stream(), 1 << 20);
    }
  }
}

}  // namespace
}  // namespace folaria::cos
