// The catalogue-level walk: document information, mark info, base URI, page transitions, forms
// and XFA, embedded files, JavaScript, collection and open action, and the order of the steps.
#include <cmath>

#include "pdf/base/encoding/utf8.h"
#include "pdf/inspect/inspect.h"
#include "pdf/inspect/steps.h"
#include "pdf/loader/object.h"

namespace folaria::inspect {

namespace {

const LoaderObject* get(const LoaderDictionary& d, std::string_view key) { return d.find(key); }

// A reference that can't be resolved comes back as the reference itself, so the typed checks the
// callers make next fail and the entry reads as absent rather than as an error.
const LoaderObject& rk(const InspectContext& ctx, const LoaderObject& v) {
  return resolve_or_keep(*ctx.source, v);
}

// The key's value resolved and seen as a dictionary; null otherwise.
const LoaderDictionary* dict_at(const InspectContext& ctx, const LoaderDictionary& d,
                                std::string_view key) {
  const LoaderObject* v = get(d, key);
  return v ? dict_view(rk(ctx, *v)) : nullptr;
}

// Rejects the string at the first invalid step; an empty string passes. The loop advances only by
// the step's length, so a valid step has to cover at least one byte.
bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    loader::Utf8Step st = loader::loader_utf8_step(s, i);
    if (!st.valid) return false;
    i += st.length;
  }
  return true;
}

// Fills the report's information fields from the trailer's /Info. A missing or non-dictionary
// value leaves them untouched, and entries outside the standard set go to info_custom.
void read_info(InspectContext& ctx, InspectReport& report) {
  const LoaderObject* info = get(ctx.source->trailer(), "Info");
  if (!info) return;
  const LoaderDictionary* d = dict_view(rk(ctx, *info));
  if (!d) return;
  report.info_title = dict_text(ctx, *d, "Title");
  report.info_author = dict_text(ctx, *d, "Author");
  report.info_subject = dict_text(ctx, *d, "Subject");
  report.info_keywords = dict_text(ctx, *d, "Keywords");
  report.info_creator = dict_text(ctx, *d, "Creator");
  report.info_producer = dict_text(ctx, *d, "Producer");
  // The last three names are not read here, but they have to be in the list or they would show up
  // as custom entries.
  static const std::string_view standard[] = {"Title",        "Author",  "Subject",
                                              "Keywords",     "Creator", "Producer",
                                              "CreationDate", "ModDate", "Trapped"};
  for (const loader::LoaderDictEntry& e : d->entries()) {
    // The limit counts the entries kept, not those looked at: standard keys, non-string values and
    // blank texts use none of the 256 places.
    if (report.info_custom.size() >= 256) break;
    bool known = false;
    for (std::string_view k : standard) known = known || e.key == k;
    if (known) continue;
    const loader::LoaderString* s = rk(ctx, e.value).as_string();
    if (!s) continue;
    std::string t = trim_white_space(inspect_text_string(s->bytes));
    if (t.empty()) continue;
    report.info_custom.emplace_back(loader::loader_lossy_utf8(e.key), std::move(t));
  }
}

