#pragma once
// The records the Do operator and inline images draw from: form XObjects (read under the page's
// content budget, context_form.h) and image XObjects with their colour space resolved against the
// default spaces of the content stream, plus the group and optional-content questions the
// drawing code asks of an XObject dictionary.
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "pdf/interpret/colour_space.h"
#include "pdf/interpret/context.h"
#include "pdf/interpret/context_form.h"
#include "pdf/interpret/image.h"

namespace folaria::interpret {

using XObject = std::variant<FormXObject, ImageXObject>;

// What an image record takes from the interpretation that draws it.
struct ImageRecordInputs {
  WarningSink warning_sink;
  std::shared_ptr<DecodedImageCache> cache;
  uint8_t settings_switch = 0;  // the settings' fourth switch, 0 or 1
  std::optional<TransferFunctions> transfer;
  DefaultColorSpaces* defaults = nullptr;  // the content stream's default spaces; may be null
  PageState* page = nullptr;               // the page drawing it
};

// The inputs of a context: its settings' sink and switch, its image cache, the current transfer.
ImageRecordInputs image_record_inputs(const InterpretContext& ctx, DefaultColorSpaces* defaults);

// By "Subtype": "Image" or "Form"; every other subtype, and a record that cannot be built, none.
// The transfer is kept by an image record and dropped otherwise.
std::optional<XObject> xobject_from_stream(const syntax::PdfStream& s, ImageRecordInputs in);
// None without a usable width and height, and for an Indexed space without lookup data (warning
// kind 4); a defective Indexed space still gives a record, with one warning kind 4.
std::optional<ImageXObject> xobject_image_from_stream(const syntax::PdfStream& s,
                                                      ImageRecordInputs in);
// An inline image (its dictionary and data as a stream); colour-space names that are not device
// names are looked up in the resources.
std::optional<ImageXObject> xobject_inline_image(const syntax::PdfStream& s, ImageRecordInputs in,
                                                 const syntax::PdfResources* resources);

// "Group" has a "CS" that is the name DeviceCMYK or CMYK (a CMYK colour-space array is not).
bool xobject_group_is_cmyk(const syntax::PdfDict& form_dict);
// "Group" has a "CS" of any value.
bool xobject_has_group(const syntax::PdfDict& form_dict);
// Whether an optional-content entry was pushed for the dictionary's "OC" (pop it after drawing).
bool oc_visible_for_dict(const syntax::PdfDict& dict, InterpretContext& ctx);

}  // namespace folaria::interpret
