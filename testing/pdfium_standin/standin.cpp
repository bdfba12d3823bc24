// Stand-in PDFium. A "document" is any file that starts with "%PDF-"; each "/MediaBox [x0 y0 x1
// y1]" in it is one page of that size; "/Encrypt" anywhere makes it need a password. Drawing
// leaves the top tenth of the page untouched and paints the rest red on the left half and blue
// on the right half, in page space, so scale and byte order show in the output. A document
// holding "/OvThrow" throws from the drawing call, as a fault inside the library would.
// Counters exported beside the entry points let tests see loads, open documents and whether two
// threads were ever inside the library at once.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct FileAccess {
  unsigned long file_len;
  int (*get_block)(void* param, unsigned long position, unsigned char* buf, unsigned long size);
  void* param;
};
struct Matrix {
  float a, b, c, d, e, f;
};
struct RectF {
  float left, top, right, bottom;
};

struct Page {
  float width, height;
  bool throws = false;
};
struct Document {
  std::vector<Page> pages;
  bool throws = false;
};
struct Bitmap {
  int width, height, stride;
  std::vector<std::uint8_t> bytes;
};

unsigned long g_last_error = 0;
int g_init_calls = 0;
std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_loads{0};
std::atomic<int> g_open{0};

// Marks one call as inside the library; a second thread entering meanwhile is an overlap. The
// short pause widens the window in which a missing lock would show.
struct Inside {
  Inside() {
    if (g_inside.fetch_add(1) != 0) g_overlaps.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  ~Inside() { g_inside.fetch_sub(1); }
};

}  // namespace

STANDIN_EXPORT int ov_standin_init_calls() { return g_init_calls; }
STANDIN_EXPORT int ov_standin_overlaps() { return g_overlaps.load(); }
STANDIN_EXPORT int ov_standin_document_loads() { return g_loads.load(); }
STANDIN_EXPORT int ov_standin_open_documents() { return g_open.load(); }

STANDIN_EXPORT void FPDF_InitLibrary() {
  Inside in;
  ++g_init_calls;
}

STANDIN_EXPORT void* FPDF_LoadCustomDocument(FileAccess* access, const char* password) {
  Inside in;
  ++g_loads;
  std::string data(access->file_len, '\0');
  if (access->file_len &&
      !access->get_block(access->param, 0, reinterpret_cast<unsigned char*>(data.data()),
                         access->file_len)) {
    g_last_error = 2;
    return nullptr;
  }
  if (data.rfind("%PDF-", 0) != 0) {
    g_last_error = 3;
    return nullptr;
  }
  if (!password) {
    g_last_error = 1;  // a null password is a caller fault here
    return nullptr;
  }
  if (data.find("/Encrypt") != std::string::npos) {
    g_last_error = 4;
    return nullptr;
  }
  auto* doc = new Document;
  for (std::size_t at = data.find("/MediaBox ["); at != std::string::npos;
       at = data.find("/MediaBox [", at + 1)) {
    float b[4];
    if (std::sscanf(data.c_str() + at, "/MediaBox [%f %f %f %f]", &b[0], &b[1], &b[2], &b[3]) == 4)
      doc->pages.push_back(Page{b[2] - b[0], b[3] - b[1]});
  }
  doc->throws = data.find("/OvThrow") != std::string::npos;
  g_last_error = 0;
  ++g_open;
  return doc;
}