// Adds a record only for a page with a duration or a /Trans dictionary, so the list can have gaps;
// page_index, the position in ctx.pages, ties a record to its page.
void read_transitions(InspectContext& ctx, InspectReport& report) {
  for (size_t i = 0; i < ctx.pages.size(); ++i) {
    auto page = ctx.source->object_dict(ctx.pages[i].number, ctx.pages[i].generation);
    if (!page) continue;
    PageTransition t;
    t.page_index = i;
    if (const LoaderObject* dur = get(**page, "Dur")) {
      // Negative zero passes the range test, and the comparison with 0 then turns it into plain
      // zero. Negative, infinite and NaN values leave the duration unset.
      if (auto f = number_value(rk(ctx, *dur)); f && std::isfinite(*f) && *f >= 0)
        t.duration = *f == 0 ? 0.0f : *f;
    }
    const LoaderDictionary* trans = dict_at(ctx, **page, "Trans");
    if (!trans) {
      if (!t.duration) continue;
      // 255 marks a page that has a duration but no transition dictionary. The styles set below
      // run from 0 to 11, so the two can't be confused.
      t.style = 255;
      report.page_transitions.push_back(t);
      continue;
    }
    static const std::pair<std::string_view, uint8_t> styles[] = {
        {"Split", 0}, {"Blinds", 1}, {"Box", 2},   {"Wipe", 3},     {"Dissolve", 4}, {"Glitter", 5},
        {"Fly", 7},   {"Push", 8},   {"Cover", 9}, {"Uncover", 10}, {"Fade", 11}};
    // The style when /S is absent or names nothing in the table, which leaves out 6 for this
    // reason.
    t.style = 6;
    if (auto s = object_name_text(*ctx.source, *trans, "S"))
      for (auto& [n, v] : styles)
        if (*s == n) t.style = v;
    if (const LoaderObject* d = get(*trans, "D"))
      if (auto f = number_value(rk(ctx, *d)); f && std::isfinite(*f) && *f >= 0)
        t.transition_duration = *f;
    // Only the exact name V clears horizontal, and below only O clears inward; another name sets
    // them, and a missing entry keeps the record's default.
    if (auto dm = object_name_text(*ctx.source, *trans, "Dm")) t.horizontal = *dm != "V";
    if (auto m = object_name_text(*ctx.source, *trans, "M")) t.inward = *m != "O";
    // The low bit says that a direction applies and the upper 16 bits hold the angle. /Di 270
    // gives 1 | 270 << 16 = 17694721, /None gives 0, and an absent, zero or unlisted angle such as
    // 45 stays at 1, which reads as angle 0.
    t.direction = 1;
    if (const LoaderObject* di = get(*trans, "Di")) {
      const LoaderObject& v = rk(ctx, *di);
      if (v.is_name("None")) {
        t.direction = 0;
      } else if (const int64_t* a = v.as_int();
                 a && (*a == 90 || *a == 180 || *a == 270 || *a == 315)) {
        t.direction = 1u | (static_cast<uint32_t>(*a) << 16);
      }
    }
    // Zero is refused here, though the durations above accept it; the record then keeps its
    // default scale.
    if (const LoaderObject* ss = get(*trans, "SS"))
      if (auto f = number_value(rk(ctx, *ss)); f && std::isfinite(*f) && *f > 0) t.scale = *f;
    if (const LoaderObject* b = get(*trans, "B"))
      if (const bool* bv = rk(ctx, *b).as_bool()) t.opaque_background = *bv;
    report.page_transitions.push_back(t);
  }
}

// The decoded text of an XFA packet: byte-order marks and the UTF-16 forms of "<".
std::string xfa_text(const std::string& b) {
  // Reads 16-bit units from the given offset, in either byte order, and writes UTF-8. An odd byte
  // at the end is dropped, because each unit needs two.
  auto utf16 = [&](size_t from, bool big) {
    std::u16string u;
    for (size_t i = from; i + 1 < b.size(); i += 2) {
      unsigned char hi = b[big ? i : i + 1], lo = b[big ? i + 1 : i];
      u.push_back(static_cast<char16_t>((hi << 8) | lo));
    }
    std::string out;
    for (size_t i = 0; i < u.size(); ++i) {
      char32_t c = u[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 &&
          u[i + 1] <= 0xDFFF) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // index moves one further so that the low half is not read again.
        c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
        ++i;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        // A surrogate without its partner has no UTF-8 form, so it becomes the replacement
        // character.
        c = 0xFFFD;
      }
      encoding::utf8_append(out, c);
    }
    return out;
  };
  auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  // A byte-order mark is skipped by starting at 2. The unmarked forms, told by a "<" with a zero
  // byte beside it, start at 0 because those two bytes are already text. Whatever fits none of
  // these tests is read as UTF-8.
  if (b.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) return utf16(2, true);
  if (b.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) return utf16(2, false);
  if (b.size() >= 2 && at(0) == 0x00 && at(1) == 0x3C) return utf16(0, true);
  if (b.size() >= 2 && at(0) == 0x3C && at(1) == 0x00) return utf16(0, false);
  if (b.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF)
    return loader::loader_lossy_utf8(std::string_view(b).substr(3));
  return loader::loader_lossy_utf8(b);
}

// Looks in an /XFA array for the string "config" and reads the stream in the element after it.
// Only the first "config" counts: if its stream is missing or can't be decoded, the answer is
// false and the search ends. An /XFA that is not an array is never forbidden.
bool xfa_forbidden(InspectContext& ctx, const LoaderObject& xfa) {
  const loader::LoaderArray* a = xfa.as_array();
  if (!a) return false;
  for (size_t i = 0; i < a->size(); ++i) {
    const loader::LoaderString* s = rk(ctx, (*a)[i]).as_string();
    if (!s || s->bytes != "config") continue;
    if (i + 1 >= a->size()) return false;
    const loader::LoaderStream* st = rk(ctx, (*a)[i + 1]).as_stream();
    if (!st) return false;
    std::string content;
    // Filtered content is decoded under a 16 MiB limit, while unfiltered content is simply cut at
    // the same size.
    if (st->dictionary.contains("Filter")) {
      auto d = ctx.source->decode_stream(*st, 16777216);
      if (!d) return false;
      content = std::move(*d);
    } else {
      content = st->content.substr(0, 16777216);
    }
    std::string text = xfa_text(content);
    // The packet may be wrapped in an xdp element or start at config itself, so both paths are
    // tried, the wrapped one first.
    auto t = xfa_find_element_text(text, {"xdp", "config", "acrobat", "acrobat7", "dynamicRender"});
    if (!t) t = xfa_find_element_text(text, {"config", "acrobat", "acrobat7", "dynamicRender"});
    return t && *t == "forbidden";
  }
  return false;
}

