// CCITT Group 3 (T.4, one- and two-dimensional) and Group 4 (T.6) decoding.
#include <algorithm>
#include <array>
#include <cstring>

#include "pdf/codec/ccitt/ccitt.h"
#include "pdf/codec/ccitt/ccitt_tables.h"

namespace folaria::ccitt {
namespace {

// Both lookup tables are indexed by this many leading bits, so a code word can be at most 13 bits
// long; a longer one would give fill() a negative shift.
constexpr int kPeekBits = 13;

// The entry for one 13-bit index: the run it stands for, and how many of the 13 bits belong to the
// code word and must be skipped.
struct LookupEntry {
  int16_t run = -1;  // -1: no code word starts with these bits
  uint8_t len = 0;
};

using LookupTable = std::array<LookupEntry, 1u << kPeekBits>;

// Stores a code shorter than 13 bits at every index that begins with it, so one peek finds it
// whatever bits follow. The white code 0111 (run 2) has the value 7 and length 4: first is 7 << 9
// = 3584 and count is 512, so it fills entries 3584 to 4095.
void fill(LookupTable& t, const std::vector<detail::RunCode>& codes) {
  for (const auto& c : codes) {
    const int len = static_cast<int>(std::strlen(c.bits));
    uint32_t code = 0;
    for (int i = 0; i < len; ++i) code = (code << 1) | static_cast<uint32_t>(c.bits[i] == '1');
    const uint32_t first = code << (kPeekBits - len);
    const uint32_t count = 1u << (kPeekBits - len);
    for (uint32_t j = 0; j < count; ++j) {
      t[first + j].run = static_cast<int16_t>(c.run);
      t[first + j].len = static_cast<uint8_t>(len);
    }
  }
}

// Colour 0 is white and 1 is black. Both tables are built on the first call, and the
// initialization of a function-local static is thread-safe.
const LookupTable& table_for(int colour) {
  static const std::array<LookupTable, 2> tables = [] {
    std::array<LookupTable, 2> t{};
    fill(t[0], detail::white_codes());
    fill(t[0], detail::extended_makeup_codes());
    fill(t[1], detail::black_codes());
    fill(t[1], detail::extended_makeup_codes());
    return t;
  }();
  return tables[static_cast<size_t>(colour)];
}

// Reads bits, most significant first, at a position counted in bits. The position may run past the
// end without an error, so callers must compare left() or ask overrun().
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> d) : data_(d), total_(d.size() * 8) {}
  // Bits past the end read as 0.
  uint32_t peek(int n) const {
    // Four bytes are loaded and up to 7 bits already read are shifted out, which leaves at least
    // 25 good bits. n must therefore be 1 to 25; 0 would shift by 32, which is undefined.
    uint32_t v = 0;
    size_t byte = pos_ >> 3;
    for (int i = 0; i < 4; ++i) {
      v <<= 8;
      if (byte + static_cast<size_t>(i) < data_.size()) v |= data_[byte + static_cast<size_t>(i)];
    }
    v <<= (pos_ & 7);
    return v >> (32 - n);
  }
  void skip(size_t n) { pos_ += n; }
  size_t left() const { return pos_ >= total_ ? 0 : total_ - pos_; }
  size_t pos() const { return pos_; }
  bool overrun() const { return pos_ > total_; }
  // A position past the end counts as the end. 27 bits read give (27 + 7) / 8 = 4 bytes.
  size_t consumed_bytes() const { return (std::min(pos_, total_) + 7) / 8; }
  void set_pos(size_t p) { pos_ = p; }
  void align() { pos_ = (pos_ + 7) & ~static_cast<size_t>(7); }
  bool rest_is_zero() const {
    if (left() == 0) return true;
    size_t byte = pos_ >> 3;
    // The cast drops the bits of this byte that were already read, so they don't count against the
    // zero test.
    uint8_t first = static_cast<uint8_t>(data_[byte] << (pos_ & 7));
    if (first != 0) return false;
    for (size_t i = byte + 1; i < data_.size(); ++i)
      if (data_[i] != 0) return false;
    return true;
  }

