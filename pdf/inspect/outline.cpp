// The outline tree: an iterative walk over /First and /Next, bounded in entries and depth.
#include <algorithm>
#include <cmath>

#include "pdf/inspect/action.h"
#include "pdf/inspect/steps.h"

namespace folaria::inspect {

// Works in two passes. The first walks the entries without recursion and records each item with
// its depth in flat, parents before children; the second rebuilds the tree from those depths. If
// there is no outline to walk, the report is left as it was.
void inspect_outlines(InspectContext& ctx, const LoaderDictionary& catalog, InspectReport& report,
                      uint64_t& action_budget) {
  const InspectSource& src = *ctx.source;
  const LoaderObject* ov = catalog.find("Outlines");
  if (!ov) return;
  const LoaderDictionary* root = dict_view(resolve_or_keep(src, *ov));
  if (!root) return;
  const LoaderObject* first = root->find("First");
  if (!first) return;

  // One slot per open level, holding the next sibling to read there. An empty slot means that the
  // level is finished and can be popped.
  std::vector<std::optional<LoaderObject>> stack{*first};
  ObjectIdSet visited;
  std::vector<std::pair<size_t, OutlineItem>> flat;
  bool truncated = false;
  while (!stack.empty()) {
    std::optional<LoaderObject> value = std::move(stack.back());
    stack.back().reset();
    if (!value) {
      stack.pop_back();
      continue;
    }
    size_t depth = stack.size() - 1;
    if (const LoaderObjectId* id = value->as_ref())
      if (object_id_set_insert(visited, *id)) continue;
    const LoaderDictionary* entry = dict_view(resolve_or_keep(src, *value));
    if (!entry) continue;
    // Tested only once another valid entry is found, so an outline of exactly 10000 entries does
    // not count as truncated.
    if (flat.size() >= 10000) {
      truncated = true;
      break;
    }
    // Must come before /First is pushed below, because stack.back() would then be the child level.
    if (const LoaderObject* next = entry->find("Next")) stack.back() = *next;
    OutlineItem item;
    std::optional<Destination> dest;
    // A destination past the last page is no destination (as for the open action).
    auto in_document = [&](std::optional<Destination> d) {
      // Relies on ctx.pages being filled before the outline is read; with no pages every
      // destination is dropped.
      if (d && d->page_index >= ctx.pages.size()) d.reset();
      return d;
    };
    if (const LoaderObject* d = entry->find("Dest"))
      dest = in_document(resolve_destination(ctx, *d, 0));
    if (dest) {
      // /A is read only when /Dest gives no usable destination, which includes one past the last
      // page.
      item.destination = dest;
    } else if (const LoaderObject* a = entry->find("A")) {
      if (const LoaderDictionary* ad = dict_view(resolve_or_keep(src, *a))) {
        if (ad->contains("S")) {
          if (auto s = inspect_action(ctx, *ad, action_budget)) {
            // A GoTo is stored as a plain destination, so an item has a destination or an action,
            // not both.
            if (s->kind == ActionSummary::GoTo) {
              item.destination = in_document(s->destination);
            } else {
              item.action = std::move(*s);
            }
          }
        } else if (const LoaderObject* d = ad->find("D")) {
          item.destination = in_document(resolve_destination(ctx, *d, 0));
        }
      }
    }
    if (const LoaderObject* f = entry->find("First")) {
      // Allows depths 0 to 32. Children of an entry at depth 32 are left out and the outline is
      // marked truncated.
      if (stack.size() < 33) {
        stack.emplace_back(*f);
      } else {
        truncated = true;
      }
    }
    if (const LoaderObject* c = entry->find("Count"))
      if (const int64_t* n = c->as_int()) item.open = *n >= 1;
    auto title = budgeted_dict_text(ctx, *entry, "Title", ctx.text_budget);
    if (title.has_text()) item.title = std::move(title.text);
    if (const LoaderObject* c = entry->find("C")) {
      if (const loader::LoaderArray* a = resolve_or_keep(src, *c).as_array(); a && a->size() == 3) {
        std::array<float, 3> rgb{};
        bool ok = true;
        for (size_t i = 0; i < 3; ++i) {
          auto n = number_value(resolve_or_keep(src, (*a)[i]));
          if (!n) {
            ok = false;
            break;
          }
          rgb[i] = std::clamp(*n, 0.0f, 1.0f);
          // NaN passes through clamp unchanged, so it is set to 0 here.
          if (std::isnan(*n)) rgb[i] = 0;
        }
        // Black is stored as no color.
        if (ok && (rgb[0] != 0 || rgb[1] != 0 || rgb[2] != 0)) item.color = rgb;
      }
    }
    if (const LoaderObject* f = entry->find("F")) {
      if (const int64_t* n = resolve_or_keep(src, *f).as_int()) {
        // Bit 1 is italic and bit 2 is bold, so a value of 3 sets both.
        item.italic = (*n & 1) != 0;
        item.bold = (*n & 2) != 0;
      }
    }
    flat.emplace_back(depth, std::move(item));
  }

  std::vector<OutlineItem> top;
  // The chain of items from the top level down to the latest one, which can still get children.
  // Depths 0, 1, 1, 0 close the first child when the second arrives, then the second child and its
  // parent at the last item.
  std::vector<std::pair<size_t, OutlineItem>> open;
  auto close_one = [&]() {
    // An item is moved into its parent only when its own children are complete; after the pop the
    // parent is the last element.
    OutlineItem done = std::move(open.back().second);
    open.pop_back();
    if (open.empty()) {
      top.push_back(std::move(done));
    } else {
      open.back().second.children.push_back(std::move(done));
    }
  };
  for (auto& [depth, item] : flat) {
    while (!open.empty() && open.back().first >= depth) close_one();
    open.emplace_back(depth, std::move(item));
  }
  while (!open.empty()) close_one();
  report.outlines = std::move(top);
  report.outlines_truncated = truncated;
}

}  // namespace folaria::inspect