STANDIN_EXPORT unsigned long FPDF_GetLastError() {
  Inside in;
  return g_last_error;
}
STANDIN_EXPORT void FPDF_CloseDocument(void* doc) {
  Inside in;
  --g_open;
  delete static_cast<Document*>(doc);
}
STANDIN_EXPORT int FPDF_GetPageCount(void* doc) {
  Inside in;
  return static_cast<int>(static_cast<Document*>(doc)->pages.size());
}
STANDIN_EXPORT void* FPDF_LoadPage(void* doc, int index) {
  Inside in;
  auto* d = static_cast<Document*>(doc);
  if (index < 0 || index >= static_cast<int>(d->pages.size())) return nullptr;
  auto* p = new Page(d->pages[static_cast<std::size_t>(index)]);
  p->throws = d->throws;
  return p;
}
STANDIN_EXPORT void FPDF_ClosePage(void* page) {
  Inside in;
  delete static_cast<Page*>(page);
}
STANDIN_EXPORT float FPDF_GetPageWidthF(void* page) {
  Inside in;
  return static_cast<Page*>(page)->width;
}
STANDIN_EXPORT float FPDF_GetPageHeightF(void* page) {
  Inside in;
  return static_cast<Page*>(page)->height;
}

STANDIN_EXPORT void* FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan,
                                         int stride) {
  Inside in;
  if (width <= 0 || height <= 0 || format != 4 || first_scan || stride != 0) return nullptr;
  auto* b = new Bitmap{width, height, width * 4, {}};
  b->bytes.assign(static_cast<std::size_t>(b->stride) * static_cast<std::size_t>(height), 0);
  return b;
}

STANDIN_EXPORT int FPDFBitmap_FillRect(void* bitmap, int left, int top, int width, int height,
                                       unsigned long argb) {
  Inside in;
  auto* b = static_cast<Bitmap*>(bitmap);
  for (int y = top; y < top + height && y < b->height; ++y)
    for (int x = left; x < left + width && x < b->width; ++x) {
      std::uint8_t* px = &b->bytes[static_cast<std::size_t>(y * b->stride + x * 4)];
      px[0] = argb & 0xFF;
      px[1] = (argb >> 8) & 0xFF;
      px[2] = (argb >> 16) & 0xFF;
      px[3] = (argb >> 24) & 0xFF;
    }
  return 1;
}

STANDIN_EXPORT void* FPDFBitmap_GetBuffer(void* bitmap) {
  Inside in;
  return static_cast<Bitmap*>(bitmap)->bytes.data();
}
STANDIN_EXPORT int FPDFBitmap_GetStride(void* bitmap) {
  Inside in;
  return static_cast<Bitmap*>(bitmap)->stride;
}
STANDIN_EXPORT int FPDFBitmap_GetWidth(void* bitmap) {
  Inside in;
  return static_cast<Bitmap*>(bitmap)->width;
}
STANDIN_EXPORT int FPDFBitmap_GetHeight(void* bitmap) {
  Inside in;
  return static_cast<Bitmap*>(bitmap)->height;
}
STANDIN_EXPORT void FPDFBitmap_Destroy(void* bitmap) {
  Inside in;
  delete static_cast<Bitmap*>(bitmap);
}

#ifndef OV_STANDIN_INCOMPLETE
STANDIN_EXPORT void FPDF_RenderPageBitmapWithMatrix(void* bitmap, void* page, const Matrix* m,
                                                    const RectF* clip, int flags) {
  Inside in;
  auto* b = static_cast<Bitmap*>(bitmap);
  auto* p = static_cast<Page*>(page);
  if (p->throws) throw std::runtime_error("stand-in fault");
  const bool rgba = (flags & 0x10) != 0;
  for (int y = 0; y < b->height; ++y) {
    if (y < clip->top || y >= clip->bottom) continue;
    float py = (static_cast<float>(y) + 0.5f - m->f) / m->d;
    if (py < p->height / 10) continue;
    for (int x = 0; x < b->width; ++x) {
      if (x < clip->left || x >= clip->right) continue;
      float px = (static_cast<float>(x) + 0.5f - m->e) / m->a;
      const bool left = px < p->width / 2;
      const std::uint8_t r = left ? 255 : 0, bl = left ? 0 : 255;
      std::uint8_t* out = &b->bytes[static_cast<std::size_t>(y * b->stride + x * 4)];
      out[0] = rgba ? r : bl;
      out[1] = 0;
      out[2] = rgba ? bl : r;
      out[3] = 255;
    }
  }
}
#endif
