#pragma once
// JPEG page previews drawn by PDFium, and the start-up PDFium self-check.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/core/expected.h"

namespace orvanta {

struct PagePreview {
  std::uint32_t page = 0;
  std::vector<std::uint8_t> jpeg;
};

inline constexpr std::int32_t kPreviewWidth = 640;

// Baseline JPEG of RGBA pixels (alpha ignored): quality 70, 4:2:0, standard tables, JFIF 1.02.
Result<std::vector<std::uint8_t>> encode_preview_jpeg(std::span<const std::uint8_t> rgba, int width,
                                                      int height);

class PdfiumDocument;

// Draws the given pages of an open document at 640 px wide, in the given order. A page that
// cannot be drawn, whose image is too large for a JPEG or that cannot be encoded is left out on
// its own; `first_fault`, when given, receives the text of the first size or encoder fault.
std::vector<PagePreview> render_previews_jpeg(PdfiumDocument& doc,
                                              std::span<const std::uint32_t> pages,
                                              std::string* first_fault = nullptr);

// Opens the file through PDFium on the calling thread and draws the pages as above. Fails with
// the open error, or with the fault of a page when every page drawn was left out for one.
Result<std::vector<PagePreview>> pdf_render_previews_jpeg(const std::string& path,
                                                          std::span<const std::uint32_t> pages);

// The name of a document version's preview folder: 16 hex digits of the SHA-256 of the canonical
// path, the size and the modification second, joined by "-".
std::string preview_key(const std::string& canonical_path, std::uint64_t size,
                        std::int64_t mtime_seconds);

// Records of (page, JPEG length, JPEG), little-endian, one after another.
std::vector<std::uint8_t> encode_preview_bundle(std::span<const PagePreview> previews);

// The preview command's blocking part: the guard, the on-disk cache under the application data
// directory and the drawing of the missing pages.
Result<std::vector<std::uint8_t>> pdf_page_previews_blocking(const std::string& path,
                                                             std::span<const std::uint32_t> pages);

// "/tmp/a.pdf" -> "/tmp/a.preview.jpg"; "/tmp/doc" and "/tmp/.doc" gain ".preview.jpg".
std::string preview_output_path(const std::string& value);

// The OV_PDFIUM_CHECK self-check: reports where PDFium was found and whether it loaded, and
// when `value` names a regular file draws its page 1 beside it. Writes "[pdfium]" lines only.
void pdfium_self_check(const std::string& value);

}  // namespace orvanta
