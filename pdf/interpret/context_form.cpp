/*
 * Reads a form stream into a record that holds its decoded bytes together with their charge
 * against the page's content budget. The stream is decoded up to what is left of the budget and
 * charged before its dictionary entries are read, so a failure after that relies on the destructor
 * to undo the charge. A move hands the charge to the new record, and the page state must outlive
 * whichever record holds it.
 */
#include "pdf/interpret/context_form.h"

#include "pdf/interpret/context.h"

namespace folaria::interpret {

using namespace syntax;

namespace {
// Exactly n numbers (a further number fails; other further elements are ignored).
bool exact_numbers(const PdfArray& a, double* out, int n) {
  PdfArrayIter it(a);
  for (int i = 0; i < n; ++i) {
    auto o = it.next_object();
    if (!o) return false;
    auto v = pdf_object_to_f64(*o);
    if (!v) return false;
    out[i] = *v;
  }
  // Looks at one element past the n-th and no further: for n = 4, [0 0 1 1 5] fails and [0 0 1 1
  // /X 5] passes.
  if (auto o = it.next_object()) return !pdf_object_to_f64(*o).has_value();
  return true;
}
}  // namespace

FormXObject& FormXObject::operator=(FormXObject&& o) noexcept {
  if (this == &o) return *this;
  decoded_buffer_release();
  resources = std::move(o.resources);
  // Has to be worked out before owned is moved, while the two pointers can still be compared. A
  // view into the document is carried over as it is; a view into owned is made again on the new
  // buffer.
  bool borrowed = o.content.data() != o.owned.data() || o.owned.empty();
  ByteView view = o.content;
  owned = std::move(o.owned);
  content = borrowed ? view : ByteView(owned);
  budget_charge = o.budget_charge;
  charged = o.charged;
  matrix = o.matrix;
  bbox = o.bbox;
  dict = std::move(o.dict);
  group = o.group;
  isolated = o.isolated;
  knockout = o.knockout;
  // With its charge at 0 the source's destructor gives nothing back, so the budget is not refunded
  // twice.
  o.budget_charge = 0;
  o.content = ByteView();
  return *this;
}

void FormXObject::decoded_buffer_release() {
  if (budget_charge && charged) content_budget_give_back(*charged, budget_charge);
  budget_charge = 0;
  owned = Bytes();
  content = ByteView();
}

std::optional<FormXObject> xobject_form_from_stream(PageState& page, const PdfStream& s) {
  if (!s.dict) return std::nullopt;
  if (page.content_budget == 0) {
    interp_set_incomplete(page, "the page's content budget of 512 MiB was used up: " +
                                    interp_stream_label("form", s) +
                                    " and later ones were left out");
    return std::nullopt;
  }
  StreamDecodeResult d = pdf_stream_decode_limited(s, page.content_budget);
  if (!d.ok()) {
    // None of the form's content can be shown.
    interp_set_incomplete(page, interp_stream_label("form", s) + ": its content does not decode");
    return std::nullopt;
  }
  // Content cut at the budget, or broken, is drawn as far as it goes, and the page says it is
  // incomplete.
  if (d.cut)
    interp_set_incomplete(
        page, interp_stream_label("form", s) + ": its content was cut at a decoding limit");
  if (d.damaged)
    interp_set_incomplete(
        page, interp_stream_label("form", s) +
                  ": its content is damaged or ends early and was drawn as far as it goes");
  FormXObject f;
  // Bytes that lie in the document as they are cost no budget; a decoded buffer is charged by its
  // size.
  if (d.is_borrowed) {
    f.content = d.borrowed;
  } else {
    f.owned = std::move(d.owned);
    f.content = ByteView(f.owned);
    f.budget_charge = content_budget_take(page, f.owned.size());
    f.charged = &page;
  }
  const PdfDict& dict = *s.dict;
  std::array<double, 4> b{};
  bool box = false;
  if (auto a = pdf_dict_get_array(dict, "BBox")) box = exact_numbers(*a, b.data(), 4);
  if (!box) return std::nullopt;  // the destructor gives the charge back
  for (int i = 0; i < 4; ++i) f.bbox[i] = static_cast<float>(b[i]);
  if (auto res = pdf_dict_get_dict(dict, "Resources"); res && *res) f.resources = *res;
  if (auto m = pdf_dict_get_array(dict, "Matrix")) {
    double v[6];
    // A malformed /Matrix does not reject the form: v may be half filled, but the matrix keeps its
    // default.
    if (exact_numbers(*m, v, 6)) f.matrix = Affine{v[0], v[1], v[2], v[3], v[4], v[5]};
  }
  if (auto g = pdf_dict_get_dict(dict, "Group"); g && *g) {
    f.group = true;
    f.isolated = pdf_dict_get_bool(**g, "I").value_or(false);
    f.knockout = pdf_dict_get_bool(**g, "K").value_or(false);
  }
  f.dict = s.dict;
  return f;
}

}  // namespace folaria::interpret
