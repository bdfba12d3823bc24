// Optional content: the groups with their initial visibility under the default configuration,
// the radio-button groups and the layer panel's order.
#include <unordered_map>

#include "pdf/inspect/steps.h"

namespace folaria::inspect {
namespace {

using GroupMap = std::unordered_map<LoaderObjectId, uint64_t, ObjectIdHash>;

// Cuts a label to 256 characters, stepping by UTF-8 lead bytes so that the cut does not split a
// character.
std::string oc_label_text(const std::string& bytes) {
  std::string t = inspect_text_string(bytes);
  size_t count = 0, i = 0;
  while (i < t.size() && count < 256) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return t.substr(0, std::min(i, t.size()));
}

// Flattens the nested order array into out, parents before children, with the nesting kept as
// depth. [G0 [G1 G2]] gives G0 at depth 0, then G1 and G2 at depth 1. The depth limit, the visited
// set and the cap of 4096 entries bound the walk on cyclic or huge input.
void oc_order_walk(const InspectContext& ctx, const loader::LoaderArray& elements, uint64_t depth,
                   const GroupMap& groups, ObjectIdSet& visited,
                   std::unordered_map<LoaderObjectId, std::string, ObjectIdHash>& labels,
                   std::vector<OcOrderEntry>& out) {
  if (depth > 32 || elements.empty()) return;
  const InspectSource& src = *ctx.source;
  for (const LoaderObject& e : elements) {
    if (out.size() > 4095) return;
    if (const LoaderObjectId* id = e.as_ref()) {
      // Known groups are tested before visited, so a group may be listed more than once. Only
      // references to other objects are limited to one visit.
      if (auto g = groups.find(*id); g != groups.end()) {
        OcOrderEntry entry;
        entry.entry.emplace<0>(g->second);
        entry.depth = depth;
        out.push_back(std::move(entry));
        continue;
      }
      // The insert returns true for an id already in the set, so an array that refers back to
      // itself is not walked again.
      if (object_id_set_insert(visited, *id)) continue;
    }
    const loader::LoaderArray* a = resolve_or_keep(src, e).as_array();
    if (!a) continue;
    if (!a->empty()) {
      // An array that starts with a string, direct or referenced, is a labelled section: the label
      // is listed at this depth and the remaining elements one deeper.
      const LoaderObject& first = (*a)[0];
      auto r = src.resolve(first);
      const LoaderObject& fv = r ? *r->object : first;
      if (const loader::LoaderString* s = fv.as_string()) {
        std::string text;
        // A referenced label is decoded once and then taken from labels, since many arrays may
        // share one string object.
        if (r && r->id) {
          auto it = labels.find(*r->id);
          if (it == labels.end()) it = labels.emplace(*r->id, oc_label_text(s->bytes)).first;
          text = it->second;
        } else {
          text = oc_label_text(s->bytes);
        }
        OcOrderEntry entry;
        entry.entry.emplace<1>(std::move(text));
        entry.depth = depth;
        out.push_back(std::move(entry));
        // The label is left out of the copy, otherwise the recursion would meet it again as an
        // element.
        loader::LoaderArray rest(a->begin() + 1, a->end());
        oc_order_walk(ctx, rest, depth + 1, groups, visited, labels, out);
        continue;
      }
    }
    oc_order_walk(ctx, *a, depth + 1, groups, visited, labels, out);
  }
}

// Collects the indirect references in the array under key. Direct elements have no object id and
// are skipped; a missing key or a value that is no array gives an empty set.
ObjectIdSet reference_set(const InspectContext& ctx, const LoaderDictionary& d,
                          std::string_view key) {
  ObjectIdSet out;
  if (const LoaderObject* v = d.find(key))
    if (const loader::LoaderArray* a = resolve_or_keep(*ctx.source, *v).as_array())
      for (const LoaderObject& e : *a)
        if (const LoaderObjectId* id = e.as_ref()) out.insert(*id);
  return out;
}

// Accepts a null dictionary and returns null for it, so that lookups can be chained without a
// check at each level, as for Usage and then View.
const LoaderDictionary* sub_dict(const InspectContext& ctx, const LoaderDictionary* d,
                                 std::string_view key) {
  if (!d) return nullptr;
  const LoaderObject* v = d->find(key);
  return v ? dict_view(resolve_or_keep(*ctx.source, *v)) : nullptr;
}

}  // namespace

// Works in a fixed order: the configuration's visibility sets and usage rules, then the groups
// that depend on them, then the radio groups, and last the order, whose entries are indexes into
// the finished group list. Without a configuration dictionary the groups are still listed, all
// visible.
void inspect_optional_content(InspectContext& ctx, const LoaderDictionary& catalog,
                              InspectReport& report) {
  const InspectSource& src = *ctx.source;
  const LoaderDictionary* props = sub_dict(ctx, &catalog, "OCProperties");
  if (!props) {
    report.oc_radio_groups.clear();
    report.oc_order.clear();
    return;
  }
  const LoaderDictionary* config = sub_dict(ctx, props, "D");
  ObjectIdSet off, on;
  bool base_visible = true;
  std::unordered_map<LoaderObjectId, bool, ObjectIdHash> usage;
  if (config) {
    off = reference_set(ctx, *config, "OFF");
    // Only the name OFF hides groups by default; a missing entry or another name leaves them
    // visible.
    base_visible = object_name_text(src, *config, "BaseState") != std::optional<std::string>("OFF");
    on = reference_set(ctx, *config, "ON");
    if (const LoaderObject* as = config->find("AS")) {
      if (const loader::LoaderArray* a = resolve_or_keep(src, *as).as_array()) {
        size_t ocg_count = 0;
        bool ended = false;
        for (size_t i = 0; i < a->size() && i < 256 && !ended; ++i) {
          const LoaderDictionary* rule = dict_view(resolve_or_keep(src, (*a)[i]));
          if (!rule) continue;
          if (object_name_text(src, *rule, "Event") != std::optional<std::string>("View")) continue;
          const LoaderObject* cat = rule->find("Category");
          const loader::LoaderArray* ca = cat ? resolve_or_keep(src, *cat).as_array() : nullptr;
          if (!ca) continue;
          bool view = false;
          for (size_t k = 0; k < ca->size() && k < 16; ++k) view = view || (*ca)[k].is_name("View");
          if (!view) continue;
          const LoaderObject* ocgs = rule->find("OCGs");
          const loader::LoaderArray* oa = ocgs ? resolve_or_keep(src, *ocgs).as_array() : nullptr;
          if (!oa) continue;
          for (const LoaderObject& g : *oa) {
            // The limit of 4096 counts elements over all rules together, so ended must stop the
            // outer loop as well. Elements that are no references count too.
            if (ocg_count >= 4096) {
              ended = true;
              break;
            }
            ++ocg_count;
            const LoaderObjectId* id = g.as_ref();
            if (!id) continue;
            const LoaderDictionary* gd = dict_view(resolve_or_keep(src, g));
            const LoaderDictionary* view_dict = sub_dict(ctx, sub_dict(ctx, gd, "Usage"), "View");
            if (!view_dict) continue;
            auto state = object_name_text(src, *view_dict, "ViewState");
            if (state != std::optional<std::string>("ON") &&
                state != std::optional<std::string>("OFF"))
              continue;
            // The test above leaves only ON or OFF, so state holds a value here.
            bool visible = *state == "ON";
            auto [it, fresh] = usage.try_emplace(*id, visible);
            // For a group listed repeatedly the states are combined with AND: a single OFF hides
            // it, whatever the order of the rules.
            if (!fresh) it->second = it->second && visible;
          }
        }
      }
    }
  }
  if (const LoaderObject* ocgs = props->find("OCGs")) {
    if (const loader::LoaderArray* a = resolve_or_keep(src, *ocgs).as_array()) {
      ObjectIdSet seen;
      for (const LoaderObject& e : *a) {
        const LoaderObjectId* id = e.as_ref();
        if (!id) continue;
        const LoaderDictionary* g = dict_view(resolve_or_keep(src, e));
        // The dictionary test comes first, so an id is marked as seen only when it yields a group.
        // Repeats are dropped, which gives each group one entry.
        if (!g || object_id_set_insert(seen, *id)) continue;
        bool visible;
        // The first source that knows the group decides: usage rules, then OFF, then ON, then the
        // base state. A group in both OFF and ON is hidden, unless a usage rule says ON.
        if (auto u = usage.find(*id); u != usage.end())
          visible = u->second;
        else if (off.count(*id))
          visible = false;
        else if (on.count(*id))
          visible = true;
        else
          visible = base_visible;
        auto name = budgeted_dict_text(ctx, *g, "Name", ctx.text_budget);
        report.optional_content_groups.push_back(
            {name.has_text() ? std::move(name.text) : std::string("Layer"), *id, visible, visible});
      }
    }
  }
  report.oc_radio_groups.clear();
  if (config) {
    if (const LoaderObject* rb = config->find("RBGroups")) {
      if (const loader::LoaderArray* a = resolve_or_keep(src, *rb).as_array()) {
        // Shared by all radio groups and spent per referenced member, also by groups that are
        // dropped later for being too small.
        uint64_t budget = 4096;
        for (const LoaderObject& e : *a) {
          if (budget == 0) break;
          const loader::LoaderArray* inner = resolve_or_keep(src, e).as_array();
          if (!inner) continue;
          uint64_t before = budget;
          std::vector<LoaderObjectId> group;
          bool stop = false;
          for (const LoaderObject& m : *inner) {
            const LoaderObjectId* id = m.as_ref();
            if (!id) continue;
            group.push_back(*id);
            if (--budget == 0) {
              stop = true;
              break;
            }
          }
          // The group that uses up the budget is kept with the members read so far if there are at
          // least two, and no further group is read.
          if (stop) {
            if (group.size() >= 2) report.oc_radio_groups.push_back(std::move(group));
            break;
          }
          // With fewer than two members there is nothing to switch between.
          if (group.size() < 2) continue;
          size_t size = group.size();
          report.oc_radio_groups.push_back(std::move(group));
          if (size >= before) break;
        }
      }
    }
  }
  // Cleared before the early returns, so that a document without an order does not keep old
  // entries.
  report.oc_order.clear();
  if (!config) return;
  const LoaderObject* order = config->find("Order");
  if (!order) return;
  GroupMap groups;
  // Maps each id to its position in the report's group list. Order entries store that position, so
  // reordering or removing groups later would make them point at the wrong group.
  for (size_t i = 0; i < report.optional_content_groups.size(); ++i)
    groups.emplace(report.optional_content_groups[i].id, i);
  ObjectIdSet visited;
  // Marks the order array itself, so a nested reference back to it is skipped.
  if (const LoaderObjectId* id = order->as_ref()) visited.insert(*id);
  std::unordered_map<LoaderObjectId, std::string, ObjectIdHash> labels;
  if (const loader::LoaderArray* a = resolve_or_keep(src, *order).as_array())
    oc_order_walk(ctx, *a, 0, groups, visited, labels, report.oc_order);
}

}  // namespace folaria::inspect
