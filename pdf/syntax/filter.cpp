#include "pdf/syntax/filter.h"

#include <algorithm>
#include <cstring>
#include <deque>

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

namespace {
// The predictor's rows, whole or as a stage of a chain: parameters that allow no row fail once a
// whole row has come (a shorter input gives no rows and no failure).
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

// The predictor undone over bytes that `owned`, when given, holds (taken as they are when there
// is none to undo).
std::optional<Bytes> apply_predictor(ByteView in, const PdfPredictorParams& p, Bytes* owned) {
  if (p.predictor == 1) return owned ? std::move(*owned) : Bytes(in.begin(), in.end());
  Bytes out;
  if (codec::codec_undo_predictor(predictor_rows(p), in.data(), in.size(), out).end ==
      codec::StepEnd::Bad)
    return std::nullopt;
  return out;
}
}  // namespace

std::optional<Bytes> filter_apply_predictor(Bytes in, const PdfPredictorParams& p) {
  return apply_predictor(in, p, &in);
}

// ---- stream filters ----
//
// Every filter is one of the codec's kernels, a stage of a chain read from its end. What this
// layer adds is its policy: damaged data of a stream filter fails the chain (code 1), save a
// run-length literal and a last LZW code cut short, which just end it; Flate mends what zlib
// rejects and marks the rest damaged; an image filter takes its input whole and fails with code 0.

bool is_zlib_header(ByteView in) { return codec::codec_is_zlib_header(in.data(), in.size()); }

bool is_plain_zlib_header(ByteView in) {
  return codec::codec_is_plain_zlib_header(in.data(), in.size());
}

namespace {
using codec::BadPolicy;
using codec::ChainReader;
using codec::ChainStop;

// ASCIIHex as the whole decode reads it: its bytes are passed on 4 KiB at a time, and damaged
// data drops those of its piece not yet passed on.
class ChainAsciiHex final : public codec::FilterKernel {
  codec::AsciiHexKernel k_;

 public:
  codec::Step step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last) override {
    codec::Step st = k_.step(in, n, out, std::min<size_t>(room, 4096), last);
    if (st.end == codec::StepEnd::Bad) st.made = 0;
    return st;
  }
};

// Run-length data as the chains read it: data that ends where a length or a run's byte is due is
// damaged; a literal cut short is dropped and ends the data.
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

// LZW as the chains read it: data whose input ends before its end-of-data code is cut (what came
// before stands, and the chain says so); a bad code fails a whole decode.
class ChainLzw final : public codec::FilterKernel {
  codec::LzwKernel k_;

 public:
  explicit ChainLzw(uint32_t early) : k_(early) {}
  codec::Step step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last) override {
    codec::Step st = k_.step(in, n, out, room, last);
    if (st.end == codec::StepEnd::End && !k_.end_code_seen()) {
      st.end = codec::StepEnd::Bad;
      st.bad = codec::BadKind::Truncated;
    }
    return st;
  }
};

// The bytes of an image row of `width` samples of `bits` bits, `comps` to a pixel, when given.
uint64_t row_bytes(uint64_t width, uint64_t bits, uint64_t comps) {
  const uint64_t b = mul_sat(mul_sat(width, bits), comps);
  return b == UINT64_MAX ? UINT64_MAX : (b + 7) / 8;
}

// Whether Flate data with PNG predictor parameters may turn out to carry no row tags: the last
// filter of an image whose height is known, with a sample size the predictor takes.
bool may_be_tagless(const PdfPredictorParams& pp, uint32_t height) {
  const unsigned b = pp.bits_per_component;
  return height && pp.predictor >= 10 && (b == 1 || b == 2 || b == 4 || b == 8 || b == 16);
}

