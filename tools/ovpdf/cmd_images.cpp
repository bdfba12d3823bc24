// ovpdf images FILE --page N --list: one line per image the page's content draws, in drawing
// order, through the content loop ("object W H bpc colourspace mask"); ovpdf images FILE --object
// OBJ -o out.png: that image decoded to 8-bit gray or RGB, with alpha from its mask when it has
// one.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "pdf/interpret/content_loop.h"
#include "pdf/interpret/context.h"
#include "pdf/interpret/context_cache.h"
#include "pdf/interpret/context_form.h"
#include "pdf/interpret/device_space.h"
#include "pdf/interpret/image.h"
#include "pdf/syntax/content.h"
#include "tools/ovpdf/notices.h"
#include "tools/ovpdf/png_file.h"
#include "tools/ovpdf/subcommand.h"
#include "tools/ovpdf/syntax_open.h"

namespace {
using namespace folaria::syntax;
using namespace folaria::interpret;

// The colour-space entry of an image as the list shows it: the family name, "-" for none.
std::string space_label(const PdfDict& d, const PdfResources* res) {
  auto get = [&](std::string_view a, std::string_view b) {
    auto o = pdf_dict_get_object(d, a);
    if (!o) o = pdf_dict_get_object(d, b);
    return o;
  };
  if (auto im =
          pdf_dict_get_bool(d, "IM").value_or(pdf_dict_get_bool(d, "ImageMask").value_or(false));
      im)
    return "-";
  auto o = get("CS", "ColorSpace");
  if (!o) return "-";
  if (o->index() == kName && res) {
    const PdfName& n = std::get<PdfName>(*o);
    static const char* kDevice[] = {"DeviceGray", "DeviceRGB", "DeviceCMYK", "G",       "RGB",
                                    "CMYK",       "I",         "Indexed",    "Pattern", "CalCMYK"};
    bool device = false;
    for (const char* k : kDevice) device = device || n.text() == k;
    if (!device)
      if (auto found = resources_find_color_space(*res, n)) o = found;
  }
  if (o->index() == kName) {
    std::string_view t = std::get<PdfName>(*o).text();
    if (t == "G") return "DeviceGray";
    if (t == "RGB") return "DeviceRGB";
    if (t == "CMYK") return "DeviceCMYK";
    return std::string(t);
  }
  if (o->index() == kArray) {
    PdfArrayIter it(std::get<PdfArray>(*o));
    if (auto first = it.next_object(); first && first->index() == kName) {
      std::string_view t = std::get<PdfName>(*first).text();
      if (t == "I") return "Indexed";
      return std::string(t);
    }
  }
  return "?";
}

std::string mask_label(const PdfDict& d) {
  if (pdf_dict_get_bool(d, "IM").value_or(pdf_dict_get_bool(d, "ImageMask").value_or(false)))
    return "stencil";
  if (pdf_dict_get_stream(d, "SMask")) return "smask";
  if (auto n = pdf_dict_get_object(d, "SMaskInData");
      n && n->index() == kNumber && std::get<PdfNumber>(*n).as_f64() == 1.0)
    return "alpha";
  if (pdf_dict_get_stream(d, "Mask")) return "mask";
  if (pdf_dict_get_array(d, "Mask")) return "colourkey";
  return "-";
}

void print_image(const std::string& object, const PdfDict& d, const PdfResources* res) {
  auto u = [&](std::string_view a, std::string_view b) {
    auto v = pdf_dict_get_u32(d, a);
    if (!v) v = pdf_dict_get_u32(d, b);
    return v ? std::to_string(*v) : std::string("-");
  };
  std::string bpc = u("BPC", "BitsPerComponent");
  if (bpc == "-" && mask_label(d) == "stencil") bpc = "1";
  std::printf("%s %s %s %s %s %s\n", object.c_str(), u("W", "Width").c_str(),
              u("H", "Height").c_str(), bpc.c_str(), space_label(d, res).c_str(),
              mask_label(d).c_str());
}

// The image list as a device of the content loop: every image the content draws is printed, in
// drawing order; forms are entered with the renderer's recursion guard and its limits on nesting
// depth and on forms drawn per page, so that a form drawn 2^30 times through a chain of forms
// costs no more than the renderer spends on it.
class ImageListDevice : public ContentListingDevice {
 public:
  void inline_image(ContentScope& s, const PdfStream& image) {
    if (image.dict) print_image("inline", *image.dict, s.resources.get());
  }

