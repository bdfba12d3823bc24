#pragma once
#include <string>

namespace orvanta {

// Full Unicode lower-casing (default case mapping) of UTF-8 text; invalid text is returned as is.
std::string lower_case_unicode(const std::string& s);

}  // namespace orvanta
