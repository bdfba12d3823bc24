#pragma once
// The engine's own deflate decoder (RFC 1951): stops after a requested amount of output and
// resumes later from its saved state. Bad data ends the stream; `damaged` then tells it apart
// from a stream that ended properly, for callers that would rather decode it another way.
#include <cstdint>
#include <memory>
#include <vector>

#include "pdf/codec/bytes.h"

namespace folaria::codec {

// A Huffman code's decoding table: a first level indexed by the next `bits` input bits, and
// second levels for the longer codes. Entries: bits consumed, the code's own and its extra bits,
// in bits 0..7, extra bits (or a second level's index width) in bits 8..11, flags in 12..15, the
// value (a literal or two, a base length or distance, a symbol, or a second level's offset) in
// bits 16..31; zero is an invalid code.
struct InflateTable {
  // Entries start unset: a table is built anew for every block, and most codes fill it whole.
  std::vector<uint32_t, UnclearedAllocator<uint32_t>> entries;
  uint32_t bits = 1;
};

struct InflateState {
  enum class Block : uint8_t { Header, Stored, Huffman };
  Bytes window;
  Block block = Block::Header;
  uint64_t stored_left = 0;
  InflateTable lit, dist, lengths;  // lengths: the code of a dynamic block's code lengths
  bool fixed = false;               // the block uses the fixed codes (lit and dist unused)
  uint64_t match_len = 0, match_dist = 0;
  bool match_pending = false;
  bool final_block = false;
  uint64_t input_pos = 0;
  uint64_t total_out = 0;
  uint64_t bit_buffer = 0;
  uint32_t bit_count = 0;
  bool finished = false;
  // The data was bad or ended before its final block: what came out is a best effort.
  bool damaged = false;
  // False when every call's output vector holds all the output so far, in order: back-references
  // read it there, and no window is kept.
  bool keep_window = true;

  // A state positioned after a zlib header when input has one.
  static InflateState for_input(ByteView input);
  // A state for input that has a plain zlib header (see is_plain_zlib_header), positioned after
  // it, whose output goes whole into one vector: it keeps no window.
  static InflateState whole_after_header();
  // Whether the state can produce nothing more from this input.
  bool used_up(ByteView input) const;
};

// How far past its target the inflater may write (its copies go in wide steps): a vector with
// this much room beyond the target is not moved to make it.
inline constexpr size_t kInflateOverrun = 64;

// Appends decoded bytes to out until out.size() reaches target, the state finishes, or the input
// is used up at a block boundary. Out is Bytes or UnclearedBytes.
template <class Out>
void inflate_stream_step(InflateState& st, ByteView input, Out& out, size_t target);
extern template void inflate_stream_step(InflateState&, ByteView, Bytes&, size_t);
extern template void inflate_stream_step(InflateState&, ByteView, UnclearedBytes&, size_t);

}  // namespace folaria::codec
