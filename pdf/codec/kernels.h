#pragma once
// The stream filters' decoding kernels, once for the whole engine: ASCIIHex, ASCII85, RunLength,
// LZW and Flate (through zlib), each a resumable state machine over input and output given in
// pieces, in the manner of zlib: a step takes what input it can, writes at most the room it is
// given and says why it stopped. Nothing is buffered but a group, a literal or a table, so a
// chain of kernels holds a bounded amount whatever the data. What a model makes of a stop (which
// damage it tolerates, its limits, its texts) is its own adaptor's affair.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "pdf/codec/char_class.h"

namespace folaria::codec {

enum class StepEnd : uint8_t {
  NeedInput,   // all input taken; more may come
  OutputFull,  // the room is used up; call again with more room
  End,         // the data's end-of-data mark, or the end of the input when `last` was given
  Bad,         // damaged data: `used` stops at the byte that is wrong
};

// What is wrong when a step ends Bad.
enum class BadKind : uint8_t {
  None,
  Char,           // a byte the encoding does not allow
  ZInGroup,       // ASCII85: a 'z' inside a group
  GroupOverflow,  // ASCII85: a group worth more than 2^32 - 1
  LoneChar,       // ASCII85: a final group of one character
  Code,           // LZW: a code not in the table
  Truncated,      // the input ended inside a unit (a run length's byte, a Flate block)
  Data,           // Flate: zlib rejected the data
  Rejected,       // a step that takes its input whole (WholeKernel) made nothing of it
};

struct Step {
  size_t used = 0;  // input bytes taken
  size_t made = 0;  // output bytes written
  StepEnd end = StepEnd::NeedInput;
  BadKind bad = BadKind::None;
};

// The PDF white-space characters; NUL among them unless `nul_is_space` is false.
inline bool codec_is_space(uint8_t c, bool nul_is_space = true) {
  return pdf_is_white(c) && (c != 0 || nul_is_space);
}

// `last`: no input comes after this piece (a final half byte or group is then written).
class AsciiHexKernel {
 public:
  explicit AsciiHexKernel(bool nul_is_space = true) : nul_space_(nul_is_space) {}
  Step step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last);
  bool ended() const { return ended_; }

 private:
  int high_ = -1;
  bool nul_space_;
  bool ended_ = false;
};

struct Ascii85Options {
  bool nul_is_space = true;
  bool skip_prefix = false;       // a leading "<~" (after white space) is skipped
  bool z_flushes_group = false;   // a 'z' inside a group ends the group as a final one would
  bool stop_at_bad_char = false;  // a byte outside the alphabet ends the data, not damages it
};

class Ascii85Kernel {
 public:
  explicit Ascii85Kernel(const Ascii85Options& o = {}) : o_(o) {}
  Step step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last);
  bool ended() const { return ended_; }

 private:
  // Turns a final group into its bytes, waiting in pending_ (which is drained).
  bool flush_partial(BadKind& bad);
  Ascii85Options o_;
  uint8_t group_[5]{};
  uint8_t count_ = 0;
  uint8_t pending_[8]{};  // decoded bytes not yet written: a group's, and zeros after it
  uint8_t pending_n_ = 0, pending_at_ = 0;
  bool started_ = false;  // past leading white space (and a prefix when skipped)
  bool prefix_half_ = false;
  bool ended_ = false;
};

// `whole_literals`: a literal is written only once all its bytes came (one cut short by the end
// of the input is then dropped).
class RunLengthKernel {
 public:
  explicit RunLengthKernel(bool whole_literals = false) : whole_(whole_literals) {}
  Step step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last);
  bool ended() const { return ended_; }
  // Bytes of a literal still due when the input stopped (a literal cut short).
  bool in_literal() const { return want_ == Want::Literal; }
  // Whether the input stopped where a length byte was due (no end-of-data mark).
  bool at_length() const { return want_ == Want::Length; }

 private:
  enum class Want : uint8_t { Length, Literal, RepeatByte, Repeat } want_ = Want::Length;
  bool whole_;
  size_t need_ = 0;  // the literal's bytes still to come, or the repeat's count still to write
  uint8_t repeat_ = 0;
  uint8_t lit_[128];
  size_t lit_n_ = 0, lit_out_ = 0;  // gathered, and written of them (whole literals)
  bool ended_ = false;
};

