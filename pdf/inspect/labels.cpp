// Page labels from the catalogue's /PageLabels number tree, under fixed limits: a limit exceeded
// or a broken tree drops every custom label with one note.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "pdf/cos/text.h"
#include "pdf/inspect/steps.h"

namespace folaria::inspect {
namespace {

// Why the labels were skipped; none while they stand.
using Skip = std::optional<std::string>;

// These reasons are inserted into the sentence "Page labels were skipped: ...; using physical page
// numbers.", so they are clauses with no capital or full stop.
constexpr const char* kTooMany = "the number tree has too many entries";
constexpr const char* kTooDeep = "the number tree is too deep";
constexpr const char* kRepeat = "the number tree repeats a node or contains a cycle";
constexpr const char* kBroken = "a number tree reference is missing or cyclic";

// The defaults stand wherever a range's dictionary gives no usable entry. With no style, the pages
// show the prefix alone.
struct Range {
  std::string prefix;
  int64_t first_number = 1;
  std::optional<std::string> style;
};

// What the tree gives: the dictionary of each range by its first page, and the notes on it.
struct Tree {
  // Keys are zero-based page indexes, and label_pages relies on the sorted order. The dictionaries
  // are borrowed, not owned, so the loaded document must outlive the tree.
  std::map<uint64_t, const LoaderDictionary*> starts;
  std::vector<std::string> notes;
};

// Null where a reference does not resolve.
const LoaderObject* resolve_strict(const InspectContext& ctx, const LoaderObject& v) {
  auto r = ctx.source->resolve(v);
  return r ? r->object : nullptr;
}

// Spends n units, or leaves the budget untouched when it falls short: with 3 left, taking 4
// returns false and 3 remain.
bool take(int64_t& budget, int64_t n) {
  if (budget - n < 0) return false;
  budget -= n;
  return true;
}

// Nums alternates page index and label dictionary; the loop bound ignores a last key that has no
// value.
Skip read_nums(const InspectContext& ctx, const loader::LoaderArray& a, Tree& tree) {
  for (size_t i = 0; i + 1 < a.size(); i += 2) {
    const LoaderObject* key = resolve_strict(ctx, a[i]);
    if (!key) return kBroken;
    const LoaderObject* value = resolve_strict(ctx, a[i + 1]);
    if (!value) return kBroken;
    const int64_t* k = key->as_int();
    const LoaderDictionary* d = dict_view(*value);
    // A value of the wrong type or a negative key costs only its own pair, whereas an unresolved
    // reference above gives up the whole tree.
    if (!k || *k < 0 || !d) continue;
    // try_emplace leaves an existing entry alone, so a repeated key shows up as not fresh and is
    // overwritten by hand. Key 4 met twice is noted as page 5.
    auto [it, fresh] = tree.starts.try_emplace(static_cast<uint64_t>(*k), d);
    if (!fresh) {
      it->second = d;
      tree.notes.push_back(fmt::format("a range starts on page {} twice; the later one is used",
                                       static_cast<uint64_t>(*k) + 1));
    }
  }
  return std::nullopt;
}

// Walks the nodes with an explicit stack, so the nesting of the tree does not use up the call
// stack.
Skip walk_tree(const InspectContext& ctx, const LoaderDictionary& root, Tree& tree) {
  std::vector<std::pair<const LoaderDictionary*, int>> stack{{&root, 0}};
  std::unordered_set<const LoaderDictionary*> visited;
  int64_t budget = 200000;
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (budget == 0) return kTooMany;
    // Nodes are told apart by address, so a node reached from two parents is refused just as a
    // real cycle is.
    if (!visited.insert(node).second) return kRepeat;
    if (!take(budget, 1)) return kTooMany;
    if (const LoaderObject* nums = node->find("Nums")) {
      const LoaderObject* v = resolve_strict(ctx, *nums);
      if (!v) return kBroken;
      if (const loader::LoaderArray* a = v->as_array()) {
        // Charged per pair before the array is read, rounding up: 5 elements cost 3.
        if (!take(budget, static_cast<int64_t>((a->size() + 1) / 2))) return kTooMany;
        if (Skip s = read_nums(ctx, *a, tree)) return s;
      }
    }
    if (const LoaderObject* kids = node->find("Kids")) {
      const LoaderObject* v = resolve_strict(ctx, *kids);
      if (!v) return kBroken;
      if (const loader::LoaderArray* a = v->as_array()) {
        if (!take(budget, static_cast<int64_t>(a->size()))) return kTooMany;
        // The root has depth 0, so a node at depth 32 may still hold Nums, but a non-empty Kids
        // there fails whatever its elements are.
        if (depth >= 32 && !a->empty()) return kTooDeep;
        for (const LoaderObject& k : *a) {
          const LoaderObject* kid = resolve_strict(ctx, k);
          if (!kid) return kBroken;
          if (const LoaderDictionary* d = dict_view(*kid)) stack.emplace_back(d, depth + 1);
        }
      }
    }
  }
  return std::nullopt;
}

Skip read_ranges(const InspectSource& src, const Tree& tree, std::map<uint64_t, Range>& ranges) {
  uint64_t prefix_total = 0;
  for (auto& [start, dict] : tree.starts) {
    Range r;
    if (const LoaderObject* st = dict->find("St")) {
      // A start below 2 or not an integer leaves first_number at 1, so it is never less than 1.
      if (const int64_t* n = resolve_or_keep(src, *st).as_int(); n && *n >= 2) r.first_number = *n;
    }
    if (const LoaderObject* p = dict->find("P")) {
      const LoaderObject& v = resolve_or_keep(src, *p);
      std::optional<std::string> text;
      if (const loader::LoaderString* s = v.as_string()) {
        // The raw length is checked before decoding, which bounds the work; the decoded length has
        // its own limit below.
        if (s->bytes.size() > 2050) return "a raw prefix exceeds 2050 bytes";
        text = cos::cos_text_string_to_utf8(s->bytes);
      } else if (const loader::LoaderName* n = v.as_name()) {
        if (n->bytes.size() > 2050) return "a raw prefix exceeds 2050 bytes";
        text = loader::loader_lossy_utf8(n->bytes);
      }
      if (text) r.prefix = trim_text(*text, false);
    }
    // numeric_part subtracts this size from 1024 in unsigned arithmetic, which would wrap round
    // without this check.
    if (r.prefix.size() > 1024) return "a decoded prefix exceeds 1024 UTF-8 bytes";
    prefix_total += r.prefix.size();
    if (prefix_total > 4194304) return "decoded prefixes exceed 4 MiB in total";
    if (const LoaderObject* s = dict->find("S"))
      if (const loader::LoaderName* n = resolve_or_keep(src, *s).as_name()) r.style = n->bytes;
    ranges.emplace(start, std::move(r));
  }
  return std::nullopt;
}

// The number part of a label in the range's style, within `room` bytes; none when it does not fit.
std::optional<std::string> numeric_part(const Range& r, uint64_t n) {
  // An empty string means the label has no number, which differs from none, meaning that the
  // number does not fit.
  if (!r.style || r.style->size() != 1) return std::string();
  // A prefix of 1020 bytes leaves room for 4, so 12345 in style D gives none.
  uint64_t room = 1024 - r.prefix.size();
  char style = (*r.style)[0];
  std::optional<std::string> part;
  if (style == 'D') {
    std::string d = std::to_string(n);
    if (d.size() <= room) part = d;
  } else if (style == 'R' || style == 'r') {
    part = cos::page_label_roman(n, room);
  } else if (style == 'A' || style == 'a') {
    part = cos::page_label_letters(n, room);
  } else {
    part = std::string();
  }
  // The helpers are not told which case is wanted, so the capital styles are raised here.
  if (part && (style == 'R' || style == 'A'))
    for (char& c : *part)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return part;
}

// Each page counts its full label towards the total, so a short prefix repeated over many pages
// can still reach the limit.
Skip label_pages(const std::map<uint64_t, Range>& ranges, size_t pages,
                 std::vector<std::string>& notes,
                 std::vector<std::pair<size_t, std::string>>& labels) {
  uint64_t label_total = 0;
  if (ranges.empty()) return std::nullopt;
  for (size_t i = 0; i < pages; ++i) {
    // The range in force is the one before the first that starts after this page. With starts 0
    // and 4, index 6 falls in the range at 4; if that range has first number 10, the page gets 6 -
    // 4 + 10 = 12. Pages before the first start get no label.
    auto it = ranges.upper_bound(i);
    if (it == ranges.begin()) continue;
    --it;
    const uint64_t start = it->first;
    const Range& r = it->second;
    std::optional<std::string> numeric =
        numeric_part(r, (i - start) + static_cast<uint64_t>(r.first_number));
    if (!numeric) {
      std::string note = fmt::format(
          "labels from page {} exceed {} UTF-8 bytes; those pages show their physical page "
          "numbers",
          start + 1, 1024);
      // The text depends only on the range's start, so the search keeps one note per range however
      // many pages overflow.
      if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(note);
      continue;
    }
    std::string label = r.prefix + *numeric;
    if (label.empty()) continue;
    label_total += label.size();
    if (label_total > 4194304) return "custom labels exceed 4 MiB in total";
    labels.emplace_back(i, std::move(label));
  }
  return std::nullopt;
}

// The labels and notes go into the report only when the whole tree reads.
Skip run(const InspectContext& ctx, const LoaderDictionary& root, InspectReport& report) {
  Tree tree;
  if (Skip s = walk_tree(ctx, root, tree)) return s;
  std::map<uint64_t, Range> ranges;
  if (Skip s = read_ranges(*ctx.source, tree, ranges)) return s;
  std::vector<std::pair<size_t, std::string>> labels;
  if (Skip s = label_pages(ranges, report.pages.size(), tree.notes, labels)) return s;
  // Nothing from here on returns a reason to skip, so a failure above leaves the report untouched.
  // The indexes are valid because label_pages was bounded by the same page count.
  for (auto& [i, l] : labels) report.pages[i].label = std::move(l);
  for (const std::string& n : tree.notes)
    report.notes.push_back(fmt::format("Page labels: {}.", n));
  return std::nullopt;
}

}  // namespace

// The report's pages must already be filled in, since their count decides which labels are made. A
// catalogue without PageLabels adds no note.
void inspect_page_labels(InspectContext& ctx, const LoaderDictionary& catalog,
                         InspectReport& report) {
  const LoaderObject* pl = catalog.find("PageLabels");
  if (!pl) return;
  const LoaderObject* v = resolve_strict(ctx, *pl);
  Skip skip = v ? std::nullopt : Skip(kBroken);
  if (const LoaderDictionary* root = v ? dict_view(*v) : nullptr) skip = run(ctx, *root, report);
  if (skip)
    report.notes.push_back(
        fmt::format("Page labels were skipped: {}; using physical page numbers.", *skip));
}

}  // namespace folaria::inspect