// The fields have to be collected first: both the JavaScript flag and the choice of XFA mode below
// depend on report.form_fields. Without /AcroForm or /XFA, xfa_mode is left as it was.
void read_forms(InspectContext& ctx, const LoaderDictionary& catalog, InspectReport& report) {
  inspect_form_fields_all(ctx, catalog, report);
  for (const FormFieldRecord& f : report.form_fields)
    if (f.has_javascript) report.has_javascript = true;
  if (ctx.form_javascript) report.has_javascript = true;
  bool needs_rendering = false;
  if (const LoaderObject* nr = get(catalog, "NeedsRendering"))
    if (const bool* b = rk(ctx, *nr).as_bool()) needs_rendering = *b;
  const LoaderDictionary* acro = dict_at(ctx, catalog, "AcroForm");
  if (!acro) return;
  const LoaderObject* xfa = get(*acro, "XFA");
  if (!xfa) return;
  bool forbidden = xfa_forbidden(ctx, rk(ctx, *xfa));
  // A true /NeedsRendering decides for Dynamic by itself, even when dynamic rendering is
  // forbidden. Otherwise the form is Dynamic only if no field was found and nothing forbids it:
  // three fields and no /NeedsRendering give Static.
  if (needs_rendering || (report.form_fields.empty() && !forbidden)) {
    report.xfa_mode = XfaMode::Dynamic;
  } else {
    report.xfa_mode = XfaMode::Static;
  }
}

// Adds an attachment for each name-tree entry, even one whose value is no file specification. The
// budget is the caller's and is drawn on by the tree walk and by the texts read here.
void read_embedded_files(InspectContext& ctx, const LoaderDictionary& names, InspectReport& report,
                         uint64_t& budget) {
  const LoaderDictionary* tree = dict_at(ctx, names, "EmbeddedFiles");
  if (!tree) return;
  std::unordered_set<const LoaderDictionary*> visited;
  for (auto& [key, value] : name_tree_entries(ctx, *tree, visited, 0, budget)) {
    Attachment a;
    a.key = key;
    const LoaderDictionary* spec = dict_view(rk(ctx, value));
    if (spec) {
      if (const LoaderDictionary* ef = dict_at(ctx, *spec, "EF")) {
        const LoaderObject* f = get(*ef, "F");
        if (!f) f = get(*ef, "UF");
        if (f) {
          if (const loader::LoaderStream* s = rk(ctx, *f).as_stream()) {
            a.size_known = true;
            // The length of the stream as stored serves as the size until an integer /Size in
            // /Params replaces it.
            a.size = static_cast<int64_t>(s->content.size());
            if (const LoaderDictionary* params = dict_at(ctx, s->dictionary, "Params"))
              if (const LoaderObject* size = get(*params, "Size"); size && size->as_int())
                a.size = *size->as_int();
          }
        }
      }
      // For the name /UF is preferred to /F, the reverse of the order used for the stream in /EF.
      auto name = budgeted_dict_text(ctx, *spec, "UF", budget);
      if (!name.has_text()) name = budgeted_dict_text(ctx, *spec, "F", budget);
      if (name.has_text()) a.file_name = std::move(name.text);
      a.has_description_entry = spec->contains("Desc");
      auto desc = budgeted_dict_text(ctx, *spec, "Desc", budget);
      if (desc.has_text()) a.description = std::move(desc.text);
    }
    // A nameless attachment takes its tree key if the budget can pay for it. With 10 bytes left, a
    // 12-byte key gives "attachment" and the 10 remain; without the test the unsigned budget would
    // wrap round.
    if (a.file_name.empty()) {
      if (budget >= key.size()) {
        a.file_name = key;
        budget -= key.size();
      } else {
        a.file_name = "attachment";
      }
    }
    report.attachments.push_back(std::move(a));
  }
}

