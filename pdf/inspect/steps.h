#pragma once
// The catalogue-level steps of the structure report, each best effort over the context's source.
#include <unordered_set>
#include <vector>

#include "pdf/inspect/text.h"

namespace folaria::inspect {

void inspect_page_labels(InspectContext& ctx, const LoaderDictionary& catalog,
                         InspectReport& report);
void inspect_outlines(InspectContext& ctx, const LoaderDictionary& catalog, InspectReport& report,
                      uint64_t& action_budget);
void inspect_fonts(InspectContext& ctx, InspectReport& report);
void inspect_optional_content(InspectContext& ctx, const LoaderDictionary& catalog,
                              InspectReport& report);
// The form's field tree from /Fields, then the widgets of the pages outside it.
void inspect_form_fields_all(InspectContext& ctx, const LoaderDictionary& catalog,
                             InspectReport& report);
void inspect_annotations(InspectContext& ctx, InspectReport& report, uint64_t& action_budget);

// The (key text, value) pairs of a name tree, node's own /Names before its /Kids.
std::vector<std::pair<std::string, LoaderObject>> name_tree_entries(
    const InspectContext& ctx, const LoaderDictionary& node,
    std::unordered_set<const LoaderDictionary*>& visited, int depth, uint64_t& budget);

// The first element's text reached by following element names from the root of an XML packet.
std::optional<std::string> xfa_find_element_text(std::string_view xml,
                                                 const std::vector<std::string_view>& path);

// The usable quadrilaterals of a /QuadPoints array inside a normalised rectangle.
std::vector<std::array<float, 8>> quad_points_list(const std::vector<std::optional<float>>& numbers,
                                                   const std::array<float, 4>& rect);
// Reading order (page, then top edge descending) and the reply relations of annotations.
void sort_annotation_records(std::vector<AnnotationRecord>& list);
void resolve_annotation_replies(std::vector<AnnotationRecord>& list);

}  // namespace folaria::inspect
