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

struct LabelFailure {
  std::string reason;
};

constexpr const char* kTooMany = "the number tree has too many entries";
constexpr const char* kTooDeep = "the number tree is too deep";
constexpr const char* kRepeat = "the number tree repeats a node or contains a cycle";
constexpr const char* kBroken = "a number tree reference is missing or cyclic";

struct Range {
  std::string prefix;
  int64_t first_number = 1;
  std::optional<std::string> style;
};

const LoaderObject& resolve_strict(const InspectContext& ctx, const LoaderObject& v) {
  auto r = ctx.source->resolve(v);
  if (!r) throw LabelFailure{kBroken};
  return *r->object;
}

void take(int64_t& budget, int64_t n) {
  if (budget - n < 0) throw LabelFailure{kTooMany};
  budget -= n;
}

void run(InspectContext& ctx, const LoaderDictionary& root, InspectReport& report) {
  const InspectSource& src = *ctx.source;
  std::map<uint64_t, const LoaderDictionary*> starts;
  std::vector<std::string> notes;
  std::vector<std::pair<const LoaderDictionary*, int>> stack{{&root, 0}};
  std::unordered_set<const LoaderDictionary*> visited;
  int64_t budget = 200000;
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (budget == 0) throw LabelFailure{kTooMany};
    if (!visited.insert(node).second) throw LabelFailure{kRepeat};
    take(budget, 1);
    if (const LoaderObject* nums = node->find("Nums")) {
      if (const loader::LoaderArray* a = resolve_strict(ctx, *nums).as_array()) {
        take(budget, static_cast<int64_t>((a->size() + 1) / 2));
        for (size_t i = 0; i + 1 < a->size(); i += 2) {
          const LoaderObject& key = resolve_strict(ctx, (*a)[i]);
          const LoaderObject& value = resolve_strict(ctx, (*a)[i + 1]);
          const int64_t* k = key.as_int();
          const LoaderDictionary* d = dict_view(value);
          if (!k || *k < 0 || !d) continue;
          auto [it, fresh] = starts.try_emplace(static_cast<uint64_t>(*k), d);
          if (!fresh) {
            it->second = d;
            notes.push_back(fmt::format("a range starts on page {} twice; the later one is used",
                                        static_cast<uint64_t>(*k) + 1));
          }
        }
      }
    }
    if (const LoaderObject* kids = node->find("Kids")) {
      if (const loader::LoaderArray* a = resolve_strict(ctx, *kids).as_array()) {
        take(budget, static_cast<int64_t>(a->size()));
        if (depth >= 32 && !a->empty()) throw LabelFailure{kTooDeep};
        for (const LoaderObject& k : *a) {
          if (const LoaderDictionary* d = dict_view(resolve_strict(ctx, k)))
            stack.emplace_back(d, depth + 1);
        }
      }
    }
  }

  std::map<uint64_t, Range> ranges;
  uint64_t prefix_total = 0;
  for (auto& [start, dict] : starts) {
    Range r;
    if (const LoaderObject* st = dict->find("St")) {
      if (const int64_t* n = resolve_or_keep(src, *st).as_int(); n && *n >= 2) r.first_number = *n;
    }
    if (const LoaderObject* p = dict->find("P")) {
      const LoaderObject& v = resolve_or_keep(src, *p);
      std::optional<std::string> text;
      if (const loader::LoaderString* s = v.as_string()) {
        if (s->bytes.size() > 2050) throw LabelFailure{"a raw prefix exceeds 2050 bytes"};
        text = cos::cos_text_string_to_utf8(s->bytes);
      } else if (const loader::LoaderName* n = v.as_name()) {
        if (n->bytes.size() > 2050) throw LabelFailure{"a raw prefix exceeds 2050 bytes"};
        text = loader::loader_lossy_utf8(n->bytes);
      }
      if (text) r.prefix = trim_text(*text, false);
    }
    if (r.prefix.size() > 1024) throw LabelFailure{"a decoded prefix exceeds 1024 UTF-8 bytes"};
    prefix_total += r.prefix.size();
    if (prefix_total > 4194304) throw LabelFailure{"decoded prefixes exceed 4 MiB in total"};
    if (const LoaderObject* s = dict->find("S"))
      if (const loader::LoaderName* n = resolve_or_keep(src, *s).as_name()) r.style = n->bytes;
    ranges.emplace(start, std::move(r));
  }

  std::vector<std::pair<size_t, std::string>> labels;
  uint64_t label_total = 0;
  if (!report.pages.empty() && !ranges.empty()) {
    for (size_t i = 0; i < report.pages.size(); ++i) {
      auto it = ranges.upper_bound(i);
      if (it == ranges.begin()) continue;
      --it;
      const uint64_t start = it->first;
      const Range& r = it->second;
      std::string numeric;
      bool fits = true;
      if (r.style && r.style->size() == 1) {
        uint64_t n = (i - start) + static_cast<uint64_t>(r.first_number);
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
        if (!part) {
          fits = false;
        } else {
          numeric = std::move(*part);
          if (style == 'R' || style == 'A')
            for (char& c : numeric)
              if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
      }
      if (!fits) {
        std::string note = fmt::format(
            "labels from page {} exceed {} UTF-8 bytes; those pages show their physical page "
            "numbers",
            start + 1, 1024);
        if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(note);
        continue;
      }
      std::string label = r.prefix + numeric;
      if (label.empty()) continue;
      label_total += label.size();
      if (label_total > 4194304) throw LabelFailure{"custom labels exceed 4 MiB in total"};
      labels.emplace_back(i, std::move(label));
    }
  }
  for (auto& [i, l] : labels) report.pages[i].label = std::move(l);
  for (const std::string& n : notes) report.notes.push_back(fmt::format("Page labels: {}.", n));
}

}  // namespace

void inspect_page_labels(InspectContext& ctx, const LoaderDictionary& catalog,
                         InspectReport& report) {
  const LoaderObject* pl = catalog.find("PageLabels");
  if (!pl) return;
  try {
    const LoaderObject& v = resolve_strict(ctx, *pl);
    const LoaderDictionary* root = dict_view(v);
    if (!root) return;
    run(ctx, *root, report);
  } catch (const LabelFailure& f) {
    report.notes.push_back(
        fmt::format("Page labels were skipped: {}; using physical page numbers.", f.reason));
  }
}

}  // namespace folaria::inspect
