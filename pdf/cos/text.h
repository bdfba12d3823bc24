#pragma once
// PDF text strings to UTF-8, and the letter and roman styles of page-label numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folaria::cos {

std::string cos_text_string_to_utf8(std::string_view bytes);
std::optional<std::string> page_label_letters(uint64_t number, uint64_t limit);
std::optional<std::string> page_label_roman(uint64_t number, uint64_t limit);

}  // namespace folaria::cos
