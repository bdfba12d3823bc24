/*
 * Decodes the ASCIIHex, ASCII85, RunLength, LZW and Flate encodings in resumable steps. A step's
 * counts start at zero on each call, while half-read units and unwritten output stay in the
 * kernel's members, so a caller passes on from `used` and `made` and calls again. Output left over
 * from an earlier call goes out before more input is decoded, because the small buffers holding it
 * are reused by the next unit. The `last` flag turns running out of input into a decision: a clean
 * end, a padded final unit or Truncated. The Flate helpers at the end drive a kernel over a whole
 * stream and check the two header bytes in front of one.
 */
#include "pdf/codec/kernels.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "pdf/base/hex.h"

namespace folaria::codec {

namespace {
// A kernel may be stepped with no input or no room, where the pointer can be null: memcpy and
// memset must not see a null pointer even for no bytes.
void copy_bytes(uint8_t* to, const uint8_t* from, size_t n) {
  if (n) std::memcpy(to, from, n);
}
void fill_bytes(uint8_t* to, uint8_t value, size_t n) {
  if (n) std::memset(to, value, n);
}
}  // namespace

// ---- ASCIIHex ----

Step AsciiHexKernel::step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last) {
  Step s;
  while (!ended_ && s.used < n) {
    const uint8_t c = in[s.used];
    if (c == '>') {
      ended_ = true;
      ++s.used;
      break;
    }
    if (codec_is_space(c, nul_space_)) {
      ++s.used;
      continue;
    }
    const int v = base::hex_digit_value(c);
    // The bad byte is not counted in `used`, so the caller finds it at in[used].
    if (v < 0) {
      s.end = StepEnd::Bad;
      s.bad = BadKind::Char;
      return s;
    }
    if (high_ < 0) {
      high_ = v;
      ++s.used;
      continue;
    }
    // The second digit is left unread and high_ stays set, so the next call reads the same digit
    // again and completes the byte.
    if (s.made == room) {
      s.end = StepEnd::OutputFull;
      return s;
    }
    out[s.made++] = static_cast<uint8_t>(high_ * 16 + v);
    high_ = -1;
    ++s.used;
    // Stopping as soon as the room is used up leaves `used` just past the last byte's digits.
    if (s.made == room) {
      s.end = StepEnd::OutputFull;
      return s;
    }
  }
  if (!ended_ && !last) return s;
  // A final half byte stands for its high nibble.
  if (high_ >= 0) {
    // The '>' may already be taken here. The next call then skips the loop, since ended_ is set,
    // and comes straight back to write this byte: "7>" gives 0x70.
    if (s.made == room) {
      s.end = StepEnd::OutputFull;
      return s;
    }
    out[s.made++] = static_cast<uint8_t>(high_ * 16);
    high_ = -1;
  }
  ended_ = true;
  s.end = StepEnd::End;
  return s;
}

// ---- ASCII85 ----

namespace {
// The value of a group of `count` characters padded with 'u'; false past 2^32 - 1.
bool group_value(const uint8_t* g, size_t count, uint32_t& v) {
  // 64 bits hold every intermediate value, since x is at most 2^32 - 1 before each multiplication.
  // Padding with the highest digit, 84, makes the kept top bytes come out right: "9`" is 24, 63,
  // 84, 84, 84, worth 1292118999, whose top byte is 77, the 'M' that was encoded.
  uint64_t x = 0;
  for (size_t i = 0; i < 5; ++i) {
    x = x * 85 + (i < count ? g[i] - 33u : 84u);
    if (x > UINT32_MAX) return false;
  }
  v = static_cast<uint32_t>(x);
  return true;
}
}  // namespace

