/*
 * Opens PDF files through PDFium and renders single pages into pixel buffers. The library is
 * loaded first, then PDFium reads the file through a callback on a descriptor that lives as long
 * as the document. Rendering loads a page, picks a scale, draws into a PDFium bitmap and copies
 * the pixels out before freeing both. Each PDFium call takes the global lock separately, so a
 * sequence of calls on one document isn't atomic, and the document must stay with one thread at a
 * time.
 */
#include "app/viewer/pdfium_document.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "app/core/paths.h"
#include "app/viewer/pdfium_library.h"

namespace orvanta {

// PDFium keeps the addresses of `access` and `fd` while the document is open. Living on the heap
// keeps them fixed when the PdfiumDocument is moved.
struct PdfiumDocument::Source {
  int fd = -1;
  PdfiumFileAccess access{};
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// PDFium takes non-zero as success, so a short read counts as a failure just like a read error.
int read_block(void* param, unsigned long position, unsigned char* buf, unsigned long size) {
  std::size_t got = 0;
  return read_all_at_fd(*static_cast<int*>(param), buf, size, position, got) == 0 && got == size;
}

// Out of line: g++ 12 warns falsely on the inlined copies of these literals.
[[gnu::noinline]] std::string pdfium_error_text(unsigned long code) {
  switch (code) {
    case 2:
    case 3:
      return "the file isn't a readable PDF";
    case 4:
      return "the PDF is password-protected";
    case 5:
      return "the PDF could not be read: unsupported security scheme";
    case 6:
      return "the PDF could not be read: page not found or content error";
    default:
      return "the PDF could not be read: unknown error";
  }
}

// NaN needs its own test because comparisons with it are false. The result is at least 1, so it
// can be divided by.
float raised(float v) { return std::isnan(v) || v < 1.0f ? 1.0f : v; }

}  // namespace

PdfiumDocument::PdfiumDocument(void* doc, std::unique_ptr<Source> src)
    : doc_(doc), src_(std::move(src)) {}

// Leaves the source with a null handle, so its destructor closes nothing.
PdfiumDocument::PdfiumDocument(PdfiumDocument&& o) noexcept
    : doc_(std::exchange(o.doc_, nullptr)), src_(std::move(o.src_)) {}

PdfiumDocument& PdfiumDocument::operator=(PdfiumDocument&& o) noexcept {
  // Without this test a self-move would close the very document it is meant to keep.
  if (this != &o) {
    release();
    doc_ = std::exchange(o.doc_, nullptr);
    src_ = std::move(o.src_);
  }
  return *this;
}

PdfiumDocument::~PdfiumDocument() { release(); }

// PDFium may use the file until the document is closed, so the descriptor must go last. An object
// without a handle skips the PDFium call and its lock.
void PdfiumDocument::release() {
  if (doc_) {
    void* d = std::exchange(doc_, nullptr);
    pdfium_call([d](const PdfiumApi& api) { api.close_document(d); });
  }
  src_.reset();  // closes the file after the document
}

std::int32_t pdfium_round_saturate(float v) {
  if (std::isnan(v)) return 0;
  float r = std::round(v);
  // INT32_MAX has no exact float, so the test is against 2147483648. Casting a value outside the
  // range would be undefined. Halves such as 2.5 and -2.5 become 3 and -3.
  if (r >= 2147483648.0f) return INT32_MAX;
  if (r <= -2147483648.0f) return INT32_MIN;
  return static_cast<std::int32_t>(r);
}

Result<PdfiumDocument> pdfium_open_document(const std::string& path) {
  // Must come first: until loading succeeds, the PDFium function pointers are null.
  if (auto loaded = pdfium_load_library(); !loaded) return Err(loaded.error());
  auto src = std::make_unique<PdfiumDocument::Source>();
  src->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src->fd < 0) return Err(fmt::format("the PDF could not be read: {}", std::strerror(errno)));
  off_t len = ::lseek(src->fd, 0, SEEK_END);
  // A failed seek is passed on as length 0 rather than as a huge unsigned number.
  src->access.file_len = len < 0 ? 0 : static_cast<unsigned long>(len);
  src->access.get_block = &read_block;
  src->access.param = &src->fd;
  PdfiumFileAccess* access = &src->access;
  void* doc =
      pdfium_call([access](const PdfiumApi& api) { return api.load_custom_document(access, ""); });
  // On failure `src` goes out of scope on return and closes the descriptor.
  if (!doc) {
    unsigned long code = pdfium_call([](const PdfiumApi& api) { return api.get_last_error(); });
    return Err(pdfium_error_text(code));
  }
  return PdfiumDocument(doc, std::move(src));
}

