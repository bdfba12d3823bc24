#pragma once
// Texts read from dictionary entries, with the NUL and white-space trimming and the byte budgets
// every structure step charges what it keeps against.
#include <optional>
#include <string>
#include <string_view>

#include "pdf/base/encoding/utf8.h"
#include "pdf/inspect/context.h"

namespace folaria::inspect {

using encoding::is_unicode_white_space;
// Removes U+0000 from both ends, then Unicode white space when `white` is set.
std::string trim_text(std::string_view text, bool white);
std::string trim_white_space(std::string_view text);

// A Name as lossy UTF-8 or a String as a PDF text string, trimmed; other types give nothing.
std::optional<std::string> object_text(const LoaderObject& o);
// The key's value resolved and made text; absent when missing, of another type or empty.
std::optional<std::string> dict_text(const InspectContext& ctx, const LoaderDictionary& d,
                                     std::string_view key);

enum class BudgetedText : uint8_t { Absent, Exhausted, Text };
struct BudgetedResult {
  BudgetedText kind = BudgetedText::Absent;
  std::string text;
  bool has_text() const { return kind == BudgetedText::Text; }
};
BudgetedResult budgeted_dict_text(const InspectContext& ctx, const LoaderDictionary& d,
                                  std::string_view key, uint64_t& budget);
// Bytes as lossy UTF-8 when they and their text fit the budget (which is charged).
std::optional<std::string> budgeted_lossy_text(std::string_view bytes, uint64_t& budget);

// The key's value resolved (kept when it does not resolve); a Name's text, else nothing.
std::optional<std::string> object_name_text(const InspectSource& source, const LoaderDictionary& d,
                                            std::string_view key);

}  // namespace folaria::inspect
