#include "pdf/syntax/filter.h"

#include <algorithm>
#include <cstring>

#include "pdf/codec/kernels.h"
#include "pdf/codec/predictor.h"
#include "pdf/syntax/xref.h"

namespace folaria::syntax {

namespace {
struct FilterNameEntry {
  std::string_view full, abbrev;
  PdfFilter f;
};
constexpr FilterNameEntry kFilterNames[] = {
    {"ASCIIHexDecode", "AHx", PdfFilter::AsciiHex},
    {"ASCII85Decode", "A85", PdfFilter::Ascii85},
    {"LZWDecode", "LZW", PdfFilter::Lzw},
    {"FlateDecode", "Fl", PdfFilter::Flate},
    {"RunLengthDecode", "RL", PdfFilter::RunLength},
    {"CCITTFaxDecode", "CCF", PdfFilter::CcittFax},
    {"JBIG2Decode", "", PdfFilter::Jbig2},
    {"DCTDecode", "DCT", PdfFilter::Dct},
    {"JPXDecode", "", PdfFilter::Jpx},
    {"Crypt", "", PdfFilter::Crypt},
};
}  // namespace

std::optional<PdfFilter> filter_from_name(ByteView name) {
  std::string_view n = as_text(name);
  for (const auto& e : kFilterNames)
    if (n == e.full || (!e.abbrev.empty() && n == e.abbrev)) return e.f;
  return std::nullopt;
}

std::string_view filter_name(PdfFilter f) { return kFilterNames[static_cast<size_t>(f)].full; }

// ---- filter lists ----

namespace {
std::optional<PdfName> name_from(const PdfDict& d, std::string_view key) {
  auto m = pdf_dict_get_name_or_ref(d, key);
  if (!m) return std::nullopt;
  return maybe_ref_resolve<ReadName>(std::move(*m), d.ctx);
}
}  // namespace

PdfFilterList filter_read_list(const PdfDict& d) {
  PdfFilterList out;
  DictRef single;
  std::optional<PdfArray> param_array;
  {
    std::optional<PdfObject> dp = pdf_dict_get_object(d, "DP");
    if (!dp) dp = pdf_dict_get_object(d, "DecodeParms");
    if (dp) {
      if (dp->index() == kArray) param_array = std::get<PdfArray>(*dp);
      if (dp->index() == kDict) single = std::get<DictRef>(*dp);
    }
  }
  std::optional<PdfName> one = name_from(d, "F");
  std::optional<PdfFilter> f1 = one ? filter_from_name(one->view()) : std::nullopt;
  if (!one) {
    one = name_from(d, "Filter");
    f1 = one ? filter_from_name(one->view()) : std::nullopt;
  }
  if (f1) {
    DictRef p = single;
    if (!p && param_array) {
      PdfArrayIter it(*param_array);
      auto first = it.next_object();
      if (first && first->index() == kDict) p = std::get<DictRef>(*first);
    }
    out.filters.push_back(*f1);
    out.params.push_back(p);
    return out;
  }
  std::optional<PdfArray> arr = pdf_dict_get_array(d, "F");
  if (!arr) arr = pdf_dict_get_array(d, "Filter");
  if (!arr) return out;
  std::optional<PdfArrayIter> pit;
  if (param_array) pit.emplace(*param_array);
  PdfReader r(arr->bytes, arr->len);
  bool first = true;
  while (true) {
    pdf_skip_ws_and_comments(r);
    if (r.at_end()) break;
    std::optional<PdfName> name;
    if (!arr->ctx.content()) {
      if (auto ref = pdf_parse_ref(r)) {
        name = resolve_chain<ReadName>(*ref, arr->ctx);
        if (!name) break;
      }
    }
    if (!name) {
      if (r.data[r.pos] != '/') break;
      name = pdf_parse_name(r);
      if (!name) break;
    }
    DictRef p;
    if (single) {
      if (first) p = single;
    } else if (pit) {
      auto e = pit->next_object();
      if (e && e->index() == kDict) p = std::get<DictRef>(*e);
    }
    first = false;
    if (auto f = filter_from_name(name->view())) {
      out.filters.push_back(*f);
      out.params.push_back(p);
    }
  }
  return out;
}

// ---- predictor parameters ----

PdfPredictorParams filter_read_predictor_params(const PdfDict* d) {
  PdfPredictorParams p;
  if (!d) return p;
  if (auto v = pdf_dict_get_u8(*d, "Predictor")) p.predictor = *v;
  if (auto v = pdf_dict_get_u8(*d, "Colors")) p.colors = *v;
  if (auto v = pdf_dict_get_u8(*d, "BitsPerComponent")) p.bits_per_component = *v;
  if (auto v = pdf_dict_get_u64(*d, "Columns")) p.columns = *v;
  if (auto v = pdf_dict_get_u8(*d, "EarlyChange")) p.early_change = *v;
  return p;
}

namespace {
uint64_t mul_sat(uint64_t a, uint64_t b) {
  if (a && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}
}  // namespace

std::optional<Bytes> filter_apply_predictor(Bytes in, const PdfPredictorParams& p) {
  if (p.predictor == 1) return in;
  uint64_t bits = mul_sat(mul_sat(p.colors, p.bits_per_component), p.columns);
  if (bits == 0) return std::nullopt;
  uint64_t row = bits == UINT64_MAX ? UINT64_MAX / 8 : (bits + 7) / 8;
  const bool png = p.predictor >= 10;
  uint64_t in_row = png ? row + 1 : row;
  if (row >= UINT64_MAX / 2 || in.size() < in_row) {
    if (in.size() < in_row) return Bytes();
  }
  const uint8_t bpc = p.bits_per_component;
  if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16) return std::nullopt;
  if (png) {
    size_t rows = in.size() / in_row;
    size_t rl = static_cast<size_t>(row);
    size_t bpp = std::max<size_t>(1, (static_cast<size_t>(p.colors) * bpc + 7) / 8);
    Bytes out(rows * rl);
    std::vector<uint8_t> zero(rl, 0);
    // The last short row made as one word, while rows go that way: read back from the output,
    // each row would wait for the row before it to be stored.
    uint64_t last_word = 0;
    bool have_last_word = false;
    for (size_t y = 0; y < rows; ++y) {
      const uint8_t* src = in.data() + y * in_row;
      uint8_t tag = src[0];
      ++src;
      uint8_t* dst = out.data() + y * rl;
      const uint8_t* up = y ? out.data() + (y - 1) * rl : zero.data();
      // Any row but a short Up row is read back from the output by the next.
      if (tag != 2) have_last_word = false;
      switch (tag) {
        case 2:
          if (y > 0 && rl >= 4 && rl <= 8 && in.size() - (src - in.data()) >= 8) {
            // A short row (an index stream's) as one word: bytes added without carries between
            // them. The word read from the row above ends within this row.
            uint64_t a, b;
            std::memcpy(&a, src, 8);
            if (have_last_word) {
              b = last_word;  // its bytes past the row add only into bytes past the row
            } else {
              std::memcpy(&b, up, 8);
            }
            const uint64_t low = 0x7F7F7F7F7F7F7F7Full;
            const uint64_t sum = ((a & low) + (b & low)) ^ ((a ^ b) & ~low);
            std::memcpy(dst, &sum, rl);
            last_word = sum;
            have_last_word = true;
            break;
          }
          have_last_word = false;
          [[fallthrough]];
        default:
          // An unknown tag leaves its row as it is.
          if (!codec::codec_png_unfilter_row(tag, src, up, dst, rl, bpp)) std::memcpy(dst, src, rl);
      }
    }
    return out;
  }
  if (p.predictor != 2) return std::nullopt;
  const size_t rl = static_cast<size_t>(row);
  const size_t rows = in.size() / rl;
  in.resize(rows * rl);
  const uint64_t samples = mul_sat(p.colors, p.columns);
  for (size_t y = 0; y < rows; ++y) {
    uint8_t* r = in.data() + y * rl;
    codec::codec_tiff_undo_row(r, rl, p.colors, samples, bpc);
    // Bits past a row's last sample come out clear.
    const uint64_t used = samples * bpc;
    if (bpc < 8 && used % 8) r[rl - 1] &= static_cast<uint8_t>(0xFF00 >> (used % 8));
  }
  return in;
}

// ---- stream filters ----
//
// Every filter is a stage that takes its input in pieces and passes its output on as it comes, to
// the next filter or to the caller, so that no filter of a chain holds its whole output. The image
// filters, and Flate when zlib rejects the data, need their whole input: they keep it (or read it
// in place when they are the first filter).

bool is_zlib_header(ByteView in) { return codec::codec_is_zlib_header(in.data(), in.size()); }

bool is_plain_zlib_header(ByteView in) {
  return codec::codec_is_plain_zlib_header(in.data(), in.size());
}

namespace {
class Stage;

// Where a stage's output goes: the next stage, the caller's sink or a buffer. It passes on at
// most `deliver` bytes and counts up to `stop` (in a chain one past `deliver`, so that a cut
// shows); a stage stops producing once its output is full.
struct Output {
  uint64_t deliver = kNoLimit, stop = kNoLimit, count = 0;
  std::optional<uint8_t>* error = nullptr;  // the chain's first failure
  Stage* next = nullptr;
  const std::function<void(ByteView)>* sink = nullptr;
  Bytes* buffer = nullptr;
  bool reuse = false;  // the buffer's storage is the caller's to reuse

