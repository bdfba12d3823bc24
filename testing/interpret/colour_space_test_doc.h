#pragma once
// Tests of the colour and function code: a small PDF written by the fixture writer, opened by the
// syntax layer, with its objects at hand.
#include <gtest/gtest.h>

#include <string>

#include "pdf/syntax/document.h"
#include "testing/pdf/test_pdf_writer.h"

namespace folaria::interpret::testing {

class ColourDoc {
 public:
  // Objects from 10 on are the caller's; 1 is the catalog, 2 the page tree, 3 the one page
  // (with page_extra in its dictionary, e.g. " /Resources 10 0 R").
  ColourDoc() = default;
  void object(uint32_t num, const std::string& body) { w_.object(num, body); }
  void stream(uint32_t num, const std::string& dict_extra, const std::string& data) {
    w_.stream(num, dict_extra, data);
  }
  void open(const std::string& page_extra = "") {
    w_.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w_.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 100 100] >>");
    w_.object(3, "<< /Type /Page /Parent 2 0 R" + page_extra + " >>");
    w_.xref_table(" /Root 1 0 R");
    const std::string& b = w_.bytes();
    auto r = syntax::open_document(
        syntax::FileBytes::from_vector(syntax::Bytes(b.begin(), b.end())), syntax::ByteView());
    ASSERT_TRUE(r.doc.has_value());
    doc_ = std::move(*r.doc);
  }
  syntax::PdfObject obj(uint32_t num) const {
    auto ctx = syntax::pdf_parse_context_new(doc_.xref);
    auto v = syntax::resolve_chain<syntax::ReadObject>(syntax::PdfObjRef{num, 0}, ctx);
    EXPECT_TRUE(v.has_value()) << "object " << num;
    return v ? *v : syntax::PdfObject();
  }
  const syntax::PdfDocument& doc() const { return doc_; }
  const syntax::PdfPage& page() const { return doc_.pages.at(0); }

 private:
  syntax::testing::PdfWriter w_;
  syntax::PdfDocument doc_;
};

}  // namespace folaria::interpret::testing
