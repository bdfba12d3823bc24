/*
 * Gathers a document's page order and named destinations into one context, then resolves
 * destination values against it. inspect_context_new must run first, because the lookups read its
 * source pointer, page index and name map. resolve_destination follows names and dictionaries
 * until it reaches an array; the first element gives the page and the rest give the view.
 * Malformed values end in an empty optional or a default view, and both recursions here are cut
 * off by depth.
 */
#include "pdf/inspect/context.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace folaria::inspect {
namespace {

void name_tree_collect(const InspectContext& ctx, const LoaderDictionary& node,
                       std::unordered_set<const LoaderDictionary*>& visited, int depth,
                       std::unordered_map<std::string, LoaderObject>& map, uint64_t& budget) {
  // Together with the visited set, this ends the walk on a tree whose Kids lead back to an
  // ancestor or nest too deeply.
  if (depth > 32) return;
  if (!visited.insert(&node).second) return;
  const InspectSource& src = *ctx.source;
  if (const LoaderObject* names = node.find("Names")) {
    if (const loader::LoaderArray* a = resolve_or_keep(src, *names).as_array()) {
      // Names alternates key and value, so the bound i + 1 drops a trailing key that has no value.
      for (size_t i = 0; i + 1 < a->size(); i += 2) {
        const LoaderObject& key = resolve_or_keep(src, (*a)[i]);
        const std::string* bytes = nullptr;
        if (const loader::LoaderName* n = key.as_name()) bytes = &n->bytes;
        if (const loader::LoaderString* s = key.as_string()) bytes = &s->bytes;
        // A key larger than the remaining budget is skipped, but the walk goes on, so shorter keys
        // after it can still be stored.
        if (!bytes || budget < bytes->size()) continue;
        budget -= bytes->size();
        // The first entry for a key wins. The value is stored as found, possibly a reference, and
        // is resolved only when looked up.
        map.try_emplace(*bytes, (*a)[i + 1]);
      }
    }
  }
  if (const LoaderObject* kids = node.find("Kids")) {
    if (const loader::LoaderArray* a = resolve_or_keep(src, *kids).as_array()) {
      for (const LoaderObject& k : *a) {
        if (const LoaderDictionary* d = dict_view(resolve_or_keep(src, k)))
          name_tree_collect(ctx, *d, visited, depth + 1, map, budget);
      }
    }
  }
}

bool usable(const std::optional<float>& v) { return v && std::isfinite(*v); }

}  // namespace

std::optional<float> number_value(const LoaderObject& o) {
  // Integers beyond 2^24 may be rounded: 16777217 becomes 16777216.
  if (const int64_t* i = o.as_int()) return static_cast<float>(*i);
  if (const float* f = o.as_real()) return *f;
  return std::nullopt;
}

PageIndex::PageIndex(const std::vector<LoaderObjectId>& pages) {
  entries_.reserve(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) entries_.push_back({pages[i], i});
  // Stable, so that of equal ids the last listed comes last and is the one kept.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.id < b.id; });
  // Compacts in place, keeping one entry per id. For pages A, B, A the sorted list is A0, A2, B1,
  // and A2 overwrites A0, leaving A2, B1. The unique, ordered ids are what find's binary search
  // relies on.
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (kept > 0 && entries_[kept - 1].id == entries_[i].id)
      entries_[kept - 1] = entries_[i];
    else
      entries_[kept++] = entries_[i];
  }
  entries_.resize(kept);
}

std::optional<uint64_t> PageIndex::find(LoaderObjectId id) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const Entry& e, LoaderObjectId v) { return e.id < v; });
  if (it == entries_.end() || it->id != id) return std::nullopt;
  return it->index;
}

InspectContext inspect_context_new(const InspectSource& source) {
  InspectContext ctx;
  // Only a pointer is kept, so the source must outlive the context.
  ctx.source = &source;
  ctx.pages = source.page_ids();
  ctx.page_index = PageIndex(ctx.pages);
  auto cat = source.catalog();
  // From here on, a missing or mistyped step returns a context whose pages are filled in and whose
  // destination map is empty.
  if (!cat) return ctx;
  const LoaderObject* names = (*cat)->find("Names");
  if (!names) return ctx;
  const LoaderDictionary* nd = dict_view(resolve_or_keep(source, *names));
  if (!nd) return ctx;
  const LoaderObject* dests = nd->find("Dests");
  if (!dests) return ctx;
  const LoaderDictionary* root = dict_view(resolve_or_keep(source, *dests));
  if (!root) return ctx;
  std::unordered_set<const LoaderDictionary*> visited;
  // Limits the total bytes of destination keys, 16 MiB across the whole tree; the values are not
  // counted.
  uint64_t budget = 16777216;
  name_tree_collect(ctx, *root, visited, 0, ctx.named_destinations, budget);
  return ctx;
}