// The rows of a Flate image as a whole: without a tag byte each (exactly the image's rows) they
// stand as they are, else the predictor is undone.
std::optional<Bytes> tagless_or_predicted(std::span<const uint8_t> in, const PdfPredictorParams& pp,
                                          uint32_t height) {
  const uint64_t row = row_bytes(pp.columns, pp.bits_per_component, pp.colors);
  if (row && row != UINT64_MAX && mul_sat(row, height) == in.size())
    return Bytes(in.begin(), in.end());
  return apply_predictor(ByteView(in), pp, nullptr);
}

// The stages of a filter list, as the whole decode (`whole`) or the content reader reads them.
struct ChainPlan {
  std::vector<ChainReader::Stage> stages;
  std::vector<PdfFilter> filters;  // each stage's filter (a predictor's stage is its filter's)
  std::vector<bool> image;         // whether a stage is an image filter's (failure code 0)
  uint64_t expected = 0;           // the size of an image's rows out of Flate or LZW, when known
  bool unsupported = false;        // an image filter, which the content reader cannot read
  std::optional<StreamImageInfo>* last_info = nullptr;  // the last image stage's facts
  bool lone_flate() const { return stages.size() == 1 && filters[0] == PdfFilter::Flate; }
};

// What the image stages need beside their input; it outlives the chain.
struct ImageCall {
  const PdfDict& dict;
  const ImageDecodeHint& hint;
  DecodeContext& ctx;
  std::deque<std::optional<StreamImageInfo>> infos = {};  // each image stage's facts
};

ChainPlan plan_chain(const PdfFilterList& fl, uint64_t limit, ImageCall* images) {
  ChainPlan plan;
  const bool whole = images != nullptr;
  auto add = [&](std::unique_ptr<codec::FilterKernel> k, PdfFilter f, uint64_t step, bool strict,
                 bool image = false) {
    ChainReader::Stage st;
    st.kernel = std::move(k);
    st.limit = step;
    if (whole && strict) st.on_bad = [](const codec::Step&) { return BadPolicy::Fails; };
    plan.stages.push_back(std::move(st));
    plan.filters.push_back(f);
    plan.image.push_back(image);
  };
  for (size_t i = 0; i < fl.filters.size(); ++i) {
    const PdfFilter f = fl.filters[i];
    if (f == PdfFilter::Crypt) continue;
    const bool last = i + 1 == fl.filters.size();
    const ImageDecodeHint* hint = whole ? &images->hint : nullptr;
    const bool sized = last && hint && hint->bits_per_component && hint->component_count &&
                       hint->width && hint->height;
    uint64_t step = kStepLimit;
    if (sized) {
      // The bilevel filters give a byte per pixel unless packed output is asked for.
      const bool bilevel = f == PdfFilter::CcittFax || f == PdfFilter::Jbig2;
      const uint64_t sample_bits =
          bilevel && !hint->one_bit_per_pixel ? 8 : uint64_t{*hint->bits_per_component};
      const uint64_t rowb = row_bytes(hint->width, sample_bits, *hint->component_count);
      step = std::min<uint64_t>(mul_sat(mul_sat(2, hint->height), rowb), kImageStepLimit);
      if (f == PdfFilter::Flate || f == PdfFilter::Lzw)
        plan.expected = std::min(mul_sat(hint->height, rowb), step);
    }
    step = std::min(step, limit);
    const DictRef& params = fl.params[i];
    switch (f) {
      case PdfFilter::AsciiHex:
        if (whole)
          add(std::make_unique<ChainAsciiHex>(), f, step, true);
        else
          add(std::make_unique<codec::KernelOf<codec::AsciiHexKernel>>(), f, step, true);
        break;
      case PdfFilter::Ascii85:
        add(std::make_unique<codec::KernelOf<codec::Ascii85Kernel>>(
                codec::Ascii85Options{.z_flushes_group = true}),
            f, step, true);
        break;
      case PdfFilter::RunLength:
        add(std::make_unique<ChainRunLength>(), f, step, true);
        break;
      case PdfFilter::Lzw:
      case PdfFilter::Flate: {
        const PdfPredictorParams pp = filter_read_predictor_params(params.get());
        if (f == PdfFilter::Lzw) {
          add(std::make_unique<ChainLzw>(pp.early_change), f, step, false);
          if (whole)
            plan.stages.back().on_bad = [](const codec::Step& s) {
              return s.bad == codec::BadKind::Truncated ? BadPolicy::Damaged : BadPolicy::Fails;
            };
        } else if (whole)
          add(std::make_unique<codec::FlateFallbackKernel>(), f, step, false);
        else
          add(std::make_unique<codec::FlateAutoKernel>(), f, step, false);
        if (pp.predictor == 1) break;
        // The predictor is a stage of its own, after its filter and named as it.
        const uint32_t height = f == PdfFilter::Flate && last && hint ? hint->height : 0;
        if (may_be_tagless(pp, height)) {
          // Room for the rows with their tags, as an image's facts give them.
          const uint64_t tagged = std::min(
              mul_sat(height, row_bytes(pp.columns, pp.bits_per_component, pp.colors) + 1), step);
          add(std::make_unique<codec::WholeKernel>(
                  [pp, height](std::span<const uint8_t> in) {
                    return tagless_or_predicted(in, pp, height);
                  },
                  static_cast<size_t>(tagged)),
              f, step, true);
        } else {
          add(std::make_unique<codec::KernelOf<codec::PredictorKernel>>(predictor_rows(pp), step),
              f, step, true);
        }
        break;
      }
      case PdfFilter::CcittFax:
      case PdfFilter::Jbig2:
      case PdfFilter::Dct:
      case PdfFilter::Jpx: {
        if (!whole) {
          plan.unsupported = true;
          return plan;
        }
        std::optional<StreamImageInfo>& info = images->infos.emplace_back();
        plan.last_info = &info;
        add(std::make_unique<codec::WholeKernel>(
                [f, &params, images, step, &info](std::span<const uint8_t> in) {
                  return filter_decode_image(f, params, images->dict, ByteView(in), images->hint,
                                             step, info, images->ctx);
                }),
            f, step, true, true);
        break;
      }
      case PdfFilter::Crypt:
        break;
    }
    // A step of 0 reads nothing of ASCII85 and run-length data.
    if (whole && step == 0 && (f == PdfFilter::Ascii85 || f == PdfFilter::RunLength))
      plan.stages.back().probe = false;
  }
  return plan;
}

