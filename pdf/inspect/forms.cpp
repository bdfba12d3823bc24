// The interactive form's field tree: one record per terminal field (and per non-terminal field
// with widgets of its own), with full names, kinds, values, widgets, pages and actions.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "pdf/inspect/steps.h"

namespace folaria::inspect {
namespace {

// What a field hands down to its kids, as /FT and /Ff are inheritable. The parent_name is the full
// dotted name to put before the kid's own /T, not the parent's partial name. Roots are walked
// without one of these.
struct FieldInherited {
  std::optional<std::string> field_type;
  std::string parent_name;
  std::optional<int64_t> flags;
};

// State shared by both passes of inspect_form_fields_all. The path holds the ids of the fields now
// being descended through, visited grows over the whole inspection and is never cleared, and
// top_level holds the references listed in /Fields.
struct FieldWalkState {
  std::vector<LoaderObjectId> path;
  ObjectIdSet visited;
  ObjectIdSet top_level;
};

const LoaderObject& rk(const InspectContext& ctx, const LoaderObject& v) {
  return resolve_or_keep(*ctx.source, v);
}

std::optional<std::string> dict_name_text(const InspectContext& ctx, const LoaderDictionary& d,
                                          std::string_view key) {
  return object_name_text(*ctx.source, d, key);
}

// Left, bottom, right, top of a four-element array (elements not resolved); zero otherwise.
std::array<float, 4> rect_from_value(const LoaderObject& v) {
  const loader::LoaderArray* a = v.as_array();
  if (!a || a->size() != 4) return {0, 0, 0, 0};
  float n[4];
  // An element that is not a number counts as 0, so one bad entry does not discard the rest.
  for (size_t i = 0; i < 4; ++i) n[i] = number_value((*a)[i]).value_or(0.0f);
  auto mn = [](float x, float y) { return std::isnan(x) ? y : std::isnan(y) ? x : std::min(x, y); };
  auto mx = [](float x, float y) { return std::isnan(x) ? y : std::isnan(y) ? x : std::max(x, y); };
  // Corners may come in either order: [300 700 100 650] gives 100, 650, 300, 700. A NaN coordinate
  // loses to its partner.
  return {mn(n[0], n[2]), mn(n[1], n[3]), mx(n[0], n[2]), mx(n[1], n[3])};
}

// Accepts a dictionary with /S, whatever the action type. *js is set but never cleared, so callers
// start it at false and let it gather over several calls.
bool has_s(const InspectContext& ctx, const LoaderObject& v, bool* js) {
  const LoaderDictionary* d = rk(ctx, v).as_dict();
  if (!d || !d->contains("S")) return false;
  if (dict_name_text(ctx, *d, "S") == std::optional<std::string>("JavaScript")) *js = true;
  return true;
}

// Whether a dictionary carries an action (/A, or a trigger of /AA); *js when one is JavaScript.
bool dict_has_action(const InspectContext& ctx, const LoaderDictionary& d, bool* js) {
  // The call to has_s stands before "|| found" in these loops, so it still runs once something is
  // found and can still note JavaScript. With /A << /S /GoTo /Next << /S /JavaScript >> >>, the
  // dictionary itself sets found and the /Next entry then sets *js.
  bool found = false;
  if (const LoaderObject* a = d.find("A")) {
    const LoaderObject& v = rk(ctx, *a);
    if (has_s(ctx, v, js)) found = true;
    if (const LoaderDictionary* ad = v.as_dict())
      for (const loader::LoaderDictEntry& e : ad->entries())
        found = has_s(ctx, e.value, js) || found;
    if (const loader::LoaderArray* arr = v.as_array())
      for (const LoaderObject& e : *arr) found = has_s(ctx, e, js) || found;
    if (found) return true;
  }
  // The values of /AA are the trigger actions. An array of actions, or an action placed directly
  // in /AA, is accepted too.
  if (const LoaderObject* aa = d.find("AA")) {
    const LoaderObject& v = rk(ctx, *aa);
    if (const loader::LoaderArray* arr = v.as_array())
      for (const LoaderObject& e : *arr) found = has_s(ctx, e, js) || found;
    if (const LoaderDictionary* ad = v.as_dict()) {
      if (ad->contains("S")) found = has_s(ctx, v, js) || found;
      for (const loader::LoaderDictEntry& e : ad->entries())
        found = has_s(ctx, e.value, js) || found;
    }
  }
  return found;
}

// Depth-first search that stops at the first dictionary with an action. The map keeps the smallest
// depth at which an object was entered, since an earlier, deeper visit may have been cut off by
// the limit. An object first met at depth 30 had two more levels searched; met again at depth 5 it
// is searched anew, at depth 31 it is skipped. Cycles end the same way, as each round is deeper.
bool subtree_search(const InspectContext& ctx, const LoaderObject& node, uint32_t depth,
                    std::unordered_map<LoaderObjectId, uint32_t, ObjectIdHash>& entered, bool* js) {
  if (depth > 32) return false;
  if (const LoaderObjectId* id = node.as_ref()) {
    auto it = entered.find(*id);
    if (it != entered.end() && it->second <= depth) return false;
    entered[*id] = depth;
  }
  const LoaderDictionary* d = dict_view(rk(ctx, node));
  if (!d) return false;
  if (dict_has_action(ctx, *d, js)) return true;
  if (const LoaderObject* kids = d->find("Kids"))
    if (const loader::LoaderArray* a = rk(ctx, *kids).as_array())
      for (const LoaderObject& k : *a)
        if (subtree_search(ctx, k, depth + 1, entered, js)) return true;
  return false;
}

// Starts each search with an empty map, so results do not depend on fields searched before.
bool field_subtree_has_action(const InspectContext& ctx, const LoaderObject& field, bool* js) {
  std::unordered_map<LoaderObjectId, uint32_t, ObjectIdHash> entered;
  return subtree_search(ctx, field, 0, entered, js);
}

// Maps an annotation's id to the index of the page listing it. It is built on first use and kept
// in ctx. When several pages list the same annotation, try_emplace keeps the first page.
// Annotations written directly into /Annots have no id and are not in the map.
const std::unordered_map<LoaderObjectId, uint64_t, ObjectIdHash>& annotation_page_map(
    InspectContext& ctx) {
  if (!ctx.annotation_page_map) {
    ctx.annotation_page_map.emplace();
    for (size_t i = 0; i < ctx.pages.size(); ++i) {
      auto page = ctx.source->object_dict(ctx.pages[i].number, ctx.pages[i].generation);
      // A page that cannot be read is skipped, but i still advances, so the stored values stay
      // aligned with ctx.pages.
      if (!page) continue;
      const LoaderObject* annots = (*page)->find("Annots");
      if (!annots) continue;
      if (const loader::LoaderArray* a = rk(ctx, *annots).as_array())
        for (const LoaderObject& e : *a)
          if (const LoaderObjectId* id = e.as_ref()) ctx.annotation_page_map->try_emplace(*id, i);
    }
  }
  return *ctx.annotation_page_map;
}

// Maps a field's id to the first widget, in page order, that names it as /Parent. It serves fields
// that do not list their widgets in /Kids, and is built once and kept in ctx.
const std::unordered_map<LoaderObjectId, LoaderObjectId, ObjectIdHash>& field_widget_map(
    InspectContext& ctx) {
  if (!ctx.field_widget_map) {
    ctx.field_widget_map.emplace();
    for (const LoaderObjectId& pid : ctx.pages) {
      auto page = ctx.source->object_dict(pid.number, pid.generation);
      if (!page) continue;
      const LoaderObject* annots = (*page)->find("Annots");
      if (!annots) continue;
      const loader::LoaderArray* a = rk(ctx, *annots).as_array();
      if (!a) continue;
      for (const LoaderObject& e : *a) {
        const LoaderObjectId* id = e.as_ref();
        if (!id) continue;
        auto w = ctx.source->object_dict(id->number, id->generation);
        if (!w) continue;
        if (dict_name_text(ctx, **w, "Subtype") != std::optional<std::string>("Widget")) continue;
        // A widget with its own /T is a field in its own right, not a bare widget of its parent.
        if ((*w)->contains("T")) continue;
        const LoaderObject* parent = (*w)->find("Parent");
        if (!parent || !parent->as_ref()) continue;
        ctx.field_widget_map->try_emplace(*parent->as_ref(), *id);
      }
    }
  }
  return *ctx.field_widget_map;
}

// A reference is looked up among the known pages, while a nonnegative integer is taken as the
// zero-based index itself.
std::optional<uint64_t> page_index_of(const InspectContext& ctx, const LoaderObject& v) {
  if (const LoaderObjectId* id = v.as_ref()) {
    return ctx.page_index.find(*id);
  }
  if (const int64_t* i = v.as_int(); i && *i >= 0) return static_cast<uint64_t>(*i);
  return std::nullopt;
}

// Stops at zero, because the budget is unsigned and a plain subtraction would wrap round to a huge
// allowance.
void charge(uint64_t& budget, uint64_t n) { budget -= std::min(budget, n); }

// Charges the larger of the stored and decoded sizes. With a budget of 10, raw 6 and decoded 9
// leaves 1; raw 6 and decoded 12 gives no text and still costs 6, as the decoding was done. Raw 11
// is refused without charge.
std::optional<std::string> text_budgeted(std::string text, uint64_t raw, uint64_t& budget) {
  if (raw > budget) return std::nullopt;
  if (text.size() > budget) {
    charge(budget, raw);
    return std::nullopt;
  }
  charge(budget, std::max<uint64_t>(raw, text.size()));
  return text;
}

// An empty result has two causes, and *known separates them: true means the budget refused the
// text, false means the value is neither a name nor a string.
std::optional<std::string> item_text(const LoaderObject& v, uint64_t& budget, bool* known) {
  *known = true;
  if (const loader::LoaderName* n = v.as_name())
    return text_budgeted(loader::loader_lossy_utf8(n->bytes), n->bytes.size(), budget);
  if (const loader::LoaderString* s = v.as_string())
    return text_budgeted(inspect_text_string(s->bytes), s->bytes.size(), budget);
  *known = false;
  return std::nullopt;
}

// Reads /V from this dictionary alone; a parent's value is not inherited here. The text budget is
// the one shared through ctx, so earlier fields reduce what is left for later ones.
std::optional<std::string> field_value(InspectContext& ctx, const LoaderDictionary& d,
                                       FieldKind kind) {
  const LoaderObject* vv = d.find("V");
  if (!vv) return std::nullopt;
  const LoaderObject& v = rk(ctx, *vv);
  bool known = false;
  if (v.as_name() || v.as_string()) return item_text(v, ctx.text_budget, &known);
  if (const loader::LoaderArray* a = v.as_array()) {
    std::string joined;
    bool truncated = false;
    bool any = false;
    for (const LoaderObject& e : *a) {
      const LoaderObject& ev = rk(ctx, e);
      // Elements of other types are passed over and do not count as truncation. An array with
      // nothing usable therefore gives an empty string, not an absent value.
      if (!ev.as_name() && !ev.as_string()) continue;
      auto t = item_text(ev, ctx.text_budget, &known);
      if (!t) {
        // The loop goes on after a refusal, because a shorter later element may still fit.
        truncated = true;
        continue;
      }
      if (any) {
        if (ctx.text_budget < 2) {
          truncated = true;
          continue;
        }
        charge(ctx.text_budget, 2);
        joined += ", ";
      }
      joined += *t;
      any = true;
    }
    // The 5 bytes are the separator and the three-byte UTF-8 ellipsis. With a budget of 10, [(Red)
    // (Green) (Blue)] spends 3, 5 and 2 for the separator, has nothing left for Blue, and gives
    // "Red, Green, …".
    if (truncated) {
      charge(ctx.text_budget, 5);
      if (!joined.empty()) joined += ", ";
      joined += "\xE2\x80\xA6";
    }
    return joined;
  }
  // The word records only that /V holds a dictionary; the signature's contents are not examined
  // here.
  if (v.as_dict() && kind == FieldKind::Signature) return std::string("signed");
  return std::nullopt;
}

// The masks are the PDF field flags Pushbutton (bit 17), Radio (bit 16) and Combo (bit 18),
// counted from 1. Pushbutton is tested first, so a button with both bits, 0x18000, is a push
// button.
FieldKind field_kind(const std::optional<std::string>& type, int64_t flags) {
  if (!type) return FieldKind::Other;
  if (*type == "Tx") return FieldKind::Text;
  if (*type == "Btn") {
    if (flags & 0x10000) return FieldKind::PushButton;
    if (flags & 0x8000) return FieldKind::RadioButton;
    return FieldKind::CheckBox;
  }
  if (*type == "Ch") return (flags & 0x20000) ? FieldKind::ComboBox : FieldKind::ListBox;
  if (*type == "Sig") return FieldKind::Signature;
  return FieldKind::Other;
}

bool is_widget(const InspectContext& ctx, const LoaderDictionary* d) {
  return d && dict_name_text(ctx, *d, "Subtype") == std::optional<std::string>("Widget");
}

// The joined partial names up the child's /Parent chain.
std::string chain_name(const InspectContext& ctx, const LoaderObject& start) {
  std::vector<std::string> names;
  ObjectIdSet seen;
  const LoaderObject* current = &start;
  while (true) {
    if (const LoaderObjectId* id = current->as_ref())
      if (object_id_set_insert(seen, *id)) break;
    const LoaderDictionary* d = dict_view(rk(ctx, *current));
    if (!d) return std::string();
    if (auto t = dict_text(ctx, *d, "T")) names.push_back(*t);
    const LoaderObject* p = d->find("Parent");
    if (!p || !p->as_ref() || seen.size() >= 65) break;
    current = p;
  }
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += '.';
    out += *it;
  }
  return out;
}

// Walks one field: works out its full name and inherited type and flags, descends into kids that
// are fields, then records the field itself if it is terminal or has widgets of its own. Child
// records therefore come before their parent's.
void walk_field(InspectContext& ctx, const LoaderObject& field,
                const std::optional<FieldInherited>& inherited, InspectReport& report,
                FieldWalkState& walk, uint32_t depth) {
  if (depth > 32) return;
  const LoaderObjectId* fid = field.as_ref();
  // Marked before anything else is done, so an object reached by several routes is walked once.
  // The second pass relies on these marks too. Fields without an id cannot be marked, and the
  // depth limit bounds those.
  if (fid && object_id_set_insert(walk.visited, *fid)) return;
  const LoaderDictionary* d = dict_view(rk(ctx, field));
  if (!d) return;
  // Used when the text budget runs out. The field gets no record, but an action in it or below it
  // still reaches the form-wide flags.
  auto abandon = [&] {
    bool js = false;
    if (field_subtree_has_action(ctx, field, &js)) {
      ctx.form_actions = true;
      if (js) ctx.form_javascript = true;
    }
  };
  // A copy, because the list is narrowed further down to the field's own widgets.
  std::vector<LoaderObject> kids;
  if (const LoaderObject* k = d->find("Kids"))
    if (const loader::LoaderArray* a = rk(ctx, *k).as_array()) kids.assign(a->begin(), a->end());
  auto partial = budgeted_dict_text(ctx, *d, "T", ctx.text_budget);
  if (partial.kind == BudgetedText::Exhausted) return abandon();
  std::string parent_name = inherited ? inherited->parent_name : std::string();
  std::string full;
  if (!partial.has_text())
    full = parent_name;
  else if (!parent_name.empty())
    full = parent_name + "." + partial.text;
  else
    full = partial.text;
  // The full name is charged on top of the partial one, since each level repeats all the names
  // above it and deep trees would otherwise multiply text at no cost.
  if (ctx.text_budget < full.size()) return abandon();
  ctx.text_budget -= full.size();
  std::optional<std::string> type = dict_name_text(ctx, *d, "FT");
  if (!type && inherited) type = inherited->field_type;
  std::optional<int64_t> flags;
  if (const LoaderObject* ff = d->find("Ff"); ff && ff->as_int()) flags = *ff->as_int();
  if (!flags && inherited) flags = inherited->flags;

  std::vector<LoaderObject> children, candidates;
  for (const LoaderObject& k : kids) {
    const LoaderDictionary* kd = dict_view(rk(ctx, k));
    // /T is what makes a kid a field. The others, unreadable ones included, are possible widgets
    // of this field.
    if (kd && kd->contains("T"))
      children.push_back(k);
    else
      candidates.push_back(k);
  }
  std::vector<const LoaderObject*> selected;
  for (const LoaderObject& c : children) {
    const LoaderObjectId* cid = c.as_ref();
    if (!cid) {
      selected.push_back(&c);
      continue;
    }
    // Links back to this field or to one being descended through are dropped. Were such a kid the
    // only one selected, this field would be taken for a non-terminal and could lose its record.
    if (fid && *cid == *fid) continue;
    if (std::find(walk.path.begin(), walk.path.end(), *cid) != walk.path.end()) continue;
    // A kid that /Fields also lists is followed here only if its /Parent names this field.
    // Otherwise it is left for its own turn as a root, where it is not given this field's name or
    // type.
    if (!walk.top_level.empty() && walk.top_level.count(*cid)) {
      const LoaderDictionary* cd = dict_view(rk(ctx, c));
      const LoaderObject* p = cd ? cd->find("Parent") : nullptr;
      if (fid && p && p->as_ref() && *p->as_ref() == *fid) selected.push_back(&c);
      continue;
    }
    selected.push_back(&c);
  }
  if (!selected.empty()) {
    if (fid) walk.path.push_back(*fid);
    for (const LoaderObject* c : selected) {
      FieldInherited ci;
      ci.field_type = type;
      ci.flags = flags;
      const LoaderDictionary* cd = dict_view(rk(ctx, *c));
      const LoaderObject* p = cd ? cd->find("Parent") : nullptr;
      // The kid's own /Parent decides its prefix. If it points here, the prefix is this full name;
      // if it points elsewhere, the name is built from that chain. Without a /Parent reference,
      // the kid starts a fresh name, unless this field has no id that a kid could have pointed to.
      if (p && p->as_ref() && fid && *p->as_ref() == *fid)
        ci.parent_name = full;
      else if (p && p->as_ref())
        ci.parent_name = chain_name(ctx, *p);
      else
        ci.parent_name = fid ? std::string() : full;
      walk_field(ctx, *c, ci, report, walk, depth + 1);
    }
    if (fid) walk.path.pop_back();
    std::vector<LoaderObject> widgets;
    for (const LoaderObject& k : kids) {
      const LoaderDictionary* kd = dict_view(rk(ctx, k));
      if (kd && !kd->contains("T") && is_widget(ctx, kd)) widgets.push_back(k);
    }
    // A non-terminal field is recorded only for widgets of its own. The page and action searches
    // below then see just those widgets, not the child fields already recorded.
    if (widgets.empty()) return;
    kids = std::move(widgets);
  }

  FormFieldRecord rec;
  rec.name = std::move(full);
  rec.kind = field_kind(type, flags.value_or(0));
  rec.value = field_value(ctx, *d, rec.kind);
  const LoaderDictionary* widget = nullptr;
  std::optional<LoaderObjectId> mapped_widget;
  // The widget is chosen in order: the first kid marked as a widget, the field itself when it has
  // /Rect (field and widget merged), the first kid of whatever subtype, and last a widget found
  // through its /Parent.
  for (const LoaderObject& c : candidates) {
    const LoaderDictionary* cd = dict_view(rk(ctx, c));
    if (is_widget(ctx, cd)) {
      widget = cd;
      break;
    }
  }
  if (!widget && d->contains("Rect")) widget = d;
  if (!widget && !candidates.empty()) widget = dict_view(rk(ctx, candidates[0]));
  if (!widget && candidates.empty() && !d->contains("Rect") && fid) {
    const auto& map = field_widget_map(ctx);
    if (auto it = map.find(*fid); it != map.end()) {
      mapped_widget = it->second;
      if (auto w = ctx.source->object_dict(it->second.number, it->second.generation)) widget = *w;
    }
  }
  if (widget)
    if (const LoaderObject* p = widget->find("P")) rec.page_index = page_index_of(ctx, *p);
  // Without a usable /P, the pages' /Annots lists decide. The lowest index among the field and its
  // kids wins, so kids on pages 4 and 2 give 2. The widget found by /Parent is asked only if those
  // give nothing.
  if (!rec.page_index) {
    const auto& map = annotation_page_map(ctx);
    auto consider = [&](const LoaderObjectId& id) {
      if (auto it = map.find(id); it != map.end())
        if (!rec.page_index || it->second < *rec.page_index) rec.page_index = it->second;
    };
    if (fid) consider(*fid);
    for (const LoaderObject& k : kids)
      if (const LoaderObjectId* kid = k.as_ref()) consider(*kid);
    if (!rec.page_index && mapped_widget) {
      if (auto it = map.find(*mapped_widget); it != map.end()) rec.page_index = it->second;
    }
  }
  bool js = false;
  rec.has_actions = dict_has_action(ctx, *d, &js);
  if (!rec.has_actions && widget) rec.has_actions = dict_has_action(ctx, *widget, &js);
  // The loop does not stop at the first hit, so js reflects the kids that follow as well.
  if (!rec.has_actions)
    for (const LoaderObject& k : kids)
      if (const LoaderDictionary* kd = dict_view(rk(ctx, k)); kd && dict_has_action(ctx, *kd, &js))
        rec.has_actions = true;
  rec.has_javascript = js;
  if (widget)
    if (const LoaderObject* r = widget->find("Rect")) rec.rect = rect_from_value(rk(ctx, *r));
  // The tooltip comes last and takes what the name and value left of the budget. If it does not
  // fit, the record is kept without it.
  auto tu = budgeted_dict_text(ctx, *d, "TU", ctx.text_budget);
  if (tu.has_text()) rec.tooltip = std::move(tu.text);
  report.form_fields.push_back(std::move(rec));
}

// Climbs /Parent to the highest readable ancestor. No result means the chain loops, is too long,
// or meets a field already walked. That last case is how ordinary widgets drop out: a widget
// without /T is not marked itself, but its field is.
std::optional<LoaderObjectId> find_field_root(const InspectContext& ctx, LoaderObjectId id,
                                              const ObjectIdSet& visited) {
  ObjectIdSet seen{id};
  LoaderObjectId current = id;
  while (true) {
    const LoaderDictionary* d = dict_view(rk(ctx, LoaderObject::reference(current)));
    if (!d) return std::nullopt;
    const LoaderObject* p = d->find("Parent");
    if (!p || !p->as_ref() || !dict_view(rk(ctx, *p))) break;
    LoaderObjectId pid = *p->as_ref();
    if (object_id_set_insert(seen, pid) || seen.size() > 64) return std::nullopt;
    if (visited.count(pid)) return std::nullopt;
    current = pid;
  }
  if (visited.count(current)) return std::nullopt;
  return current;
}

}  // namespace