  void xobject(ContentScope& s, XObjectStream& x) {
    const PdfDict& d = *x.stream.dict;
    if (pdf_dict_name_is(d, "Subtype", "Image")) {
      print_image(x.ref ? std::to_string(x.ref->num) : std::string("direct"), d, s.resources.get());
      return;
    }
    if (!pdf_dict_name_is(d, "Subtype", "Form")) return;
    InterpretContext& ctx = s.ctx;
    XObjectGuard guard(*ctx.page, x.ref);
    if (!guard.entered()) return;
    if (ctx.form_depth > 0 && !interp_nested_content_begin(*ctx.page)) return;
    if (!interp_form_depth_enter(ctx)) return;
    if (auto form = xobject_form_from_stream(*ctx.page, x.stream)) {
      ResourcesRef inner = form->resources && *form->resources
                               ? pdf_resources_child(*form->resources, s.resources)
                               : s.resources;
      content_run_nested(form->content, inner, ctx, *this);
    }
    interp_form_depth_leave(ctx);
  }
};

void list_page(const PdfDocument& doc, const PdfPage& page, size_t number) {
  auto settings = std::make_shared<const InterpreterSettings>();
  PageState page_state;
  InterpretContext ctx = interp_context_new(page_state, Affine{}, Rect{0, 0, 1, 1},
                                            interp_cache_new(), doc.xref, settings);
  ImageListDevice dev;
  const ResourcesRef resources =
      page.resources ? page.resources.ref() : pdf_resources_new(nullptr, nullptr, page.ctx());
  // Content cut short (a filter that stopped early, its budget) and forms left out at a limit
  // are said as `text` says them.
  const bool cut = content_run_page(page, resources, ctx, dev);
  if (cut || ctx.page->incomplete)
    std::fprintf(stderr, "page %zu: incomplete%s\n", number,
                 ovpdf::incomplete_reason(page, interp_incomplete_text(*ctx.page)).c_str());
}

ColorSpaceRef image_space(const PdfDict& d) {
  auto o = pdf_dict_get_object(d, "CS");
  if (!o) o = pdf_dict_get_object(d, "ColorSpace");
  if (!o) return nullptr;
  if (o->index() == kName) return color_space_from_name(std::get<PdfName>(*o));
  return color_space_from_array(*o, nullptr, nullptr);
}

std::string write_png(const std::string& path, const DecodedImage& img) {
  const ImagePlane& c = img.color;
  uint32_t w = c.width, h = c.height;
  bool gray = img.color_kind == ColorKind::Luma8;
  bool alpha = img.alpha && img.alpha->width && img.alpha->height;
  size_t cc = gray ? 1 : 3;
  size_t channels = cc + (alpha ? 1 : 0);
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * channels);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      size_t src = (static_cast<size_t>(y) * w + x) * cc;
      size_t dst = (static_cast<size_t>(y) * w + x) * channels;
      for (size_t k = 0; k < cc; ++k)
        pixels[dst + k] = src + k < c.data.size() ? c.data[src + k] : 0;
      if (alpha) {
        // The mask keeps its own size: each plane maps onto the image's unit square.
        const ImagePlane& a = *img.alpha;
        uint64_t ax = static_cast<uint64_t>(x) * a.width / w;
        uint64_t ay = static_cast<uint64_t>(y) * a.height / h;
        size_t ai = static_cast<size_t>(ay * a.width + ax);
        pixels[dst + cc] = ai < a.data.size() ? a.data[ai] : 255;
      }
    }
  }
  using ovpdf::PngColour;
  const PngColour colour = gray ? (alpha ? PngColour::GrayAlpha : PngColour::Gray)
                                : (alpha ? PngColour::Rgba : PngColour::Rgb);
  const size_t stride = static_cast<size_t>(w) * channels;
  return ovpdf::write_png_file(path, {w, h, colour, [&](uint32_t y, uint8_t* row) {
                                        std::copy_n(pixels.data() + y * stride, stride, row);
                                      }});
}

