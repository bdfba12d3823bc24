#pragma once
// Tests only: a small PDF of numbered objects, opened with the syntax layer, whose dictionaries
// and streams the font tests read.
#include <memory>
#include <string>

#include "pdf/syntax/document.h"
#include "pdf/syntax/xref.h"
#include "testing/pdf/test_pdf_writer.h"

namespace folaria::interpret::testing {

class TestDoc {
 public:
  syntax::testing::PdfWriter w;
  void object(uint32_t num, const std::string& body) { w.object(num, body); }
  void stream(uint32_t num, const std::string& extra, const std::string& data) {
    w.stream(num, extra, data);
  }
  // Adds a catalog with an empty page tree (objects 900 and 901), writes the cross-reference
  // table and opens the file.
  void open() {
    w.object(900, "<< /Type /Catalog /Pages 901 0 R >>");
    w.object(901, "<< /Type /Pages /Kids [] /Count 0 >>");
    w.xref_table(" /Root 900 0 R");
    const std::string& s = w.bytes();
    auto file = syntax::FileBytes::from_vector(syntax::Bytes(s.begin(), s.end()));
    auto r = syntax::open_document(file, {});
    if (r.doc) doc = std::move(*r.doc);
    ctx = syntax::pdf_parse_context_new(doc ? doc->xref : nullptr);
  }
  syntax::DictRef dict(uint32_t num) {
    auto d = syntax::resolve_chain<syntax::ReadDict>({num, 0}, ctx);
    return d ? *d : nullptr;
  }
  std::optional<syntax::PdfStream> stream_obj(uint32_t num) {
    return syntax::resolve_chain<syntax::ReadStream>({num, 0}, ctx);
  }
  std::optional<syntax::PdfDocument> doc;
  syntax::PdfObjectContext ctx;
};

}  // namespace folaria::interpret::testing