  bool full() const;
  bool cut() const { return count > deliver; }
  uint64_t room() const { return stop - count; }
  void put(const uint8_t* p, size_t n);
  void put(Bytes&& b) {
    if (buffer && buffer->empty() && count == 0 && b.size() <= deliver && b.size() <= stop) {
      *buffer = std::move(b);
      count = buffer->size();
      return;
    }
    put(b.data(), b.size());
  }
};

class Stage {
 public:
  Output out;
  bool image = false;
  bool damaged = false;  // its data was broken or ended early (see StreamDecodeResult::damaged)
  virtual ~Stage() = default;
  // All of the stage's input at once (the first filter of a chain): stages that need it whole
  // read it in place.
  virtual bool take_whole(ByteView in) { return feed(in); }
  // The next piece of input; false when the filter fails.
  virtual bool feed(ByteView in) = 0;
  // The input has ended; false when the filter fails.
  virtual bool finish() = 0;
  // Whether the stage takes nothing more (its output, or a later one, is full).
  virtual bool saturated() const { return out.full(); }
  virtual bool cut() const { return out.cut(); }
};

bool Output::full() const {
  return count >= stop || (error && *error) || (next && next->saturated());
}

void Output::put(const uint8_t* p, size_t n) {
  if (n == 0) return;
  const uint64_t take = std::min<uint64_t>(n, stop - count);
  const uint64_t give = count < deliver ? std::min(take, deliver - count) : 0;
  count += take;
  if (!give) return;
  ByteView v(p, static_cast<size_t>(give));
  if (next) {
    if (!next->feed(v) && error && !*error) *error = next->image ? 0 : 1;
  } else if (sink) {
    (*sink)(v);
  } else if (buffer) {
    buffer->insert(buffer->end(), v.begin(), v.end());
  }
}

// A stage over one of the codec's kernels: its output passed on in pieces of its buffer, at most
// what the output has room for. The syntax layer's policy: damaged data fails the chain, except
// where `tolerated` says otherwise (given the kernel's state at the end of the input).
template <class K, size_t kBuffer = 16384>
class KernelStage : public Stage {
 protected:
  K k_;
  uint8_t buf_[kBuffer];

