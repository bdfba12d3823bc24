#pragma once
// PDFium, loaded at run time from "libpdfium.so": found in OV_PDFIUM_DIR or the resource
// directory, loaded once per process, and entered by one thread at a time.
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "app/core/expected.h"

namespace orvanta {

// The few PDFium entry points we call, declared by us with PDFium's C calling convention.
struct PdfiumFileAccess {
  unsigned long file_len;
  int (*get_block)(void* param, unsigned long position, unsigned char* buf, unsigned long size);
  void* param;
};
struct PdfiumMatrix {
  float a, b, c, d, e, f;
};
struct PdfiumRectF {
  float left, top, right, bottom;
};

struct PdfiumApi {
  void (*init_library)();
  void* (*load_custom_document)(PdfiumFileAccess*, const char* password);
  unsigned long (*get_last_error)();
  void (*close_document)(void*);
  int (*get_page_count)(void*);
  void* (*load_page)(void*, int index);
  void (*close_page)(void*);
  float (*get_page_width_f)(void*);
  float (*get_page_height_f)(void*);
  void* (*bitmap_create_ex)(int width, int height, int format, void* first_scan, int stride);
  int (*bitmap_fill_rect)(void*, int left, int top, int width, int height, unsigned long color);
  void* (*bitmap_get_buffer)(void*);
  int (*bitmap_get_stride)(void*);
  int (*bitmap_get_width)(void*);
  int (*bitmap_get_height)(void*);
  void (*bitmap_destroy)(void*);
  void (*render_page_bitmap_with_matrix)(void*, void*, const PdfiumMatrix*, const PdfiumRectF*,
                                         int flags);
};

// The first directory among OV_PDFIUM_DIR and the recorded resource directory that holds
// "libpdfium.so" as a regular file (symbolic links followed).
std::optional<std::filesystem::path> pdfium_library_paths();

// Loads the library on the first call of the process and records the outcome; later calls
// return that outcome without any work, success or failure.
Status pdfium_load_library();

// The bound entry points; only valid after pdfium_load_library succeeded.
const PdfiumApi& pdfium_api();

// PDFium is never entered by two threads at once: each single call holds this lock.
std::mutex& pdfium_call_lock();

template <class F>
auto pdfium_call(F&& f) {
  std::lock_guard<std::mutex> l(pdfium_call_lock());
  return std::forward<F>(f)(pdfium_api());
}

}  // namespace orvanta