 private:
  std::span<const uint8_t> data_;
  size_t total_;
  size_t pos_ = 0;
};

enum class Mode { Pass, Horizontal, Vertical, Eol, Invalid };

// Holds a row as the columns where the colour changes, starting from white: even indices change to
// black, odd ones back to white. ref_ is the row above and cur_ the one being decoded. The
// parameters and the sink are held by reference and must outlive the decoder.
template <typename Sink>
class Decoder {
 public:
  Decoder(std::span<const uint8_t> data, const CcittParams& p, Sink& sink)
      : in_(data), p_(p), sink_(sink) {
    ref_.reserve(64);
    cur_.reserve(64);
    // The first row has no row above it, so it is coded against an all-white one: no changes, just
    // sentinels.
    set_white_reference();
  }

  CcittResult run() {
    CcittResult r;
    const bool g4 = p_.k < 0;
    while (p_.rows == 0 || rows_ < p_.rows) {
      // A sink without room ends the loop with error None; the row count is then the only sign
      // that rows are left out.
      if (!sink_.can_take_row()) break;
      bool two_d = g4;
      bool end = false;
      CcittError e = g4 ? start_row_g4(end) : start_row_g3(two_d, end);
      if (e == CcittError::None && end) break;
      if (e == CcittError::None) e = two_d ? decode_2d() : decode_1d();
      if (e != CcittError::None) {
        r.error = e;
        break;
      }
      // The row goes out before the swap and before sentinels are added, so emit_row() sees just
      // the decoded changes. A row that failed has left the loop by now and is neither emitted nor
      // counted.
      emit_row();
      ++rows_;
      std::swap(ref_, cur_);
      add_sentinels(ref_);
    }
    r.rows = rows_;
    r.bytes_consumed = in_.consumed_bytes();
    return r;
  }

 private:
  // The scan in decode_2d() can stop one past the first sentinel to get the right parity, and then
  // reads one further for b2. That takes three sentinels at most, so four keep it inside the
  // vector.
  static constexpr size_t kSentinels = 4;

  void set_white_reference() {
    ref_.clear();
    add_sentinels(ref_);
  }
  void add_sentinels(std::vector<uint32_t>& v) {
    for (size_t i = 0; i < kSentinels; ++i) v.push_back(p_.columns);
  }

  // End of the data where a row would start: normal when the row count is open.
  CcittError end_of_data(bool& end) {
    end = true;
    return p_.rows == 0 ? CcittError::None : CcittError::UnexpectedEnd;
  }

  CcittError start_row_g4(bool& end) {
    if (p_.encoded_byte_align) in_.align();
    if (in_.left() == 0 || in_.rest_is_zero()) return end_of_data(end);
    // Twelve bits with the value 1 are the end-of-line code, eleven zeros and a one. Two in a row
    // end the block; a single one is skipped and the row is decoded after it.
    if (in_.left() >= 12 && in_.peek(12) == 1) {
      in_.skip(12);
      if (in_.left() >= 12 && in_.peek(12) == 1) {
        in_.skip(12);  // end of facsimile block
        end = true;
        return CcittError::None;
      }
      if (in_.left() == 0 || in_.rest_is_zero()) return end_of_data(end);
    }
    return CcittError::None;
  }

  bool take_eol() {
    // Zero fill may come before the code: 15 zeros and a one take four single-bit skips until the
    // twelve bits read 1. If no end-of-line follows, the position is put back, as the zeros may
    // belong to a run code.
    const size_t save = in_.pos();
    while (in_.left() >= 12 && in_.peek(12) == 0) in_.skip(1);
    if (in_.left() >= 12 && in_.peek(12) == 1) {
      in_.skip(12);
      return true;
    }
    in_.set_pos(save);
    return false;
  }

