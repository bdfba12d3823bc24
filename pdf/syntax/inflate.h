#pragma once
// The syntax layer's own deflate decoder (RFC 1951): stops after a requested amount of output and
// resumes later from its saved state; never reports an error (bad data ends the stream).
#include <cstdint>
#include <vector>

#include "pdf/syntax/reader.h"

namespace folaria::syntax {

struct InflateTable {
  std::vector<uint32_t> entries;  // code length in bits 16..23, symbol in bits 0..15
  uint32_t width = 1;
};
InflateTable inflate_build_table(const uint8_t* lengths, size_t count);

struct InflateState {
  enum class Block : uint8_t { Header, Stored, Huffman };
  Bytes window;
  Block block = Block::Header;
  uint64_t stored_left = 0;
  InflateTable lit, dist;
  uint64_t match_len = 0, match_dist = 0;
  bool match_pending = false;
  bool final_block = false;
  uint64_t input_pos = 0;
  uint64_t total_out = 0;
  uint64_t bit_buffer = 0;
  uint32_t bit_count = 0;
  bool finished = false;

  // A state positioned after a zlib header when input has one.
  static InflateState for_input(ByteView input);
  // Whether the state can produce nothing more from this input.
  bool used_up(ByteView input) const;
};

// Appends decoded bytes to out until out.size() reaches target, the state finishes, or the input
// is used up at a block boundary.
void inflate_stream_step(InflateState& st, ByteView input, Bytes& out, size_t target);

}  // namespace folaria::syntax