  // Runs the kernel over in; false when it found the data damaged.
  bool run(ByteView in, bool last) {
    size_t at = 0;
    while (!out.full()) {
      const size_t room = static_cast<size_t>(std::min<uint64_t>(sizeof buf_, out.room()));
      const codec::Step st = k_.step(in.data() + at, in.size() - at, buf_, room, last);
      at += st.used;
      if (st.end == codec::StepEnd::Bad && !tolerated(st)) {
        if (keeps_output_when_damaged()) out.put(buf_, st.made);
        return false;
      }
      out.put(buf_, st.made);
      if (st.end == codec::StepEnd::Bad) return true;
      if (st.end == codec::StepEnd::End) return last ? at_end() : true;
      if (st.end == codec::StepEnd::NeedInput) return true;
    }
    return true;
  }
  virtual bool tolerated(const codec::Step&) { return false; }
  // Whether what came before the damage in the same step is passed on.
  virtual bool keeps_output_when_damaged() const { return true; }
  virtual bool at_end() { return true; }

 public:
  template <class... A>
  explicit KernelStage(A&&... a) : k_(static_cast<A&&>(a)...) {}
  bool feed(ByteView in) override {
    if (k_.ended()) return true;
    return run(in, false);
  }
  bool finish() override {
    if (out.full()) return true;
    return run(ByteView(), true);
  }
};

// Bytes are passed on 4 KiB at a time; damaged data drops those of its piece not yet passed on.
class HexStage final : public KernelStage<codec::AsciiHexKernel, 4096> {
  bool keeps_output_when_damaged() const override { return false; }
};

// A 'z' inside a group ends the group first.
class Ascii85Stage final : public KernelStage<codec::Ascii85Kernel> {
 public:
  Ascii85Stage() : KernelStage(codec::Ascii85Options{.z_flushes_group = true}) {}
};

// A last code cut short ends the data without error.
using LzwStage = KernelStage<codec::LzwKernel>;

// A literal that the data cuts short is dropped (it is passed on only when whole); data that ends
// where a length or a run's byte is due fails.
class RunLengthStage final : public KernelStage<codec::RunLengthKernel> {
  bool tolerated(const codec::Step& st) override {
    return st.bad == codec::BadKind::Truncated && k_.in_literal();
  }
  bool at_end() override { return k_.ended(); }

 public:
  RunLengthStage() : KernelStage(true) {}
};

// The codec's zlib kernel, over input given whole or in pieces, into the stage's output: the
// syntax layer's buffer policy (a whole stream of unknown size through this thread's scratch
// space, a buffer it may write in place, or pieces to pass on).
class Zlib {
  std::unique_ptr<codec::FlateKernel> k_;