// A whole Flate stream with a plain zlib header into an empty buffer (an object stream, most
// content, fonts): the own inflater, which is faster than zlib on such streams,
// straight into the buffer, at most `deliver` bytes kept. `probe`: one byte more tells a stream cut
// at its limit (`cut`) from one that ends there. Data it finds damaged is left to the chain from
// the start; the bytes are the same up to the damage. False when it was left so.
bool inflate_whole(ByteView in, Bytes& b, bool reuse, uint64_t deliver, bool probe, bool& cut) {
  InflateState st = InflateState::whole_after_header();
  const uint64_t want64 = probe && deliver != kNoLimit ? deliver + 1 : deliver;
  const size_t want = want64 >= SIZE_MAX - kInflateOverrun ? SIZE_MAX - kInflateOverrun
                                                           : static_cast<size_t>(want64);
  // Room for text's usual ratio at first, doubled while the stream goes on: each step fills the
  // room there is and no more, so that no storage beyond the output is written (left to itself
  // the inflater would grow a vector of unknown size by doubling it, and write zeros ahead).
  b.reserve(std::min(want, in.size() * 8 + 4096) + kInflateOverrun);
  while (true) {
    const size_t target = std::min(want, b.capacity() - kInflateOverrun);
    inflate_stream_step(st, in, b, target);
    if (st.finished || st.damaged || target == want) break;
    b.reserve(b.capacity() * 2);
  }
  if (st.damaged) {
    // zlib starts again into storage of its own choosing; a buffer given to be reused keeps its
    // storage.
    if (reuse)
      b.clear();
    else
      Bytes().swap(b);
    return false;
  }
  cut = b.size() > deliver;
  if (cut) b.resize(static_cast<size_t>(deliver));
  return true;
}

