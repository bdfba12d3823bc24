/*
 * Draws PDF pages through PDFium and compresses each one as a JPEG held in memory. A file path is
 * opened into a document, each requested page is rendered and size-checked, and its pixels pass to
 * a libjpeg encoder that writes straight into a byte vector. libjpeg reports errors by a long
 * jump, which the encoder turns into an ordinary error result. A page that fails is skipped, so
 * callers must match results by their page number and not by position. The self-check runs the
 * same path for page 1 and saves the result to disk.
 */
#include "app/viewer/page_previews.h"

#include <jpeglib.h>
#include <sys/stat.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/core/log.h"
#include "app/viewer/pdfium_document.h"
#include "app/viewer/pdfium_library.h"

namespace orvanta {

namespace {

// JPEG stores width and height in 16-bit fields, so 65535 is the most the format can express.
constexpr std::int64_t kLargestSide = 65535;

// `mgr` must stay the first member: libjpeg hands back only its address in `c->dest`, and the
// callbacks cast that to JpegSink.
struct JpegSink {
  jpeg_destination_mgr mgr;
  std::vector<std::uint8_t>* out;
};

constexpr std::size_t kSinkChunk = 64 * 1024;

void sink_init(j_compress_ptr c) {
  auto* s = reinterpret_cast<JpegSink*>(c->dest);
  // The first window is the buffer the caller reserved.
  std::size_t first = std::max(s->out->capacity(), kSinkChunk);
  // While encoding runs, the vector's size is the space handed to libjpeg, not the bytes written.
  // Growing to the existing capacity doesn't reallocate.
  s->out->resize(first);
  s->mgr.next_output_byte = s->out->data();
  s->mgr.free_in_buffer = first;
}

boolean sink_grow(j_compress_ptr c) {
  // libjpeg calls this only when the whole free window is full.
  auto* s = reinterpret_cast<JpegSink*>(c->dest);
  // The window is full, so the current size equals the bytes written and new output starts there.
  // The resize may move the buffer, which is why the pointer is computed again from data().
  std::size_t used = s->out->size();
  s->out->resize(used + kSinkChunk);
  s->mgr.next_output_byte = s->out->data() + used;
  s->mgr.free_in_buffer = kSinkChunk;
  // FALSE would mean suspended output: libjpeg could then stop taking rows and the write loop
  // would not advance.
  return TRUE;
}

void sink_term(j_compress_ptr c) {
  auto* s = reinterpret_cast<JpegSink*>(c->dest);
  // Cuts off the unused tail: a size of 128000 with 28000 bytes still free leaves a JPEG of 100000
  // bytes.
  s->out->resize(s->out->size() - s->mgr.free_in_buffer);
}

// `mgr` comes first for the same reason as in JpegSink: on_jpeg_error casts `c->err` back to this
// type.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit never return, and its default ends the process. The text is
// formatted before the jump, while the error details are still in place.
[[noreturn]] void on_jpeg_error(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  e->mgr.format_message(c, e->message);
  std::longjmp(e->jump, 1);
}

// Kept free of objects with destructors between setjmp and the libjpeg calls.
bool compress(const std::uint8_t* rgba, int width, int height, std::vector<std::uint8_t>* out,
              char* message) {
  jpeg_compress_struct c;
  JpegError err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_jpeg_error;
  err.message[0] = '\0';
  JpegSink sink;
  sink.out = out;
  // Returns 0 when first reached and 1 after on_jpeg_error jumps back. It must precede
  // jpeg_create_compress, which can already raise an error. The jump runs no destructors, so the
  // output vector and message buffer belong to the caller.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
    return false;
  }
  jpeg_create_compress(&c);
  sink.mgr.init_destination = sink_init;
  sink.mgr.empty_output_buffer = sink_grow;
  sink.mgr.term_destination = sink_term;
  c.dest = &sink.mgr;
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 4;
  c.in_color_space = JCS_EXT_RGBA;
  // Needs the input colour space set above, and resets the settings below, so it has to stay
  // between them.
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, JCS_YCbCr);
  jpeg_set_quality(&c, 70, TRUE);
  // Luma is sampled twice as densely as chroma both ways, so a 16 x 16 pixel block holds four Y
  // blocks but one Cb and one Cr.
  c.comp_info[0].h_samp_factor = 2;
  c.comp_info[0].v_samp_factor = 2;
  for (int i = 1; i < 3; ++i) {
    c.comp_info[i].h_samp_factor = 1;
    c.comp_info[i].v_samp_factor = 1;
  }
  c.optimize_coding = FALSE;
  c.restart_interval = 0;
  c.write_JFIF_header = TRUE;
  c.JFIF_major_version = 1;
  c.JFIF_minor_version = 2;
  c.density_unit = 0;
  c.X_density = 1;
  c.Y_density = 1;
  c.write_Adobe_marker = FALSE;
  jpeg_start_compress(&c, TRUE);
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = const_cast<JSAMPROW>(rgba + row * c.next_scanline);
    jpeg_write_scanlines(&c, &r, 1);
  }
  // Flushes the last bytes and calls sink_term; only then does the vector have its final length.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_preview_jpeg(std::span<const std::uint8_t> rgba, int width,
                                                      int height) {
  // Negative sides are refused before the casts, which would turn them into huge sizes. A zero
  // side passes here and is rejected by libjpeg as an empty image.
  if (width < 0 || height < 0 ||
      rgba.size() < static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height))
    return Err("short bitmap");
  std::vector<std::uint8_t> out;
  // Reserves a sixteenth of the raw size, which sink_init takes as its first window: 640 x 800
  // pixels are 2048000 bytes, so 128000 are reserved.
  out.reserve(static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height) / 16);
  char message[JMSG_LENGTH_MAX];
  if (!compress(rgba.data(), width, height, &out, message))
    return Err(fmt::format("a page preview couldn't be encoded: {}", message));
  return out;
}