 public:
  enum class Rc : uint8_t { More, End, Failed };
  bool open(bool wrapped) {
    k_ = std::make_unique<codec::FlateKernel>(wrapped);
    return k_->ok();
  }
  void close() { k_.reset(); }
  // Inflates `in` (empty: drains what zlib holds) into out, after dropping the first `skip`
  // bytes, until the input is taken, the stream ends or fails, or out is full. `last`: no input
  // comes after this.
  Rc run(ByteView in, Output& out, bool last, uint64_t& skip) {
    constexpr size_t kChunk = 64 * 1024;
    // Input that comes in pieces is fed 32 KiB at a time; input given whole goes in at once, so
    // that zlib returns only when the output room is used up (at every return it copies up to
    // 32 KiB of output into its window).
    const size_t feed = last ? SIZE_MAX : size_t{32 * 1024};
    size_t at = 0;
    auto step = [&](uint8_t* dst, size_t room) {
      const size_t n = std::min(feed, in.size() - at);
      const codec::Step st = k_->step(in.data() + at, n, dst, room, last && at + n == in.size());
      at += st.used;
      return st;
    };
    // How a step ended, for the stage: None while more may be made from this input.
    auto ended = [&](const codec::Step& st, size_t got, size_t room) -> std::optional<Rc> {
      if (st.end == codec::StepEnd::End) return Rc::End;
      if (st.end == codec::StepEnd::Bad)
        return st.bad == codec::BadKind::Data ? Rc::Failed : Rc::More;  // else: wants more input
      if (got < room && at >= in.size()) return Rc::More;
      return std::nullopt;
    };
    std::unique_ptr<uint8_t[]> buf;
    if (Bytes* b = out.buffer; b && !out.next && !out.sink && skip == 0 && last && b->empty() &&
                               (b->capacity() == 0 || out.reuse) && out.count < out.deliver) {
      // A whole stream of unknown size into a new buffer (an object stream, a content stream):
      // its first 512 KiB through this thread's scratch space, copied out at their size.
      constexpr size_t kScratch = 512 * 1024;
      const size_t room =
          static_cast<size_t>(std::min<uint64_t>(kScratch, out.deliver - out.count));
      const codec::ScratchInflate first =
          codec::codec_inflate_to_scratch(*k_, in.data(), in.size(), at, room);
      const codec::Step& st = first.last;
      const size_t got = first.size;
      if (st.end != codec::StepEnd::End && got == room) {
        // More may come: room for page text's usual ratio, and doubling beyond.
        b->reserve(static_cast<size_t>(std::min<uint64_t>(
            out.deliver - out.count, std::max<uint64_t>(2 * uint64_t{room}, in.size() * 8ull))));
      }
      // A buffer reused stream after stream grows with room to spare, not by a few bytes each time.
      if (out.reuse && got > b->capacity()) b->reserve(got + got / 4);
      b->assign(first.data, first.data + got);
      out.count += got;
      if (auto rc = ended(st, got, room)) return *rc;
    }
    if (Bytes* b = out.buffer;
        b && skip == 0 && out.count < out.deliver && last && !in.empty() && !out.full()) {
      // Input given whole into a buffer, nothing dropped: straight into its storage, grown by the
      // codec's rule. (A piece of input behind another filter goes through the chunk buffer below:
      // growing for it would clear room the size of the output so far for a few bytes.)
      const size_t have = b->size();
      const codec::Step st = codec::codec_run_whole(*k_, in.data() + at, in.size() - at, *b,
                                                    have + (out.deliver - out.count));
      at += st.used;
      out.count += b->size() - have;
      if (st.end == codec::StepEnd::OutputFull) {
        // At the limit with more to come: the byte past it shows the cut.
        out.count += std::min<uint64_t>(1, out.stop - out.count);
        return Rc::More;
      }
      if (st.end == codec::StepEnd::End) return Rc::End;
      if (st.end == codec::StepEnd::Bad && st.bad == codec::BadKind::Data) return Rc::Failed;
      return Rc::More;
    }
    while (!out.full()) {
      // Elsewhere through a chunk buffer.
      if (!buf) buf.reset(new uint8_t[kChunk]);
      const codec::Step st = step(buf.get(), kChunk);
      const size_t got = st.made;
      const size_t s = static_cast<size_t>(std::min<uint64_t>(skip, got));
      skip -= s;
      out.put(buf.get() + s, got - s);
      if (auto rc = ended(st, got, kChunk)) return *rc;
      if (st.end == codec::StepEnd::NeedInput && got == 0 && at >= in.size()) return Rc::More;
    }
    return Rc::More;
  }
};

// Flate: zlib as the input comes; when zlib rejects the data, raw deflate and then the own
// inflater over the whole input, passing on only what zlib had not yet given (they give the same
// bytes up to the damage).
class FlateStage final : public Stage {
  Zlib z_;
  enum class Mode : uint8_t { Start, Zlib, Done, Fallback } mode_ = Mode::Start;
  ByteView whole_;
  bool have_whole_ = false;
  Bytes kept_;  // the input so far, when it is not known whole

