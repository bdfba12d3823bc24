#pragma once
// The budgets and flags that bound the work of one page. The page's job owns one, the page start
// resets it, and every content run of the page (forms, patterns, Type 3 glyphs, soft masks) works
// on that one through its interpreter context. A call made outside any page makes its own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/syntax/filter.h"
#include "pdf/syntax/xref.h"

namespace folaria::interpret {

constexpr uint64_t kContentBudget = 0x20000000;
constexpr uint64_t kShadingBudget = 0x2000000;

// The forms being drawn, innermost last. Only the page's own job touches it: a borrow flag, no
// lock.
struct DrawingList {
  std::vector<syntax::PdfObjRef> refs;
  bool borrowed = false;
  bool alive = true;
  DrawingList() = default;
  DrawingList(const DrawingList&) = default;
  DrawingList& operator=(const DrawingList&) = default;
  ~DrawingList() { alive = false; }
};

struct PageState {
  uint64_t content_budget = kContentBudget;
  uint64_t shading_budget = kShadingBudget;
  bool incomplete = false;
  // What made the page incomplete, each text once in the order met (the first few), for the line
  // that says so.
  std::vector<std::string> incomplete_why;
  uint32_t nested_contents = 0;
  bool jbig2_failure_mark = false;  // written by each failing decode before it is read
  // What the page's image decodes may still produce and how the last one ended, handed to the
  // filter chain explicitly.
  syntax::DecodeContext decode;
  // Something was drawn with a substitute colour (an unusable tint transform or colour space).
  bool colour_fallback = false;
  DrawingList drawing;
};

// Marks the page incomplete, saying what was left out and which limit or cut caused it.
void interp_set_incomplete(PageState& page, std::string_view why);
// Says what was left out without marking the page: for limits whose content is skipped without a
// warning (the text device's forms), so that a line for the user can still name them.
void interp_note_left_out(PageState& page, std::string_view why);
// The reasons given for the page so far, joined by "; "; empty when none was given.
std::string interp_incomplete_text(const PageState& page);

// Takes up to n from the content budget; gives the amount taken.
uint64_t content_budget_take(PageState& page, uint64_t n);
// Gives n back, saturating, then capped at the full budget.
void content_budget_give_back(PageState& page, uint64_t n);

// The lines of the page budgets that several places meet.
inline constexpr std::string_view kContentBudgetSpent =
    "the page's content budget of 512 MiB was used up: later forms, patterns and glyph procedures "
    "were left out";
inline constexpr std::string_view kShadingBudgetSpent =
    "the page's shading budget was used up: the rest of its mesh shadings was left out";

}  // namespace folaria::interpret
