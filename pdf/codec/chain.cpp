/*
 * Runs data through a chain of decoding stages on demand, each stage pulling its input from the
 * one before. ChainReader::pull() asks a stage's kernel for output, refills the stage's buffer by
 * calling itself for the stage before, and records why a stage stopped. The kernels share one
 * contract: a step reports the bytes it used, the bytes it made and how it ended. Two of them
 * handle Flate data, by choosing the header treatment or by retrying damaged input, and one runs a
 * decoder that needs its whole input at once. Reading has to come before check_rest(), which
 * drains and discards what is left.
 */
#include "pdf/codec/chain.h"

#include <algorithm>
#include <cstring>

namespace folaria::codec {

namespace {
constexpr size_t kStageBuffer = 64 * 1024;
}

// Holds back the first two bytes, over several calls if need be, because the kernel can't be set
// up before the header is known. With the last input, fewer than two must do.
Step FlateAutoKernel::step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last) {
  Step s;
  if (!k_) {
    while (head_n_ < 2 && s.used < n) head_[head_n_++] = in[s.used++];
    if (head_n_ < 2 && !last) return s;
    const bool plain = codec_is_plain_zlib_header(head_, head_n_);
    k_ = std::make_unique<FlateKernel>(!plain);
    head_fed_ = plain;  // a plain header is read here, not by zlib
  }
  // The held bytes are marked as last only if no input follows them in this call; otherwise the
  // stream would seem to end after its header.
  if (!head_fed_) {
    // The two bytes held back go to zlib first.
    Step h = k_->step(head_, head_n_, out, room, last && s.used == n);
    s.made += h.made;
    head_fed_ = true;
    if (h.used < head_n_ || h.end == StepEnd::Bad || h.end == StepEnd::End) {
      s.end = h.end == StepEnd::NeedInput ? StepEnd::OutputFull : h.end;
      s.bad = h.bad;
      return s;
    }
  }
  Step r = k_->step(in + s.used, n - s.used, out + s.made, room - s.made, last);
  // Header bytes taken in this call count as used, so the caller moves past them.
  r.used += s.used;
  r.made += s.made;
  return r;
}

// Passes zlib's output through until it reports a data error, then gathers the whole input and
// decodes it again from the start: first as raw deflate, then with the engine's own inflater.
// Output already given is skipped in each new run, so the caller sees one continuous stream.
Step FlateFallbackKernel::step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last) {
  Step s;
  if (mode_ == Mode::Zlib && last && n == 0 && kept_.empty()) {
    mode_ = Mode::Done;
    return Step{.end = StepEnd::End};  // no data at all: an empty stream, not a cut one
  }
  if (mode_ == Mode::Zlib) {
    s = first_.step(in, n, out, room, last);
    // A retry starts at the first byte, so all input is kept for as long as zlib might still fail.
    kept_.insert(kept_.end(), in, in + s.used);
    given_ += s.made;
    if (s.end != StepEnd::Bad || s.bad != BadKind::Data) {
      if (s.end == StepEnd::End || s.end == StepEnd::Bad) {
        mode_ = Mode::Done;
        // The swap frees the memory, which clear() would keep.
        Bytes().swap(kept_);
      }
      return s;
    }
    mode_ = Mode::Gather;
    s.end = StepEnd::NeedInput;
    s.bad = BadKind::None;
    if (s.made) return s;  // the rest comes at the next call
  }
  if (mode_ == Mode::Gather) {
    // The first s.used bytes are in kept_ already.
    kept_.insert(kept_.end(), in + s.used, in + n);
    s.used = n;
    if (!last) return s;
    mode_ = Mode::Raw;
    skip_ = given_;
    raw_ = std::make_unique<FlateKernel>(false);
  }
  if (!raw_) return Step{.end = StepEnd::End};  // zlib took it all
  Step m = mended(out, room);
  m.used = s.used;
  return m;
}

// The bytes the inflaters make of the whole input, past those already given.
Step FlateFallbackKernel::mended(uint8_t* out, size_t room) {
  Step s;
  while (true) {
    // Bytes left from the last refill go out first. Damage is reported once they are all
    // delivered.
    if (spill_at_ < spill_.size()) {
      const size_t k = std::min(room - s.made, spill_.size() - spill_at_);
      std::memcpy(out + s.made, spill_.data() + spill_at_, k);
      spill_at_ += k;
      s.made += k;
      if (s.made == room) {
        s.end = StepEnd::OutputFull;
        return s;
      }
    }
    if (mode_ == Mode::Done) {
      s.end = broken_ ? StepEnd::Bad : StepEnd::End;
      if (broken_) s.bad = BadKind::Truncated;
      return s;
    }
    refill();
  }
}

