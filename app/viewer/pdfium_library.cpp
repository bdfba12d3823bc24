/*
 * Finds the PDFium shared library, loads it, and binds its functions into one global table. The
 * first call to pdfium_load_library does all the work and its outcome is kept for the process. The
 * table is filled only after each function was found, and it must not be used before loading
 * succeeded.
 */
#include "app/viewer/pdfium_library.h"

#include <dlfcn.h>
#include <fmt/core.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "app/core/paths.h"

namespace orvanta {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLibraryFile = "libpdfium.so";

// All pointers are null until load_once succeeds, and nothing here changes them afterwards.
PdfiumApi g_api{};

bool holds_library(const fs::path& dir) {
  struct stat st {};
  return ::stat((dir / kLibraryFile).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Returns false and leaves the slot untouched when the name is absent. Only the first absent name
// is recorded for the error text.
template <class Fn>
bool bind(void* handle, const char* name, Fn& slot, std::string& missing) {
  void* sym = ::dlsym(handle, name);
  if (!sym) {
    if (missing.empty()) missing = fmt::format("missing function {}", name);
    return false;
  }
  slot = reinterpret_cast<Fn>(sym);
  return true;
}

Status load_once() {
  auto dir = pdfium_library_paths();
  if (!dir) return Err("PDFium is not installed");
  fs::path file = *dir / kLibraryFile;
  ::dlerror();
  // The dlerror call above clears any older message. RTLD_LOCAL keeps PDFium's symbols from
  // resolving those of libraries loaded later.
  void* handle = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    // Reading the message also clears it, so it's fetched once and kept.
    const char* why = ::dlerror();
    return Err(fmt::format("PDFium could not be loaded: {}", why ? why : "unknown loader error"));
  }
  // Binding goes into a local table, so a failure halfway leaves the global one untouched.
  PdfiumApi api{};
  std::string missing;
  bool ok = true;
  // `&=` doesn't short-circuit, so the remaining names are still looked up after a miss.
  ok &= bind(handle, "FPDF_InitLibrary", api.init_library, missing);
  ok &= bind(handle, "FPDF_LoadCustomDocument", api.load_custom_document, missing);
  ok &= bind(handle, "FPDF_GetLastError", api.get_last_error, missing);
  ok &= bind(handle, "FPDF_CloseDocument", api.close_document, missing);
  ok &= bind(handle, "FPDF_GetPageCount", api.get_page_count, missing);
  ok &= bind(handle, "FPDF_LoadPage", api.load_page, missing);
  ok &= bind(handle, "FPDF_ClosePage", api.close_page, missing);
  ok &= bind(handle, "FPDF_GetPageWidthF", api.get_page_width_f, missing);
  ok &= bind(handle, "FPDF_GetPageHeightF", api.get_page_height_f, missing);
  ok &= bind(handle, "FPDFBitmap_CreateEx", api.bitmap_create_ex, missing);
  ok &= bind(handle, "FPDFBitmap_FillRect", api.bitmap_fill_rect, missing);
  ok &= bind(handle, "FPDFBitmap_GetBuffer", api.bitmap_get_buffer, missing);
  ok &= bind(handle, "FPDFBitmap_GetStride", api.bitmap_get_stride, missing);
  ok &= bind(handle, "FPDFBitmap_GetWidth", api.bitmap_get_width, missing);
  ok &= bind(handle, "FPDFBitmap_GetHeight", api.bitmap_get_height, missing);
  ok &= bind(handle, "FPDFBitmap_Destroy", api.bitmap_destroy, missing);
  ok &=
      bind(handle, "FPDF_RenderPageBitmapWithMatrix", api.render_page_bitmap_with_matrix, missing);
  if (!ok) {
    ::dlclose(handle);
    return Err(fmt::format("PDFium could not be loaded: {}", missing));
  }
  g_api = api;
  {
    // The lock isn't recursive, so this direct call must not also be wrapped in pdfium_call.
    std::lock_guard<std::mutex> l(pdfium_call_lock());
    g_api.init_library();
  }
  // The handle stays open for the life of the process; PDFium is never torn down.
  return {};
}

}  // namespace

std::optional<fs::path> pdfium_library_paths() {
  if (const char* env = std::getenv("OV_PDFIUM_DIR")) {
    // A directory that lacks the library isn't an error; the search goes on to the resource
    // directory.
    if (holds_library(env)) return fs::path(env);
  }
  if (auto res = pdfium_resource_dir(); res && holds_library(*res)) return *res;
  return std::nullopt;
}

Status pdfium_load_library() {
  // Threads arriving during the first load wait for it to finish. A failure is kept too, so a
  // library installed later is noticed only after a restart.
  static const Status outcome = load_once();
  return outcome;
}

const PdfiumApi& pdfium_api() { return g_api; }

std::mutex& pdfium_call_lock() {
  // Built on first use, so it's ready whatever the order in which other static objects start.
  static std::mutex m;
  return m;
}

}  // namespace orvanta
