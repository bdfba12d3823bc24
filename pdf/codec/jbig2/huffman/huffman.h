#pragma once
// Prefix-code tables: the standard tables, code table segments, and tables built from lines.
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "pdf/codec/jbig2/common.h"

namespace folaria::jbig2 {

struct Jbig2TableLine {
  int32_t range_low = 0;
  uint8_t prefix_length = 0;
  uint8_t range_length = 0;
  bool is_lower = false;
  bool is_oob = false;
};

struct Jbig2HuffmanNode {
  bool leaf = false;
  bool is_lower = false;
  bool is_oob = false;
  uint8_t range_length = 0;
  int32_t range_low = 0;
  uint32_t child[2] = {0, 0};
};

struct Jbig2HuffmanTable {
  std::vector<Jbig2HuffmanNode> nodes;  // node 0 is the root
};
using Jbig2TableRef = std::shared_ptr<const Jbig2HuffmanTable>;

// A decoded value, or out-of-band when `oob` is set.
struct Jbig2HuffmanValue {
  int32_t value = 0;
  bool oob = false;
};

using Jbig2StandardTables = std::array<Jbig2TableRef, 15>;

Jbig2Result<Jbig2HuffmanTable> jbig2_build_huffman_table(std::span<const Jbig2TableLine> lines);
Jbig2Result<Jbig2HuffmanValue> jbig2_huffman_decode(const Jbig2HuffmanTable& table, Jbig2Reader& r);
Jbig2Result<Jbig2HuffmanTable> jbig2_read_code_table_segment(std::span<const uint8_t> data);
// Table B.n (n in 1..15), built on first request.
Jbig2TableRef jbig2_standard_table(Jbig2StandardTables& slots, int n);
// The lines of standard table B.n, in table order (exposed for encoders in tests).
std::vector<Jbig2TableLine> jbig2_standard_table_lines(int n);

}  // namespace folaria::jbig2