// Overwrites pending_ from its start, so the caller must have drained it. A group of k characters
// gives k - 1 bytes, and an empty group gives none and succeeds.
bool Ascii85Kernel::flush_partial(BadKind& bad) {
  pending_n_ = pending_at_ = 0;
  if (count_ == 0) return true;
  uint32_t v;
  // The range is tested before the length, so a lone 's', which pads to more than 2^32 - 1, is
  // reported as GroupOverflow and not as LoneChar.
  if (!group_value(group_, count_, v)) {
    bad = BadKind::GroupOverflow;
    return false;
  }
  if (count_ == 1) {
    bad = BadKind::LoneChar;
    count_ = 0;
    return false;
  }
  pending_n_ = static_cast<uint8_t>(count_ - 1);
  for (size_t i = 0; i < pending_n_; ++i) pending_[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  count_ = 0;
  return true;
}

Step Ascii85Kernel::step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last) {
  Step s;
  // Writes waiting bytes as far as the room goes; false means some are left and the step has to
  // stop with OutputFull.
  auto drain = [&] {
    while (pending_at_ < pending_n_ && s.made < room) out[s.made++] = pending_[pending_at_++];
    if (pending_at_ < pending_n_) return false;
    pending_n_ = pending_at_ = 0;
    return true;
  };
  auto finish = [&] {
    // Set before the flush: if the final bytes do not fit, the next call drains them and then
    // returns End without reading more input.
    ended_ = true;
    if (!flush_partial(s.bad)) {
      s.end = StepEnd::Bad;
      return s;
    }
    s.end = drain() ? StepEnd::End : StepEnd::OutputFull;
    return s;
  };
  if (!drain()) {
    s.end = StepEnd::OutputFull;
    return s;
  }
  if (ended_) {
    s.end = StepEnd::End;
    return s;
  }
  while (s.used < n) {
    const uint8_t c = in[s.used];
    if (!started_) {
      if (codec_is_space(c, o_.nul_is_space)) {
        ++s.used;
        continue;
      }
      // Set by the first byte that is not white space, whatever it is, so a prefix is looked for
      // only once.
      started_ = true;
      if (o_.skip_prefix && c == '<') {
        prefix_half_ = true;
        ++s.used;
        continue;
      }
    }
    // The '<' was held back because only the next byte, perhaps in a later piece, tells a prefix
    // from data. If it is not '~', the '<' becomes the group's first character and the current
    // byte is still handled below.
    if (prefix_half_) {
      prefix_half_ = false;
      if (c == '~') {
        ++s.used;
        continue;
      }
      group_[count_++] = '<';
    }
    if (codec_is_space(c, o_.nul_is_space)) {
      ++s.used;
      continue;
    }
    // Only the '~' is taken; a '>' after it stays in the input for the caller.
    if (c == '~') {
      ++s.used;
      return finish();
    }
    if (c == 'z') {
      if (count_ != 0) {
        if (!o_.z_flushes_group) {
          s.end = StepEnd::Bad;
          s.bad = BadKind::ZInGroup;
          return s;
        }
        if (!flush_partial(s.bad)) {
          s.end = StepEnd::Bad;
          return s;
        }
      }
      ++s.used;
      // The zeros follow what a group ended by the 'z' gave.
      std::memset(pending_ + pending_n_, 0, 4);
      // At most 3 bytes come from the flushed group, as a full one is decoded at once, so with the
      // 4 zeros pending_ holds at most 7 of its 8.
      pending_n_ = static_cast<uint8_t>(pending_n_ + 4);
      if (!drain()) {
        s.end = StepEnd::OutputFull;
        return s;
      }
      continue;
    }
    if (c < '!' || c > 'u') {
      // The byte that ends the data is not counted in `used`.
      if (o_.stop_at_bad_char) return finish();
      s.end = StepEnd::Bad;
      s.bad = BadKind::Char;
      return s;
    }
    ++s.used;
    group_[count_++] = c;
    if (count_ == 5) {
      uint32_t v;
      if (!group_value(group_, 5, v)) {
        s.end = StepEnd::Bad;
        s.bad = BadKind::GroupOverflow;
        return s;
      }
      count_ = 0;
      for (size_t i = 0; i < 4; ++i) pending_[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
      pending_n_ = 4;
      if (!drain()) {
        s.end = StepEnd::OutputFull;
        return s;
      }
    }
  }
  if (!last) return s;
  // The input ended right after a held '<', so it counts as data and finish() sees it as a group
  // of one.
  if (prefix_half_) {
    prefix_half_ = false;
    group_[count_++] = '<';
  }
  return finish();
}

// ---- RunLength ----

Step RunLengthKernel::step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last) {
  Step s;
  // Inside the switch, `continue` goes on to the next state, while `break` leaves the switch and
  // reaches the `break` below it, which ends the loop for want of input.
  while (true) {
    switch (want_) {
      case Want::Length: {
        if (ended_) {
          s.end = StepEnd::End;
          return s;
        }
        if (s.used == n) break;
        const uint8_t l = in[s.used++];
        if (l == 128) {
          ended_ = true;
          s.end = StepEnd::End;
          return s;
        }
        if (l < 128) {
          want_ = Want::Literal;
          // Length bytes 0 to 127 announce 1 to 128 literal bytes, so a literal always fits lit_.
          need_ = l + 1u;
          lit_n_ = lit_out_ = 0;
        } else {
          want_ = Want::RepeatByte;
          // 129 gives 128 copies and 255 gives 2.
          need_ = 257u - l;
        }
        continue;
      }
      case Want::Literal: {
        if (whole_) {
          if (need_ > 0) {
            const size_t k = std::min(need_, n - s.used);
            copy_bytes(lit_ + lit_n_, in + s.used, k);
            lit_n_ += k;
            s.used += k;
            need_ -= k;
            // Nothing has been written yet, so a literal that never completes leaves no trace in
            // the output.
            if (need_ > 0) break;
          }
          const size_t k = std::min(lit_n_ - lit_out_, room - s.made);
          copy_bytes(out + s.made, lit_ + lit_out_, k);
          s.made += k;
          lit_out_ += k;
          if (lit_out_ < lit_n_) {
            s.end = StepEnd::OutputFull;
            return s;
          }
          want_ = Want::Length;
          continue;
        }
        const size_t k = std::min({need_, n - s.used, room - s.made});
        copy_bytes(out + s.made, in + s.used, k);
        s.made += k;
        s.used += k;
        need_ -= k;
        // Tested before the room, so a literal that exactly fills the output is finished and the
        // next call does not wait on it.
        if (need_ == 0) {
          want_ = Want::Length;
          continue;
        }
        if (s.made == room) {
          s.end = StepEnd::OutputFull;
          return s;
        }
        break;
      }
      case Want::RepeatByte:
        if (s.used == n) break;
        repeat_ = in[s.used++];
        want_ = Want::Repeat;
        continue;
      case Want::Repeat: {
        const size_t k = std::min(need_, room - s.made);
        fill_bytes(out + s.made, repeat_, k);
        s.made += k;
        need_ -= k;
        if (need_ > 0) {
          s.end = StepEnd::OutputFull;
          return s;
        }
        want_ = Want::Length;
        continue;
      }
    }
    break;  // the input is used up
  }
  if (!last) return s;
  if (want_ == Want::Length) {
    s.end = StepEnd::End;  // no end-of-data mark: ended() stays false
  } else {
    // Only Literal and RepeatByte get here, as Repeat needs no input and either finishes or
    // returns OutputFull.
    s.end = StepEnd::Bad;
    s.bad = BadKind::Truncated;
  }
  return s;
}

