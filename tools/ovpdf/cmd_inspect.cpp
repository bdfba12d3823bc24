// ovpdf inspect FILE [--password P] [--source auto|cos|loader] [--json]: the structure report of a
// document, as one JSON object or as a short summary.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "pdf/inspect/inspect.h"
#include "pdf/syntax/xref.h"
#include "tools/ovpdf/subcommand.h"

namespace {
using namespace folaria::inspect;
using Json = nlohmann::ordered_json;

// An absent value becomes null instead of dropping its key, so records of one kind keep the same
// set of keys.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Object 12 of generation 0 becomes [12,0].
Json id_json(const LoaderObjectId& id) { return Json::array({id.number, id.generation}); }

// The report's reals are 32-bit floats: each is printed as the shortest decimal that reads back
// as the same float (595.276, not 595.2760009765625), which is how the file wrote it or a PDF
// real's precision; a whole number prints without a fraction (595, not 595.0), as files write
// their boxes.
void shorten_reals(Json& j) {
  if (j.is_number_float()) {
    const double d = j.get<double>();
    const float f = static_cast<float>(d);
    // Comparing the float with the double shows whether the number really came from a float; one
    // with more precision is left as it is. The 1e15 bound keeps the cast to a 64-bit integer in
    // range.
    if (std::isfinite(f) && double(f) == d && std::trunc(d) == d && std::fabs(d) < 1e15) {
      j = static_cast<std::int64_t>(d);
    } else if (std::isfinite(f) && double(f) == d) {
      // For 595.276f, to_chars gives "595.276" and strtod reads that as the nearest double, which
      // prints the same way. The text is copied into a string first because to_chars writes no
      // terminator.
      char buf[32];
      const auto r = std::to_chars(buf, buf + sizeof buf, f);
      j = std::strtod(std::string(buf, r.ptr).c_str(), nullptr);
    }
  } else if (j.is_structured()) {
    // Iterating an object visits its values, so this reaches numbers at any depth. Strings,
    // integers and nulls match neither branch and stay as they are.
    for (Json& e : j) shorten_reals(e);
  }
}

Json view_json(const DestView& v) {
  // Indexed directly by v.kind, so the names must stay in the order of its enumerators.
  static const char* const kinds[] = {"XYZ", "Fit", "FitH", "FitV", "FitR", "Unspecified"};
  Json j;
  j["kind"] = kinds[v.kind];
  Json vals = Json::array();
  // A missing number is kept as null to hold its place: no value, 700, no value becomes
  // [null,700,null].
  for (const auto& x : v.values) vals.push_back(opt(x));
  j["values"] = vals;
  return j;
}

Json dest_json(const Destination& d) {
  Json j;
  j["page_index"] = d.page_index;
  j["view"] = view_json(d.view);
  return j;
}

// The keys after "kind" depend on the kind, so a reader of the JSON must look at "kind" first.
Json action_json(const ActionSummary& a) {
  Json j;
  switch (a.kind) {
    case ActionSummary::GoTo:
      j["kind"] = "GoTo";
      j["destination"] = dest_json(a.destination);
      break;
    case ActionSummary::Uri:
      j["kind"] = "Uri";
      j["text"] = a.text;
      break;
    case ActionSummary::JavaScript:
      j["kind"] = "JavaScript";
      // Only the script's length in bytes is reported, not its source.
      j["bytes"] = a.text.size();
      break;
    case ActionSummary::SetOcgState: {
      j["kind"] = "SetOcgState";
      Json e = Json::array();
      // Each entry is a pair of the state and the group's id, which is itself a pair.
      for (const auto& s : a.entries) e.push_back(Json::array({s.state, id_json(s.group)}));
      j["entries"] = e;
      j["preserve_rb"] = a.preserve_rb;
      break;
    }
    case ActionSummary::FileAction: {
      j["kind"] = "FileAction";
      j["path"] = a.file.path;
      // The file's destination may be a page with a view or a name. When it is neither, "page",
      // "view" and "named" are all left out.
      if (const auto* p = std::get_if<std::pair<uint64_t, DestView>>(&a.file.destination)) {
        j["page"] = p->first;
        j["view"] = view_json(p->second);
      } else if (const auto* n = std::get_if<std::string>(&a.file.destination)) {
        j["named"] = *n;
      }
      j["launch"] = a.file.launch;
      j["new_window"] = a.file.new_window;
      break;
    }
    case ActionSummary::Other:
      j["kind"] = "Other";
      j["text"] = a.text;
      break;
  }
  return j;
}

// Recurses through the children, so the JSON nests as the outline does; a leaf gets an empty
// "children" array.
Json outline_json(const OutlineItem& o) {
  Json j;
  j["title"] = o.title;
  j["destination"] = o.destination ? dest_json(*o.destination) : Json(nullptr);
  j["action"] = o.action ? action_json(*o.action) : Json(nullptr);
  j["color"] = opt(o.color);
  j["open"] = o.open;
  j["italic"] = o.italic;
  j["bold"] = o.bold;
  Json kids = Json::array();
  for (const auto& c : o.children) kids.push_back(outline_json(c));
  j["children"] = kids;
  return j;
}

// Builds the whole report except its pages. Keys come out in the order they are assigned here
// because Json is the ordered variant, and write_report_json depends on that order to find where
// the pages go.
Json report_json(const InspectReport& r, InspectRoad road) {
  Json j;
  j["version"] = r.version;
  j["file_size"] = r.file_size;
  // Only version and file_size may come before this key, because the writer takes the first match
  // of its text. Free text such as a title placed earlier could match instead.
  j["pages"] = Json::array();  // written page by page by write_report_json
  j["encrypted"] = r.encrypted;
  j["permissions"] = opt(r.permissions);
  j["info_title"] = opt(r.info_title);
  j["info_author"] = opt(r.info_author);
  j["info_subject"] = opt(r.info_subject);
  j["info_keywords"] = opt(r.info_keywords);
  j["info_creator"] = opt(r.info_creator);
  j["info_producer"] = opt(r.info_producer);
  Json custom = Json::array();
  for (const auto& [k, v] : r.info_custom) custom.push_back(Json::array({k, v}));
  j["info_custom"] = custom;
  j["marked"] = r.marked;
  j["base_uri"] = opt(r.base_uri);
  Json outlines = Json::array();
  for (const auto& o : r.outlines) outlines.push_back(outline_json(o));
  j["outlines"] = outlines;
  j["outlines_truncated"] = r.outlines_truncated;
  Json annots = Json::array();
  for (const AnnotationRecord& a : r.annotations) {
    Json x;
    x["page"] = a.page;
    x["position"] = a.position;
    x["subtype"] = a.subtype;
    x["rect"] = a.rect;
    x["color"] = opt(a.color);
    x["quads"] = a.quads;
    x["points"] = a.points;
    x["callout_rect"] = opt(a.callout_rect);
    x["popup"] =
        a.popup ? Json{{"rect", a.popup->first}, {"open", a.popup->second}} : Json(nullptr);
    x["author"] = opt(a.author);
    x["contents"] = opt(a.contents);
    x["modified"] = opt(a.modified);
    x["name"] = opt(a.name);
    x["in_reply_to_name"] = opt(a.in_reply_to_name);
    x["state"] = opt(a.state);
    x["intent"] = opt(a.intent);
    x["in_reply_to"] =
        a.in_reply_to ? Json::array({a.in_reply_to->first, a.in_reply_to->second}) : Json(nullptr);
    x["reply_group"] = a.reply_group;
    x["locked"] = a.locked;
    x["no_rotate"] = a.no_rotate;
    x["fill_sign"] = a.fill_sign;
    annots.push_back(x);
  }
  j["annotations"] = annots;
  Json links = Json::array();
  for (const LinkRecord& l : r.links) {
    Json x;
    x["page"] = l.page;
    x["position"] = l.position;
    x["rect"] = l.rect;
    x["quads"] = l.quads;
    if (const auto* d = std::get_if<Destination>(&l.target)) {
      // A plain destination is wrapped with a "kind" of its own, so that a link's target can be
      // told apart by the same key whether it is a destination or an action.
      x["target"] = {{"kind", "Destination"}, {"destination", dest_json(*d)}};
    } else {
      x["target"] = action_json(std::get<ActionSummary>(l.target));
    }
    links.push_back(x);
  }
  j["links"] = links;
  Json fields = Json::array();
  for (const FormFieldRecord& f : r.form_fields) {
    Json x;
    x["page_index"] = opt(f.page_index);
    x["name"] = f.name;
    x["value"] = opt(f.value);
    x["tooltip"] = opt(f.tooltip);
    x["rect"] = opt(f.rect);
    x["has_actions"] = f.has_actions;
    // Written as the enumerator's number, so reordering that enum changes the output. The same
    // holds for xfa_mode below.
    x["kind"] = static_cast<int>(f.kind);
    fields.push_back(x);
  }
  j["form_fields"] = fields;
  j["has_javascript"] = r.has_javascript;
  j["xfa_mode"] = static_cast<int>(r.xfa_mode);
  Json groups = Json::array();
  for (const auto& g : r.optional_content_groups)
    groups.push_back({{"name", g.name},
                      {"id", id_json(g.id)},
                      {"default_visible", g.default_visible},
                      {"visible", g.visible}});
  j["optional_content_groups"] = groups;
  Json radio = Json::array();
  for (const auto& g : r.oc_radio_groups) {
    Json ids = Json::array();
    for (const auto& id : g) ids.push_back(id_json(id));
    radio.push_back(ids);
  }
  j["oc_radio_groups"] = radio;
  Json order = Json::array();
  for (const auto& e : r.oc_order) {
    Json x;
    // An entry is either a group's number or a text label, and the key used says which. The list
    // is flat, with the nesting carried by "depth".
    if (const auto* g = std::get_if<uint64_t>(&e.entry))
      x["group"] = *g;
    else
      x["label"] = std::get<std::string>(e.entry);
    x["depth"] = e.depth;
    order.push_back(x);
  }
  j["oc_order"] = order;
  Json fonts = Json::array();
  for (const InspectFont& f : r.fonts)
    fonts.push_back({{"name", f.name},
                     {"subtype", opt(f.subtype)},
                     {"encoding", opt(f.encoding)},
                     {"substitute", opt(f.substitute)},
                     {"substitution_reason", opt(f.substitution_reason)},
                     {"embedded", f.embedded},
                     {"subset", f.subset},
                     {"used_in", f.used_in}});
  j["fonts"] = fonts;
  j["images"] = r.images;
  Json atts = Json::array();
  for (const Attachment& a : r.attachments) {
    Json x;
    // An unknown size is null, which keeps it apart from an attachment of zero bytes.
    x["size"] = a.size_known ? Json(a.size) : Json(nullptr);
    x["file_name"] = a.file_name;
    x["description"] = opt(a.description);
    x["has_description_entry"] = a.has_description_entry;
    x["key"] = opt(a.key);
    x["annotation"] =
        a.annotation ? Json::array({a.annotation->first, a.annotation->second}) : Json(nullptr);
    atts.push_back(x);
  }
  j["attachments"] = atts;
  Json trans = Json::array();
  for (const PageTransition& t : r.page_transitions)
    trans.push_back({{"duration", opt(t.duration)},
                     {"page_index", t.page_index},
                     {"direction", t.direction},
                     {"transition_duration", t.transition_duration},
                     {"scale", t.scale},
                     {"horizontal", t.horizontal},
                     {"inward", t.inward},
                     {"opaque_background", t.opaque_background},
                     {"style", t.style}});
  j["page_transitions"] = trans;
  j["collection"] = {{"state", r.collection.state},
                     {"initial_document", r.collection.initial_document},
                     {"view", r.collection.view}};
  j["open_action"] = r.open_action ? dest_json(*r.open_action) : Json(nullptr);
  j["notes"] = r.notes;
  j["source"] = road == InspectRoad::Cos ? "cos" : road == InspectRoad::Loader ? "loader" : "none";
  // Done once, after the whole tree is built. The pages are not in the tree yet, so
  // write_report_json shortens their numbers itself.
  shorten_reals(j);
  return j;
}

// Counts items at every level: two top items, one of them with three children, give 5.
size_t outline_count(const std::vector<OutlineItem>& items) {
  size_t n = items.size();
  for (const OutlineItem& o : items) n += outline_count(o.children);
  return n;
}

// Rounds to a tenth of a point and prints the shortest form: 595.276 becomes 5952.76, then 5953,
// then "595.3", while 612 prints as "612".
std::string points(float v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::round(v * 10) / 10);
  return std::string(buf, r.ptr);
}

