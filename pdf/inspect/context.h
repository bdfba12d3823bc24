#pragma once
// The context every structure step reads through: the page order and index, the document's named
// destinations, the text budget, and the resolution of destinations to pages and views.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pdf/inspect/report.h"
#include "pdf/inspect/source.h"

namespace folaria::inspect {

// Page object -> its index in the page order, as a sorted list: 16 bytes a page where a hash
// map's nodes took about 60, and a million pages are sorted faster than hashed.
class PageIndex {
 public:
  PageIndex() = default;
  // A page listed twice answers with its last index.
  explicit PageIndex(const std::vector<LoaderObjectId>& pages);
  std::optional<uint64_t> find(LoaderObjectId id) const;
  // The number of distinct page objects.
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    LoaderObjectId id;
    uint64_t index;
  };
  std::vector<Entry> entries_;
};

struct InspectContext {
  std::vector<LoaderObjectId> pages;
  const InspectSource* source = nullptr;
  PageIndex page_index;
  std::unordered_map<std::string, LoaderObject> named_destinations;
  // Built on first use by the form-field walk: annotation -> first page listing it; field -> its
  // first widget without a partial name.
  std::optional<std::unordered_map<LoaderObjectId, uint64_t, ObjectIdHash>> annotation_page_map;
  std::optional<std::unordered_map<LoaderObjectId, LoaderObjectId, ObjectIdHash>> field_widget_map;
  uint64_t text_budget = 67108864;
  // A form subtree left out for lack of budget carried actions; JavaScript ones among them.
  bool form_actions = false;
  bool form_javascript = false;
};

InspectContext inspect_context_new(const InspectSource& source);

std::optional<Destination> resolve_destination(const InspectContext& ctx, const LoaderObject& value,
                                               int depth);
std::optional<uint64_t> dest_page_index(const InspectContext& ctx, const LoaderObject& value);
DestView dest_view(const std::string* name, const std::vector<std::optional<float>>& numbers);
// Elements 2 to 5 of a destination array as view numbers.
std::vector<std::optional<float>> view_numbers(const InspectContext& ctx,
                                               const loader::LoaderArray& a);

// A number value (Integer or Real) as a 32-bit float.
std::optional<float> number_value(const LoaderObject& o);

}  // namespace folaria::inspect