// ---- LZW ----

namespace {
// n is the table size plus early_. With early_ 1, codes become 10 bits wide once the table holds
// 511 entries; with 0, once it holds 512. A full table gives 4096 or more and stays at 12.
uint32_t lzw_width_for(uint32_t n) { return n < 512 ? 9 : n < 1024 ? 10 : n < 2048 ? 11 : 12; }
}  // namespace

LzwKernel::LzwKernel(uint32_t early) : early_(early) {
  for (uint32_t i = 0; i < 256; ++i)
    t_[i] = Entry{0xFFFF, static_cast<uint8_t>(i), static_cast<uint8_t>(i), 1};
  // Codes 256 and 257 are control codes; their slots are only filled so that new strings start at
  // 258.
  t_[256] = t_[257] = Entry{0xFFFF, 0, 0, 0};
  reset();
}

void LzwKernel::reset() {
  size_ = 258;
  // No previous code: the first code after a clear adds no table entry. The bits already in acc_
  // are kept, as they belong to the codes that follow.
  prev_ = -1;
  width_ = lzw_width_for(258 + early_);
}

bool LzwKernel::take_code(uint32_t code, BadKind& bad) {
  if (code == 256) {
    reset();
    return true;
  }
  if (code == 257) {
    ended_ = end_code_ = true;
    return true;
  }
  // A code equal to size_ names the entry about to be made, which takes a previous string to
  // extend and a free slot.
  if (code > size_ || (code == size_ && (prev_ < 0 || size_ >= 4096))) {
    bad = BadKind::Code;
    return false;
  }
  // The new string is the previous one followed by its own first byte: after a clear, 65 then 258
  // makes entry 258 "AA". It has to be stored before the lookup below reads t_[code].
  if (code == size_) {
    const Entry& pe = t_[prev_];
    t_[size_++] =
        Entry{static_cast<uint16_t>(prev_), pe.first, pe.first, static_cast<uint16_t>(pe.len + 1)};
  } else if (prev_ >= 0 && size_ < 4096) {
    const Entry& pe = t_[prev_];
    // The previous string plus the first byte of the current one: 65 then 66 makes entry 258 "AB".
    // Once the table is full, codes are still decoded but nothing is added.
    t_[size_++] = Entry{static_cast<uint16_t>(prev_), t_[code].first, pe.first,
                        static_cast<uint16_t>(pe.len + 1)};
  }
  const uint32_t len = t_[code].len;
  uint32_t c = code;
  // Prefix links run from the last byte to the first, so the string is filled from its end. An
  // entry is one byte longer than its prefix at most 3838 times over, so no string passes 3839
  // bytes and str_ is large enough.
  for (uint32_t i = len; i-- > 0;) {
    str_[i] = t_[c].last;
    c = t_[c].prefix;
  }
  str_len_ = len;
  str_at_ = 0;
  prev_ = static_cast<int>(code);
  width_ = lzw_width_for(size_ + early_);
  return true;
}