namespace {

// One page's preview, or the fault that leaves it out (empty text: the page could not be drawn).
Result<PagePreview> render_one_preview(PdfiumDocument& doc, std::uint32_t page) {
  auto img = pdfium_render_page(doc, page, kPreviewWidth);
  if (!img) return Err(std::string());
  if (img->width < 0 || img->width > kLargestSide) return Err("too wide");
  if (img->height < 0 || img->height > kLargestSide) return Err("too tall");
  std::size_t needed =
      static_cast<std::size_t>(img->width) * 4 * static_cast<std::size_t>(img->height);
  if (img->pixels.size() < needed) return Err("short bitmap");
  auto jpeg = encode_preview_jpeg(std::span(img->pixels.data(), needed), img->width, img->height);
  if (!jpeg) return Err(jpeg.take_error());
  return PagePreview{page, std::move(*jpeg)};
}

}  // namespace

std::vector<PagePreview> render_previews_jpeg(PdfiumDocument& doc,
                                              std::span<const std::uint32_t> pages,
                                              std::string* first_fault) {
  std::vector<PagePreview> out;
  out.reserve(pages.size());
  for (std::uint32_t page : pages) {
    auto pv = render_one_preview(doc, page);
    // An undrawable page yields an empty text, so `first_fault` stays empty and a later size or
    // encoder fault can still fill it.
    if (pv) {
      out.push_back(std::move(*pv));
    } else if (first_fault && first_fault->empty()) {
      *first_fault = pv.take_error();
    }
  }
  return out;
}

Result<std::vector<PagePreview>> pdf_render_previews_jpeg(const std::string& path,
                                                          std::span<const std::uint32_t> pages) {
  auto doc = pdfium_open_document(path);
  if (!doc) return Err(doc.error());
  std::string fault;
  auto out = render_previews_jpeg(*doc, pages, &fault);
  // An empty list without a fault is a success: no pages were asked for, or none could be drawn.
  if (out.empty() && !fault.empty()) return Err(fault);
  return out;
}

std::string preview_output_path(const std::string& value) {
  std::filesystem::path p(value);
  // Only the last extension is replaced, so "/tmp/a.b.pdf" becomes "/tmp/a.b.preview.jpg".
  p.replace_extension("preview.jpg");
  return p.string();
}

void pdfium_self_check(const std::string& value) {
  auto dir = pdfium_library_paths();
  bool loaded = static_cast<bool>(pdfium_load_library());
  logf("pdfium", "dir={} loaded={}", dir ? dir->string() : "none", loaded ? "true" : "false");
  if (!is_regular_file(value)) return;
  const std::uint32_t first[] = {1};
  auto previews = pdf_render_previews_jpeg(value, first);
  if (!previews) {
    log_line("pdfium", previews.error());
    return;
  }
  // Success with no preview means that rendering itself failed, which carries no text of its own.
  if (previews->empty()) {
    log_line("pdfium", "page 1 not drawn");
    return;
  }
  const PagePreview& pv = previews->front();
  std::string out = preview_output_path(value);
  {
    // The inner scope closes the stream, and so flushes it, before the result is logged.
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(pv.jpeg.data()),
            static_cast<std::streamsize>(pv.jpeg.size()));
  }
  logf("pdfium", "page 1 drawn: {} ({} bytes)", out, pv.jpeg.size());
}

}  // namespace orvanta