// A page size as a person names it: its paper name when it is a common one.
std::string page_size_text(float w, float h) {
  struct Paper {
    const char* name;
    float w, h;
  };
  // Sizes are in points with the shorter side first; the landscape test depends on that
  // orientation.
  static const Paper papers[] = {{"A4", 595.276f, 841.89f},  {"Letter", 612, 792},
                                 {"Legal", 612, 1008},       {"A3", 841.89f, 1190.55f},
                                 {"A5", 419.528f, 595.276f}, {"B5", 498.898f, 708.661f},
                                 {"Tabloid", 792, 1224},     {"Executive", 522, 756}};
  std::string t = points(w) + " x " + points(h) + " pt";
  for (const Paper& p : papers) {
    // Each side may be off by less than a point, so a page of 595 x 842 still counts as A4. No
    // paper listed is near enough to square for both tests to hold at once.
    const bool upright = std::fabs(w - p.w) < 1 && std::fabs(h - p.h) < 1;
    const bool turned = std::fabs(w - p.h) < 1 && std::fabs(h - p.w) < 1;
    if (upright || turned) return t + " (" + p.name + (turned ? ", landscape)" : ")");
  }
  return t;
}

// What an encrypted document lets a reader do, from its /P bits (3 print, 4 modify, 5 copy,
// 6 annotate, 9 fill forms, 10 extract for accessibility, 11 assemble, 12 print in high quality).
std::string permissions_text(uint32_t p) {
  static const std::pair<int, const char*> bits[] = {
      {3, "print"},      {4, "modify"},         {5, "copy"},      {6, "annotate"},
      {9, "fill forms"}, {10, "accessibility"}, {11, "assemble"}, {12, "high-quality print"}};
  std::string yes, no;
  for (const auto& [bit, name] : bits) {
    // Bits are numbered from 1, hence the shift by one less. For p = 20, bits 3 and 5 are set, so
    // "print" and "copy" go to the allowed list and the other six to the denied one.
    std::string& to = (p >> (bit - 1)) & 1 ? yes : no;
    to += (to.empty() ? "" : ", ") + std::string(name);
  }
  // With no listed bit set the text begins "allows nothing"; with all of them set the "denies"
  // part is left out.
  return "allows " + (yes.empty() ? std::string("nothing") : yes) +
         (no.empty() ? "" : "; denies " + no);
}