std::array<float, 4> inspect_rect_from_value(const LoaderObject& v) { return rect_from_value(v); }

// Two passes fill the list: first the tree under /Fields, then fields reachable only from widgets
// on the pages. The second runs even when the catalog has no /AcroForm.
void inspect_form_fields_all(InspectContext& ctx, const LoaderDictionary& catalog,
                             InspectReport& report) {
  FieldWalkState walk;
  const LoaderObject* acro = catalog.find("AcroForm");
  const LoaderDictionary* ad = acro ? dict_view(rk(ctx, *acro)) : nullptr;
  if (ad) {
    if (const LoaderObject* f = ad->find("Fields")) {
      if (const loader::LoaderArray* fields = rk(ctx, *f).as_array()) {
        // All the references are collected before the first walk, because walk_field asks whether
        // a kid is listed anywhere in /Fields, including further on.
        for (const LoaderObject& e : *fields)
          if (const LoaderObjectId* id = e.as_ref()) walk.top_level.insert(*id);
        for (const LoaderObject& e : *fields) walk_field(ctx, e, std::nullopt, report, walk, 0);
      }
    }
  }
  for (const LoaderObjectId& pid : ctx.pages) {
    auto page = ctx.source->object_dict(pid.number, pid.generation);
    if (!page) continue;
    const LoaderObject* annots = (*page)->find("Annots");
    if (!annots) continue;
    const loader::LoaderArray* a = rk(ctx, *annots).as_array();
    if (!a) continue;
    for (const LoaderObject& e : *a) {
      const LoaderDictionary* w = dict_view(rk(ctx, e));
      if (!is_widget(ctx, w)) continue;
      // Without a type, a name or a parent, nothing ties the widget to a field.
      if (!w->contains("FT") && !w->contains("T") && !w->contains("Parent")) continue;
      const LoaderObjectId* id = e.as_ref();
      if (!id) continue;
      // The visited set is read afresh for each widget, so two widgets of one unlisted field lead
      // to a single walk.
      if (auto root = find_field_root(ctx, *id, walk.visited))
        walk_field(ctx, LoaderObject::reference(*root), std::nullopt, report, walk, 0);
    }
  }
}

}  // namespace folaria::inspect
