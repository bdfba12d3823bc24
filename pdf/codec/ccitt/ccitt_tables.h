#pragma once
#include <cstdint>
#include <vector>

namespace folaria::ccitt::detail {

struct RunCode {
  const char* bits;  // the code word, most significant bit first
  uint16_t run;
};

const std::vector<RunCode>& white_codes();
const std::vector<RunCode>& black_codes();
// Shared by both colours.
const std::vector<RunCode>& extended_makeup_codes();

}  // namespace folaria::ccitt::detail