// Where a chain's bytes go: the caller's sink, or a buffer (the caller's to reuse when `reuse`).
struct Destination {
  const std::function<void(ByteView)>* sink = nullptr;
  Bytes* buffer = nullptr;
  bool reuse = false;
};

// Reads the chain to its end into the destination. A buffer grows by the codec's room rule, each
// room filled before the next, so that growing clears about as much as is made.
void drain(ChainReader& chain, const Destination& to, uint64_t expected) {
  if (to.sink) {
    constexpr size_t kPiece = 64 * 1024;
    std::unique_ptr<uint8_t[]> piece(new uint8_t[kPiece]);
    while (size_t n = chain.read(piece.get(), kPiece)) (*to.sink)(ByteView(piece.get(), n));
    return;
  }
  Bytes& b = *to.buffer;
  if (b.empty() && chain.take_whole(b)) return;
  if (expected && b.capacity() < expected) b.reserve(static_cast<size_t>(expected));
  while (true) {
    const size_t have = b.size();
    const size_t room = codec::codec_next_room(have, b.capacity() - have, kNoLimit);
    b.resize(have + room);
    size_t got = 0;
    while (got < room) {
      const size_t n = chain.read(b.data() + have + got, room - got);
      if (!n) break;
      got += n;
    }
    b.resize(have + got);
    if (got < room) break;
  }
}

// Keeps decoded bytes that may be kept long (fonts, object streams) in storage of their size when
// most of the room grown for them went unused.
void fit(Bytes& b, bool reuse) {
  if (!reuse && b.capacity() > 2 * b.size() + 4096) b.shrink_to_fit();
}

// One filter alone over all of `in`, at most `limit` bytes kept; none when `strict` and the data
// is damaged.
std::optional<Bytes> decode_alone(std::unique_ptr<codec::FilterKernel> k, ByteView in,
                                  uint64_t limit, bool strict, uint64_t reserve = 0) {
  std::vector<ChainReader::Stage> st(1);
  st[0].kernel = std::move(k);
  st[0].limit = limit;
  st[0].probe = false;
  if (strict) st[0].on_bad = [](const codec::Step&) { return BadPolicy::Fails; };
  ChainReader chain(in, std::move(st));
  Bytes out;
  drain(chain, Destination{.buffer = &out}, reserve);
  if (chain.stop() == ChainStop::Failed) return std::nullopt;
  return out;
}
}  // namespace

std::optional<Bytes> decode_lzw(ByteView in, uint8_t early_change, uint64_t limit) {
  return decode_alone(std::make_unique<codec::KernelOf<codec::LzwKernel>>(early_change), in, limit,
                      true);
}

Bytes decode_flate(ByteView in, uint64_t limit, uint64_t expected) {
  Bytes out;
  bool cut = false;
  if (!expected && is_plain_zlib_header(in) && inflate_whole(in, out, false, limit, false, cut)) {
    fit(out, false);
    return out;
  }
  // Never more than deflate could make of the input (1032:1).
  const uint64_t most = std::min(limit, uint64_t(in.size()) * 1032 + 64);
  return *decode_alone(std::make_unique<codec::FlateFallbackKernel>(), in, limit, false,
                       std::min(expected, most));
}

bool decode_flate_streamed(ByteView in, uint64_t limit, const std::function<void(ByteView)>& sink) {
  std::vector<ChainReader::Stage> st(1);
  st[0].kernel = std::make_unique<codec::FlateFallbackKernel>();
  st[0].limit = limit;
  ChainReader chain(in, std::move(st));
  drain(chain, Destination{.sink = &sink}, 0);
  return chain.stop_of(0) == ChainStop::Limit;
}

// ---- the chain ----