  CcittError start_row_g3(bool& two_d, bool& end) {
    const bool eol = take_eol();
    if (!eol && p_.encoded_byte_align) in_.align();
    if (eol) {
      // A second end-of-line (after the tag bit in mixed mode) is the return to control.
      const size_t save = in_.pos();
      if (p_.k > 0 && in_.left() >= 1) in_.skip(1);
      if (take_eol()) {
        end = true;
        return CcittError::None;
      }
      // The tag bit was skipped just to look for the second end-of-line; going back lets it be
      // read again below.
      in_.set_pos(save);
    }
    if (in_.left() == 0 || in_.rest_is_zero()) return end_of_data(end);
    two_d = false;
    if (p_.k > 0) {
      // A tag bit of 1 announces a one-dimensional row, 0 a row coded against the one above.
      two_d = in_.peek(1) == 0;
      in_.skip(1);
    }
    return CcittError::None;
  }

  // Adds up make-up codes (64 and more) until a terminating code below 64 ends the run: 200 is
  // coded as 192 + 8. An exact multiple such as 1728 still needs the terminating code for 0.
  CcittError read_run(int colour, uint32_t& out) {
    const LookupTable& t = table_for(colour);
    uint64_t total = 0;
    for (;;) {
      if (in_.left() == 0) return CcittError::UnexpectedEnd;
      const LookupEntry& e = t[in_.peek(kPeekBits)];
      if (e.run < 0) return CcittError::InvalidCode;
      // The peek pads with zeros past the end, so a match can rest on bits that don't exist.
      if (e.len > in_.left()) return CcittError::UnexpectedEnd;
      in_.skip(e.len);
      total += static_cast<uint64_t>(e.run);
      if (total > p_.columns) return CcittError::LineLengthMismatch;
      if (e.run < 64) break;
    }
    out = static_cast<uint32_t>(total);
    return CcittError::None;
  }

  // Runs alternate from white, so a row that begins black starts with a white run of 0. With 16
  // columns, the runs 2 and 14 give cur_ = {2, 16}.
  CcittError decode_1d() {
    cur_.clear();
    uint32_t x = 0;
    int colour = 0;
    while (x < p_.columns) {
      uint32_t run = 0;
      if (CcittError e = read_run(colour, run); e != CcittError::None) return e;
      x += run;
      if (x > p_.columns) return CcittError::LineLengthMismatch;
      cur_.push_back(x);
      // Runs of 0 add entries without moving x; this bounds the memory they can take.
      if (cur_.size() > 2 * static_cast<size_t>(p_.columns) + 2) return CcittError::Overflow;
      colour ^= 1;
    }
    return CcittError::None;
  }

  // Tests the mode codes from the shortest to the longest on one 7-bit peek, skipping just the
  // bits of the code that matched. delta is the distance of a1 from b1, positive to the right.
  // Skips aren't checked against the end of the data here; decode_2d() does that with overrun().
  Mode read_mode(int& delta) {
    const uint32_t b = in_.peek(7);
    delta = 0;
    if (b & 0x40) {
      in_.skip(1);
      return Mode::Vertical;
    }
    switch (b >> 4) {  // three leading bits
      case 0b011:
        in_.skip(3);
        delta = 1;
        return Mode::Vertical;
      case 0b010:
        in_.skip(3);
        delta = -1;
        return Mode::Vertical;
      case 0b001:
        in_.skip(3);
        return Mode::Horizontal;
      default:
        break;
    }
    if ((b >> 3) == 0b0001) {
      in_.skip(4);
      return Mode::Pass;
    }
    switch (b >> 1) {
      case 0b000011:
        in_.skip(6);
        delta = 2;
        return Mode::Vertical;
      case 0b000010:
        in_.skip(6);
        delta = -2;
        return Mode::Vertical;
      default:
        break;
    }
    switch (b) {
      case 0b0000011:
        in_.skip(7);
        delta = 3;
        return Mode::Vertical;
      case 0b0000010:
        in_.skip(7);
        delta = -3;
        return Mode::Vertical;
      default:
        break;
    }
    if (in_.left() >= 12 && in_.peek(12) == 1) return Mode::Eol;
    return Mode::Invalid;
  }

