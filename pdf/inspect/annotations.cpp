// The annotation pass: markup records, file attachment records and link records of every page,
// then the reading order and the reply relations across the document.
#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <map>
#include <unordered_map>

#include "pdf/inspect/action.h"
#include "pdf/inspect/link_base.h"
#include "pdf/inspect/steps.h"
#include "pdf/loader/filters.h"

namespace folaria::inspect {

std::array<float, 4> inspect_rect_from_value(const LoaderObject& v);

namespace {

// 64 MiB, measured against the estimated cost that markup_record adds up over the whole document.
constexpr uint64_t kMarkupLimit = 67108864;
// 4 MiB of converted script text; the wording of kJsNote repeats this figure, so the two must
// change together.
constexpr uint64_t kJavaScriptBudget = 4194304;
constexpr const char* kJsNote =
    "Link JavaScript sources reached the 4 MiB document inspection limit; remaining JavaScript "
    "actions are unavailable.";

const LoaderObject& rk(const InspectContext& ctx, const LoaderObject& v) {
  return resolve_or_keep(*ctx.source, v);
}
std::optional<std::string> name_text(const InspectContext& ctx, const LoaderDictionary& d,
                                     std::string_view key) {
  return object_name_text(*ctx.source, d, key);
}
// An unsigned sum that wraps is smaller than its operand. Pinning it to the maximum keeps a huge
// total above the limit instead of letting it restart near zero.
uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// State shared by the script links of one pass. Streams are keyed by address, so the loader's
// objects must stay in place while this lives. The cache of decoded text saves repeated decoding
// but not budget: a stream used by two links is charged twice.
struct JavaScriptSources {
  uint64_t remaining = kJavaScriptBudget;
  bool note_given = false;
  std::deque<const loader::LoaderStream*> failed_order;
  std::unordered_map<const loader::LoaderStream*, bool> failed;
  std::unordered_map<const loader::LoaderStream*, std::string> decoded;

