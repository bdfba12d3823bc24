#pragma once
// The two annotation predicates of the annotation passes: which annotations undo the page
// rotation for NoRotate, and which subtypes are known for the Invisible flag.
#include <string_view>

namespace folaria::syntax {
class PdfDict;
}

namespace folaria::interpret {

// True unless "Subtype" is the name Link or Widget.
bool annotation_not_link_or_widget(const syntax::PdfDict& annot);
// One of the 28 known annotation subtypes (exact, case-sensitive).
bool annotation_subtype_known(std::string_view subtype);

}  // namespace folaria::interpret
