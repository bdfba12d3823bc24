#include "pdf/interpret/tounicode.h"

#include "pdf/interpret/font_budget.h"
#include "pdf/syntax/xref.h"

namespace folaria::interpret {

using namespace folaria::syntax;

std::shared_ptr<const CMap> font_read_to_unicode(const PdfDict* font_dict,
                                                 const CmapResolver& resolver,
                                                 FontDecodeBudget& budget) {
  if (!font_dict) return nullptr;
  if (auto stream = pdf_dict_get_stream(*font_dict, "ToUnicode")) {
    if (auto bytes = font_decode_stream(*stream, budget)) return cmap_parse(*bytes, resolver, 0);
  }
  const auto name = pdf_dict_get_name(*font_dict, "ToUnicode");
  if (!name || !resolver) return nullptr;
  const auto bytes = (*resolver)(cmap_predefined_lookup(name->view()));
  if (!bytes) return nullptr;
  const Bytes copy(bytes->begin(), bytes->end());
  return cmap_parse(copy, resolver, 0);
}

}  // namespace folaria::interpret
