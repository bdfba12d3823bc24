#include "app/core/utf8.h"

#include "pdf/codec/encoding/utf8.h"

namespace orvanta {

bool is_valid_utf8(std::string_view s) { return folaria::encoding::utf8_valid(s); }

std::string utf8_lossy(std::string_view s) { return folaria::encoding::utf8_lossy(s); }

}  // namespace orvanta