void FlateFallbackKernel::refill() {
  constexpr size_t kPiece = 64 * 1024;
  spill_.clear();
  spill_at_ = 0;
  if (mode_ == Mode::Raw) {
    spill_.resize(kPiece);
    const Step r =
        raw_->step(kept_.data() + raw_at_, kept_.size() - raw_at_, spill_.data(), kPiece, true);
    raw_at_ += r.used;
    spill_.resize(r.made);
    // The own inflater starts from the beginning again, at the next refill; what this step made is
    // still given out.
    if (r.end == StepEnd::Bad && r.bad == BadKind::Data) {
      mode_ = Mode::Own;  // after the bytes of this step
    } else if (r.end == StepEnd::End) {
      mode_ = Mode::Done;
    } else if (r.end == StepEnd::Bad || r.made == 0) {
      mode_ = Mode::Done;
      broken_ = true;
    }
  } else {
    if (!own_) {
      own_ = std::make_unique<InflateState>(InflateState::for_input(kept_));
      skip_ = given_;
    }
    inflate_stream_step(*own_, kept_, spill_, kPiece);
    if (spill_.empty()) {
      mode_ = Mode::Done;
      broken_ = own_->damaged;
    }
  }
  // Drops what was given before. With 100000 bytes given and pieces of 65536, the first piece is
  // dropped whole and the second loses 34464, leaving 31072 new bytes.
  const size_t drop = static_cast<size_t>(std::min<uint64_t>(skip_, spill_.size()));
  skip_ -= drop;
  spill_at_ = drop;
  given_ += spill_.size() - drop;
}

ChainReader::ChainReader(std::span<const uint8_t> input, std::vector<Stage> stages)
    : input_(input) {
  st_.reserve(stages.size());
  for (auto& s : stages) {
    Running r;
    r.s = std::move(s);
    // The first stage reads the input directly and needs no buffer.
    if (!st_.empty()) r.buf.reset(new uint8_t[kStageBuffer]);
    st_.push_back(std::move(r));
  }
}

// A stage keeps its first reason. For the chain, a failure replaces everything and is final;
// otherwise the earliest stage wins, since damage there can cause the trouble further on.
void ChainReader::stopped(size_t i, ChainStop why) {
  if (st_[i].why == ChainStop::None) st_[i].why = why;
  if (stop_ == ChainStop::Failed) return;
  if (stop_ == ChainStop::None || why == ChainStop::Failed || i < stopped_stage_) {
    stop_ = why;
    stopped_stage_ = i;
  }
}

// Returns true just for a policy of failure. A stage without a policy counts as damaged, and Ends
// treats the bad data as a normal end.
bool ChainReader::bad(size_t i, const Step& s) {
  const BadPolicy p = st_[i].s.on_bad ? st_[i].s.on_bad(s) : BadPolicy::Damaged;
  if (p == BadPolicy::Ends) return false;
  stopped(i, p == BadPolicy::Fails ? ChainStop::Failed : ChainStop::Damaged);
  return p == BadPolicy::Fails;
}

