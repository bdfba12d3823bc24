#pragma once
// Image fixtures for the tests: a document of numbered image streams written by the test PDF
// writer, and the records the interpreter core would build for them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pdf/interpret/device_space.h"
#include "pdf/interpret/image.h"
#include "pdf/interpret/image_cache.h"
#include "pdf/interpret/page_state.h"
#include "pdf/syntax/document.h"
#include "testing/pdf/test_pdf_writer.h"

namespace folaria::interpret::testing {

using namespace syntax;

inline std::string bytes_of(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

// Objects from 10 on; each is a stream (dict text without << >>, data) or a plain object.
class ImageDoc {
 public:
  void stream(uint32_t num, const std::string& dict, const std::string& data, bool flate = false) {
    streams_[num] = {dict, data, flate};
  }
  void object(uint32_t num, const std::string& body) { objects_[num] = body; }

  void open() {
    syntax::testing::PdfWriter w;
    w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 10 10] >>");
    w.object(3, "<< /Type /Page /Parent 2 0 R >>");
    for (auto& [n, body] : objects_) w.object(n, body);
    for (auto& [n, s] : streams_) {
      if (s.flate) {
        w.stream(n, " " + s.dict + " /Filter /FlateDecode", syntax::testing::zlib_compress(s.data));
      } else {
        w.stream(n, " " + s.dict, s.data);
      }
    }
    w.xref_table(" /Root 1 0 R");
    bytes_ = w.bytes();
    auto r = open_document(FileBytes::from_vector(Bytes(bytes_.begin(), bytes_.end())), ByteView());
    ASSERT_TRUE(r.doc);
    doc_ = std::move(*r.doc);
  }

  PdfStream get(uint32_t num) const {
    auto s = resolve_chain<ReadStream>(PdfObjRef{num, 0}, pdf_parse_context_new(doc_.xref));
    EXPECT_TRUE(s.has_value()) << num;
    return s ? *s : PdfStream{};
  }

  // The record of image num in colour space cs (null: none given), with warnings collected.
  ImageXObject image(uint32_t num, ColorSpaceRef cs,
                     std::shared_ptr<DecodedImageCache> cache = nullptr) {
    auto rec = image_record_from_stream(page, get(num), std::move(cs));
    EXPECT_TRUE(rec.has_value()) << num;
    if (!rec) return ImageXObject{};
    rec->cache = std::move(cache);
    auto w = warnings;
    rec->warning_sink =
        std::make_shared<const std::function<void(uint8_t)>>([w](uint8_t k) { w->push_back(k); });
    return *rec;
  }

  const PdfDocument& doc() const { return doc_; }
  // A page as its start leaves it, with the page jobs' decode size limit of 1 GiB.
  static PageState fresh_page() {
    PageState p;
    p.decode.budget = 0x40000000;
    return p;
  }
  // The page the records are drawn on.
  PageState page = fresh_page();
  std::shared_ptr<std::vector<uint8_t>> warnings = std::make_shared<std::vector<uint8_t>>();

 private:
  struct S {
    std::string dict, data;
    bool flate;
  };
  std::map<uint32_t, S> streams_;
  std::map<uint32_t, std::string> objects_;
  std::string bytes_;
  PdfDocument doc_;
};

inline std::string image_dict(uint32_t w, uint32_t h, int bpc, const std::string& cs,
                              const std::string& extra = "") {
  std::string d = "/Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " +
                  std::to_string(h);
  if (bpc) d += " /BitsPerComponent " + std::to_string(bpc);
  if (!cs.empty()) d += " /ColorSpace " + cs;
  return d + (extra.empty() ? "" : " " + extra);
}

}  // namespace folaria::interpret::testing