  ByteView input() const { return have_whole_ ? whole_ : ByteView(kept_); }
  // A plain zlib header (no dictionary, a window zlib accepts) is read here and the deflate data
  // after it inflated raw: zlib would also sum the output for the trailer's check, a fifth of its
  // time, and data whose check fails is decoded whole by the fallback all the same. Answers how
  // many bytes of the input zlib is not given.
  size_t start() {
    ByteView in = input();
    const bool plain = is_plain_zlib_header(in);
    mode_ = z_.open(!plain) ? Mode::Zlib : Mode::Fallback;
    return plain ? 2 : 0;
  }
  void step(ByteView piece, bool last) {
    uint64_t skip = 0;
    const Zlib::Rc rc = z_.run(piece, out, last, skip);
    if (rc == Zlib::Rc::End) {
      mode_ = Mode::Done;
      z_.close();
      kept_ = Bytes();
    } else if (rc == Zlib::Rc::Failed) {
      mode_ = Mode::Fallback;
      z_.close();
    }
  }
  // A whole stream with a plain zlib header into a new buffer (a cross-reference or object
  // stream, most content): the own inflater, which is faster than zlib on such streams, straight
  // into the buffer. Data it finds damaged is left to zlib from the start, as any other stream;
  // the bytes are the same up to the damage. False when it was left so.
  bool whole_by_own_inflater() {
    Bytes* b = out.buffer;
    ByteView in = input();
    if (!have_whole_ || !b || out.next || out.sink || out.count != 0 || !b->empty() ||
        (b->capacity() != 0 && !out.reuse) || out.deliver > out.stop || !is_plain_zlib_header(in))
      return false;
    InflateState st = InflateState::whole_after_header();
    // One byte beyond what is delivered tells a stream cut at its limit from one that ends there.
    const uint64_t want64 = out.stop > out.deliver ? out.deliver + 1 : out.deliver;
    const size_t want = want64 >= SIZE_MAX - kInflateOverrun ? SIZE_MAX - kInflateOverrun
                                                             : static_cast<size_t>(want64);
    // Room for text's usual ratio at first, doubled while the stream goes on: each step fills the
    // room there is and no more, so that no storage beyond the output is written (left to itself
    // the inflater would grow a vector of unknown size by doubling it, and write zeros ahead).
    b->reserve(std::min(want, in.size() * 8 + 4096) + kInflateOverrun);
    while (true) {
      const size_t target = std::min(want, b->capacity() - kInflateOverrun);
      inflate_stream_step(st, in, *b, target);
      if (st.finished || st.damaged || target == want) break;
      b->reserve(b->capacity() * 2);
    }
    if (st.damaged) {
      // zlib starts again into storage of its own choosing; a buffer given to be reused keeps
      // its storage.
      if (out.reuse)
        b->clear();
      else
        Bytes().swap(*b);
      return false;
    }
    out.count = b->size();
    if (b->size() > out.deliver) b->resize(static_cast<size_t>(out.deliver));
    // Data that hardly compresses leaves most of the room made for text unused, and the bytes
    // may be kept long (fonts, object streams): they are moved to storage of their size.
    if (!out.reuse && b->capacity() > 2 * b->size() + 4096) b->shrink_to_fit();
    mode_ = Mode::Done;
    kept_ = Bytes();
    return true;
  }
  // False when the data ends before the stream does, or is broken.
  bool fallback() {
    ByteView in = input();
    uint64_t skip = out.count;
    {
      Zlib raw;
      Zlib::Rc rc = Zlib::Rc::Failed;
      if (raw.open(false) && (rc = raw.run(in, out, true, skip)) != Zlib::Rc::Failed)
        return rc == Zlib::Rc::End || out.full();
    }
    InflateState st = InflateState::for_input(in);
    Bytes chunk;
    while (!out.full()) {
      chunk.clear();
      inflate_stream_step(st, in, chunk, 64 * 1024);
      if (chunk.empty()) break;
      const size_t s = static_cast<size_t>(std::min<uint64_t>(skip, chunk.size()));
      skip -= s;
      out.put(chunk.data() + s, chunk.size() - s);
    }
    return out.full() || !st.damaged;
  }

 public:
  bool take_whole(ByteView in) override {
    whole_ = in;
    have_whole_ = true;
    return true;
  }
  bool feed(ByteView in) override {
    if (mode_ == Mode::Done || out.full()) return true;
    if (!have_whole_) kept_.insert(kept_.end(), in.begin(), in.end());
    if (mode_ == Mode::Start) {
      // The first two bytes tell whether the data has a plain zlib header.
      if (kept_.size() < 2) return true;
      const size_t from = start();
      if (mode_ == Mode::Zlib) step(ByteView(kept_).subspan(from), false);
    } else if (mode_ == Mode::Zlib) {
      step(in, false);
    }
    return true;
  }
  bool finish() override {
    if (mode_ == Mode::Done || out.full()) return true;
    if (mode_ == Mode::Start) {
      if (input().empty() || whole_by_own_inflater()) return true;
      const size_t from = start();
      if (mode_ == Mode::Zlib) step(input().subspan(from), true);
    } else if (mode_ == Mode::Zlib) {
      step(ByteView(), true);
    }
    // The data ended before the stream did, or was broken past what the inflaters mend.
    if (mode_ == Mode::Zlib && !out.full()) damaged = true;
    if (mode_ == Mode::Fallback && !out.full()) damaged = !fallback();
    return true;
  }
};

// An LZW or Flate stage whose output goes through the predictor: gathered (the predictor works
// on rows, and Flate's last filter may turn out to be without row tags), then undone at the end.
class PredictorStage final : public Stage {
  std::unique_ptr<Stage> inner_;
  PdfPredictorParams pp_;
  uint32_t tagless_height_;  // Flate as the last filter of an image: its height, else 0
  Bytes rows_;