// An open failure as a sentence, as the other subcommands say theirs.
std::string open_error_text(const InspectOpenError& e) {
  // Adds the error's own message after a colon, or leaves the sentence bare when there is none.
  // The two password cases do not use it, as their sentences are complete.
  const auto with = [&](std::string head) {
    return e.message.empty() ? head : head + ": " + e.message;
  };
  switch (e.kind) {
    case InspectOpenErrorKind::PasswordRequired:
      return "the document is password protected (give its password with --password)";
    case InspectOpenErrorKind::WrongPassword:
      return "the password does not open the document";
    case InspectOpenErrorKind::UnsupportedEncryption:
      return with("the document's encryption is not supported");
    // Leaves the switch to share the general sentence at the end, which also covers a kind that no
    // case names.
    case InspectOpenErrorKind::Unreadable:
      break;
  }
  return with("not a readable PDF file");
}

std::string summary_text(const InspectReport& r, InspectRoad road) {
  std::string s;
  const auto line = [&](const std::string& key, const std::string& value) {
    s += key + ": " + value + "\n";
  };
  line("PDF version", r.version + ", " + std::to_string(r.file_size) + " bytes, read through " +
                          (road == InspectRoad::Cos      ? "the object layer"
                           : road == InspectRoad::Loader ? "the loader"
                                                         : "the page tree only"));
  // Pages by size, the most common first.
  std::map<std::pair<float, float>, size_t> sizes;
  // Sizes are grouped by their exact floats, so two that differ only beyond the printed tenth stay
  // separate groups.
  for (const InspectPage& p : r.pages) ++sizes[{p.size[0], p.size[1]}];
  std::vector<std::pair<size_t, std::pair<float, float>>> by_count;
  for (const auto& [wh, n] : sizes) by_count.push_back({n, wh});
  // The map hands the sizes over by width, then height, and the stable sort keeps that order among
  // sizes with equal page counts, so the same document gives the same line.
  std::stable_sort(by_count.begin(), by_count.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string pages = std::to_string(r.pages.size());
  // At most three sizes are spelled out, and counts are added only when sizes differ. Ten A4 pages
  // and two Letter pages give "12, 595.3 x 841.9 pt (A4) (10); 612 x 792 pt (Letter) (2)". A
  // report without pages gives just "0".
  for (size_t i = 0; i < by_count.size() && i < 3; ++i) {
    const auto& [n, wh] = by_count[i];
    pages += (i == 0 ? ", " : "; ") + page_size_text(wh.first, wh.second);
    if (by_count.size() > 1) pages += " (" + std::to_string(n) + ")";
  }
  if (by_count.size() > 3) pages += "; " + std::to_string(by_count.size() - 3) + " more sizes";
  line("pages", pages);
  const auto opt_line = [&](const char* key, const std::optional<std::string>& v) {
    // An empty string is treated like an absent one, so no label is printed without a value.
    if (v && !v->empty()) line(key, *v);
  };
  opt_line("title", r.info_title);
  opt_line("author", r.info_author);
  opt_line("producer", r.info_producer);
  opt_line("creator", r.info_creator);
  line("encryption", !r.encrypted    ? "none"
                     : r.permissions ? "encrypted, " + permissions_text(*r.permissions)
                                     : "encrypted");
  line("outline items",
       std::to_string(outline_count(r.outlines)) + (r.outlines_truncated ? " (cut short)" : ""));
  size_t embedded = 0;
  std::string missing;
  for (const InspectFont& f : r.fonts) {
    // Fonts that are not embedded are listed by name, with the substitute when one is recorded;
    // embedded ones are only counted.
    if (f.embedded) {
      ++embedded;
    } else {
      missing += (missing.empty() ? "" : ", ") + f.name;
      if (f.substitute) missing += " (drawn as " + *f.substitute + ")";
    }
  }
  std::string fonts = std::to_string(r.fonts.size()) + ", " + std::to_string(embedded) +
                      " embedded, " + std::to_string(r.fonts.size() - embedded) + " not";
  if (!missing.empty()) fonts += ": " + missing;
  line("fonts", fonts);
  line("images", std::to_string(r.images));
  std::string forms = std::to_string(r.form_fields.size()) + " fields";
  if (r.xfa_mode != XfaMode::None)
    forms += r.xfa_mode == XfaMode::Dynamic ? ", dynamic XFA" : ", static XFA";
  line("forms", forms);
  line("attachments", std::to_string(r.attachments.size()));
  line("JavaScript", r.has_javascript ? "yes" : "no");
  line("links", std::to_string(r.links.size()));
  line("annotations", std::to_string(r.annotations.size()));
  // The count goes on the labelled line, and the notes follow it, indented, one to a line.
  line("repairs and warnings", r.notes.empty() ? "none" : std::to_string(r.notes.size()));
  for (const std::string& n : r.notes) s += "  " + n + "\n";
  return s;
}

// Text that JSON writes as it is between its quotes: printable ASCII without '"' or '\\'.
bool plain_json_text(std::string_view s) {
  // A byte above 0x7F fails whichever way char is signed: it is negative and below 0x20, or it is
  // above 0x7E. Text beyond ASCII therefore goes through the JSON library. Empty text passes.
  for (char c : s)
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  return true;
}

// The report with its pages written one at a time into the place of the empty "pages" array:
// a document of a million pages needs no tree of a million JSON objects.
void write_report_json(const InspectReport& r, InspectRoad road, std::FILE* out) {
  // The compact form (indent -1) puts no spaces around the colon or brackets, which the search
  // text below relies on. The replace handler substitutes invalid UTF-8 where the default would
  // throw.
  const std::string text =
      report_json(r, road).dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string_view slot = "\"pages\":[]";
  const size_t at = text.find(slot);  // after "version" and "file_size", which cannot hold it
  // Writes up to and including the opening bracket of the array. The closing bracket is held back
  // for the last write, after the pages.
  std::fwrite(text.data(), 1, at + slot.size() - 1, out);
  // Pages of a long document mostly repeat their neighbour's geometry and carry plain labels:
  // the geometry's text is made again only when it changes, and a label needing no escape is
  // written as it is.
  std::string geometry, buffer;
  // Points into r.pages, which does not change during the loop. Null on the first page forces the
  // geometry to be made.
  const InspectPage* shaped = nullptr;
  for (size_t i = 0; i < r.pages.size(); ++i) {
    const InspectPage& p = r.pages[i];
    // The comparison is with the page the current text was made from. Pages that alternate between
    // two sizes rebuild it each time, with the same output.
    if (!shaped || p.box != shaped->box || p.size != shaped->size ||
        p.rotation != shaped->rotation) {
      // Made as an element of an array, as the whole report's values are.
      Json one = Json::array();
      one.push_back({{"box", p.box}, {"size", p.size}, {"rotation", p.rotation}});
      shorten_reals(one);
      const std::string element = one.dump(-1, ' ', false, Json::error_handler_t::replace);
      // [{"box":...,"rotation":R}] less its "[{" and "]", after the label's comma.
      geometry = "," + element.substr(2, element.size() - 3);
      shaped = &p;
    }
    // Written a large piece at a time, not a call per field.
    if (i > 0) buffer += ',';
    buffer += "{\"label\":";
    if (plain_json_text(p.label)) {
      buffer += '"';
      buffer += p.label;
      buffer += '"';
    } else {
      buffer += Json(p.label).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    buffer += geometry;
    // The buffer is written out once it holds 65536 bytes, so its size stays bounded by that plus
    // one page's record however long the document is.
    if (buffer.size() >= (1 << 16)) {
      std::fwrite(buffer.data(), 1, buffer.size(), out);
      buffer.clear();
    }
  }
  // Writes what is left below the threshold. With no pages this writes nothing, and the output
  // reads "pages":[] as it did in the tree.
  std::fwrite(buffer.data(), 1, buffer.size(), out);
  // Resumes at the closing bracket, one character before the end of the search text, and carries
  // on with the rest of the report.
  std::fwrite(text.data() + at + slot.size() - 1, 1, text.size() - (at + slot.size() - 1), out);
  std::fputc('\n', out);
}

int run(std::span<char* const> args) {
  // An absent password stays distinct from an empty one: --password "" hands over an empty string,
  // no option at all hands over no value.
  std::optional<std::string> path, password;
  InspectRoadChoice choice = InspectRoadChoice::Auto;
  bool json = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--password" || a == "--source") {
      // Checked before the index moves on, so an option at the very end is reported instead of
      // reading past the arguments. The value is taken as it stands, and a repeated option
      // overrides the earlier one.
      if (i + 1 >= args.size()) return ovpdf::usage_error(std::string(a) + " needs a value");
      std::string v = args[++i];
      if (a == "--password") {
        password = v;
      } else if (v == "auto") {
        choice = InspectRoadChoice::Auto;
      } else if (v == "cos") {
        choice = InspectRoadChoice::Cos;
      } else if (v == "loader") {
        choice = InspectRoadChoice::Loader;
      } else {
        return ovpdf::usage_error("--source takes auto, cos or loader");
      }
    } else if (!path) {
      path = std::string(a);
    } else {
      return ovpdf::usage_error(
          "usage: ovpdf inspect FILE [--password P] [--source auto|cos|loader] [--json]");
    }
  }
  if (!path)
    return ovpdf::usage_error(
        "usage: ovpdf inspect FILE [--password P] [--source auto|cos|loader] [--json]");
  std::string err;
  auto mapped = folaria::syntax::FileBytes::map_file(*path, &err);
  if (!mapped) return ovpdf::fail(err);
  auto view = mapped->view();
  // The bytes are copied before the mapping is released, because the view points into the mapping.
  // From here on the shared vector is what holds the file's contents.
  auto bytes = std::make_shared<const std::vector<uint8_t>>(view.begin(), view.end());
  mapped.reset();
  // The road that comes back in the outcome, not the choice passed in, is what both forms of
  // output name as the source.
  InspectOutcome out = inspect_document_via(bytes, password, choice);
  if (const auto* e = std::get_if<InspectOpenError>(&out.result)) {
    return ovpdf::fail(std::string(*path) + ": " + open_error_text(*e));
  }
  // Refers into out, which must therefore outlive the writing below. The error alternative has
  // already returned above.
  const InspectReport& r = std::get<InspectReport>(out.result);
  if (json) {
    write_report_json(r, out.road, stdout);
    return 0;
  }
  const std::string summary = summary_text(r, out.road);
  // Written by length, so a zero byte inside a title or a note does not cut the summary short.
  std::fwrite(summary.data(), 1, summary.size(), stdout);
  return 0;
}

}  // namespace

OVPDF_SUBCOMMAND("inspect", "inspect FILE [--password P] [--source auto|cos|loader] [--json]", run);