// Must run after read_embedded_files, since the initial document is searched for among
// report.attachments. The state is -1 without a collection, 0 with one but no matching initial
// document, and 1 when initial_document holds an index.
void read_collection(InspectContext& ctx, const LoaderDictionary& catalog, InspectReport& report) {
  const LoaderObject* c = get(catalog, "Collection");
  const LoaderDictionary* d = c ? rk(ctx, *c).as_dict() : nullptr;
  if (!d) {
    report.collection.state = -1;
    return;
  }
  report.collection.view = 0;
  if (auto v = object_name_text(*ctx.source, *d, "View"))
    report.collection.view = *v == "T" ? 1 : *v == "H" ? 2 : *v == "C" ? 3 : 0;
  report.collection.state = 0;
  const LoaderObject* dv = get(*d, "D");
  if (!dv) return;
  const loader::LoaderString* s = rk(ctx, *dv).as_string();
  if (!s) return;
  std::string name = inspect_text_string(s->bytes);
  // Keys are compared, not file names, and the first of several equal keys wins.
  for (size_t i = 0; i < report.attachments.size(); ++i) {
    if (report.attachments[i].key && *report.attachments[i].key == name) {
      report.collection.state = 1;
      report.collection.initial_document = i;
      return;
    }
  }
}

void read_open_action(InspectContext& ctx, const LoaderDictionary& catalog, InspectReport& report) {
  const LoaderObject* oa = get(catalog, "OpenAction");
  if (!oa) return;
  const LoaderObject& v = rk(ctx, *oa);
  if (const LoaderDictionary* d = dict_view(v)) {
    if (const LoaderObject* s = get(*d, "S"); s && rk(ctx, *s).is_name("JavaScript"))
      report.has_javascript = true;
  }
  // /OpenAction is either a destination itself or an action dictionary. Of the actions only GoTo
  // leads to a destination, held in its /D; others end here, after the JavaScript check above.
  const LoaderObject* dest = &v;
  if (const LoaderDictionary* d = v.as_dict()) {
    const LoaderObject* s = get(*d, "S");
    if (!s || !rk(ctx, *s).is_name("GoTo")) return;
    dest = get(*d, "D");
    if (!dest) return;
  }
  auto r = resolve_destination(ctx, *dest, 0);
  // A destination beyond the known pages is dropped, so a stored page index can be used on
  // ctx.pages.
  if (r && r->page_index < ctx.pages.size()) report.open_action = *r;
}

}  // namespace

// Runs the steps in a fixed order, as later ones read what earlier ones left in the report or the
// budget. Encryption, permissions and document information come from the trailer, so they are
// reported even when the catalogue can't be read.
void inspect_resources(InspectContext& ctx, InspectReport& report) {
  report.encrypted = ctx.source->has_encrypt();
  report.permissions = ctx.source->permissions();
  read_info(ctx, report);
  auto cat_r = ctx.source->catalog();
  if (!cat_r) {
    // Without it nothing below can be read; say so rather than report an empty structure.
    report.notes.push_back("The file's last revision has no readable document catalogue (/Root): " +
                           loader::loader_error_display(cat_r.error()) +
                           "; its outlines, labels, comments, fields and fonts are not reported.");
    return;
  }
  const LoaderDictionary& catalog = **cat_r;
  if (const LoaderDictionary* mi = dict_at(ctx, catalog, "MarkInfo"))
    if (const LoaderObject* m = get(*mi, "Marked"))
      if (const bool* b = rk(ctx, *m).as_bool()) report.marked = *b;
  inspect_page_labels(ctx, catalog, report);
  // Cleared first, so that a base longer than 8192 bytes or not valid UTF-8 leaves none at all.
  report.base_uri.reset();
  if (const LoaderDictionary* uri = dict_at(ctx, catalog, "URI"))
    if (const LoaderObject* base = get(*uri, "Base"))
      if (const loader::LoaderString* s = rk(ctx, *base).as_string();
          s && s->bytes.size() <= 8192 && is_valid_utf8(s->bytes))
        report.base_uri = s->bytes;
  // One allowance of 16 MiB shared by outlines, annotations and embedded files, in that order:
  // what one step uses is not there for the next.
  uint64_t action_budget = 16777216;
  inspect_outlines(ctx, catalog, report, action_budget);
  inspect_annotations(ctx, report, action_budget);
  read_transitions(ctx, report);
  read_forms(ctx, catalog, report);
  inspect_optional_content(ctx, catalog, report);
  inspect_fonts(ctx, report);
  if (const LoaderDictionary* names = dict_at(ctx, catalog, "Names")) {
    read_embedded_files(ctx, *names, report, action_budget);
    // The presence of the entry is enough; the scripts under it are not read.
    if (names->contains("JavaScript")) report.has_javascript = true;
  }
  read_collection(ctx, catalog, report);
  read_open_action(ctx, catalog, report);
}

}  // namespace folaria::inspect