Step LzwKernel::step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last) {
  Step s;
  auto drain = [&] {
    const size_t k = std::min<size_t>(str_len_ - str_at_, room - s.made);
    copy_bytes(out + s.made, str_ + str_at_, k);
    s.made += k;
    str_at_ += static_cast<uint32_t>(k);
    return str_at_ == str_len_;
  };
  while (true) {
    // str_ holds one code's string, so it must be written out before the next code is taken.
    if (!drain()) {
      s.end = StepEnd::OutputFull;
      return s;
    }
    if (ended_) {
      s.end = StepEnd::End;
      return s;
    }
    // Fewer than width_ + 8 bits are ever held.
    while (nbits_ < width_ && s.used < n) {
      acc_ = (acc_ << 8) | in[s.used++];
      nbits_ += 8;
    }
    if (nbits_ < width_) break;
    // The oldest bits are the highest: with bytes 0x80 0x0B and a width of 9, the shift by 7 gives
    // code 256 and leaves 7 bits for the next code.
    nbits_ -= width_;
    const uint32_t code = (acc_ >> nbits_) & ((1u << width_) - 1);
    acc_ &= (1u << nbits_) - 1;
    if (!take_code(code, s.bad)) {
      s.end = StepEnd::Bad;
      return s;
    }
  }
  // A last code cut short ends the data.
  if (last) {
    ended_ = true;
    s.end = StepEnd::End;
  }
  return s;
}

// ---- Flate ----

struct FlateKernel::Z {
  // Value-initialised because inflateInit2 reads the allocator fields and next_in; null allocators
  // select zlib's own.
  z_stream zs{};
};

FlateKernel::FlateKernel(bool wrapped) : z_(std::make_unique<Z>()) {
  // 15 expects a zlib header and checksum with a window of up to 32 KiB; -15 expects bare deflate
  // data.
  open_ = inflateInit2(&z_->zs, wrapped ? 15 : -15) == Z_OK;
}

FlateKernel::~FlateKernel() {
  if (open_) inflateEnd(&z_->zs);
}

