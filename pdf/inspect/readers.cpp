// Shared readers: the XML path lookup of XFA packets and the name-tree walk.
#include "pdf/inspect/steps.h"

namespace folaria::inspect {
namespace {

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One path step: the content of the first top-level element named `name` in `text`.
std::optional<std::string_view> xml_child(std::string_view text, std::string_view name) {
  // Local names of the elements open at this point; an empty stack means top level. Looking for b
  // in <a><b/></a><b>x</b> passes over the inner b, since a is still open, and returns x.
  std::vector<std::string_view> stack;
  bool matched = false;
  size_t content_start = 0;
  size_t i = 0;
  while (true) {
    size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(lt);
    // Moves i past the next end marker, or returns false if there is none, which ends the whole
    // lookup with nothing.
    auto skip_past = [&](std::string_view end) -> bool {
      size_t e = text.find(end, lt);
      if (e == std::string_view::npos) return false;
      i = e + end.size();
      return true;
    };
    // Comments and CDATA are tested before the general <! case, which would stop at the first >
    // inside them and read the rest as tags.
    if (rest.starts_with("<!--")) {
      if (!skip_past("-->")) return std::nullopt;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      if (!skip_past("]]>")) return std::nullopt;
      continue;
    }
    if (rest.starts_with("<?") || rest.starts_with("<!")) {
      if (!skip_past(">")) return std::nullopt;
      continue;
    }
    size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) return std::nullopt;
    std::string_view tag = text.substr(lt + 1, gt - lt - 1);
    bool closing = !tag.empty() && tag[0] == '/';
    bool self_closing = !closing && !tag.empty() && tag.back() == '/';
    std::string_view body = closing ? tag.substr(1) : tag;
    size_t end = 0;
    while (end < body.size() && !xml_space(body[end]) && body[end] != '/') ++end;
    std::string_view tag_name = body.substr(0, end);
    // The namespace prefix is dropped, so xfa:data matches a path step of data.
    size_t colon = tag_name.rfind(':');
    std::string_view local =
        colon == std::string_view::npos ? tag_name : tag_name.substr(colon + 1);
    i = gt + 1;
    if (closing) {
      // An end tag that does not match the innermost open element makes the lookup fail instead of
      // guessing the structure.
      if (stack.empty() || stack.back() != local) return std::nullopt;
      stack.pop_back();
      if (stack.empty()) {
        // The stack is empty again, so this tag closes the matched element. The result is a view
        // into text and lives only as long as that buffer.
        if (matched) return text.substr(content_start, lt - content_start);
        matched = false;
      }
    } else if (self_closing) {
      // The first match is an empty element, so there is no content to return and later elements
      // of the same name are not tried.
      if (stack.empty() && local == name) return std::nullopt;
    } else {
      if (stack.empty() && local == name) {
        matched = true;
        content_start = gt + 1;
      }
      stack.push_back(local);
    }
  }
}

}  // namespace

// Narrows the view by one element per path step, so each name is searched only in the content of
// the one before. The last element must hold plain text: blank content or any remaining markup
// gives nothing.
std::optional<std::string> xfa_find_element_text(std::string_view xml,
                                                 const std::vector<std::string_view>& path) {
  std::string_view current = xml;
  for (std::string_view name : path) {
    auto c = xml_child(current, name);
    if (!c) return std::nullopt;
    current = *c;
  }
  std::string t = trim_white_space(current);
  if (t.empty() || t.find('<') != std::string::npos) return std::nullopt;
  return t;
}

// Collects the entries of a node and then of its kids, in document order. The visited set and the
// budget are shared by the whole walk: a node reached twice adds its entries once, and text spent
// in one branch is missing in the next.
std::vector<std::pair<std::string, LoaderObject>> name_tree_entries(
    const InspectContext& ctx, const LoaderDictionary& node,
    std::unordered_set<const LoaderDictionary*>& visited, int depth, uint64_t& budget) {
  std::vector<std::pair<std::string, LoaderObject>> out;
  if (depth > 32 || !visited.insert(&node).second) return out;
  const InspectSource& src = *ctx.source;
  if (const LoaderObject* names = node.find("Names")) {
    if (const loader::LoaderArray* a = resolve_or_keep(src, *names).as_array()) {
      // Names alternates keys and values; a last key without a value is ignored.
      for (size_t i = 0; i + 1 < a->size(); i += 2) {
        const LoaderObject& key = resolve_or_keep(src, (*a)[i]);
        const loader::LoaderString* s = key.as_string();
        if (!s) {
          // An entry whose key is no string is kept under an empty name and costs no budget.
          out.emplace_back(std::string(), (*a)[i + 1]);
          continue;
        }
        // Tested before decoding, so an oversized key costs no work. Later, shorter keys may still
        // fit.
        if (s->bytes.size() > budget) continue;
        std::string t = inspect_text_string(s->bytes);
        if (t.size() > budget) {
          // The decoding is paid for although the entry is dropped: with a budget of 10, a key of
          // 8 bytes that decodes to 12 leaves 2.
          budget -= s->bytes.size();
          continue;
        }
        // Both sizes are at most budget here, so the unsigned subtraction cannot wrap.
        budget -= std::max<uint64_t>(s->bytes.size(), t.size());
        out.emplace_back(std::move(t), (*a)[i + 1]);
      }
    }
  }
  if (const LoaderObject* kids = node.find("Kids")) {
    if (const loader::LoaderArray* a = resolve_or_keep(src, *kids).as_array()) {
      for (const LoaderObject& k : *a) {
        if (const LoaderDictionary* d = dict_view(resolve_or_keep(src, k))) {
          auto sub = name_tree_entries(ctx, *d, visited, depth + 1, budget);
          for (auto& e : sub) out.push_back(std::move(e));
        }
      }
    }
  }
  return out;
}

}  // namespace folaria::inspect