// LZW with 9- to 12-bit codes, most significant bit first; 256 clears the table, 257 ends.
// `early`: codes by which the width grows before the table fills its width (1 for EarlyChange 1).
class LzwKernel {
 public:
  explicit LzwKernel(uint32_t early = 1);
  Step step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last);
  bool ended() const { return ended_; }
  // Whether the data ended with its end-of-data code, not only with its input.
  bool end_code_seen() const { return end_code_; }

 private:
  struct Entry {
    uint16_t prefix;
    uint8_t last, first;
    uint16_t len;
  };
  bool take_code(uint32_t code, BadKind& bad);
  void reset();
  Entry t_[4096];
  uint32_t size_ = 258;
  uint32_t early_;
  uint32_t width_ = 9;
  uint32_t acc_ = 0, nbits_ = 0;
  int prev_ = -1;
  // The current code's string, written out as room allows.
  uint8_t str_[4096];
  uint32_t str_len_ = 0, str_at_ = 0;
  bool ended_ = false;
  bool end_code_ = false;
};

// Flate through zlib: the wrapped (zlib header) or raw form.
class FlateKernel {
 public:
  explicit FlateKernel(bool wrapped);
  ~FlateKernel();
  FlateKernel(const FlateKernel&) = delete;
  FlateKernel& operator=(const FlateKernel&) = delete;
  bool ok() const { return open_; }
  Step step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last);
  bool ended() const { return ended_; }

 private:
  struct Z;
  std::unique_ptr<Z> z_;
  bool open_ = false;
  bool ended_ = false;
};

// A whole Flate stream given at once, inflated from in[at] into this thread's scratch space until
// it ends, it is found damaged or cut, or `keep` bytes are made (the next step's end is then
// OutputFull, and the kernel goes on from where it stopped). The space is kept from call to call
// and grows by doubling: a caller copies the bytes out at their size, where growing its own
// storage would clear and first touch fresh memory at every doubling (which cost more than the
// inflating on files of many small streams). The bytes stay valid until the next call on the
// thread; space grown past 16 MiB is not kept but handed to the caller with them.
struct ScratchInflate {
  const uint8_t* data = nullptr;
  size_t size = 0;
  Step last;  // the last step: End, Bad (a kind of Data or Truncated), or OutputFull at `keep`
  std::unique_ptr<uint8_t[]> owned;
};
ScratchInflate codec_inflate_to_scratch(FlateKernel& k, const uint8_t* in, size_t n, size_t& at,
                                        uint64_t keep);

// The two header bytes of a zlib stream (RFC 1950), read once for every model: valid when the
// method is deflate and the check bits are right.
struct ZlibHeader {
  bool valid = false;
  bool preset_dictionary = false;  // FDICT: the stream needs a dictionary it does not carry
  bool wide_window = false;        // CINFO over 7: a window larger than 32 KiB
};
ZlibHeader codec_zlib_header(const uint8_t* in, size_t n);
// Whether the first two bytes form a zlib header without a preset dictionary.
inline bool codec_is_zlib_header(const uint8_t* in, size_t n) {
  const ZlibHeader h = codec_zlib_header(in, n);
  return h.valid && !h.preset_dictionary;
}
// ... and one whose window (at most 32 KiB) a raw inflate of the data after it accepts.
inline bool codec_is_plain_zlib_header(const uint8_t* in, size_t n) {
  return codec_is_zlib_header(in, n) && !codec_zlib_header(in, n).wide_window;
}

}  // namespace folaria::codec