namespace {
StreamDecodeResult run_chain(const PdfDict& dict, ByteView data, const ImageDecodeHint& hint,
                             uint64_t limit, DecodeContext& ctx, const Destination& to) {
  StreamDecodeResult res;
  const PdfFilterList fl = filter_read_list(dict);
  ImageCall images{dict, hint, ctx};
  ChainPlan plan = plan_chain(fl, limit, &images);
  if (plan.stages.empty()) {
    res.is_borrowed = true;
    res.borrowed = data;
    if (to.sink && !data.empty()) (*to.sink)(data);
    return res;
  }
  Destination dest = to;
  if (!dest.sink && !dest.buffer) dest.buffer = &res.owned;
  if (plan.lone_flate() && !dest.sink && dest.buffer->empty() &&
      (dest.buffer->capacity() == 0 || dest.reuse) && is_plain_zlib_header(data) &&
      inflate_whole(data, *dest.buffer, dest.reuse, plan.stages[0].limit, true, res.cut)) {
    fit(*dest.buffer, dest.reuse);
    return res;
  }
  ChainReader chain(data, std::move(plan.stages));
  drain(chain, dest, plan.expected);
  // Damage past where a later filter's data ended still fails the chain.
  chain.check_rest();
  if (chain.stop() == ChainStop::Failed) {
    StreamDecodeResult e;
    e.error = plan.image[chain.stopped_stage()] ? 0 : 1;
    return e;
  }
  for (size_t i = 0; i < plan.filters.size(); ++i) {
    res.cut = res.cut || chain.stop_of(i) == ChainStop::Limit;
    res.damaged = res.damaged || chain.stop_of(i) == ChainStop::Damaged;
  }
  if (plan.image.back()) res.image = std::move(*plan.last_info);
  return res;
}
}  // namespace

StreamDecodeResult filter_decode_chain(const PdfDict& dict, ByteView data,
                                       const ImageDecodeHint& hint, uint64_t limit) {
  DecodeContext ctx;
  return filter_decode_chain(dict, data, hint, limit, ctx);
}

StreamDecodeResult filter_decode_chain(const PdfDict& dict, ByteView data,
                                       const ImageDecodeHint& hint, uint64_t limit,
                                       DecodeContext& ctx) {
  return run_chain(dict, data, hint, limit, ctx, Destination{});
}

StreamDecodeResult filter_decode_chain_streamed(const PdfDict& dict, ByteView data,
                                                const ImageDecodeHint& hint, uint64_t limit,
                                                DecodeContext& ctx,
                                                const std::function<void(ByteView)>& sink) {
  return run_chain(dict, data, hint, limit, ctx, Destination{.sink = &sink});
}

bool filter_decode_chain_into(const PdfDict& dict, ByteView data, uint64_t limit, Bytes& out) {
  out.clear();
  DecodeContext ctx;
  StreamDecodeResult r = run_chain(dict, data, ImageDecodeHint{}, limit, ctx,
                                   Destination{.buffer = &out, .reuse = true});
  if (!r.ok()) {
    out.clear();
    return false;
  }
  if (r.is_borrowed) out.assign(r.borrowed.begin(), r.borrowed.end());
  return true;
}

std::unique_ptr<codec::ChainReader> filter_chain_reader(const PdfDict& dict, ByteView data,
                                                        uint64_t limit,
                                                        std::vector<PdfFilter>& stages) {
  ChainPlan plan = plan_chain(filter_read_list(dict), std::min(kStepLimit, limit), nullptr);
  stages.clear();
  if (plan.unsupported || plan.stages.empty()) return nullptr;
  stages = std::move(plan.filters);
  return std::make_unique<codec::ChainReader>(data, std::move(plan.stages));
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
  DecodeContext ctx;
  return decode_stream(s, kNoLimit, ctx);
}
StreamDecodeResult pdf_stream_decode_limited(const PdfStream& s, uint64_t limit,
                                             DecodeContext& ctx) {
  return decode_stream(s, limit, ctx);
}
StreamDecodeResult pdf_stream_decode_limited(const PdfStream& s, uint64_t limit) {
  DecodeContext ctx;
  return decode_stream(s, limit, ctx);
}

}  // namespace folaria::syntax