  CcittError decode_2d() {
    cur_.clear();
    const int64_t columns = p_.columns;
    // Starting left of column 0 lets a change at column 0 itself count as right of a0.
    int64_t a0 = -1;
    int colour = 0;
    // The index is kept between modes but may have to step back. With changes at 4, 11 and 12,
    // white at a0 = 5 and b1 = 12, a delta of -3 puts a0 at 9, and the next b1 is 11, one index
    // earlier.
    size_t i = 0;
    while (a0 < columns) {
      // b1: the first changing element of the reference row right of a0 whose colour is
      // opposite to a0's; even indices change to black, odd ones back to white.
      while (i > 0 && static_cast<int64_t>(ref_[i - 1]) > a0) --i;
      while (static_cast<int64_t>(ref_[i]) <= a0 || (i & 1) != static_cast<size_t>(colour)) ++i;
      const int64_t b1 = ref_[i];
      const int64_t b2 = ref_[i + 1];
      if (in_.left() == 0) return CcittError::UnexpectedEnd;
      int delta = 0;
      switch (read_mode(delta)) {
        case Mode::Pass:
          // Nothing is stored and the colour stays, so the current run goes on below b2.
          a0 = b2;
          break;
        case Mode::Horizontal: {
          uint32_t r1 = 0, r2 = 0;
          if (CcittError e = read_run(colour, r1); e != CcittError::None) return e;
          if (CcittError e = read_run(colour ^ 1, r2); e != CcittError::None) return e;
          // At the start of a row a0 is -1, but the run counts from column 0.
          const int64_t a1 = std::max<int64_t>(a0, 0) + r1;
          const int64_t a2 = a1 + r2;
          if (a2 > columns) return CcittError::LineLengthMismatch;
          cur_.push_back(static_cast<uint32_t>(a1));
          cur_.push_back(static_cast<uint32_t>(a2));
          a0 = a2;
          break;
        }
        case Mode::Vertical: {
          const int64_t a1 = b1 + delta;
          // A change may fall on a0 (an empty run) but not left of it, which keeps the stored
          // columns in ascending order.
          if (a1 < 0 || a1 < a0 || a1 > columns) return CcittError::LineLengthMismatch;
          cur_.push_back(static_cast<uint32_t>(a1));
          a0 = a1;
          colour ^= 1;
          break;
        }
        case Mode::Eol:
        case Mode::Invalid:
          // With fewer than 7 bits left, the peek was padded with zeros, so the code was cut off
          // and not wrong.
          return in_.left() < 7 ? CcittError::UnexpectedEnd : CcittError::InvalidCode;
      }
      if (in_.overrun()) return CcittError::UnexpectedEnd;
      // Vertical modes can store the same column again and again without moving a0.
      if (cur_.size() > 2 * static_cast<size_t>(p_.columns) + 2) return CcittError::Overflow;
    }
    return CcittError::None;
  }

  // An empty run still flips the colour, so the parity of the indices holds. The part after the
  // last change is drawn separately: a row that ends in pass mode reaches the last column without
  // storing it.
  void emit_row() {
    uint32_t x = 0;
    int colour = 0;
    for (uint32_t e : cur_) {
      e = std::min(e, p_.columns);
      if (e > x) {
        sink_.run(x, e, static_cast<uint8_t>(p_.black_is_1 ? colour : colour ^ 1));
        x = e;
      }
      colour ^= 1;
    }
    if (x < p_.columns)
      sink_.run(x, p_.columns, static_cast<uint8_t>(p_.black_is_1 ? colour : colour ^ 1));
    sink_.end_row();
  }

  BitReader in_;
  const CcittParams& p_;
  Sink& sink_;
  std::vector<uint32_t> ref_;
  std::vector<uint32_t> cur_;
  uint32_t rows_ = 0;
};

