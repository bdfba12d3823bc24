/*
 * Reduces one action dictionary to an ActionSummary by branching on the name under S. An empty
 * result means the dictionary has no usable S, URI string or GoTo destination, while an Other
 * summary means the kind was recognised but its text or target was refused, or that the kind has
 * no branch of its own. The remote and launch branches share the path and window helpers, and
 * return Other when no path comes out. The caller's budget is drawn on for URI text and for the
 * names of unlisted kinds.
 */
#include "pdf/inspect/action.h"

namespace folaria::inspect {
namespace {

ActionSummary other(std::string kind) {
  ActionSummary s;
  s.kind = ActionSummary::Other;
  s.text = std::move(kind);
  return s;
}

// The limit is tested on the raw bytes before converting and again on the result, because
// conversion can change the length.
std::optional<std::string> path_string(const LoaderObject& o) {
  const loader::LoaderString* s = o.as_string();
  if (!s || s->bytes.size() > 4096) return std::nullopt;
  std::string t = inspect_text_string(s->bytes);
  if (t.empty() || t.size() > 4096) return std::nullopt;
  return t;
}

// The name must be longer than the suffix, so "a.PDF" passes and ".pdf" alone does not.
bool ascii_lower_ends_pdf(std::string_view name) {
  if (name.size() <= 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".pdf";
}

}  // namespace

std::optional<std::string> action_file_path(const InspectContext& ctx,
                                            const LoaderDictionary& action) {
  const InspectSource& src = *ctx.source;
  if (object_name_text(src, action, "FS") == std::optional<std::string>("URL")) return std::nullopt;
  const LoaderObject* f = action.find("F");
  if (!f) return std::nullopt;
  const LoaderObject& v = resolve_or_keep(src, *f);
  if (v.as_string()) return path_string(v);
  if (const LoaderDictionary* spec = v.as_dict()) {
    // A specification dictionary can mark itself as a URL even when the action does not, so the
    // test is repeated here.
    if (object_name_text(src, *spec, "FS") == std::optional<std::string>("URL"))
      return std::nullopt;
    // UF is preferred, but one that is empty, too long or not a string falls through to F.
    if (const LoaderObject* uf = spec->find("UF")) {
      if (auto p = path_string(resolve_or_keep(src, *uf))) return p;
    }
    if (const LoaderObject* ff = spec->find("F")) return path_string(resolve_or_keep(src, *ff));
  }
  return std::nullopt;
}

// A NewWindow that is present but not a boolean also gives 2.
uint8_t action_new_window(const InspectContext& ctx, const LoaderDictionary& action) {
  const LoaderObject* v = action.find("NewWindow");
  if (!v) return 2;
  if (const bool* b = resolve_or_keep(*ctx.source, *v).as_bool()) return *b ? 1 : 0;
  return 2;
}

std::optional<ActionSummary> inspect_action(const InspectContext& ctx,
                                            const LoaderDictionary& action, uint64_t& budget) {
  const InspectSource& src = *ctx.source;
  const LoaderObject* s = action.find("S");
  if (!s) return std::nullopt;
  const LoaderObject& sv = resolve_or_keep(src, *s);
  const loader::LoaderName* sn = sv.as_name();
  if (!sn) return std::nullopt;
  const std::string& kind = sn->bytes;

  if (kind == "URI") {
    const LoaderObject* u = action.find("URI");
    if (!u) return std::nullopt;
    const loader::LoaderString* str = resolve_or_keep(src, *u).as_string();
    if (!str) return std::nullopt;
    auto t = budgeted_lossy_text(str->bytes, budget);
    // Without text the link is still reported, by kind only, instead of vanishing from the report.
    if (!t) return other("URI");
    ActionSummary a;
    a.kind = ActionSummary::Uri;
    a.text = std::move(*t);
    return a;
  }
  if (kind == "GoTo") {
    const LoaderObject* d = action.find("D");
    if (!d) return std::nullopt;
    // The page index is not compared with the page count here; inspect_link does that for links.
    auto dest = resolve_destination(ctx, *d, 0);
    if (!dest) return std::nullopt;
    ActionSummary a;
    a.kind = ActionSummary::GoTo;
    a.destination = *dest;
    return a;
  }
  if (kind == "GoToR") {
    auto path = action_file_path(ctx, action);
    if (!path) return other("GoToR");
    ActionSummary a;
    a.kind = ActionSummary::FileAction;
    a.file.path = std::move(*path);
    // No D leaves the destination unset, but a D that is present and unusable turns the whole
    // action into Other. In an array the first element must be a page number of 0 or more: [3]
    // alone gives page 3 with no fit name and no numbers.
    if (const LoaderObject* d = action.find("D")) {
      const LoaderObject& dv = resolve_or_keep(src, *d);
      if (const loader::LoaderArray* arr = dv.as_array()) {
        if (arr->empty()) return other("GoToR");
        const int64_t* page = resolve_or_keep(src, (*arr)[0]).as_int();
        if (!page || *page < 0) return other("GoToR");
        const std::string* name = nullptr;
        std::vector<std::optional<float>> numbers;
        if (arr->size() >= 2) {
          const LoaderObject& fit = resolve_or_keep(src, (*arr)[1]);
          if (fit.as_name()) name = &fit.as_name()->bytes;
          numbers = view_numbers(ctx, *arr);
        }
        a.file.destination = std::make_pair(static_cast<uint64_t>(*page), dest_view(name, numbers));
      } else if (const loader::LoaderString* str = dv.as_string()) {
        if (str->bytes.size() > 1024) return other("GoToR");
        std::string t = inspect_text_string(str->bytes);
        if (t.empty() || t.size() > 1024) return other("GoToR");
        a.file.destination = std::move(t);
      } else if (const loader::LoaderName* n = dv.as_name()) {
        if (n->bytes.size() > 1024) return other("GoToR");
        std::string t = loader::loader_lossy_utf8(n->bytes);
        if (t.empty() || t.size() > 1024) return other("GoToR");
        a.file.destination = std::move(t);
      } else {
        return other("GoToR");
      }
    }
    a.file.launch = false;
    a.file.new_window = action_new_window(ctx, action);
    return a;
  }
  if (kind == "Launch") {
    if (action.contains("Win")) return other("Launch");
    auto path = action_file_path(ctx, action);
    if (!path) return other("Launch");
    uint8_t nw = action_new_window(ctx, action);
    std::string p = std::move(*path);
    // Backslashes count as separators only when there is no forward slash: "docs\a.pdf" becomes
    // "docs/a.pdf", while "docs/a\b.pdf" is left alone.
    if (p.find('/') == std::string::npos)
      for (char& c : p)
        if (c == '\\') c = '/';
    size_t slash = p.rfind('/');
    // This view points into p, so the suffix test has to come before p is moved into the summary.
    std::string_view file =
        slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
    if (!ascii_lower_ends_pdf(file)) return other("Launch");
    ActionSummary a;
    a.kind = ActionSummary::FileAction;
    a.file.path = std::move(p);
    a.file.launch = true;
    a.file.new_window = nw;
    return a;
  }
  if (kind == "SetOCGState") {
    ActionSummary a;
    a.kind = ActionSummary::SetOcgState;
    if (const LoaderObject* st = action.find("State")) {
      if (const loader::LoaderArray* arr = resolve_or_keep(src, *st).as_array()) {
        // A name sets the operation for the references after it, so [ON a b OFF c] gives (0,a),
        // (0,b), (1,c). References before the first name, or after an unknown one, are dropped.
        // Elements are not resolved, since the entries store object ids.
        int current = -1;  // none
        for (size_t i = 0; i < arr->size() && i < 1024; ++i) {
          const LoaderObject& e = (*arr)[i];
          if (const loader::LoaderName* n = e.as_name()) {
            current = n->bytes == "ON" ? 0 : n->bytes == "OFF" ? 1 : n->bytes == "Toggle" ? 2 : -1;
          } else if (const LoaderObjectId* id = e.as_ref()) {
            if (current >= 0) a.entries.push_back({static_cast<uint8_t>(current), *id});
          }
        }
      }
    }
    // Stays true when PreserveRB is absent or not a boolean.
    a.preserve_rb = true;
    if (const LoaderObject* p = action.find("PreserveRB"))
      if (const bool* b = resolve_or_keep(src, *p).as_bool()) a.preserve_rb = *b;
    return a;
  }
  auto t = budgeted_lossy_text(kind, budget);
  return other(t ? std::move(*t) : std::string());
}

}  // namespace folaria::inspect
