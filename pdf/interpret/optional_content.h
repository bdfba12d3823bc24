#pragma once
// Optional content: the groups that the document's default viewing configuration hides, read
// once per document, and the visibility stack of one context that marked content and XObjects
// with /OC push and pop.
#include <mutex>
#include <vector>

#include "pdf/interpret/context_cache.h"
#include "pdf/syntax/page.h"

namespace folaria::interpret {

template <>
struct SeededHash<syntax::PdfObjRef> {
  HashSeed seed = HashSeed::fresh();
  size_t operator()(const syntax::PdfObjRef& r) const {
    uint64_t w = (static_cast<uint64_t>(r.num) << 32) | r.gen;
    return static_cast<size_t>(seeded_hash_words(seed, &w, 1));
  }
};

struct OcGroups {
  SeededSet<syntax::PdfObjRef> hidden;
  SeededSet<syntax::PdfObjRef> known;
};

// The groups of one document under one settings value, built on first use.
struct OcGroupsCell {
  std::mutex m;
  const syntax::PdfXref* doc = nullptr;
  bool usage = false;
  const void* overrides = nullptr;
  std::shared_ptr<const OcGroups> groups;
};

struct OcState {
  std::vector<bool> stack;
  std::shared_ptr<const OcGroups> groups;

  bool visible() const { return stack.empty() || stack.back(); }
  void push(bool v) { stack.push_back(v && visible()); }
  void push_copy() { stack.push_back(visible()); }
  void pop() {
    if (!stack.empty()) stack.pop_back();
  }
  bool hidden(const syntax::PdfObjRef& r) const {
    return groups && !groups->hidden.empty() && groups->hidden.count(r) != 0;
  }
};

struct InterpreterSettings;
// Reads /OCProperties of the document's catalog (steps of the default configuration, /AS when
// apply_usage is set, then the overrides).
std::shared_ptr<const OcGroups> oc_groups_read(const syntax::PdfXrefHandle& doc,
                                               const InterpreterSettings* settings);
// The state of a new context: the document's groups (through the job's cell when there is one)
// and an empty stack.
OcState oc_state_build(const InterpretCache& cache, const syntax::PdfXrefHandle& doc,
                       const InterpreterSettings* settings);

enum class OcValue : uint8_t { False, True, Invalid };

void oc_membership_visible(OcState& s, const syntax::PdfDict& dict,
                           std::optional<syntax::PdfObjRef> ref);
void ocmd_visible(OcState& s, const syntax::PdfDict& dict);
OcValue oc_eval_visibility_expression(const OcState& s, const syntax::PdfArray& expr,
                                      uint32_t depth);
// The /OC entry of an XObject dictionary: true when an entry was pushed (pop it after drawing).
bool oc_visible_for_dict(OcState& s, const syntax::PdfDict& dict);

// The operator-loop side: BDC with its properties operand (a name looked up in /Properties of
// the resources, or an inline dictionary), BMC, EMC.
void oc_begin_marked_content(OcState& s, const syntax::PdfResources* resources,
                             const syntax::PdfObject& properties);
inline void oc_begin_marked_content_plain(OcState& s) { s.push_copy(); }
inline void oc_end_marked_content(OcState& s) { s.pop(); }

}  // namespace folaria::interpret
