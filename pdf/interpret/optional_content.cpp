/*
 * Decides whether optional content is visible. The hidden groups are read from the document's
 * catalog and the settings into a set that contexts share, and each context keeps its own stack of
 * visibility flags. Marked content and dictionaries with an OC entry push a flag worked out from a
 * group, a membership dictionary or a visibility expression. OcState::push combines it with the
 * flag beneath, so content nested in a hidden part stays hidden. Each push needs one matching pop.
 */
#include "pdf/interpret/optional_content.h"

#include "pdf/interpret/context_settings.h"

namespace folaria::interpret {

using namespace syntax;

namespace {

constexpr size_t kMaxUsageEntries = 256;
// A total for all usage entries together, not a limit per entry.
constexpr size_t kMaxUsageElements = 4096;
constexpr uint32_t kMaxExpressionDepth = 32;

// The reference elements of an array (other elements ignored).
template <class F>
void for_each_ref(const PdfArray& a, F&& f) {
  PdfArrayIter it(a);
  while (auto m = it.next())
    if (is_ref(*m)) f(std::get<PdfObjRef>(*m));
}

// Looks at the first 16 elements only. A reference uses up one of them but is not resolved.
bool category_has_view(const PdfDict& entry) {
  auto cat = pdf_dict_get_array(entry, "Category");
  if (!cat) return false;
  PdfArrayIter it(*cat);
  for (int i = 0; i < 16; ++i) {
    auto m = it.next();
    if (!m) return false;
    if (is_ref(*m)) continue;
    const PdfObject& o = std::get<PdfObject>(*m);
    if (o.index() == kName && std::get<PdfName>(o) == std::string_view("View")) return true;
  }
  return false;
}

void apply_usage_arrays(const PdfDict& d, const PdfObjectContext& ctx, OcGroups& g) {
  auto as = pdf_dict_get_array(d, "AS");
  if (!as) return;
  // States are collected first and applied at the end, so the order of the entries does not matter
  // when a group is listed more than once.
  SeededMap<PdfObjRef, bool> recorded;
  std::vector<PdfObjRef> order;
  size_t budget = kMaxUsageElements;
  PdfArrayIter entries(*as);
  for (size_t n = 0; n < kMaxUsageEntries && budget > 0; ++n) {
    auto m = entries.next();
    if (!m) break;
    std::optional<DictRef> entry;
    if (is_ref(*m)) {
      entry = resolve_chain<ReadDict>(std::get<PdfObjRef>(*m), ctx);
    } else if (std::get<PdfObject>(*m).index() == kDict) {
      entry = std::get<DictRef>(std::get<PdfObject>(*m));
    }
    if (!entry || !*entry) continue;
    if (!pdf_dict_name_is(**entry, "Event", "View")) continue;
    if (!category_has_view(**entry)) continue;
    auto ocgs = pdf_dict_get_array(**entry, "OCGs");
    if (!ocgs) continue;
    PdfArrayIter groups(*ocgs);
    while (budget > 0) {
      auto e = groups.next();
      if (!e) break;
      // Charged before any check, so elements that lead nowhere also use up the budget and the
      // loop stays bounded.
      --budget;
      if (!is_ref(*e)) continue;
      PdfObjRef r = std::get<PdfObjRef>(*e);
      auto group = resolve_chain<ReadDict>(r, ctx);
      if (!group || !*group) continue;
      auto usage = pdf_dict_get_dict(**group, "Usage");
      if (!usage || !*usage) continue;
      auto view = pdf_dict_get_dict(**usage, "View");
      if (!view || !*view) continue;
      auto state = pdf_dict_get_name(**view, "ViewState");
      if (!state) continue;
      bool on;
      if (*state == std::string_view("ON")) {
        on = true;
      } else if (*state == std::string_view("OFF")) {
        on = false;
      } else {
        continue;
      }
      auto [it, fresh] = recorded.emplace(r, on);
      if (fresh) {
        order.push_back(r);
      } else {
        // OFF wins among repeated listings: ON followed by OFF, or the reverse, records false.
        it->second = it->second && on;
      }
    }
  }
  // Groups without a usable ViewState were not recorded and keep the state that BaseState, ON and
  // OFF gave them.
  for (const PdfObjRef& r : order) {
    if (recorded[r]) {
      g.hidden.erase(r);
    } else {
      g.hidden.insert(r);
    }
  }
}

}  // namespace

// Later steps override earlier ones: BaseState, ON, OFF, usage, then the caller's overrides. A
// group listed in both ON and OFF therefore ends up hidden.
std::shared_ptr<const OcGroups> oc_groups_read(const PdfXrefHandle& doc,
                                               const InterpreterSettings* settings) {
  auto g = std::make_shared<OcGroups>();
  if (doc) {
    PdfObjectContext ctx = pdf_parse_context_new(doc);
    auto catalog = resolve_chain<ReadDict>(doc->catalog, ctx);
    std::optional<DictRef> props, d;
    if (catalog && *catalog) props = pdf_dict_get_dict(**catalog, "OCProperties");
    if (props && *props) d = pdf_dict_get_dict(**props, "D");
    if (d && *d) {
      auto ocgs = pdf_dict_get_array(**props, "OCGs");
      if (ocgs) for_each_ref(*ocgs, [&](PdfObjRef r) { g->known.insert(r); });
      // Copies known, so the OCGs array has to be read before this.
      if (pdf_dict_name_is(**d, "BaseState", "OFF")) g->hidden = g->known;
      if (auto on = pdf_dict_get_array(**d, "ON"))
        for_each_ref(*on, [&](PdfObjRef r) { g->hidden.erase(r); });
      if (auto off = pdf_dict_get_array(**d, "OFF"))
        for_each_ref(*off, [&](PdfObjRef r) { g->hidden.insert(r); });
      if (settings && settings->apply_usage) apply_usage_arrays(**d, ctx, *g);
    }
  }
  // Applied even without a document or configuration, and also to groups that are not in known.
  if (settings && settings->layer_overrides) {
    for (const VisibilityOverride& o : *settings->layer_overrides) {
      if (o.visible) {
        g->hidden.erase(PdfObjRef{o.num, o.gen});
      } else {
        g->hidden.insert(PdfObjRef{o.num, o.gen});
      }
    }
  }
  return g;
}

OcState oc_state_build(const InterpretCache& cache, const PdfXrefHandle& doc,
                       const InterpreterSettings* settings) {
  OcState s;
  OcGroupsCell* cell = cache.oc_groups.get();
  // Without a shared cell the groups are read again for each context.
  if (!cell) {
    s.groups = oc_groups_read(doc, settings);
    return s;
  }
  // Held during the read as well, so that jobs starting together wait for one result instead of
  // each reading the document.
  std::lock_guard<std::mutex> lock(cell->m);
  // Page jobs copy the settings; what the groups depend on is the usage switch and the list.
  bool usage = settings && settings->apply_usage;
  // The list is compared by address, so an equal list at another address causes a new read.
  const void* overrides = settings ? settings->layer_overrides.get() : nullptr;
  if (!cell->groups || cell->doc != doc.get() || cell->usage != usage ||
      cell->overrides != overrides) {
    cell->groups = oc_groups_read(doc, settings);
    cell->doc = doc.get();
    cell->usage = usage;
    cell->overrides = overrides;
  }
  // The state shares ownership, so its set outlives a later replacement in the cell.
  s.groups = cell->groups;
  return s;
}

// Evaluates an operator name followed by groups or nested arrays. With A visible and B hidden, And
// over A and (Not B) collects true and true and gives True. Invalid is kept apart from False so
// that ocmd_visible can fall back to the other entries.
OcValue oc_eval_visibility_expression(const OcState& s, const PdfArray& expr, uint32_t depth) {
  if (depth > kMaxExpressionDepth) return OcValue::Invalid;
  PdfArrayIter it(expr);
  auto first = it.next();
  if (!first || is_ref(*first) || std::get<PdfObject>(*first).index() != kName)
    return OcValue::Invalid;
  std::string_view op = std::get<PdfName>(std::get<PdfObject>(*first)).text();
  std::vector<bool> values;
  // All operands are read before the operator is applied, so one invalid operand spoils even an Or
  // that already has a true one.
  while (auto m = it.next()) {
    if (is_ref(*m)) {
      PdfObjRef r = std::get<PdfObjRef>(*m);
      // A group the document does not list makes the expression invalid; it does not count as
      // visible.
      if (!s.groups || s.groups->known.empty() || !s.groups->known.count(r))
        return OcValue::Invalid;
      values.push_back(!s.hidden(r));
      continue;
    }
    const PdfObject& o = std::get<PdfObject>(*m);
    if (o.index() != kArray) return OcValue::Invalid;
    OcValue v = oc_eval_visibility_expression(s, std::get<PdfArray>(o), depth + 1);
    if (v == OcValue::Invalid) return OcValue::Invalid;
    values.push_back(v == OcValue::True);
  }
  auto of = [](bool b) { return b ? OcValue::True : OcValue::False; };
  if (op == "And") {
    if (values.empty()) return OcValue::Invalid;
    for (bool v : values)
      if (!v) return OcValue::False;
    return OcValue::True;
  }
  if (op == "Or") {
    if (values.empty()) return OcValue::Invalid;
    for (bool v : values)
      if (v) return OcValue::True;
    return OcValue::False;
  }
  if (op == "Not") {
    if (values.size() != 1) return OcValue::Invalid;
    return of(!values[0]);
  }
  return OcValue::Invalid;
}

void ocmd_visible(OcState& s, const PdfDict& dict) {
  // A valid expression takes precedence; an invalid one is ignored, and P and OCGs decide.
  if (auto ve = pdf_dict_get_array(dict, "VE")) {
    OcValue v = oc_eval_visibility_expression(s, *ve, 0);
    if (v != OcValue::Invalid) {
      s.push(v == OcValue::True);
      return;
    }
  }
  // AnyOn also stands when P is missing or holds an unknown name.
  enum Policy { AllOn, AnyOn, AnyOff, AllOff } policy = AnyOn;
  if (auto p = pdf_dict_get_name(dict, "P")) {
    if (*p == std::string_view("AllOn")) policy = AllOn;
    if (*p == std::string_view("AnyOff")) policy = AnyOff;
    if (*p == std::string_view("AllOff")) policy = AllOff;
  }
  std::vector<PdfObjRef> groups;
  if (auto m = dict_get_or_ref<ReadArray>(dict, "OCGs")) {
    if (is_ref(*m)) {
      // A single group, or a reference to an array of groups.
      PdfObjRef r = std::get<PdfObjRef>(*m);
      if (auto a = resolve_chain<ReadArray>(r, dict.ctx)) {
        for_each_ref(*a, [&](PdfObjRef g) { groups.push_back(g); });
      } else {
        groups.push_back(r);
      }
    } else {
      for_each_ref(std::get<PdfArray>(*m), [&](PdfObjRef g) { groups.push_back(g); });
    }
  }
  // Nothing to test counts as visible, though push still keeps the content hidden inside a hidden
  // part.
  if (groups.empty()) {
    s.push(true);
    return;
  }
  bool any_hidden_groups = s.groups && !s.groups->hidden.empty();
  bool result;
  // With no hidden group at all, each group is on: the two On policies hold and the two Off
  // policies fail.
  if (!any_hidden_groups) {
    result = policy == AllOn || policy == AnyOn;
  } else {
    // With one group visible and one hidden, AllOn and AllOff give false, AnyOn and AnyOff give
    // true.
    switch (policy) {
      case AllOn:
        result = true;
        for (auto& g : groups)
          if (s.hidden(g)) {
            result = false;
            break;
          }
        break;
      case AnyOn:
        result = false;
        for (auto& g : groups)
          if (!s.hidden(g)) {
            result = true;
            break;
          }
        break;
      case AnyOff:
        result = false;
        for (auto& g : groups)
          if (s.hidden(g)) {
            result = true;
            break;
          }
        break;
      case AllOff:
      default:
        result = true;
        for (auto& g : groups)
          if (!s.hidden(g)) {
            result = false;
            break;
          }
        break;
    }
  }
  s.push(result);
}

void oc_membership_visible(OcState& s, const PdfDict& dict, std::optional<PdfObjRef> ref) {
  if (pdf_dict_name_is(dict, "Type", "OCMD")) {
    ocmd_visible(s, dict);
    return;
  }
  // Anything that is not an OCMD is taken as a group, known by its reference; without a reference
  // it counts as visible.
  s.push(!(ref && s.hidden(*ref)));
}

bool oc_visible_for_dict(OcState& s, const PdfDict& dict) {
  auto oc = pdf_dict_get_dict(dict, "OC");
  if (!oc || !*oc) return false;
  // The entry is read a second time in its raw form, because hidden groups are identified by
  // reference and the resolved dictionary no longer shows it.
  auto m = pdf_dict_get_dict_or_ref(dict, "OC");
  if (m && is_ref(*m)) {
    oc_membership_visible(s, **oc, std::get<PdfObjRef>(*m));
  } else {
    // A direct dictionary has no reference to look up, so it is evaluated as a membership
    // dictionary whatever its Type.
    ocmd_visible(s, **oc);
  }
  return true;
}

// Every path pushes exactly one flag, so the matching end operator can pop without knowing how the
// operand was resolved.
void oc_begin_marked_content(OcState& s, const PdfResources* resources,
                             const PdfObject& properties) {
  if (properties.index() == kName) {
    const PdfName& name = std::get<PdfName>(properties);
    // The search goes outwards through the parents. The first resources that contain the name
    // decide, even when their entry cannot be resolved.
    for (const PdfResources* r = resources; r; r = r->parent.get()) {
      if (!r->properties || !r->properties->contains(name.text())) continue;
      auto m = pdf_dict_get_dict_or_ref(*r->properties, name.text());
      if (m && is_ref(*m)) {
        PdfObjRef ref = std::get<PdfObjRef>(*m);
        if (auto d = resolve_chain<ReadDict>(ref, r->properties->ctx); d && *d) {
          oc_membership_visible(s, **d, ref);
          return;
        }
      }
      break;
    }
  } else if (properties.index() == kDict) {
    const DictRef& d = std::get<DictRef>(properties);
    if (d) {
      auto m = pdf_dict_get_dict_or_ref(*d, "OC");
      if (m && is_ref(*m)) {
        PdfObjRef ref = std::get<PdfObjRef>(*m);
        // An inline dictionary has no document; its reference is resolved through the resources.
        const PdfObjectContext* ctx =
            d->ctx.doc() ? &d->ctx : (resources ? &resources->owner : nullptr);
        if (ctx) {
          if (auto od = resolve_chain<ReadDict>(ref, *ctx); od && *od) {
            oc_membership_visible(s, **od, ref);
            return;
          }
        }
      }
    }
  }
  // Properties that give no answer repeat the current visibility, which keeps the stack in step
  // with the nesting.
  s.push_copy();
}

}  // namespace folaria::interpret