 public:
  PredictorStage(std::unique_ptr<Stage> inner, const PdfPredictorParams& pp, uint32_t tagless,
                 uint64_t step, uint64_t reserve)
      : inner_(std::move(inner)), pp_(pp), tagless_height_(tagless) {
    inner_->out.deliver = step;
    inner_->out.stop = step + 1;
    inner_->out.buffer = &rows_;
    if (reserve) rows_.reserve(static_cast<size_t>(reserve));
  }
  bool take_whole(ByteView in) override {
    inner_->out.error = out.error;
    return inner_->take_whole(in);
  }
  bool feed(ByteView in) override {
    inner_->out.error = out.error;
    return inner_->feed(in);
  }
  bool finish() override {
    if (!inner_->finish()) return false;
    damaged = inner_->damaged;
    bool skip = false;
    if (tagless_height_ && pp_.predictor >= 10 &&
        (pp_.bits_per_component == 1 || pp_.bits_per_component == 2 ||
         pp_.bits_per_component == 4 || pp_.bits_per_component == 8 ||
         pp_.bits_per_component == 16)) {
      const uint64_t bits = mul_sat(mul_sat(pp_.colors, pp_.bits_per_component), pp_.columns);
      if (bits && bits != UINT64_MAX && mul_sat((bits + 7) / 8, tagless_height_) == rows_.size())
        skip = true;
    }
    if (skip) {
      out.put(std::move(rows_));
      return true;
    }
    std::optional<Bytes> r = filter_apply_predictor(std::move(rows_), pp_);
    if (!r) return false;
    out.put(std::move(*r));
    return true;
  }
  bool saturated() const override { return inner_->out.full(); }
  bool cut() const override { return inner_->cut() || out.cut(); }
};

class ImageStage final : public Stage {
  PdfFilter f_;
  const DictRef& params_;
  const PdfDict& dict_;
  const ImageDecodeHint& hint_;
  uint64_t step_;
  DecodeContext& ctx_;
  ByteView whole_;
  bool have_whole_ = false;
  Bytes kept_;