// Turns runs into the pixel and byte pushes of a CcittSink.
class PixelSinkAdapter {
 public:
  explicit PixelSinkAdapter(CcittSink& s) : s_(s) {}
  bool can_take_row() const { return true; }
  // Single pixels up to a byte boundary, then whole bytes, then the rest. A run from 5 to 30 gives
  // 3 pixels, 2 bytes and 6 pixels.
  void run(uint32_t x, uint32_t end, uint8_t bit) {
    while (x < end && (x & 7) != 0) {
      s_.push_pixel(bit);
      ++x;
    }
    const uint32_t bytes = (end - x) / 8;
    if (bytes > 0) {
      s_.push_bytes(bytes, bit);
      x += bytes * 8;
    }
    while (x < end) {
      s_.push_pixel(bit);
      ++x;
    }
  }
  void end_row() { s_.end_row(); }

 private:
  CcittSink& s_;
};

// Collects one row in row_ and appends it to out when the row ends.
class ImageSink {
 public:
  ImageSink(uint32_t columns, bool one_bit, size_t max_bytes, uint32_t rows_hint)
      : one_bit_(one_bit),
        stride_(one_bit ? (static_cast<size_t>(columns) + 7) / 8 : columns),
        max_bytes_(max_bytes) {
    size_t reserve = stride_ * std::max<uint32_t>(rows_hint, 1);
    // The row count comes from the parameters and may be far too large, so the limit caps the
    // reservation.
    out.reserve(std::min(reserve, max_bytes_));
  }
  // Asked before a row is decoded, so out stays within max_bytes_ and holds whole rows.
  bool can_take_row() const { return stride_ > 0 && out.size() + stride_ <= max_bytes_; }
  void run(uint32_t x, uint32_t end, uint8_t bit) {
    if (row_.empty()) row_.assign(stride_, 0);
    if (!one_bit_) {
      std::memset(row_.data() + x, bit ? 0xFF : 0x00, end - x);
      return;
    }
    // The row starts zeroed, so runs of 0 bits need no work.
    if (!bit) return;
    uint8_t* r = row_.data();
    while (x < end && (x & 7) != 0) {
      r[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
      ++x;
    }
    const uint32_t bytes = (end - x) / 8;
    std::memset(r + (x >> 3), 0xFF, bytes);
    x += bytes * 8;
    while (x < end) {
      r[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
      ++x;
    }
  }
  void end_row() {
    if (row_.empty()) row_.assign(stride_, 0);
    out.insert(out.end(), row_.begin(), row_.end());
    row_.clear();
  }
  std::vector<uint8_t> out;

 private:
  bool one_bit_;
  size_t stride_;
  size_t max_bytes_;
  std::vector<uint8_t> row_;
};

}  // namespace

CcittResult ccitt_decode(std::span<const uint8_t> data, const CcittParams& params,
                         CcittSink& sink) {
  // With no columns, decode_1d() would complete rows without reading a run, and an open row count
  // might not end.
  if (params.columns == 0) return CcittResult{0, 0, CcittError::LineLengthMismatch};
  PixelSinkAdapter adapter(sink);
  Decoder<PixelSinkAdapter> d(data, params, adapter);
  return d.run();
}

CcittImage ccitt_decode_image(std::span<const uint8_t> data, const CcittParams& params,
                              bool one_bit_per_pixel, size_t max_bytes) {
  CcittImage img;
  if (params.columns == 0) {
    img.error = CcittError::LineLengthMismatch;
    return img;
  }
  ImageSink sink(params.columns, one_bit_per_pixel, max_bytes, params.rows);
  Decoder<ImageSink> d(data, params, sink);
  CcittResult r = d.run();
  // The samples are handed over on an error too: they hold the rows completed before it.
  img.samples = std::move(sink.out);
  img.rows = r.rows;
  img.error = r.error;
  img.bytes_consumed = r.bytes_consumed;
  return img;
}

}  // namespace folaria::ccitt