  // The queue and the map hold the same keys. At 4096 entries the oldest is forgotten, which costs
  // no more than another decoding attempt if that stream turns up again.
  void remember_failed(const loader::LoaderStream* s) {
    if (failed.count(s)) return;
    if (failed_order.size() >= 4096) {
      failed.erase(failed_order.front());
      failed_order.pop_front();
    }
    failed_order.push_back(s);
    failed.emplace(s, true);
  }
};

// inspect_link recognises this exact kind and text when it decides whether to add the limit note,
// so both places must agree.
ActionSummary sourceless() {
  ActionSummary a;
  a.kind = ActionSummary::Other;
  a.text = "JavaScript";
  return a;
}

ActionSummary javascript_target(const InspectContext& ctx, const LoaderDictionary& action,
                                JavaScriptSources& js) {
  if (js.remaining == 0) return sourceless();
  const LoaderObject* jv = action.find("JS");
  if (!jv) return sourceless();
  const LoaderObject& v = rk(ctx, *jv);
  std::string text;
  if (const loader::LoaderStream* s = v.as_stream()) {
    if (js.failed.count(s)) return sourceless();
    if (auto it = js.decoded.find(s); it != js.decoded.end()) {
      text = it->second;
    } else {
      // Decoded streams are capped at 256 KiB, the same figure applied below to the raw bytes of a
      // string.
      auto d = loader::loader_stream_decoded_content(*s, 262144);
      if (!d) {
        js.remember_failed(s);
        return sourceless();
      }
      text = inspect_text_string(*d);
      js.decoded[s] = text;
    }
  } else if (const loader::LoaderString* str = v.as_string(); str && str->bytes.size() <= 262144) {
    text = inspect_text_string(str->bytes);
  } else {
    return sourceless();
  }
  // The first source that does not fit ends the allowance for good: with 100 bytes left, a
  // 150-byte script sets it to 0, and a later 10-byte script is refused as well. Zero is also what
  // allows the note to be given.
  if (text.size() > js.remaining) {
    js.remaining = 0;
    return sourceless();
  }
  js.remaining -= text.size();
  ActionSummary a;
  a.kind = ActionSummary::JavaScript;
  a.text = std::move(text);
  return a;
}

// Appends one link record, or none when Rect is missing or no target can be formed. Dest takes
// precedence over A. Budget trouble with quads or a resolved URI drops only that detail and keeps
// the record.
void inspect_link(InspectContext& ctx, InspectReport& report, uint64_t& budget,
                  JavaScriptSources& js, ObjectIdSet& over_budget_quads,
                  const LoaderDictionary& annot, uint64_t page, uint64_t position) {
  const LoaderDictionary* action = nullptr;
  if (const LoaderObject* a = annot.find("A")) action = dict_view(rk(ctx, *a));
  bool is_js = action && name_text(ctx, *action, "S") == std::optional<std::string>("JavaScript");
  // Set before the early returns, so a script action is flagged even if the link has no Rect or
  // its Dest is used instead.
  if (is_js) report.has_javascript = true;
  const LoaderObject* rect_v = annot.find("Rect");
  if (!rect_v) return;
  LinkRecord rec;
  rec.page = page;
  rec.position = position;
  rec.rect = inspect_rect_from_value(rk(ctx, *rect_v));
  if (const LoaderObject* d = annot.find("Dest")) {
    auto dest = resolve_destination(ctx, *d, 0);
    // A destination past the last page is no destination (as for the open action).
    if (!dest || dest->page_index >= ctx.pages.size()) return;
    rec.target = *dest;
  } else if (!action) {
    return;
  } else if (is_js) {
    rec.target = javascript_target(ctx, *action, js);
  } else {
    auto s = inspect_action(ctx, *action, budget);
    if (!s) return;
    if (s->kind == ActionSummary::GoTo) {
      if (s->destination.page_index >= ctx.pages.size()) return;
      rec.target = s->destination;
    } else {
      if (s->kind == ActionSummary::Uri) {
        if (auto r = resolve_link_against_base(report.base_uri, s->text)) {
          // The original text was already charged by inspect_action, so only the growth is charged
          // here: 6 bytes resolved to 26 cost 20 more. If that does not fit, the unresolved text
          // stays.
          uint64_t growth = r->size() > s->text.size() ? r->size() - s->text.size() : 0;
          if (growth <= budget) {
            budget -= growth;
            s->text = std::move(*r);
          }
        }
      }
      rec.target = std::move(*s);
    }
  }
  // One quad costs 32 bytes, eight floats of four, so with less than that left the array is not
  // worth reading.
  if (const LoaderObject* qv = annot.find("QuadPoints"); qv && budget >= 32) {
    const LoaderObjectId* qid = qv->as_ref();
    // An indirect array that once went over budget is remembered by id, so other links sharing it
    // do not convert it again. The 8192 numbers allowed below make 1024 quads.
    if (!qid || !over_budget_quads.count(*qid)) {
      if (const loader::LoaderArray* a = rk(ctx, *qv).as_array(); a && a->size() <= 8192) {
        std::vector<std::optional<float>> numbers;
        numbers.reserve(a->size());
        for (const LoaderObject& e : *a) numbers.push_back(number_value(rk(ctx, e)));
        auto quads = quad_points_list(numbers, rec.rect);
        uint64_t cost = 32 * quads.size();
        if (cost <= budget) {
          budget -= cost;
          rec.quads = std::move(quads);
        } else if (qid) {
          over_budget_quads.insert(*qid);
        }
      }
    }
  }
  // The note is added at most once, and only when a script link lost its source while the
  // allowance stood at zero. Other reasons for a missing source, such as a failed decode, do not
  // trigger it by themselves.
  if (const ActionSummary* t = std::get_if<ActionSummary>(&rec.target);
      t && t->kind == ActionSummary::Other && t->text == "JavaScript" && is_js &&
      js.remaining == 0 && !js.note_given) {
    report.notes.push_back(kJsNote);
    js.note_given = true;
  }
  report.links.push_back(std::move(rec));
}

// The number of components selects the colour space: one is grey, three RGB, four CMYK. An empty
// array or another count gives no colour.
std::optional<std::array<float, 3>> annotation_color(const InspectContext& ctx,
                                                     const LoaderDictionary& d) {
  const LoaderObject* c = d.find("C");
  if (!c) return std::nullopt;
  const loader::LoaderArray* a = rk(ctx, *c).as_array();
  if (!a || a->empty()) return std::nullopt;
  // Values that are not finite or reach ten million in magnitude void the colour; anything else is
  // clamped to 0 to 1.
  auto finish = [](float r, float g, float b) -> std::optional<std::array<float, 3>> {
    for (float v : {r, g, b})
      if (!std::isfinite(v) || std::fabs(v) >= 10000000.0f) return std::nullopt;
    return std::array<float, 3>{std::clamp(r, 0.0f, 1.0f), std::clamp(g, 0.0f, 1.0f),
                                std::clamp(b, 0.0f, 1.0f)};
  };
  // RGB bypasses finish: the numbers are kept as they stand, and a component that is not a number
  // becomes 0. References are followed here, unlike in the four-component case, where one voids
  // the colour.
  if (a->size() == 3) {
    std::array<float, 3> rgb{};
    for (size_t i = 0; i < 3; ++i) rgb[i] = number_value(rk(ctx, (*a)[i])).value_or(0.0f);
    return rgb;
  }
  if (a->size() == 4) {
    float v[4];
    for (size_t i = 0; i < 4; ++i) {
      if ((*a)[i].as_ref()) return std::nullopt;
      v[i] = number_value((*a)[i]).value_or(0.0f);
    }
    // Ink subtracts from white and black scales the rest: 0, 0.5, 1, 0.2 gives red 0.8, green 0.4,
    // blue 0.
    return finish((1 - v[0]) * (1 - v[3]), (1 - v[1]) * (1 - v[3]), (1 - v[2]) * (1 - v[3]));
  }
  for (const LoaderObject& e : *a)
    if (!number_value(e)) return std::nullopt;
  if (a->size() == 1) {
    float g = *number_value((*a)[0]);
    return finish(g, g, g);
  }
  return std::nullopt;
}

// Splits the default appearance string into tokens and takes the three before the first "rg". In
// "/Helv 12 Tf 1 0 0 rg" the operator is token 6 and tokens 3 to 5 give red.
std::optional<std::array<float, 3>> free_text_color(const InspectContext& ctx,
                                                    const LoaderDictionary& d) {
  auto da = dict_text(ctx, d, "DA");
  if (!da) return std::nullopt;
  std::vector<std::string> tokens;
  std::string cur;
  size_t i = 0;
  const std::string& s = *da;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the UTF-8 sequence, so a multi-byte space is recognised as
    // one character and other characters are never split.
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = c;
    if (n > 1 && i + n <= s.size()) {
      cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    if (is_unicode_white_space(cp)) {
      if (!cur.empty()) tokens.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next token
      // starts.
      cur.clear();
    } else {
      cur.append(s, i, n);
    }
    i += n;
  }
  if (!cur.empty()) tokens.push_back(std::move(cur));
  for (size_t k = 3; k < tokens.size(); ++k) {
    if (tokens[k] != "rg") continue;
    std::array<float, 3> rgb{};
    for (size_t j = 0; j < 3; ++j) {
      const std::string& t = tokens[k - 3 + j];
      char* end = nullptr;
      float v = std::strtof(t.c_str(), &end);
      // A token must be consumed in full to count as a number; "1x" yields 0.
      rgb[j] = (end && *end == 0 && !t.empty()) ? v : 0.0f;
    }
    return rgb;
  }
  return std::nullopt;
}

// All or nothing: one element that is not a number discards the array. An empty array gives an
// empty list, which differs from no result.
std::optional<std::vector<float>> dict_number_array(const InspectContext& ctx,
                                                    const LoaderDictionary& d,
                                                    std::string_view key) {
  const LoaderObject* v = d.find(key);
  if (!v) return std::nullopt;
  const loader::LoaderArray* a = rk(ctx, *v).as_array();
  if (!a) return std::nullopt;
  std::vector<float> out;
  for (const LoaderObject& e : *a) {
    auto n = number_value(rk(ctx, e));
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

// Turns D:YYYYMMDDhhmmss into "YYYY-MM-DD hh:mm", dropping seconds and zone. The twelve leading
// characters need only be digits; their ranges are not checked. Text of another shape comes back
// unchanged, including any "D:" prefix, because only the view was shortened.
std::string modified_text(std::string t) {
  std::string_view v = t;
  while (v.starts_with("D:")) v.remove_prefix(2);
  if (v.size() >= 12 &&
      std::all_of(v.begin(), v.begin() + 12, [](char c) { return c >= '0' && c <= '9'; })) {
    std::string o(v.substr(0, 4));
    o += '-';
    o += v.substr(4, 2);
    o += '-';
    o += v.substr(6, 2);
    o += ' ';
    o += v.substr(8, 2);
    o += ':';
    o += v.substr(10, 2);
    return o;
  }
  return t;
}

// CR LF and a lone CR both become one line feed, so "a\r\n\rb" turns into "a\n\nb".
std::string line_feeds(std::string t) {
  std::string o;
  o.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r') {
      o += '\n';
      if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
    } else {
      o += t[i];
    }
  }
  return o;
}

// No result means there is no embedded stream. A non-negative integer Size in Params wins over the
// length of the stream's content, and nothing is decoded to find out.
std::optional<uint64_t> embedded_size(const InspectContext& ctx, const LoaderDictionary& spec) {
  const LoaderObject* efv = spec.find("EF");
  const LoaderDictionary* ef = efv ? dict_view(rk(ctx, *efv)) : nullptr;
  if (!ef) return std::nullopt;
  const LoaderObject* f = ef->find("F");
  if (!f) f = ef->find("UF");
  if (!f) return std::nullopt;
  const loader::LoaderStream* s = rk(ctx, *f).as_stream();
  if (!s) return std::nullopt;
  if (const LoaderObject* p = s->dictionary.find("Params"))
    if (const LoaderDictionary* pd = dict_view(rk(ctx, *p)))
      if (const LoaderObject* size = pd->find("Size"))
        if (const int64_t* n = rk(ctx, *size).as_int(); n && *n >= 0)
          return static_cast<uint64_t>(*n);
  return s->content.size();
}

void attachment_record(InspectContext& ctx, InspectReport& report, const LoaderDictionary& annot,
                       uint64_t page, uint64_t position, uint64_t& budget) {
  const LoaderObject* fs = annot.find("FS");
  if (!fs) return;
  Attachment a;
  a.annotation = std::make_pair(page, position);
  const LoaderDictionary* spec = dict_view(rk(ctx, *fs));
  if (spec) {
    if (auto size = embedded_size(ctx, *spec)) {
      a.size_known = true;
      // The record's size is signed, so larger values are capped before the cast.
      a.size = static_cast<int64_t>(std::min<uint64_t>(*size, INT64_MAX));
    }
    auto n = budgeted_dict_text(ctx, *spec, "UF", budget);
    if (!n.has_text()) n = budgeted_dict_text(ctx, *spec, "F", budget);
    if (n.has_text()) a.file_name = std::move(n.text);
    auto desc = budgeted_dict_text(ctx, *spec, "Desc", budget);
    if (desc.has_text()) a.description = std::move(desc.text);
    // Records that the entry exists even when no description text could be taken from it.
    a.has_description_entry = spec->contains("Desc");
  }
  // The annotation's own Contents serves as a name next, and a fixed word comes last.
  if (a.file_name.empty()) {
    auto c = budgeted_dict_text(ctx, annot, "Contents", budget);
    a.file_name = c.has_text() ? std::move(c.text) : std::string("attachment");
  }
  report.attachments.push_back(std::move(a));
}

// Once exhausted is set, markup_record returns at once for the rest of the document, even for a
// small annotation that would still fit.
struct MarkupState {
  uint64_t total = 0;
  bool exhausted = false;
};

// Builds one markup record and appends it only if its cost fits the document limit. The ids map
// must already cover the annotations of all pages, because a reply may point to one that comes
// later.
void markup_record(
    InspectContext& ctx, InspectReport& report, const LoaderDictionary& d,
    const std::string& subtype, uint64_t page, uint64_t position,
    const std::optional<LoaderObjectId>& self_id,
    const std::unordered_map<LoaderObjectId, std::pair<uint64_t, uint64_t>, ObjectIdHash>& ids,
    MarkupState& ms) {
  if (ms.exhausted) return;
  // Adds up the raw sizes of the main texts first, so an annotation that would break the limit is
  // refused before any of them is converted and copied.
  uint64_t pre = 0;
  for (const char* k : {"T", "Contents", "M", "NM", "State", "DA"}) {
    if (const LoaderObject* v = d.find(k)) {
      const LoaderObject& r = rk(ctx, *v);
      if (const loader::LoaderName* n = r.as_name()) pre = sat_add(pre, n->bytes.size());
      if (const loader::LoaderString* s = r.as_string()) pre = sat_add(pre, s->bytes.size());
    }
  }
  if (sat_add(ms.total, pre) > kMarkupLimit) {
    ms.exhausted = true;
    return;
  }
  AnnotationRecord rec;
  rec.page = page;
  rec.position = position;
  rec.subtype = subtype;
  if (const LoaderObject* r = d.find("Rect")) rec.rect = inspect_rect_from_value(rk(ctx, *r));
  rec.color = subtype == "FreeText" ? free_text_color(ctx, d) : annotation_color(ctx, d);
  if (const LoaderObject* q = d.find("QuadPoints")) {
    if (const loader::LoaderArray* a = rk(ctx, *q).as_array()) {
      // Groups of eight are judged one by one: a bad number loses its own quad, and leftover
      // numbers at the end are ignored. For links, quad_points_list rejects the whole list
      // instead.
      for (size_t g = 0; g + 8 <= a->size(); g += 8) {
        std::array<float, 8> quad{};
        bool ok = true;
        for (size_t k = 0; k < 8 && ok; ++k) {
          auto n = number_value(rk(ctx, (*a)[g + k]));
          if (!n || !std::isfinite(*n))
            ok = false;
          else
            quad[k] = *n;
        }
        if (ok) rec.quads.push_back(quad);
      }
    }
  }
  if (const LoaderObject* irt = d.find("IRT")) {
    if (const LoaderDictionary* parent = dict_view(rk(ctx, *irt)))
      rec.in_reply_to_name = dict_text(ctx, *parent, "NM");
    // The link to the parent is stored as its page and position, which stay valid when the records
    // are sorted later. Only an IRT that is a reference can match; the parent's NM is read either
    // way.
    if (const LoaderObjectId* id = irt->as_ref())
      if (auto it = ids.find(*id); it != ids.end()) rec.in_reply_to = it->second;
  }
  auto is_true = [&](const char* key) {
    const LoaderObject* v = d.find(key);
    const bool* b = v ? rk(ctx, *v).as_bool() : nullptr;
    return b && *b;
  };
  // An explicit true PCFillSign settles the matter; otherwise the test depends on the subtype.
  if (is_true("PCFillSign")) {
    rec.fill_sign = true;
  } else if (subtype == "Ink") {
    rec.fill_sign = dict_text(ctx, d, "Subj") == std::optional<std::string>("Signature");
  } else if (subtype == "FreeText") {
    rec.fill_sign = name_text(ctx, d, "IT") == std::optional<std::string>("FreeTextTypeWriter");
  } else if (subtype == "Stamp") {
    auto n = name_text(ctx, d, "Name");
    if (n && (*n == "PCDot" || *n == "PCLine" || *n == "PCCheck" || *n == "PCCross" ||
              *n == "PCTypedSignature"))
      rec.fill_sign = true;
    if (n && (*n == "PCCustomInitials" || *n == "PCCustomSignature"))
      rec.fill_sign = is_true("PCPictureImage");
  }
  const char* points_key = subtype == "Polygon" || subtype == "PolyLine" ? "Vertices"
                           : subtype == "Line"                           ? "L"
                                                                         : nullptr;
  if (points_key) {
    if (const LoaderObject* pv = d.find(points_key)) {
      if (const loader::LoaderArray* a = rk(ctx, *pv).as_array()) {
        // Takes coordinates in pairs and ignores an odd one at the end. A Line is kept only with
        // exactly two points.
        for (size_t k = 0; k + 1 < a->size(); k += 2)
          rec.points.push_back(
              {number_value((*a)[k]).value_or(0.0f), number_value((*a)[k + 1]).value_or(0.0f)});
      }
    }
    if (subtype == "Line" && rec.points.size() != 2) rec.points.clear();
  }
  if (subtype == "FreeText") {
    auto cl = dict_number_array(ctx, d, "CL");
    auto rd = dict_number_array(ctx, d, "RD");
    // A callout needs two or three finite points in CL and four finite, non-negative insets in RD;
    // failing that, the record simply has no callout.
    bool ok =
        cl && (cl->size() == 4 || cl->size() == 6) &&
        std::all_of(cl->begin(), cl->end(), [](float v) { return std::isfinite(v); }) && rd &&
        rd->size() == 4 &&
        std::all_of(rd->begin(), rd->end(), [](float v) { return std::isfinite(v) && v >= 0; });
    if (ok) {
      // The insets shrink the rectangle from left, bottom, right and top: 0 0 100 50 with 10 5 10
      // 5 leaves 10 5 90 45. Both sides must stay at least 1 long.
      std::array<float, 4> inner{rec.rect[0] + (*rd)[0], rec.rect[1] + (*rd)[1],
                                 rec.rect[2] - (*rd)[2], rec.rect[3] - (*rd)[3]};
      if (inner[2] - inner[0] >= 1 && inner[3] - inner[1] >= 1) {
        size_t n = cl->size() / 2;
        rec.points.clear();
        // The last point of CL is left out, so six numbers store two points and four store one.
        // That end of the line meets the text box, which callout_rect describes.
        for (size_t k = 0; k + 1 < n; ++k) rec.points.push_back({(*cl)[2 * k], (*cl)[2 * k + 1]});
        rec.callout_rect = inner;
      }
    }
  }
  if (const LoaderObject* pv = d.find("Popup")) {
    const LoaderDictionary* popup = dict_view(rk(ctx, *pv));
    if (popup && name_text(ctx, *popup, "Subtype") == std::optional<std::string>("Popup") &&
        self_id) {
      const LoaderObject* parent = popup->find("Parent");
      auto pr = parent && parent->as_ref() ? ctx.source->resolve(*parent)
                                           : LoaderResult<LoaderDereferenced>(LoaderError{});
      // The popup must point back to this very annotation, otherwise its rectangle and open state
      // are not taken. The comparison needs an object id, so an annotation written directly in the
      // array gets no popup.
      if (pr && pr->id && *pr->id == *self_id) {
        if (const LoaderObject* rv = popup->find("Rect")) {
          const loader::LoaderArray* a = rk(ctx, *rv).as_array();
          if (a && a->size() == 4) {
            float n[4];
            bool ok = true;
            for (size_t k = 0; k < 4 && ok; ++k) {
              auto v = number_value(rk(ctx, (*a)[k]));
              if (!v || !std::isfinite(*v))
                ok = false;
              else
                n[k] = *v;
            }
            if (ok) {
              bool open = false;
              if (const LoaderObject* o = popup->find("Open"))
                if (const bool* b = rk(ctx, *o).as_bool()) open = *b;
              // The corners may be given in either order: 200 300 100 150 is stored as 100 150 200
              // 300.
              rec.popup =
                  std::make_pair(std::array<float, 4>{std::min(n[0], n[2]), std::min(n[1], n[3]),
                                                      std::max(n[0], n[2]), std::max(n[1], n[3])},
                                 open);
            }
          }
        }
      }
    }
  }
  rec.author = dict_text(ctx, d, "T");
  if (auto c = dict_text(ctx, d, "Contents")) rec.contents = line_feeds(std::move(*c));
  if (auto m = dict_text(ctx, d, "M")) rec.modified = modified_text(std::move(*m));
  rec.name = dict_text(ctx, d, "NM");
  rec.reply_group = name_text(ctx, d, "RT") == std::optional<std::string>("Group");
  rec.state = dict_text(ctx, d, "State");
  // With no State, the initial state of the named model is used.
  if (!rec.state) {
    auto model = dict_text(ctx, d, "StateModel");
    if (model == std::optional<std::string>("Marked"))
      rec.state = "Unmarked";
    else if (model == std::optional<std::string>("Review"))
      rec.state = "None";
  }
  if (const LoaderObject* f = d.find("F")) {
    const LoaderObject& fv = rk(ctx, *f);
    if (const int64_t* n = fv.as_int()) rec.locked = (*n & 128) != 0;
    // Starts at -1, so an F that is not a number fails the range test. A real is truncated, 20.7
    // to 20, which has bit 16 set. The range test also keeps the cast to an integer defined. The
    // locked flag is read from integers only.
    double flags = -1;
    if (const int64_t* n = fv.as_int()) flags = static_cast<double>(*n);
    if (const float* r = fv.as_real())
      flags = std::isnan(*r) ? 0.0 : std::trunc(static_cast<double>(*r));
    if (flags >= 0 && flags <= 4294967295.0)
      rec.no_rotate = (static_cast<uint64_t>(flags) & 16) != 0;
  }
  rec.intent = name_text(ctx, d, "IT");
  uint64_t cost = rec.subtype.size();
  for (const auto* t : {&rec.author, &rec.contents, &rec.modified, &rec.name, &rec.in_reply_to_name,
                        &rec.state, &rec.intent})
    if (*t) cost = sat_add(cost, (*t)->size());
  cost = sat_add(cost, 32 * rec.quads.size());
  cost = sat_add(cost, 8 * rec.points.size());
  // A flat charge per record makes many empty annotations count too: a Square with no texts, quads
  // or points costs 6 + 360 = 366.
  cost = sat_add(cost, 360);
  // Conversion may shrink a text, so the charge never falls below the raw size measured at the
  // start.
  cost = std::max(cost, pre);
  ms.total = sat_add(ms.total, cost);
  if (ms.total > kMarkupLimit) {
    ms.exhausted = true;
    return;
  }
  report.annotations.push_back(std::move(rec));
}

}  // namespace

// Works in two stages: a wrong count, a missing or non-finite number, or a point outside the
// rectangle empties the whole list, and after that only flat quads are dropped, one at a time. The
// rectangle must be ordered left, bottom, right, top.
std::vector<std::array<float, 8>> quad_points_list(const std::vector<std::optional<float>>& numbers,
                                                   const std::array<float, 4>& rect) {
  std::vector<std::array<float, 8>> out;
  if (numbers.empty() || numbers.size() % 8 != 0) return out;
  for (const auto& n : numbers)
    if (!n || !std::isfinite(*n)) return out;
  // A margin of 0.01 absorbs rounding at the edges of the rectangle.
  const float l = rect[0] - 0.01f, b = rect[1] - 0.01f, r = rect[2] + 0.01f, t = rect[3] + 0.01f;
  for (size_t i = 0; i < numbers.size(); i += 2) {
    float x = *numbers[i], y = *numbers[i + 1];
    if (x < l || y < b || x > r || y > t) return out;
  }
  const double tol = static_cast<double>(0.01f);
  // The cross product is twice the triangle's area, so dividing by the longest side gives its
  // height; the test multiplies instead to avoid dividing by zero. For (0,0), (10,0), (5,0.005) it
  // compares 0.05 with 0.1 and calls the triangle flat.
  auto not_flat = [&](const double* a, const double* bb, const double* c) {
    double abx = bb[0] - a[0], aby = bb[1] - a[1];
    double acx = c[0] - a[0], acy = c[1] - a[1];
    double cross = std::fabs(abx * acy - aby * acx);
    double d1 = std::hypot(abx, aby), d2 = std::hypot(c[0] - bb[0], c[1] - bb[1]),
           d3 = std::hypot(acx, acy);
    return cross > tol * std::max({d1, d2, d3});
  };
  for (size_t g = 0; g < numbers.size(); g += 8) {
    std::array<float, 8> q{};
    double p[4][2];
    for (size_t k = 0; k < 8; ++k) q[k] = *numbers[g + k];
    for (size_t k = 0; k < 4; ++k) p[k][0] = q[2 * k], p[k][1] = q[2 * k + 1];
    // Tries every triple of corners, so the corner order does not matter and a quad is dropped
    // only if no triple spans a real area.
    if (not_flat(p[0], p[1], p[2]) || not_flat(p[0], p[1], p[3]) || not_flat(p[0], p[2], p[3]) ||
        not_flat(p[1], p[2], p[3]))
      out.push_back(q);
  }
  return out;
}

// Orders by page, then from the top of the page down by upper edge. The sort is stable, so equal
// edges keep the order in which the records were added.
void sort_annotation_records(std::vector<AnnotationRecord>& list) {
  auto key = [](float f) {
    int32_t i = std::bit_cast<int32_t>(f);
    // Makes the bits of a float compare like an integer. For negatives the lower 31 bits are
    // flipped, since their magnitude runs the other way: -2 then sorts below -1. A NaN gets a
    // fixed place too, where a plain float comparison would break the ordering that the sort
    // requires.
    return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
  };
  std::stable_sort(list.begin(), list.end(),
                   [&](const AnnotationRecord& a, const AnnotationRecord& b) {
                     if (a.page != b.page) return a.page < b.page;
                     return key(a.rect[3]) > key(b.rect[3]);
                   });
}

// Removes reply links that lead nowhere or into a loop, then settles groups. The steps depend on
// their order: climbing to a group's root relies on loops and links across pages being gone.
void resolve_annotation_replies(std::vector<AnnotationRecord>& list) {
  std::map<std::pair<uint64_t, uint64_t>, size_t> index;
  for (size_t i = 0; i < list.size(); ++i) index.try_emplace({list[i].page, list[i].position}, i);
  const size_t n = list.size();
  std::vector<std::optional<size_t>> parent(n);
  for (size_t i = 0; i < n; ++i) {
    if (!list[i].in_reply_to) continue;
    auto it = index.find(*list[i].in_reply_to);
    // A reply to itself, or to an annotation that has no record, counts as having no parent.
    if (it != index.end() && it->second != i) parent[i] = it->second;
  }
  // Each walk climbs the parents until it meets a top record, one already marked, or one from the
  // same walk. The whole path takes that outcome, so no record is walked twice. With 0 replying to
  // 1, 1 to 2 and 2 to 1, all three are marked Cycle, including 0, which only leads into the loop.
  enum Mark : uint8_t { Unvisited, Rooted, Cycle };
  std::vector<Mark> mark(n, Unvisited);
  std::vector<uint8_t> in_walk(n, 0);
  for (size_t s = 0; s < n; ++s) {
    if (mark[s] != Unvisited) continue;
    std::vector<size_t> path;
    size_t cur = s;
    Mark outcome;
    while (true) {
      path.push_back(cur);
      in_walk[cur] = 1;
      if (!parent[cur]) {
        outcome = Rooted;
        break;
      }
      size_t next = *parent[cur];
      if (mark[next] != Unvisited) {
        outcome = mark[next];
        break;
      }
      if (in_walk[next]) {
        outcome = Cycle;
        break;
      }
      cur = next;
    }
    for (size_t p : path) {
      mark[p] = outcome;
      in_walk[p] = 0;
    }
  }
  for (size_t i = 0; i < n; ++i)
    if (!parent[i] || mark[i] == Cycle) list[i].in_reply_to.reset();
  for (size_t i = 0; i < n; ++i) {
    AnnotationRecord& r = list[i];
    // A group has to stay on one page. Here the parent's name goes too, whereas the clearing above
    // leaves it in place.
    if (r.reply_group && r.in_reply_to && r.in_reply_to->first != r.page) {
      r.in_reply_to.reset();
      r.in_reply_to_name.reset();
    }
  }
  auto member = [&](size_t i) { return list[i].reply_group && list[i].in_reply_to.has_value(); };
  bool any = false;
  for (size_t i = 0; i < n; ++i) any = any || member(i);
  if (!any) return;
  std::vector<std::optional<size_t>> root(n);
  // Climbs from each group member to the first record that is not one. Chains of more than 63
  // links get no root, which bounds the work for long ones.
  for (size_t i = 0; i < n; ++i) {
    if (!member(i)) continue;
    size_t cur = i;
    for (int links = 0; links < 63; ++links) {
      auto it = index.find(*list[cur].in_reply_to);
      if (it == index.end()) break;
      cur = it->second;
      if (!member(cur)) {
        root[i] = cur;
        break;
      }
    }
  }
  // When a Caret with text is grouped under a StrikeOut without any, the strike-out takes over the
  // text. The first such Caret in list order wins, so sorting has to come first. The texts are
  // collected before being written, which leaves the list unchanged during the search.
  std::map<size_t, std::string> offers;
  for (size_t i = 0; i < n; ++i) {
    if (list[i].subtype != "Caret" || !list[i].contents || list[i].contents->empty() || !root[i])
      continue;
    const AnnotationRecord& r = list[*root[i]];
    if (r.subtype == "StrikeOut" && (!r.contents || r.contents->empty()))
      offers.try_emplace(*root[i], *list[i].contents);
  }
  for (auto& [i, text] : offers) list[i].contents = text;
}

// Runs in two passes: the first collects the elements of the Annots arrays and their ids, the
// second builds the records. Splitting them lets a reply find its parent on a later page.
void inspect_annotations(InspectContext& ctx, InspectReport& report, uint64_t& budget) {
  // Each page object once, at its last place in the page order.
  std::vector<std::pair<LoaderObjectId, uint64_t>> pages;
  pages.reserve(ctx.page_index.size());
  const bool repeats = ctx.page_index.size() != ctx.pages.size();
  for (uint64_t i = 0; i < ctx.pages.size(); ++i)
    if (!repeats || ctx.page_index.find(ctx.pages[i]) == i) pages.emplace_back(ctx.pages[i], i);
  ObjectIdSet seen_annots;
  std::unordered_map<LoaderObjectId, std::pair<uint64_t, uint64_t>, ObjectIdHash> ids;
  struct Work {
    uint64_t page, position;
    const LoaderObject* element;
  };
  std::vector<Work> work;
  for (const auto& [pid, page] : pages) {
    auto pd = ctx.source->object_dict(pid.number, pid.generation);
    if (!pd) continue;
    const LoaderObject* annots = (*pd)->find("Annots");
    if (!annots) continue;
    auto r = ctx.source->resolve(*annots);
    const LoaderObject& av = r ? *r->object : *annots;
    // An indirect Annots array shared by several pages is read for the first of them only.
    if (r && r->id && object_id_set_insert(seen_annots, *r->id)) continue;
    const loader::LoaderArray* a = av.as_array();
    if (!a) continue;
    for (size_t i = 0; i < a->size(); ++i) {
      const LoaderObject& e = (*a)[i];
      auto er = ctx.source->resolve(e);
      if (er && er->id) {
        // An annotation listed twice keeps its first place. Direct elements have no id and are not
        // compared. The position is the index in the array, so skipped elements leave gaps in the
        // numbering.
        if (ids.count(*er->id)) continue;
        ids.emplace(*er->id, std::make_pair(page, static_cast<uint64_t>(i)));
      }
      work.push_back({page, static_cast<uint64_t>(i), &e});
    }
  }
  JavaScriptSources js;
  ObjectIdSet over_budget_quads;
  MarkupState ms;
  for (const Work& w : work) {
    auto er = ctx.source->resolve(*w.element);
    const LoaderObject& ev = er ? *er->object : *w.element;
    const LoaderDictionary* d = dict_view(ev);
    if (!d) continue;
    if (const LoaderObject* t = d->find("Type")) {
      // A missing, null or indirect Type is let through; a direct one must be the name Annot.
      if (!t->is(loader::LoaderKind::Null) && !t->as_ref() && !t->is_name("Annot")) continue;
    }
    auto subtype = name_text(ctx, *d, "Subtype");
    if (!subtype) continue;
    // These subtypes get no record of their own; a Popup is still read through the annotation that
    // refers to it.
    static const char* const skipped[] = {"3D",          "Popup",     "Movie",
                                          "Widget",      "Screen",    "TrapNet",
                                          "PrinterMark", "RichMedia", "Watermark"};
    if (std::any_of(std::begin(skipped), std::end(skipped),
                    [&](const char* s) { return *subtype == s; }))
      continue;
    if (*subtype == "Link") {
      inspect_link(ctx, report, budget, js, over_budget_quads, *d, w.page, w.position);
      continue;
    }
    // There is no continue here: a file attachment yields both an attachment and a markup record.
    if (*subtype == "FileAttachment")
      attachment_record(ctx, report, *d, w.page, w.position, budget);
    std::optional<LoaderObjectId> self_id;
    if (er && er->id) self_id = er->id;
    markup_record(ctx, report, *d, *subtype, w.page, w.position, self_id, ids, ms);
  }
  sort_annotation_records(report.annotations);
  resolve_annotation_replies(report.annotations);
}

}  // namespace folaria::inspect
