#pragma once
// A chain of decoding kernels read from its end, a piece at a time: each stage pulls what it
// needs from the one before through a small buffer, so a chain holds a few buffers' worth however
// far its data expands. Each stage has an output limit; the chain tells where it stopped early
// (a limit reached with data left, or damaged data) so that the caller can say which filter cut it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pdf/codec/inflate.h"
#include "pdf/codec/kernels.h"

namespace folaria::codec {

// Any kernel of kernels.h, for a chain.
class FilterKernel {
 public:
  virtual ~FilterKernel() = default;
  virtual Step step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last) = 0;
};

template <class K>
class KernelOf final : public FilterKernel {
 public:
  template <class... A>
  explicit KernelOf(A&&... a) : k(static_cast<A&&>(a)...) {}
  Step step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last) override {
    return k.step(in, n, out, room, last);
  }
  K k;
};

// Flate whose form its first two bytes tell: after a plain zlib header the deflate data is
// inflated raw (the trailer's check is not summed), anything else through zlib's own wrapper.
class FlateAutoKernel final : public FilterKernel {
 public:
  Step step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last) override;

 private:
  std::unique_ptr<FlateKernel> k_;
  uint8_t head_[2];
  size_t head_n_ = 0;
  bool head_fed_ = false;  // the held header bytes went to a wrapped kernel
};

// Flate that mends what zlib rejects: as FlateAutoKernel while zlib takes the data (keeping the
// input given so far); once zlib rejects it, the rest of the input is gathered and the whole
// inflated again, raw, then by the own inflater when zlib rejects that too, giving only the bytes
// not yet given (each gives the same bytes up to the damage). Data cut short, or broken past
// what the own inflater reads, is Bad (Truncated); no input at all is an empty stream.
class FlateFallbackKernel final : public FilterKernel {
 public:
  Step step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last) override;

 private:
  enum class Mode : uint8_t { Zlib, Gather, Raw, Own, Done };
  Step mended(uint8_t* out, size_t room);
  void refill();
  Mode mode_ = Mode::Zlib;
  FlateAutoKernel first_;
  std::unique_ptr<FlateKernel> raw_;
  std::unique_ptr<InflateState> own_;
  Bytes kept_, spill_;
  size_t spill_at_ = 0, raw_at_ = 0;
  uint64_t given_ = 0, skip_ = 0;
  bool broken_ = false;
};

// A step that needs all of its input at once (an image decoder, a rule on the whole length):
// the input is gathered (read in place when it comes whole in one call), then `run` makes the
// output, given as it is read. No result is Bad (Rejected).
class WholeKernel final : public FilterKernel {
 public:
  using Run = std::function<std::optional<Bytes>(std::span<const uint8_t>)>;
  // `expect`: the input's size when known, room kept for it from the start.
  explicit WholeKernel(Run run, size_t expect = 0) : run_(std::move(run)), expect_(expect) {}
  Step step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last) override;
  // Output made and not yet given.
  size_t ready() const { return out_.size() - at_; }
  // Once the output is made and none of it given, moves it into `out`.
  bool hand_over(Bytes& out);

 private:
  Run run_;
  size_t expect_;
  Bytes in_, out_;
  size_t at_ = 0;
  bool ran_ = false;
};

// Failed: a stage's policy made its damaged data fail the whole chain.
enum class ChainStop : uint8_t { None, Limit, Damaged, Failed };

// What a stage's damaged data means to the model reading the chain.
enum class BadPolicy : uint8_t {
  Damaged,  // the stage ends there, what came before stands, and the chain says so
  Ends,     // forgiven: the stage's data just ends there
  Fails,    // the whole chain fails: what came before the damage still passes through the
            // stages after it, as far as they can take it without their data's end, then nothing
};

class ChainReader {
 public:
  struct Stage {
    std::unique_ptr<FilterKernel> kernel;
    uint64_t limit = UINT64_MAX;  // the most it may give
    // Asked at each bad step (with the kernel's state as it stands there); unset: Damaged.
    std::function<BadPolicy(const Step&)> on_bad;
    // At its limit, whether one byte more is sought to tell data cut there from data that ends
    // there; without, the stage and all before it read nothing more.
    bool probe = true;
  };
  ChainReader(std::span<const uint8_t> input, std::vector<Stage> stages);
  // Up to n decoded bytes into dst; 0 once the chain has given everything.
  size_t read(uint8_t* dst, size_t n);
  // The first stage that stopped before its data's end, and why (after read gave 0); a failure
  // anywhere outranks every other stop.
  ChainStop stop() const { return stop_; }
  // After read gave 0: runs what stands before a stage that ended ahead of its input over the
  // rest of that input, the output dropped, so that damage a stage's policy fails on still fails
  // the chain however early a later stage ended. Nothing behind a stage cut at its limit is run.
  void check_rest();
  size_t stopped_stage() const { return stopped_stage_; }
  // Runs the chain until its last stage has made its output, when that stage makes it whole, and
  // moves the output into `out` (empty) when it is within the stage's limit, the chain's end then
  // reached. False, with nothing given, otherwise: read as usual.
  bool take_whole(Bytes& out);
  // How stage i stopped, when it stopped before its data's end.
  ChainStop stop_of(size_t i) const { return st_[i].why; }

 private:
  struct Running {
    Stage s;
    uint64_t produced = 0;
    std::unique_ptr<uint8_t[]> buf;  // input from the stage before
    size_t at = 0, end = 0;
    bool up_done = false, done = false;
    bool cut = false;  // stopped at its limit with more to give (or not probed)
    ChainStop why = ChainStop::None;
  };
  // A bad step of stage i, as its policy has it; true when it fails the chain.
  bool bad(size_t i, const Step& s);
  size_t pull(size_t i, uint8_t* dst, size_t n);
  void stopped(size_t i, ChainStop why);
  std::span<const uint8_t> input_;
  size_t input_at_ = 0;
  std::vector<Running> st_;
  ChainStop stop_ = ChainStop::None;
  size_t stopped_stage_ = 0;
};

}  // namespace folaria::codec
