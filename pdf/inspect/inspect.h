#pragma once
// The document inspection's entry: the pages through the syntax layer, then the structure report
// through the object layer, or through the whole-document loader when that layer needed repairs,
// disagreed on the page count or lost an object.
#include <memory>
#include <variant>

#include "pdf/inspect/report.h"
#include "pdf/syntax/document.h"

namespace folaria::inspect {

using InspectBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Which reader filled the structure report.
enum class InspectRoad : uint8_t { None, Cos, Loader };
// Auto is the normal choice; Cos and Loader force one reader (no fallback), for comparisons.
enum class InspectRoadChoice : uint8_t { Auto, Cos, Loader };

struct InspectOutcome {
  std::variant<InspectReport, InspectOpenError> result;
  InspectRoad road = InspectRoad::None;
};

std::variant<InspectReport, InspectOpenError> inspect_document(
    InspectBytes bytes, const std::optional<std::string>& password);
// The first step of every inspection alone: the syntax layer's open, which by itself decides
// whether the document opens (with the same errors as inspect_document) and what its pages are.
// For readers that need only the page list; the opened document comes along so that it need not
// be parsed again.
struct InspectPages {
  std::vector<InspectPage> pages;
  std::shared_ptr<const syntax::PdfDocument> document;
};
std::variant<InspectPages, InspectOpenError> inspect_document_pages(
    std::shared_ptr<syntax::FileBytes> file, const std::optional<std::string>& password);
InspectOutcome inspect_document_via(InspectBytes bytes, const std::optional<std::string>& password,
                                    InspectRoadChoice choice);

// Visible box and displayed size of a page from its boxes, user unit and quarter turns.
InspectPage inspect_page_from(const std::array<double, 4>& media, const std::array<double, 4>& crop,
                              float user_unit, uint8_t quarter_turns, size_t index);

// The catalogue-level steps over a context (defined with the steps themselves).
struct InspectContext;
void inspect_resources(InspectContext& ctx, InspectReport& report);

}  // namespace folaria::inspect
