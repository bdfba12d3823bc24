#pragma once
// A form XObject read under the page's content budget: its decoded content counts against the
// budget while the record lives and is given back when it is destroyed.
#include <array>
#include <optional>

#include "pdf/interpret/gstate.h"
#include "pdf/interpret/page_state.h"
#include "pdf/syntax/filter.h"

namespace folaria::interpret {

struct FormXObject {
  std::optional<syntax::DictRef> resources;
  syntax::Bytes owned;
  syntax::ByteView content;  // into owned, or the document's bytes
  uint64_t budget_charge = 0;
  PageState* charged = nullptr;  // whose content budget holds the charge
  Affine matrix;
  std::array<float, 4> bbox{};
  syntax::DictRef dict;
  bool group = false, isolated = false, knockout = false;

  FormXObject() = default;
  FormXObject(const FormXObject&) = delete;
  FormXObject& operator=(const FormXObject&) = delete;
  FormXObject(FormXObject&& o) noexcept { *this = std::move(o); }
  FormXObject& operator=(FormXObject&& o) noexcept;
  ~FormXObject() { decoded_buffer_release(); }

  // Gives the charge back to the content budget and frees the content.
  void decoded_buffer_release();
};

// None when the budget is 0 (the page marked incomplete), on a decode failure, or without /BBox
// (the charge given back at once).
std::optional<FormXObject> xobject_form_from_stream(PageState& page, const syntax::PdfStream& s);

}  // namespace folaria::interpret