 public:
  std::optional<StreamImageInfo> info;
  ImageStage(PdfFilter f, const DictRef& params, const PdfDict& dict, const ImageDecodeHint& hint,
             uint64_t step, DecodeContext& ctx)
      : f_(f), params_(params), dict_(dict), hint_(hint), step_(step), ctx_(ctx) {
    image = true;
  }
  bool take_whole(ByteView in) override {
    whole_ = in;
    have_whole_ = true;
    return true;
  }
  bool feed(ByteView in) override {
    kept_.insert(kept_.end(), in.begin(), in.end());
    return true;
  }
  bool finish() override {
    std::optional<Bytes> r = filter_decode_image(f_, params_, dict_, have_whole_ ? whole_ : kept_,
                                                 hint_, step_, info, ctx_);
    if (!r) return false;
    out.put(std::move(*r));
    return true;
  }
};

// Runs one stage alone over all of `in`, its output cut at limit.
std::optional<Bytes> run_alone(Stage& s, ByteView in, uint64_t limit, uint64_t reserve = 0) {
  Bytes out;
  if (reserve) out.reserve(static_cast<size_t>(std::min(reserve, limit)));
  std::optional<uint8_t> error;
  s.out.deliver = s.out.stop = limit;
  s.out.buffer = &out;
  s.out.error = &error;
  if (!s.take_whole(in) || !s.finish() || error) return std::nullopt;
  return out;
}
}  // namespace

std::optional<Bytes> decode_ascii_hex(ByteView in) {
  HexStage s;
  return run_alone(s, in, kNoLimit, in.size() / 2);
}

std::optional<Bytes> decode_ascii85(ByteView in, uint64_t limit) {
  if (limit == 0) return Bytes();
  Ascii85Stage s;
  return run_alone(s, in, limit, in.size() / 5 * 4);
}

std::optional<Bytes> decode_lzw(ByteView in, uint8_t early_change, uint64_t limit) {
  LzwStage s(early_change);
  return run_alone(s, in, limit);
}

std::optional<Bytes> decode_run_length(ByteView in, uint64_t limit) {
  if (limit == 0) return Bytes();
  RunLengthStage s;
  return run_alone(s, in, limit);
}

Bytes decode_flate(ByteView in, uint64_t limit, uint64_t expected) {
  FlateStage s;
  // Never more than deflate could make of the input (1032:1); with no size known, the inflater
  // finds the room itself.
  const uint64_t most = std::min(limit, uint64_t(in.size()) * 1032 + 64);
  return *run_alone(s, in, limit, expected ? std::min(expected, most) : 0);
}

bool decode_flate_streamed(ByteView in, uint64_t limit, const std::function<void(ByteView)>& sink) {
  FlateStage s;
  std::optional<uint8_t> error;
  s.out.deliver = limit;
  // One byte past the limit tells whether the data held more.
  s.out.stop = limit == kNoLimit ? limit : limit + 1;
  s.out.sink = &sink;
  s.out.error = &error;
  s.take_whole(in);
  s.finish();
  return s.out.cut();
}

// ---- the chain ----

namespace {
StreamDecodeResult run_chain(const PdfDict& dict, ByteView data, const ImageDecodeHint& hint,
                             uint64_t limit, DecodeContext& ctx,
                             const std::function<void(ByteView)>* sink, Bytes* into = nullptr) {
  StreamDecodeResult res;
  PdfFilterList fl = filter_read_list(dict);
  std::vector<std::unique_ptr<Stage>> stages;
  std::optional<uint8_t> error;
  for (size_t i = 0; i < fl.filters.size(); ++i) {
    PdfFilter f = fl.filters[i];
    if (f == PdfFilter::Crypt) continue;
    const bool last = i + 1 == fl.filters.size();
    uint64_t step = kStepLimit;
    if (last && hint.bits_per_component && hint.component_count && hint.width && hint.height) {
      // The bilevel filters give a byte per pixel unless packed output is asked for.
      const bool bilevel = f == PdfFilter::CcittFax || f == PdfFilter::Jbig2;
      const uint64_t sample_bits =
          bilevel && !hint.one_bit_per_pixel ? 8 : uint64_t{*hint.bits_per_component};
      uint64_t bits = mul_sat(mul_sat(hint.width, sample_bits), *hint.component_count);
      uint64_t rowb = bits == UINT64_MAX ? UINT64_MAX : (bits + 7) / 8;
      uint64_t sz = mul_sat(mul_sat(2, hint.height), rowb);
      step = std::min<uint64_t>(sz, kImageStepLimit);
    }
    step = std::min(step, limit);
    // Stream filters run one byte past the step so that a cut shows; the cut comes before any
    // predictor, which then sees exactly the bytes it always did.
    const uint64_t probe = step + 1;
    const DictRef& params = fl.params[i];
    std::unique_ptr<Stage> s;
    switch (f) {
      case PdfFilter::AsciiHex:
        s = std::make_unique<HexStage>();
        break;
      case PdfFilter::Ascii85:
        s = std::make_unique<Ascii85Stage>();
        break;
      case PdfFilter::RunLength:
        s = std::make_unique<RunLengthStage>();
        break;
      case PdfFilter::Lzw:
      case PdfFilter::Flate: {
        PdfPredictorParams pp = filter_read_predictor_params(params.get());
        if (f == PdfFilter::Lzw)
          s = std::make_unique<LzwStage>(pp.early_change);
        else
          s = std::make_unique<FlateStage>();
        // An image's rows (each with its predictor tag byte) give the size to expect.
        uint64_t expected = 0;
        if (last && hint.bits_per_component && hint.component_count && hint.width && hint.height) {
          uint64_t bits =
              mul_sat(mul_sat(hint.width, *hint.bits_per_component), *hint.component_count);
          uint64_t rowb = bits == UINT64_MAX ? UINT64_MAX : (bits + 7) / 8 + (pp.predictor >= 10);
          expected = std::min(mul_sat(hint.height, rowb), step);
        }
        if (pp.predictor != 1) {
          const uint32_t tagless = f == PdfFilter::Flate && last ? hint.height : 0;
          s = std::make_unique<PredictorStage>(std::move(s), pp, tagless, step, expected);
        } else if (last && !sink && expected) {
          res.owned.reserve(static_cast<size_t>(expected));
        }
        break;
      }
      case PdfFilter::CcittFax:
      case PdfFilter::Jbig2:
      case PdfFilter::Dct:
      case PdfFilter::Jpx:
        s = std::make_unique<ImageStage>(f, params, dict, hint, step, ctx);
        break;
      case PdfFilter::Crypt:
        break;
    }
    s->out.deliver = step;
    // A step of 0 reads nothing of ASCII85 and run-length data.
    s->out.stop =
        s->image
            ? kNoLimit
            : (step == 0 && (f == PdfFilter::Ascii85 || f == PdfFilter::RunLength) ? 0 : probe);
    s->out.error = &error;
    if (!stages.empty()) stages.back()->out.next = s.get();
    stages.push_back(std::move(s));
  }
  if (stages.empty()) {
    res.is_borrowed = true;
    res.borrowed = data;
    if (sink && !data.empty()) (*sink)(data);
    return res;
  }
  if (sink) {
    stages.back()->out.sink = sink;
  } else if (into) {
    stages.back()->out.buffer = into;
    stages.back()->out.reuse = true;
  } else {
    stages.back()->out.buffer = &res.owned;
  }
  auto code = [&](const Stage& s) { return s.image ? uint8_t{0} : uint8_t{1}; };
  if (!stages[0]->take_whole(data) && !error) error = code(*stages[0]);
  for (auto& s : stages) {
    if (error) break;
    if (!s->finish() && !error) error = code(*s);
  }
  if (error) {
    StreamDecodeResult e;
    e.error = error;
    return e;
  }
  for (const auto& s : stages) {
    res.cut = res.cut || s->cut();
    res.damaged = res.damaged || s->damaged;
  }
  if (stages.back()->image) res.image = static_cast<ImageStage&>(*stages.back()).info;
  return res;
}
}  // namespace

StreamDecodeResult filter_decode_chain(const PdfDict& dict, ByteView data,
                                       const ImageDecodeHint& hint, uint64_t limit) {
  return filter_decode_chain(dict, data, hint, limit, thread_decode_context());
}

StreamDecodeResult filter_decode_chain(const PdfDict& dict, ByteView data,
                                       const ImageDecodeHint& hint, uint64_t limit,
                                       DecodeContext& ctx) {
  return run_chain(dict, data, hint, limit, ctx, nullptr);
}

StreamDecodeResult filter_decode_chain_streamed(const PdfDict& dict, ByteView data,
                                                const ImageDecodeHint& hint, uint64_t limit,
                                                DecodeContext& ctx,
                                                const std::function<void(ByteView)>& sink) {
  return run_chain(dict, data, hint, limit, ctx, &sink);
}

bool filter_decode_chain_into(const PdfDict& dict, ByteView data, uint64_t limit, Bytes& out) {
  out.clear();
  StreamDecodeResult r =
      run_chain(dict, data, ImageDecodeHint{}, limit, thread_decode_context(), nullptr, &out);
  if (!r.ok()) {
    out.clear();
    return false;
  }
  if (r.is_borrowed) out.assign(r.borrowed.begin(), r.borrowed.end());
  return true;
}

namespace {
// Run-length data read by the content chain as the push chain reads it: data that ends where a
// length or a run's byte is due is damaged; a literal cut short is dropped.
class ChainRunLength final : public codec::FilterKernel {
  codec::RunLengthKernel k_{true};