namespace folaria::codec {

// How much room the next step of a whole decode gets at the end of a buffer holding `have` bytes
// with `spare` bytes of capacity beyond them, `left` before its cap: storage reserved ahead (an
// image's expected size) is used up before the buffer grows, 64 KiB or more at a time; past it the
// room doubles with the output, so that each growth clears about as much as was made. At most
// 4 GiB, what one kernel step can fill.
inline size_t codec_next_room(size_t have, size_t spare, uint64_t left) {
  constexpr size_t kReservedStep = 64 * 1024;
  const uint64_t room =
      spare >= 4096 ? std::min(spare, std::max(have, kReservedStep)) : std::max<size_t>(4096, have);
  return static_cast<size_t>(std::min<uint64_t>({room, left, UINT32_MAX}));
}

// Runs kernel k over all of in[0, n) into out (appended to), growing it by codec_next_room and
// never past `cap` bytes in all. The last step tells how it ended: End, Bad (with its kind and
// `used` the input taken in all), or OutputFull when out reached cap with data left.
template <class K, class Out>
Step codec_run_whole(K& k, const uint8_t* in, size_t n, Out& out, uint64_t cap) {
  size_t at = 0;
  while (true) {
    const size_t have = out.size();
    if (have >= cap) {
      // At the cap: whether anything more would come.
      uint8_t probe;
      Step p = k.step(in + at, n - at, &probe, 1, true);
      p.used += at;
      if (p.made) p.end = StepEnd::OutputFull;
      return p;
    }
    const size_t room = codec_next_room(have, out.capacity() - have, cap - have);
    out.resize(have + room);
    Step s = k.step(in + at, n - at, reinterpret_cast<uint8_t*>(out.data()) + have, room, true);
    out.resize(have + s.made);
    at += s.used;
    if (s.end == StepEnd::NeedInput && s.made == 0 && s.used == 0) {
      s.end = StepEnd::Bad;  // the input is all given and nothing moves: it ended early
      s.bad = BadKind::Truncated;
    }
    if (s.end == StepEnd::End || s.end == StepEnd::Bad) {
      s.used = at;
      return s;
    }
  }
}

// How much a decode that refuses data longer than `cap` holds before it knows where the data
// ends: 16 MiB, or 8 bytes for each byte of input (text and content decode to a few times their
// size). Data that goes on past it (a bomb makes hundreds of times its input) is counted, not
// held, and decoded a second time only once it is known to end within cap; any other stream is
// decoded once.
inline uint64_t codec_held_before_end(uint64_t input_size, uint64_t cap) {
  if (cap == UINT64_MAX) return UINT64_MAX;
  constexpr uint64_t kAtLeast = uint64_t{16} << 20, kPerInputByte = 8;
  return std::max(
      kAtLeast, input_size > UINT64_MAX / kPerInputByte ? UINT64_MAX : input_size * kPerInputByte);
}

// codec_run_whole for a caller that refuses data longer than `cap`: out keeps at most `keep`
// bytes; data that goes on past them is counted, not kept, and decoded a second time by a fresh
// kernel from make() into storage of its size once it is known to end within cap. Data that
// reaches cap with more to come ends OutputFull with out empty, having held `keep` bytes, not cap.
template <class Make, class Out>
Step codec_run_kept(Make make, const uint8_t* in, size_t n, Out& out, uint64_t cap, uint64_t keep) {
  auto k = make();
  if (cap <= keep) return codec_run_whole(k, in, n, out, cap);
  Step s = codec_run_whole(k, in, n, out, keep);
  if (s.end != StepEnd::OutputFull) return s;
  uint64_t total = out.size() + s.made;  // and the byte that told more comes
  size_t at = s.used;
  Out().swap(out);
  uint8_t piece[65536];
  bool ended = false;
  while (total < cap && !ended) {
    const size_t room = static_cast<size_t>(std::min<uint64_t>(sizeof piece, cap - total));
    const Step t = k.step(in + at, n - at, piece, room, true);
    at += t.used;
    total += t.made;
    ended = t.end == StepEnd::End || t.end == StepEnd::Bad ||
            (t.end == StepEnd::NeedInput && t.made == 0 && t.used == 0);
  }
  if (!ended) {
    uint8_t probe;
    if (k.step(in + at, n - at, &probe, 1, true).made) {
      s.end = StepEnd::OutputFull;
      return s;
    }
  }
  out.reserve(static_cast<size_t>(total));
  auto again = make();
  return codec_run_whole(again, in, n, out, cap);
}

}  // namespace folaria::codec