// Loops until stage i makes output or is done. A return of 0 means its end, except when n is 0.
size_t ChainReader::pull(size_t i, uint8_t* dst, size_t n) {
  Running& r = st_[i];
  while (!r.done) {
    const uint8_t* in;
    size_t avail;
    bool last;
    if (i == 0) {
      if (stop_ == ChainStop::Failed) return 0;
      in = input_.data() + input_at_;
      avail = input_.size() - input_at_;
      last = true;
    } else {
      // The buffer is refilled once it is used up, so no input is overwritten before the kernel
      // has taken it.
      if (r.at == r.end && !r.up_done) {
        r.at = 0;
        r.end = pull(i - 1, r.buf.get(), kStageBuffer);
        if (r.end == 0) r.up_done = true;
      }
      in = r.buf.get() + r.at;
      avail = r.end - r.at;
      // After a failure before it, a stage gives what it makes of the input it has, and no more:
      // its data did not end.
      last = r.up_done && stop_ != ChainStop::Failed;
    }
    const bool failed = stop_ == ChainStop::Failed;
    const uint64_t left = r.s.limit - r.produced;
    if (left == 0) {
      r.done = true;
      if (!r.s.probe || failed) {
        r.cut = true;
        return 0;
      }
      // At the limit: one byte more tells a stage cut there from one that ends there.
      uint8_t probe;
      const Step p = r.s.kernel->step(in, avail, &probe, 1, last);
      if (p.made) {
        r.cut = true;
        // The probed byte is thrown away and not counted in produced.
        stopped(i, ChainStop::Limit);
      } else if (p.end == StepEnd::Bad) {
        bad(i, p);
      }
      return 0;
    }
    const size_t room = static_cast<size_t>(std::min<uint64_t>(n, left));
    const Step s = r.s.kernel->step(in, avail, dst, room, last);
    if (i == 0)
      input_at_ += s.used;
    else
      r.at += s.used;
    r.produced += s.made;
    if (s.end == StepEnd::End) {
      r.done = true;
    } else if (s.end == StepEnd::Bad) {
      r.done = true;
      bad(i, s);  // what came before the damage still goes on
    } else if (s.end == StepEnd::NeedInput && s.made == 0 && (last || (failed && r.up_done))) {
      r.done = true;  // nothing more can come
    }
    // With no room, a full output must end the loop, or it would spin; take_whole() relies on
    // this.
    if (s.made || (room == 0 && s.end == StepEnd::OutputFull)) return s.made;
  }
  return 0;
}

bool WholeKernel::hand_over(Bytes& out) {
  // The output can be handed over just once it exists and before any of it was copied out.
  if (!ran_ || at_) return false;
  out = std::move(out_);
  Bytes().swap(out_);
  return true;
}

Step WholeKernel::step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last) {
  Step s;
  if (!ran_) {
    s.used = n;
    // Input that comes in a single last call is passed to run_ without a copy.
    if (!last || !in_.empty()) {
      if (in_.empty() && expect_) in_.reserve(expect_);
      in_.insert(in_.end(), in, in + n);
    }
    if (!last) return s;
    ran_ = true;
    std::optional<Bytes> r =
        run_(in_.empty() ? std::span<const uint8_t>(in, n) : std::span<const uint8_t>(in_));
    // Frees the gathered input before the output is handed out.
    Bytes().swap(in_);
    if (!r) {
      s.end = StepEnd::Bad;
      s.bad = BadKind::Rejected;
      return s;
    }
    out_ = std::move(*r);
  }
  s.made = std::min(room, out_.size() - at_);
  if (s.made) std::memcpy(out, out_.data() + at_, s.made);
  at_ += s.made;
  s.end = at_ == out_.size() ? StepEnd::End : StepEnd::OutputFull;
  return s;
}

// Runs the earlier stages to their end, last one first, so that damage behind the part that was
// needed still gets recorded.
void ChainReader::check_rest() {
  std::unique_ptr<uint8_t[]> scratch;
  for (size_t i = st_.size(); i-- > 1 && stop_ != ChainStop::Failed;) {
    Running& r = st_[i];
    // A stage cut at its limit left its input unread on purpose, so the stages before it are not
    // drained.
    if (r.cut) return;
    if (r.up_done) continue;
    if (!scratch) scratch.reset(new uint8_t[kStageBuffer]);
    while (pull(i - 1, scratch.get(), kStageBuffer)) {
    }
    r.up_done = true;
  }
}

// Moves the last stage's output out without copying it in pieces. It works just before that stage
// has given any bytes; when it returns false, read() can still deliver the data.
bool ChainReader::take_whole(Bytes& out) {
  if (st_.empty() || st_.back().produced) return false;
  Running& r = st_.back();
  auto* whole = dynamic_cast<WholeKernel*>(r.s.kernel.get());
  if (!whole) return false;
  // No room: the stage takes all its input and makes its output, giving none.
  pull(st_.size() - 1, nullptr, 0);
  if (r.done || !whole->ready() || whole->ready() > r.s.limit || !whole->hand_over(out))
    return false;
  r.produced = out.size();
  return true;
}

size_t ChainReader::read(uint8_t* dst, size_t n) {
  if (st_.empty() || n == 0) return 0;
  return pull(st_.size() - 1, dst, n);
}

}  // namespace folaria::codec
