#pragma once
// The /ToUnicode entry of a font: a CMap stream, or the name of a CMap that the resolver knows.
#include <memory>

#include "pdf/interpret/cmap_parse.h"
#include "pdf/interpret/font_budget.h"
#include "pdf/syntax/object.h"

namespace folaria::interpret {

std::shared_ptr<const syntax::CMap> font_read_to_unicode(const syntax::PdfDict* font_dict,
                                                         const CmapResolver& resolver,
                                                         FontDecodeBudget& budget);

}  // namespace folaria::interpret
