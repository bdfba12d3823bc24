// Corrupted copies of fixtures go through opening, resolution, decoding, pages and lexing with
// a result or a clean failure, within their output limits and a bound on memory.
// OV_MUTATION_ITERATIONS raises the count (`make sanitize` runs 10,000 under ASan and UBSan).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "pdf/syntax/content.h"
#include "pdf/syntax/document.h"
#include "pdf/syntax/filter.h"
#include "testing/alloc_count/alloc_count.h"
#include "testing/pdf/mutate.h"
#include "testing/pdf/test_pdf_writer.h"

namespace folaria::syntax {
namespace {
using folaria::syntax::testing::PdfWriter;
using folaria::syntax::testing::zlib_compress;

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  out.push_back(folaria::syntax::testing::simple_document(
      3, "q 1 0 0 1 5 5 cm BI /W 2 /H 1 /BPC 8 /CS /G ID ab EI Q"));
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object_stream(
      10,
      {{2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>"},
       {3,
        "<< /Type /Page /Parent 2 0 R /Contents 5 0 R /Resources << /Font << /F1 6 0 R >> >> >>"},
       {4, "<< /Type /Page /Parent 2 0 R /Contents [5 0 R 7 0 R] /Rotate 90 >>"},
       {6, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}});
  w.stream(5, " /Filter /FlateDecode", zlib_compress("BT /F1 12 Tf (Hello) Tj ET 0 0 m 5 5 l S"));
  w.stream(7, " /Filter [/ASCIIHexDecode /FlateDecode]", [] {
    std::string z = zlib_compress("1 g 0 0 10 10 re f"), h;
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : z) {
      h.push_back(hex[c >> 4]);
      h.push_back(hex[c & 15]);
    }
    return h + ">";
  }());
  w.object(8, "<< /Length 9 0 R >>\nstream\nlzw?\nendstream");
  w.object(9, "5");
  size_t prev = w.xref_stream(11, " /Root 1 0 R");
  w.object(9, "4");
  w.xref_table(" /Root 1 0 R /Prev " + std::to_string(prev), 12);
  out.push_back(w.bytes());
  return out;
}

// Each stream is decoded to at most kStreamLimit bytes and each page's content read to at most
// kContentLimit, so a copy of a few kilobytes never needs more than this much heap at once (a
// size read from damaged data and allocated before it is checked goes far past it).
constexpr uint64_t kStreamLimit = 1 << 20;
constexpr size_t kContentLimit = 4 << 20;
constexpr size_t kMemoryBound = 16 << 20;

void exercise(const std::string& bytes) {
  auto r = open_document(FileBytes::from_vector(Bytes(bytes.begin(), bytes.end())), ByteView());
  ASSERT_NE(r.doc.has_value(), r.error.has_value());
  {
    // An open that only counts the pages resolves what the listing resolves: the same outcome,
    // length, repair and index.
    auto n = open_document(FileBytes::from_vector(Bytes(bytes.begin(), bytes.end())), ByteView(),
                           PdfPageListing::CountOnly);
    ASSERT_EQ(n.doc.has_value(), r.doc.has_value());
    if (r.error) {
      EXPECT_EQ(n.error->code(), r.error->code());
    }
    if (r.doc) {
      EXPECT_EQ(n.doc->has_page_list, r.doc->has_page_list);
      EXPECT_EQ(n.doc->page_count, r.doc->pages.size());
      EXPECT_EQ(n.doc->repaired, r.doc->repaired);
      EXPECT_EQ(n.doc->xref->object_count(), r.doc->xref->object_count());
    }
  }
  if (!r.doc) return;
  auto ctx = pdf_parse_context_new(r.doc->xref);
  std::vector<PdfObjRef> ids;
  {
    std::shared_lock<PdfIndexLock> lk(r.doc->xref->index_lock);
    for (const auto& [id, e] : r.doc->xref->index) ids.push_back(id);
  }
  for (const PdfObjRef& id : ids) {
    auto o = resolve_chain<ReadObject>(id, ctx);
    if (o && o->index() == kStream) {
      const StreamDecodeResult d = pdf_stream_decode_limited(std::get<PdfStream>(*o), kStreamLimit);
      if (d.ok())
        EXPECT_LE(d.bytes().size(), kStreamLimit) << "object " << id.num;
      else
        EXPECT_LE(*d.error, 1) << "object " << id.num;
    }
    if (o && o->index() == kDict) {
      for (const auto& k : std::get<DictRef>(*o)->keys())
        pdf_dict_get_object(*std::get<DictRef>(*o), k.text());
    }
  }
  for (const PdfPage& p : r.doc->pages) {
    PdfPageContent c = pdf_page_content_bytes(p);
    Bytes out;
    while (out.size() < kContentLimit && stream_reader_read(c, out, 4096) > 0) {
    }
    // Every operation takes at least one byte: more operations than bytes is a lexer that
    // stopped moving.
    ContentLexer lx(out);
    size_t n = 0;
    while (n <= out.size() && lx.next()) ++n;
    EXPECT_LE(n, out.size());
    pdf_page_initial_transform(p);
  }
}

TEST(Mutation, CorruptedCopiesNeverCrash) {
  const int iterations = fuzz::mutation_iterations(300);
  std::mt19937 rng(12345);
  auto base = seeds();
  size_t most_memory = 0;
  for (int i = 0; i < iterations; ++i) {
    std::string s = base[static_cast<size_t>(i) % base.size()];
    fuzz::mutate(s, rng, fuzz::kSyntaxMutations);
    const size_t peak = ::testing::peak_bytes_during([&] { exercise(s); });
    most_memory = std::max(most_memory, peak);
    EXPECT_LE(peak, kMemoryBound) << "copy " << i;
    if (HasFailure()) {
      ADD_FAILURE() << "copy " << i << " of " << s.size() << " bytes";
      break;
    }
  }
  RecordProperty("most_memory", std::to_string(most_memory));
}

}  // namespace
}  // namespace folaria::syntax
