// ovpdf gs FILE --page N NAME: a graphics-state parameter dictionary of the page's resources as
// the gs operator applies it to a fresh state, one line per setting.
#include <cstdio>
#include <string>

#include "pdf/interpret/ext_gstate.h"
#include "pdf/interpret/font.h"
#include "pdf/interpret/settings.h"
#include "pdf/syntax/page.h"
#include "pdf/syntax/xref.h"
#include "tools/ovpdf/subcommand.h"
#include "tools/ovpdf/syntax_open.h"

namespace {
using namespace folaria::syntax;
namespace fi = folaria::interpret;

// Walks from the page's own resources out through the parent links, so the nearest definition
// wins. A level whose entry is absent or null does not end the search. A null r gives null, the
// same answer as a name found nowhere.
DictRef find_ext_gstate(const PdfResources* r, std::string_view name) {
  for (; r; r = r->parent.get())
    if (r->ext_gstate)
      if (auto d = pdf_dict_get_dict(*r->ext_gstate, name); d && *d) return *d;
  return nullptr;
}

std::string real(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.9g", v);
  return b;
}

std::string reals(const float* v, size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? " " : "") + real(v[i]);
  return s + "]";
}

// Indexed in describe by the integer value of the colour space's kind, so the order here must
// follow that enum, and the modulus there must follow the length.
const char* kSpaceNames[] = {"DeviceCMYK", "DeviceGray", "DeviceRGB", "Pattern",
                             "Indexed",    "ICCBased",   "CalGray",   "CalRGB",
                             "Lab",        "Separation", "DeviceN"};
// Looked up by blend_mode modulo 16, so both the order and the count of sixteen matter.
const char* kBlendNames[] = {"Normal",    "Multiply",   "Screen",     "Overlay",
                             "Darken",    "Lighten",    "ColorDodge", "ColorBurn",
                             "HardLight", "SoftLight",  "Difference", "Exclusion",
                             "Hue",       "Saturation", "Color",      "Luminosity"};
const char* kFontKinds[] = {"Type1", "TrueType", "Type0", "Type3"};

// The state's line-cap and line-join codes (0 butt, 1 square, 2 round; 0 bevel, 1 miter, 2 round).
const char* kCaps[] = {"butt", "square", "round"};
const char* kJoins[] = {"bevel", "miter", "round"};

// Most lines are printed whether or not the dictionary sets them, so an untouched setting shows
// the state's starting value. Font is the exception: its line depends on the dictionary. All
// values but the BaseFont name come from the state.
std::string describe(const fi::GraphicsState& s, const PdfDict& dict) {
  const fi::PaintState& p = s.paint;
  std::string o;
  o += "LW " + real(p.line_width) + "\n";
  // The modulus keeps the index inside the three-entry table whatever the code is.
  o += std::string("LC ") + kCaps[p.line_cap % 3] + "\n";
  o += std::string("LJ ") + kJoins[p.line_join % 3] + "\n";
  o += "ML " + real(p.miter_limit) + "\n";
  o += "D " + reals(p.dash.data(), p.dash.size()) + " " + real(p.dash_phase) + "\n";
  o += "CA " + real(p.stroke_alpha) + "\n";
  o += "ca " + real(p.fill_alpha) + "\n";
  o += std::string("BM ") + kBlendNames[p.blend_mode % 16] + "\n";
  if (!p.transfer) {
    o += "TR none\n";
  } else {
    o += p.transfer->kind == fi::TransferFunctions::Four ? "TR four functions\n"
                                                         : "TR one function\n";
  }
  if (auto a = pdf_dict_get_array(dict, "Font")) {
    std::string base = "?";
    PdfArrayIter it(*a);
    // Only the first element of the Font array is looked at. If it is not a dictionary, or has no
    // BaseFont, the name stays "?".
    if (auto fd = it.next_object(); fd && fd->index() == kDict && std::get<DictRef>(*fd))
      if (auto n = pdf_dict_get_name(*std::get<DictRef>(*fd), "BaseFont")) base = n->text();
    o += "Font " + (s.font ? std::string(kFontKinds[static_cast<int>(s.font->kind) % 4]) : "none") +
         " " + base + " " + real(s.font_size) + "\n";
  }
  if (!p.soft_mask) {
    o += "SMask none\n";
  } else {
    const fi::SoftMask& m = *p.soft_mask;
    const fi::PdfColor& b = m.backdrop;
    char id[40];
    // Each 64-bit half is padded to 16 hex digits, so an id is 32 characters wide and fits the
    // buffer with its terminator.
    std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(m.id.hi),
                  static_cast<unsigned long long>(m.id.lo));
    o += std::string("SMask ") + (m.kind == fi::SoftMaskKind::Luminosity ? "Luminosity" : "Alpha") +
         " backdrop " + (b.space ? kSpaceNames[static_cast<int>(b.space->kind()) % 11] : "none") +
         " " + reals(b.components.data(), b.components.size()) + " transfer " +
         (m.transfer ? "yes" : "no") + " cmyk-as-gray " + (m.cmyk_as_gray ? "yes" : "no") + " id " +
         id + "\n";
  }
  return o;
}

int run(std::span<char* const> raw) {
  auto parsed = ovpdf::split_syntax_args(raw);
  if (!parsed.error.empty()) return ovpdf::usage_error(parsed.error);
  const char* usage = "usage: ovpdf gs FILE --page N NAME [--password P]";
  const auto& w = parsed.words;
  // The words are positional: file, the literal --page, number, name. The password arrives apart
  // from them in parsed.password.
  if (w.size() != 4 || std::string_view(w[1]) != "--page") return ovpdf::usage_error(usage);
  auto page = ovpdf::parse_u32(w[2]);
  // Zero is refused here because the page is looked up at *page - 1, which would wrap.
  if (!page || *page == 0) return ovpdf::usage_error("--page takes a page number from 1");
  const std::string name = w[3];
  int status = 0;
  auto doc = ovpdf::open_pdf(w[0], parsed.password, &status);
  if (!doc) return status;
  if (*page > doc->pages.size())
    return ovpdf::fail("page " + std::to_string(*page) + " does not exist");
  const PdfPage& pg = doc->pages[*page - 1];
  DictRef dict = find_ext_gstate(pg.resources.get(), name);
  // Past this check pg.resources is known to be non-null too, since a null chain finds nothing.
  // The call that applies the dictionary relies on that when it dereferences the resources.
  if (!dict) return ovpdf::fail("graphics-state dictionary " + name + " not found");
  const fi::InterpretCache cache = fi::interp_cache_new();
  auto settings = std::make_shared<const fi::InterpreterSettings>();
  const auto& box = pg.crop_box;
  fi::PageState page_state;
  // The page's content is never run, so the state printed is a new context's state plus this one
  // dictionary.
  fi::InterpretContext ctx =
      fi::interp_context_new(page_state, fi::Affine{}, fi::Rect{box[0], box[1], box[2], box[3]},
                             cache, doc->xref, settings);
  fi::interp_apply_ext_gstate(*dict, ctx, *pg.resources);
  std::fputs(describe(ctx.top(), *dict).c_str(), stdout);
  return 0;
}
}  // namespace

OVPDF_SUBCOMMAND("gs", "gs FILE --page N NAME [--password P]", run);