const char* kUsage =
    "usage: ovpdf images FILE --page N --list | ovpdf images FILE --object OBJ -o out.png "
    "[--password P]";

int run(std::span<char* const> raw) {
  auto parsed = ovpdf::split_syntax_args(raw);
  if (!parsed.error.empty()) return ovpdf::usage_error(parsed.error);
  std::vector<char*>& a = parsed.words;
  std::string file, out;
  std::optional<uint32_t> page, object;
  bool list = false;
  for (size_t i = 0; i < a.size(); ++i) {
    std::string w = a[i];
    if (w == "--list") {
      list = true;
    } else if ((w == "--page" || w == "--object" || w == "-o") && i + 1 < a.size()) {
      const char* v = a[++i];
      if (w == "-o") {
        out = v;
      } else {
        auto n = ovpdf::parse_u32(v);
        if (!n) return ovpdf::usage_error(w + " needs a number");
        (w == "--page" ? page : object) = n;
      }
    } else if (file.empty() && w.rfind("-", 0) != 0) {
      file = w;
    } else {
      return ovpdf::usage_error(kUsage);
    }
  }
  if (file.empty() || (list == object.has_value()) || (list && !page) || (object && out.empty()))
    return ovpdf::usage_error(kUsage);
  int status = 0;
  auto doc = ovpdf::open_pdf(file, parsed.password, &status);
  if (!doc) return status;
  if (list) {
    if (*page == 0 || *page > doc->pages.size())
      return ovpdf::fail("page " + std::to_string(*page) + " does not exist");
    list_page(*doc, doc->pages[*page - 1], static_cast<size_t>(*page));
    return 0;
  }
  auto s = resolve_chain<ReadStream>(PdfObjRef{*object, 0}, pdf_parse_context_new(doc->xref));
  if (!s || !s->dict || !pdf_dict_name_is(*s->dict, "Subtype", "Image"))
    return ovpdf::fail("object " + std::to_string(*object) + " is not an image XObject");
  // The image is decoded as on a page of its own, with the page jobs' decode size limit.
  PageState image_page;
  image_page.decode.budget = 0x40000000;
  auto rec = image_record_from_stream(image_page, *s, image_space(*s->dict));
  if (!rec) return ovpdf::fail("object " + std::to_string(*object) + " has no usable size");
  std::optional<DecodedImage> img;
  if (rec->mask_plane) {
    // A stencil: painted (black) where the mask lets paint through.
    if (auto plane = image_decode_mask_plane(*rec, std::nullopt)) {
      img.emplace();
      img->color_kind = ColorKind::Luma8;
      img->color = *plane;
      for (uint8_t& b : img->color.data) b = static_cast<uint8_t>(255 - b);
    }
  } else {
    img = image_decode_with_mask(*rec, std::nullopt);
  }
  if (!img) {
    // An image refused for the size it claims says so; any other failure is said alike.
    const std::string& refusal = image_page.decode.refusal;
    return ovpdf::fail("object " + std::to_string(*object) +
                       (refusal.empty() ? " does not decode" : ": " + refusal));
  }
  std::string e = write_png(out, *img);
  if (!e.empty()) return ovpdf::fail(e);
  // Samples cut short are written as far as they go, and said as a page's are.
  if (const std::string why = interp_incomplete_text(image_page); !why.empty())
    std::fprintf(stderr, "object %u: incomplete (%s)\n", *object, why.c_str());
  return 0;
}
}  // namespace

OVPDF_SUBCOMMAND("images",
                 "images FILE --page N --list [--password P] | images FILE --object OBJ -o "
                 "out.png [--password P]",
                 run);
