#pragma once
// Opening PDF files through PDFium and drawing their pages into RGBA images.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/core/expected.h"

namespace orvanta {

// One open PDFium document and the file it reads from; releasing it closes both. Used by one
// thread at a time.
class PdfiumDocument {
 public:
  struct Source;
  PdfiumDocument(void* doc, std::unique_ptr<Source> src);
  PdfiumDocument(PdfiumDocument&&) noexcept;
  PdfiumDocument& operator=(PdfiumDocument&&) noexcept;
  ~PdfiumDocument();
  void* handle() const { return doc_; }

 private:
  void release();
  void* doc_ = nullptr;
  std::unique_ptr<Source> src_;
};

// Red, green, blue, alpha; rows top to bottom without gaps; every pixel opaque.
struct PdfiumPageImage {
  std::vector<std::uint8_t> pixels;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Pixels per page image at most (the page is scaled down to stay under it).
inline constexpr float kPdfiumPixelCeiling = 12'000'000.0f;

Result<PdfiumDocument> pdfium_open_document(const std::string& path);

// `page` counts from 1; `width` is the requested pixel width, already bounded by the caller.
Result<PdfiumPageImage> pdfium_render_page(PdfiumDocument& doc, std::uint32_t page,
                                           std::int32_t width);

// Rounds halves away from zero and converts with saturation; not-a-number gives 0.
std::int32_t pdfium_round_saturate(float v);

}  // namespace orvanta
