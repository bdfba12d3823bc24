// Annotation kinds.
#include "pdf/interpret/annotation.h"

#include "pdf/syntax/xref.h"

namespace folaria::interpret {

bool annotation_not_link_or_widget(const syntax::PdfDict& annot) {
  auto subtype = syntax::pdf_dict_get_name(annot, "Subtype");
  if (!subtype) return true;
  return subtype->text() != "Link" && subtype->text() != "Widget";
}

bool annotation_subtype_known(std::string_view s) {
  static constexpr std::string_view kKnown[] = {
      "3D",        "Ink",        "Line",        "Link",           "Text",      "Caret",
      "Movie",     "Popup",      "Sound",       "Stamp",          "Circle",    "Redact",
      "Screen",    "Square",     "Widget",      "TrapNet",        "Polygon",   "Squiggly",
      "PolyLine",  "FreeText",   "Highlight",   "RichMedia",      "StrikeOut", "Underline",
      "Watermark", "Projection", "PrinterMark", "FileAttachment",
  };
  for (std::string_view k : kKnown)
    if (k == s) return true;
  return false;
}

}  // namespace folaria::interpret