Result<PdfiumPageImage> pdfium_render_page(PdfiumDocument& doc, std::uint32_t page,
                                           std::int32_t width) {
  // Page 0 would wrap around when 1 is subtracted, so it maps to index 0 here and is refused
  // below.
  std::uint32_t index = page == 0 ? 0 : page - 1;
  // PDFium takes an int index, so pages from 2147483649 up can't be passed on.
  if (index > static_cast<std::uint32_t>(INT32_MAX)) return Err(fmt::format("page {}", page));
  const std::string outside = fmt::format("page {} is outside the document", page);
  void* d = doc.handle();
  int count = pdfium_call([d](const PdfiumApi& api) { return api.get_page_count(d); });
  if (page == 0 || static_cast<std::int64_t>(index) >= count) return Err(outside);
  int idx = static_cast<int>(index);
  void* p = pdfium_call([d, idx](const PdfiumApi& api) { return api.load_page(d, idx); });
  if (!p) return Err(outside);
  // From here on each way out has to call this, or the page stays loaded.
  auto close_page = [p] { pdfium_call([p](const PdfiumApi& api) { api.close_page(p); }); };

  float w = pdfium_call([p](const PdfiumApi& api) { return api.get_page_width_f(p); });
  float h = pdfium_call([p](const PdfiumApi& api) { return api.get_page_height_f(p); });
  float pw = raised(w), ph = raised(h);
  // The smaller of two scales wins: one fits the requested width, the other limits the area to
  // about 12000000 pixels. A 612 x 792 page at width 640 uses 1.046; at width 4096 it would need
  // 6.69 but gets about 4.98, so `target` is 3045.
  float s1 = static_cast<float>(width) / pw;
  float s2 = std::sqrt(kPdfiumPixelCeiling / (pw * ph));
  float s = std::min(s1, s2);
  std::int32_t target = std::max<std::int32_t>(1, pdfium_round_saturate(s * pw));

  w = pdfium_call([p](const PdfiumApi& api) { return api.get_page_width_f(p); });
  h = pdfium_call([p](const PdfiumApi& api) { return api.get_page_height_f(p); });
  // Uses the page's real size, not the raised one, so the bitmap is `target` wide even for a page
  // under 1 unit. 612 x 792 at 640 gives 640 x 828. A zero width makes the product NaN, and `bw`
  // becomes 0.
  float k = static_cast<float>(target) / w;
  int bw = pdfium_round_saturate(w * k);
  int bh = pdfium_round_saturate(h * k);

  // With a null buffer PDFium allocates the pixels itself, and bitmap_destroy frees them.
  void* bmp = pdfium_call(
      [bw, bh](const PdfiumApi& api) { return api.bitmap_create_ex(bw, bh, 4, nullptr, 0); });
  if (!bmp) {
    close_page();
    return Err(
        fmt::format("a PDF page could not be rendered: no bitmap of {} x {} pixels", bw, bh));
  }
  // Paints the bitmap opaque white first, since a PDF page needn't paint its own background.
  pdfium_call([bmp, bw, bh](const PdfiumApi& api) {
    return api.bitmap_fill_rect(bmp, 0, 0, bw, bh, 0xFFFFFFFFul);
  });
  // The same factor on both axes and no shift; the clip covers the whole bitmap.
  const PdfiumMatrix m{k, 0, 0, k, 0, 0};
  const PdfiumRectF clip{0, 0, static_cast<float>(bw), static_cast<float>(bh)};
  pdfium_call([&](const PdfiumApi& api) {
    api.render_page_bitmap_with_matrix(bmp, p, &m, &clip, 0x01 | 0x10);
  });

  PdfiumPageImage img;
  auto* buf = static_cast<const std::uint8_t*>(
      pdfium_call([bmp](const PdfiumApi& api) { return api.bitmap_get_buffer(bmp); }));
  int stride = pdfium_call([bmp](const PdfiumApi& api) { return api.bitmap_get_stride(bmp); });
  img.width = pdfium_call([bmp](const PdfiumApi& api) { return api.bitmap_get_width(bmp); });
  img.height = pdfium_call([bmp](const PdfiumApi& api) { return api.bitmap_get_height(bmp); });
  // The buffer belongs to the bitmap, so it's copied before bitmap_destroy. Without a usable
  // buffer `pixels` stays empty while the sizes are still set, so callers should compare them.
  if (buf && stride > 0 && bh > 0)
    img.pixels.assign(buf, buf + static_cast<std::size_t>(stride) * static_cast<std::size_t>(bh));
  pdfium_call([bmp](const PdfiumApi& api) { api.bitmap_destroy(bmp); });
  close_page();
  return img;
}

}  // namespace orvanta