std::optional<uint64_t> dest_page_index(const InspectContext& ctx, const LoaderObject& value) {
  // The reference itself is the lookup key, so callers pass the array element unresolved. A
  // reference to an object outside the page order gives no index.
  if (const LoaderObjectId* id = value.as_ref()) {
    return ctx.page_index.find(*id);
  }
  // An integer is taken as a zero-based index, so 0 means the first page.
  if (const int64_t* i = value.as_int(); i && *i >= 0) return static_cast<uint64_t>(*i);
  return std::nullopt;
}

DestView dest_view(const std::string* name, const std::vector<std::optional<float>>& numbers) {
  auto num = [&](size_t i) -> std::optional<float> {
    if (i < numbers.size() && usable(numbers[i])) return numbers[i];
    return std::nullopt;
  };
  DestView v;
  if (!name) return v;
  const std::string& n = *name;
  if (n == "XYZ") {
    v.kind = DestView::XYZ;
    v.values[0] = num(0);
    v.values[1] = num(1);
    // A zoom of zero or less is left unset, like a missing one.
    if (auto z = num(2); z && *z > 0) v.values[2] = z;
  } else if (n == "Fit" || n == "FitB") {
    v.kind = DestView::Fit;
  } else if (n == "FitH" || n == "FitBH") {
    v.kind = DestView::FitH;
    // The single operand is a vertical position, so it goes in slot 1, where XYZ keeps its top;
    // FitV uses slot 0 for the same reason.
    v.values[1] = num(0);
  } else if (n == "FitV" || n == "FitBV") {
    v.kind = DestView::FitV;
    v.values[0] = num(0);
  } else if (n == "FitR") {
    auto a = num(0), b = num(1), c = num(2), d = num(3);
    if (a && b && c && d) {
      v.kind = DestView::FitR;
      // Opposite corners may come in either order: 300 700 100 500 becomes 100, 500, 300, 700. If
      // one number is missing, the default view stands.
      v.values = {std::min(*a, *c), std::min(*b, *d), std::max(*a, *c), std::max(*b, *d)};
    }
  }
  return v;
}

std::vector<std::optional<float>> view_numbers(const InspectContext& ctx,
                                               const loader::LoaderArray& a) {
  std::vector<std::optional<float>> out;
  // Non-numbers are kept as empty entries so that later operands hold their positions: after XYZ,
  // null 700 0 yields none, 700, 0.
  for (size_t i = 2; i < a.size() && i < 6; ++i)
    out.push_back(number_value(resolve_or_keep(*ctx.source, a[i])));
  return out;
}

std::optional<Destination> resolve_destination(const InspectContext& ctx, const LoaderObject& value,
                                               int depth) {
  // Stops names that refer to each other in a loop; each hop through a name or a D entry adds one.
  if (depth > 8) return std::nullopt;
  const InspectSource& src = *ctx.source;
  const LoaderObject& v = resolve_or_keep(src, value);
  const std::string* key = nullptr;
  if (const loader::LoaderName* n = v.as_name()) key = &n->bytes;
  if (const loader::LoaderString* s = v.as_string()) key = &s->bytes;
  if (key) {
    auto cat = src.catalog();
    if (!cat) return std::nullopt;
    // The name tree takes precedence over the catalog's Dests dictionary, which is consulted only
    // when the tree lacks the key.
    if (auto it = ctx.named_destinations.find(*key); it != ctx.named_destinations.end())
      return resolve_destination(ctx, it->second, depth + 1);
    const LoaderObject* dests = (*cat)->find("Dests");
    if (!dests) return std::nullopt;
    const LoaderDictionary* d = dict_view(resolve_or_keep(src, *dests));
    if (!d) return std::nullopt;
    const LoaderObject* found = d->find(*key);
    if (!found) return std::nullopt;
    return resolve_destination(ctx, *found, depth + 1);
  }
  if (const loader::LoaderArray* a = v.as_array()) {
    if (a->empty()) return std::nullopt;
    auto page = dest_page_index(ctx, (*a)[0]);
    if (!page) return std::nullopt;
    Destination d{*page, {}};
    if (a->size() == 1) return d;
    const LoaderObject& fit = resolve_or_keep(src, (*a)[1]);
    const std::string* name = fit.as_name() ? &fit.as_name()->bytes : nullptr;
    d.view = dest_view(name, view_numbers(ctx, *a));
    return d;
  }
  if (const LoaderDictionary* dict = v.as_dict()) {
    const LoaderObject* dv = dict->find("D");
    if (!dv) return std::nullopt;
    // A named destination may be a dictionary wrapping the array: a name leads to the dictionary,
    // then D to the array, two hops in all.
    return resolve_destination(ctx, *dv, depth + 1);
  }
  return std::nullopt;
}

}  // namespace folaria::inspect