Step FlateKernel::step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last) {
  Step s;
  if (ended_) {
    s.end = StepEnd::End;
    return s;
  }
  if (!open_) {
    s.end = StepEnd::Bad;
    s.bad = BadKind::Data;
    return s;
  }
  z_stream& zs = z_->zs;
  // zlib's counters are 32 bits wide: a larger piece is taken in parts by the caller's loop.
  const size_t in_n = std::min<size_t>(n, UINT32_MAX);
  const size_t out_n = std::min<size_t>(room, UINT32_MAX);
  zs.next_in = const_cast<Bytef*>(in);
  zs.avail_in = static_cast<uInt>(in_n);
  zs.next_out = out;
  zs.avail_out = static_cast<uInt>(out_n);
  // With the rest of the input given, a stream that ends within this call keeps no window (zlib
  // otherwise allocates 32 KiB and copies the output into it); the output is the same.
  const int rc = inflate(&zs, last && in_n == n ? Z_FINISH : Z_NO_FLUSH);
  s.used = in_n - zs.avail_in;
  s.made = out_n - zs.avail_out;
  if (rc == Z_STREAM_END) {
    ended_ = true;
    s.end = StepEnd::End;
    return s;
  }
  // Z_BUF_ERROR only says that zlib could not go further with this input and room, so it is not
  // damage. A request for a preset dictionary does end here as Data.
  if (rc != Z_OK && rc != Z_BUF_ERROR) {
    s.end = StepEnd::Bad;
    s.bad = BadKind::Data;
    return s;
  }
  // Tested before truncation, since zlib may still hold output when all the input is taken.
  if (zs.avail_out == 0) {
    s.end = StepEnd::OutputFull;
    return s;
  }
  if (last && s.used == n) {
    // All the input was given and the stream did not end.
    s.end = StepEnd::Bad;
    s.bad = BadKind::Truncated;
  }
  return s;
}

ScratchInflate codec_inflate_to_scratch(FlateKernel& k, const uint8_t* in, size_t n, size_t& at,
                                        uint64_t keep) {
  constexpr size_t kGiveBack = size_t{16} << 20;
  // Scratch of no meaning (each call writes what it reads back); its pages are touched only as
  // used.
  thread_local std::unique_ptr<uint8_t[]> space;
  thread_local size_t space_size = 0;
  ScratchInflate r;
  size_t used = 0;
  while (true) {
    // Tested before any allocation, so a `keep` of 0 returns OutputFull without running the
    // kernel.
    if (used >= keep) {
      r.last.end = StepEnd::OutputFull;
      break;
    }
    if (used == space_size) {
      // Doubled, never past what is kept; the bytes so far move with it.
      const size_t grown = static_cast<size_t>(
          std::min<uint64_t>(keep, std::max<uint64_t>(2 * uint64_t{space_size}, 65536)));
      // Plain new[] leaves the bytes uninitialised, where make_unique would clear them.
      std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
      if (used) std::memcpy(bigger.get(), space.get(), used);
      space = std::move(bigger);
      space_size = grown;
    }
    // Space kept from an earlier call can be larger than this call's `keep`, so both bound the
    // room.
    const size_t room = static_cast<size_t>(std::min<uint64_t>(space_size - used, keep - used));
    r.last = k.step(in + at, n - at, space.get() + used, room, true);
    at += r.last.used;
    used += r.last.made;
    if (r.last.end == StepEnd::End || r.last.end == StepEnd::Bad) break;
    if (r.last.end == StepEnd::NeedInput && r.last.made == 0 && r.last.used == 0) {
      r.last.end = StepEnd::Bad;  // all the input was given and nothing moves: it ended early
      r.last.bad = BadKind::Truncated;
      break;
    }
  }
  // Taken before the space may be handed over; moving the unique_ptr leaves the array where it is,
  // so the pointer stays good.
  r.data = space.get();
  r.size = used;
  if (space_size > kGiveBack) {
    // Too large to keep for the next stream: the caller's until it has copied the bytes out.
    r.owned = std::move(space);
    // Must go to zero with the moved pointer, so that the next call allocates instead of writing
    // through null.
    space_size = 0;
  }
  return r;
}

ZlibHeader codec_zlib_header(const uint8_t* in, size_t n) {
  ZlibHeader h;
  // For example 0x78 0x9C: the low nibble 8 is deflate, and 0x789C is 30876, or 31 x 996. Its high
  // nibble 7 means a 32 KiB window, so it is not wide.
  if (n < 2 || (in[0] & 0x0F) != 8 || ((in[0] << 8) | in[1]) % 31 != 0) return h;
  h.valid = true;
  h.preset_dictionary = in[1] & 0x20;
  h.wide_window = (in[0] >> 4) > 7;
  return h;
}

}  // namespace folaria::codec