 public:
  codec::Step step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last) override {
    codec::Step st = k_.step(in, n, out, room, last);
    if (st.end == codec::StepEnd::Bad && k_.in_literal()) {
      st.end = codec::StepEnd::End;
    } else if (st.end == codec::StepEnd::End && !k_.ended()) {
      st.end = codec::StepEnd::Bad;
      st.bad = codec::BadKind::Truncated;
    }
    return st;
  }
};
}  // namespace

namespace {
// The rows filter_apply_predictor undoes, for the predictor as a stage: the same rows, the same
// failures (a failure once a whole row has come, as a shorter input gives no rows and no failure).
codec::PredictorKernel::Rows predictor_rows(const PdfPredictorParams& p) {
  codec::PredictorKernel::Rows r;
  const uint64_t bits = mul_sat(mul_sat(p.colors, p.bits_per_component), p.columns);
  if (bits == 0) {
    r.png = false;
    r.row = 0;
    r.fails_at_row = true;
    return r;
  }
  r.row = bits == UINT64_MAX ? UINT64_MAX / 8 : (bits + 7) / 8;
  r.png = p.predictor >= 10;
  r.bpc = p.bits_per_component;
  r.colors = p.colors;
  r.samples = mul_sat(p.colors, p.columns);
  r.bpp = std::max<uint64_t>(1, (uint64_t{p.colors} * r.bpc + 7) / 8);
  const unsigned b = r.bpc;
  r.fails_at_row =
      !(b == 1 || b == 2 || b == 4 || b == 8 || b == 16) || (!r.png && p.predictor != 2);
  return r;
}
}  // namespace

std::unique_ptr<codec::ChainReader> filter_chain_reader(const PdfDict& dict, ByteView data,
                                                        uint64_t limit,
                                                        std::vector<PdfFilter>& stages) {
  const PdfFilterList fl = filter_read_list(dict);
  std::vector<codec::ChainReader::Stage> chain;
  stages.clear();
  const uint64_t step = std::min(kStepLimit, limit);
  for (size_t i = 0; i < fl.filters.size(); ++i) {
    const PdfFilter f = fl.filters[i];
    codec::ChainReader::Stage st;
    st.limit = step;
    switch (f) {
      case PdfFilter::Crypt:
        continue;
      case PdfFilter::AsciiHex:
        st.kernel = std::make_unique<codec::KernelOf<codec::AsciiHexKernel>>();
        break;
      case PdfFilter::Ascii85:
        st.kernel = std::make_unique<codec::KernelOf<codec::Ascii85Kernel>>(
            codec::Ascii85Options{.z_flushes_group = true});
        break;
      case PdfFilter::RunLength:
        st.kernel = std::make_unique<ChainRunLength>();
        break;
      case PdfFilter::Lzw:
      case PdfFilter::Flate: {
        const PdfPredictorParams pp = filter_read_predictor_params(fl.params[i].get());
        if (f == PdfFilter::Lzw)
          st.kernel = std::make_unique<codec::KernelOf<codec::LzwKernel>>(pp.early_change);
        else
          st.kernel = std::make_unique<codec::FlateAutoKernel>();
        if (pp.predictor != 1) {
          // The predictor is a stage of its own, after its filter and named as it.
          chain.push_back(std::move(st));
          stages.push_back(f);
          st.limit = step;
          st.kernel =
              std::make_unique<codec::KernelOf<codec::PredictorKernel>>(predictor_rows(pp), step);
        }
        break;
      }
      default:
        return nullptr;
    }
    chain.push_back(std::move(st));
    stages.push_back(f);
  }
  if (chain.empty()) return nullptr;
  return std::make_unique<codec::ChainReader>(data, std::move(chain));
}

namespace {
StreamDecodeResult decode_stream(const PdfStream& s, uint64_t limit, DecodeContext& ctx) {
  RawData raw = pdf_stream_raw_data(s);
  StreamDecodeResult r = filter_decode_chain(*s.dict, raw.view, ImageDecodeHint{}, limit, ctx);
  r.image.reset();
  if (r.ok() && r.is_borrowed && raw.owned) {
    r.owned = Bytes(r.borrowed.begin(), r.borrowed.end());
    r.is_borrowed = false;
    r.borrowed = ByteView();
  }
  return r;
}
}  // namespace

StreamDecodeResult pdf_stream_decode(const PdfStream& s, DecodeContext& ctx) {
  return decode_stream(s, kNoLimit, ctx);
}
StreamDecodeResult pdf_stream_decode(const PdfStream& s) {
  return decode_stream(s, kNoLimit, thread_decode_context());
}
StreamDecodeResult pdf_stream_decode_limited(const PdfStream& s, uint64_t limit,
                                             DecodeContext& ctx) {
  return decode_stream(s, limit, ctx);
}
StreamDecodeResult pdf_stream_decode_limited(const PdfStream& s, uint64_t limit) {
  return decode_stream(s, limit, thread_decode_context());
}

}  // namespace folaria::syntax
