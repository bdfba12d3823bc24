#include "pdf/loader/filters.h"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>

#include "pdf/base/hex.h"
#include "pdf/codec/kernels.h"
#include "pdf/codec/predictor.h"

namespace folaria::loader {

namespace {

uint64_t cap_of(LoaderLimit limit) {
  if (!limit) return UINT64_MAX;
  return *limit == UINT64_MAX ? UINT64_MAX : *limit + 1;
}

bool over(const std::string& out, LoaderLimit limit) { return limit && out.size() > *limit; }

int64_t int_param(const LoaderDictionary* p, std::string_view key, int64_t fallback) {
  if (!p) return fallback;
  auto v = loader_dict_get(*p, key);
  if (!v) return fallback;
  auto i = loader_as_integer(**v);
  return i ? *i : fallback;
}

const uint8_t* raw_bytes(std::string_view in) {
  return reinterpret_cast<const uint8_t*>(in.data());
}

// Data longer than this is held in further pieces of this size; the bytes up to it come from the
// thread's inflate scratch or one buffer grown by doubling, as a small stream's always do.
constexpr uint64_t kPiece = uint64_t{16} << 20;

uint64_t hold_of(std::string_view in, uint64_t cap) {
  return codec::codec_held_before_end(in.size(), cap);
}

// The room of a step in a piece past the first is written whole: its pages are asked for in one
// call, not faulted in 4 KiB at a time (a sixth of a large stream's decode).
void supply_pages(const char* at, size_t n) {
#ifdef MADV_POPULATE_WRITE
  constexpr uintptr_t kPage = 4096;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(at) + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(at) + n) & ~(kPage - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)at;
  (void)n;
#endif
}

// Where a decoder's steps put their bytes: the end of the last piece while it has room, then a new
// piece. The first piece grows by doubling up to kPiece; a piece's room is cleared a step at a
// time, so memory follows what was made. Past `hold` bytes the pieces are dropped and the bytes
// from then on only counted.
class PieceSink {
 public:
  // `made`: the bytes of the data made before this sink (held in out, or already past `hold`).
  PieceSink(LoaderPieces& out, uint64_t first, uint64_t hold, uint64_t made = 0)
      : out_(out), first_(first), hold_(hold), held_(made) {}
  bool counted() const { return counting_; }
  // Room for up to `left` more bytes (at least one when left is not 0).
  uint8_t* room(uint64_t left, size_t& n) {
    if (!counting_ && held_ >= hold_) {
      counting_ = true;
      std::vector<std::string>().swap(out_.parts);
    }
    if (counting_) {
      n = static_cast<size_t>(std::min<uint64_t>(sizeof scratch_, left));
      return scratch_;
    }
    if (out_.parts.empty()) {
      out_.parts.emplace_back();
      out_.parts.back().reserve(static_cast<size_t>(std::clamp<uint64_t>(first_, 64, kPiece)));
    }
    std::string* b = &out_.parts.back();
    if (b->size() >= end_of(*b)) {
      if (b->size() < kPiece && out_.parts.size() == 1) {
        b->reserve(static_cast<size_t>(std::min<uint64_t>(b->size() * 2, kPiece)));
      } else {
        out_.parts.emplace_back();
        b = &out_.parts.back();
        b->reserve(static_cast<size_t>(kPiece));
      }
    }
    have_ = b->size();
    constexpr size_t kStep = size_t{1} << 20;
    n = static_cast<size_t>(std::min<uint64_t>({end_of(*b) - have_, kStep, left}));
    if (out_.parts.size() > 1) supply_pages(b->data() + have_, n);
    b->resize(have_ + n);
    return reinterpret_cast<uint8_t*>(b->data()) + have_;
  }
  void made(size_t n) {
    held_ += n;
    if (!counting_) out_.parts.back().resize(have_ + n);
  }

 private:
  // A string's capacity may pass what was reserved: a piece still ends at kPiece.
  static size_t end_of(const std::string& b) {
    return std::min(b.capacity(), static_cast<size_t>(kPiece));
  }
  LoaderPieces& out_;
  uint64_t first_, hold_, held_;
  size_t have_ = 0;
  bool counting_ = false;
  uint8_t scratch_[65536];
};

// Steps kernel k over in from `at` into `sink` until the data ends, is found damaged, the input is
// used up without progress (an early end: Bad, Truncated), or `used` reaches cap (OutputFull).
template <class K>
codec::Step run_into(K& k, std::string_view in, size_t& at, uint64_t& used, uint64_t cap,
                     PieceSink& sink) {
  codec::Step st;
  while (used < cap) {
    size_t room = 0;
    uint8_t* dst = sink.room(cap - used, room);
    st = k.step(raw_bytes(in) + at, in.size() - at, dst, room, true);
    sink.made(st.made);
    at += st.used;
    used += st.made;
    if (st.end == codec::StepEnd::End || st.end == codec::StepEnd::Bad) return st;
    if (st.end == codec::StepEnd::NeedInput && st.made == 0 && st.used == 0) {
      st.end = codec::StepEnd::Bad;
      st.bad = codec::BadKind::Truncated;
      return st;
    }
  }
  st.end = codec::StepEnd::OutputFull;
  return st;
}

// Inflates (the zlib form when `wrapped`, else raw deflate) until the stream ends, the input ends,
// an error, or `cap` output bytes exist. Returns whether the decoder reported an error; `over`
// when the output reached cap (the bytes are then dropped: the caller fails at its limit);
// `broke` when the data was damaged or ended before its end.
bool inflate_into(std::string_view in, bool wrapped, uint64_t cap, LoaderPieces& result, bool& over,
                  bool& broke) {
  codec::FlateKernel k(wrapped);
  size_t pos = 0;
  codec::ScratchInflate kept =
      codec::codec_inflate_to_scratch(k, raw_bytes(in), in.size(), pos, std::min(cap, kPiece));
  uint64_t used = kept.size;
  codec::Step last = kept.last;
  const bool more = last.end == codec::StepEnd::OutputFull && used < cap;
  const uint64_t hold = hold_of(in, cap);
  // Data already past what is held is counted from here: the scratch bytes are not copied.
  result.parts.clear();
  if (!more || used < hold)
    result.parts.emplace_back(reinterpret_cast<const char*>(kept.data), kept.size);
  kept = {};
  if (more) {
    PieceSink sink(result, used, hold, used);
    last = run_into(k, in, pos, used, cap, sink);
    if (sink.counted() && used < cap) {
      // Known now to end within the limit: decoded again, held.
      codec::FlateKernel again(wrapped);
      PieceSink all(result, used, UINT64_MAX);
      pos = 0;
      used = 0;
      last = run_into(again, in, pos, used, cap, all);
    }
  }
  broke = last.end == codec::StepEnd::Bad;
  // Data that ends early is no error: what came before it is the stream.
  if (last.end == codec::StepEnd::Bad && last.bad == codec::BadKind::Truncated)
    last.end = codec::StepEnd::End;
  over = cap != UINT64_MAX && used >= cap;
  if (over) result.parts.clear();
  return last.end == codec::StepEnd::Bad && last.bad == codec::BadKind::Data;
}

LoaderResult<LoaderPieces> flate(std::string_view in, LoaderLimit limit, bool& broke) {
  LoaderPieces out;
  if (in.empty()) return out;
  const uint64_t cap = cap_of(limit);
  bool over = false;
  const bool error = inflate_into(in, true, cap, out, over, broke);
  if (!over && error && out.size() == 0 && in.size() >= 3)
    inflate_into(in.substr(2), false, cap, out, over, broke);
  if (over) return LoaderError::output_limit(*limit);
  return out;
}

bool text_white(uint8_t c) { return c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

// Runs a kernel from make() over all of in into pieces, never past cap bytes; OutputFull when it
// reached cap. Data that outgrows what is held is decoded again by a fresh kernel.
template <class Make>
codec::Step run_pieces(Make make, std::string_view in, uint64_t cap, LoaderPieces& out) {
  const uint64_t first = std::max<uint64_t>(in.size() * 2, 64 * 1024);
  auto k = make();
  PieceSink sink(out, first, hold_of(in, cap));
  size_t at = 0;
  uint64_t used = 0;
  const codec::Step s = run_into(k, in, at, used, cap, sink);
  if (!sink.counted() || s.end == codec::StepEnd::OutputFull) return s;
  auto again = make();
  PieceSink all(out, used, UINT64_MAX);
  at = 0;
  used = 0;
  return run_into(again, in, at, used, cap, all);
}

// Damaged codes end the data with what came before them; the output is cut one byte past the limit.
LoaderResult<LoaderPieces> lzw(std::string_view in, bool early_change, LoaderLimit limit) {
  LoaderPieces out;
  const codec::Step s =
      run_pieces([&] { return codec::LzwKernel(early_change ? 1 : 0); }, in, cap_of(limit), out);
  if (s.end == codec::StepEnd::OutputFull && limit) return LoaderError::output_limit(*limit);
  return out;
}

// A trailing "~>" is dropped; any byte outside the alphabet ends the data, and a last group of
// one character gives nothing.
LoaderResult<std::string> ascii85(std::string_view in, LoaderLimit limit) {
  if (in.size() >= 2 && in.substr(in.size() - 2) == "~>") in.remove_suffix(2);
  auto fail = [](const char* m) {
    return LoaderError::decompress_failed({DecompressCauseKind::Ascii85Failure, m, 0});
  };
  codec::Ascii85Kernel k(codec::Ascii85Options{.nul_is_space = false, .stop_at_bad_char = true});
  std::string out;
  const codec::Step s = codec::codec_run_whole(k, raw_bytes(in), in.size(), out, cap_of(limit));
  if (over(out, limit) || s.end == codec::StepEnd::OutputFull)
    return LoaderError::output_limit(*limit);
  if (s.end == codec::StepEnd::Bad && s.bad == codec::BadKind::ZInGroup)
    return fail("z character is not allowed in the middle of a group");
  if (s.end == codec::StepEnd::Bad && s.bad == codec::BadKind::GroupOverflow)
    return fail("group value out of range");
  return out;
}

// Output past the limit fails at the next digit; a bad character fails first.
LoaderResult<std::string> ascii_hex(std::string_view in, LoaderLimit limit) {
  codec::AsciiHexKernel k(false);
  std::string out;
  const codec::Step s = codec::codec_run_whole(k, raw_bytes(in), in.size(), out, cap_of(limit));
  size_t at = s.used;
  if (s.end == codec::StepEnd::OutputFull) {
    // One byte past the limit: what follows it decides the failure.
    for (; at < in.size(); ++at) {
      const uint8_t c = static_cast<uint8_t>(in[at]);
      if (text_white(c)) continue;
      if (c == '>') break;
      if (base::hex_digit_value(c) >= 0) return LoaderError::output_limit(*limit);
      break;
    }
    if (at == in.size() || in[at] == '>') return out;
  }
  if (s.end == codec::StepEnd::Bad || (s.end == codec::StepEnd::OutputFull && at < in.size()))
    return LoaderError::decompress_failed(
        {DecompressCauseKind::AsciiHexFailure, "invalid hexadecimal character", 0});
  return out;
}

// A literal or run cut short ends the data with what it has.
LoaderResult<LoaderPieces> run_length(std::string_view in, LoaderLimit limit) {
  LoaderPieces out;
  const codec::Step s = run_pieces([] { return codec::RunLengthKernel(); }, in, cap_of(limit), out);
  if (limit && (s.end == codec::StepEnd::OutputFull || out.size() > *limit))
    return LoaderError::output_limit(*limit);
  return out;
}

// One pass of a Brotli decoder over in, fed 4 KiB at a time, into `sink` until the stream ends,
// an error, or `cap` bytes in all. Its error text, or empty.
std::string brotli_pass(std::string_view in, uint64_t cap, uint64_t& used, PieceSink& sink) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return "out of memory";
  size_t pos = 0, avail_in = 0;
  const uint8_t* next_in = nullptr;
  std::string failure;
  for (;;) {
    if (avail_in == 0 && pos < in.size()) {
      const size_t n = std::min<size_t>(4096, in.size() - pos);
      next_in = reinterpret_cast<const uint8_t*>(in.data() + pos);
      avail_in = n;
      pos += n;
    }
    if (used >= cap) break;
    size_t avail_out = 0;
    uint8_t* next_out = sink.room(cap - used, avail_out);
    const size_t before = avail_out;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    sink.made(before - avail_out);
    used += before - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (r == BROTLI_DECODER_RESULT_ERROR) {
      failure = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st));
      break;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0 && pos >= in.size()) {
      failure = "unexpected end of input";
      break;
    }
  }
  BrotliDecoderDestroyInstance(st);
  return failure;
}

// As Flate: data that outgrows what is held is counted, and decoded again only if it ends within
// the limit.
LoaderResult<LoaderPieces> brotli(std::string_view in, LoaderLimit limit) {
  const uint64_t cap = cap_of(limit);
  LoaderPieces out;
  PieceSink sink(out, std::max<uint64_t>(in.size() * 2, 64), hold_of(in, cap));
  uint64_t used = 0;
  std::string failure = brotli_pass(in, cap, used, sink);
  if (failure.empty() && sink.counted() && used < cap) {
    PieceSink all(out, used, UINT64_MAX);
    used = 0;
    failure = brotli_pass(in, cap, used, all);
  }
  if (!failure.empty())
    return LoaderError::of(LoaderErrorKind::InvalidStream,
                           "Brotli decompression failed: " + failure);
  if (used >= cap) return LoaderError::output_limit(*limit);
  return out;
}

LoaderError predictor_failure(const char* m) {
  return LoaderError::decompress_failed({DecompressCauseKind::PredictorFailure, m, 0});
}

bool mul_overflows(uint64_t a, uint64_t b, uint64_t& r) { return __builtin_mul_overflow(a, b, &r); }

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return mul_overflows(a, b, r) ? UINT64_MAX : r;
}

// The rows through the codec's predictor driver under the loader's policy.
LoaderResult<std::string> undo_rows(const std::string& data, codec::PredictorKernel::Rows r) {
  r.policy = codec::kLoaderRows;
  std::string out;
  uint8_t tag = 0;
  const codec::Step s = codec::codec_undo_predictor(r, raw_bytes(data), data.size(), out, &tag);
  if (s.end != codec::StepEnd::Bad) return out;
  if (tag)
    return LoaderError::io_error(LoaderIoKind::InvalidData,
                                 fmt::format("invalid PNG filter type ({})", tag));
  return LoaderError::io_error(LoaderIoKind::UnexpectedEof, "failed to fill whole buffer");
}

// A row of whole bytes of samples holds columns x colors samples; on overflow (or none) the
// whole data is one row.
LoaderResult<std::string> tiff(std::string data, uint64_t columns, uint64_t colors, uint64_t bpc) {
  if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16)
    return predictor_failure("TIFF Predictor 2 supports only 1-, 2-, 4-, 8- or 16-bit components");
  codec::PredictorKernel::Rows r;
  r.png = false;
  r.colors = colors;
  r.bpc = static_cast<unsigned>(bpc);
  if (bpc < 8) {
    uint64_t row_bits = 0;
    if (mul_overflows(columns, colors, r.samples) || mul_overflows(r.samples, bpc, row_bits))
      return predictor_failure("predictor row size overflows");
    r.row = (row_bits + 7) / 8;
  } else {
    const uint64_t bytes = bpc / 8;
    if (mul_overflows(columns, colors, r.row) || mul_overflows(r.row, bytes, r.row)) r.row = 0;
    if (r.row == 0) r.row = data.size();
    r.samples = r.row / bytes;
  }
  if (data.empty()) return data;
  return undo_rows(data, r);
}

LoaderResult<std::string> png(const std::string& data, uint64_t columns, uint64_t colors,
                              uint64_t bpc) {
  const uint64_t row_bits = sat_mul(sat_mul(columns, colors), bpc);
  const uint64_t row = row_bits / 8 + (row_bits % 8 ? 1 : 0);
  const uint64_t pixel_bits = sat_mul(colors, bpc);
  if (data.empty()) return std::string();
  if (row >= data.size())
    return LoaderError::io_error(LoaderIoKind::InvalidData,
                                 "PNG predictor row is longer than the data");
  codec::PredictorKernel::Rows r;
  r.row = row;
  r.bpp = std::min<uint64_t>(pixel_bits / 8 + (pixel_bits % 8 ? 1 : 0), row);
  return undo_rows(data, r);
}

}  // namespace

LoaderResult<std::string> loader_apply_predictor(std::string data, const LoaderDictionary* parms) {
  if (!parms) return data;
  const LoaderObject* p = parms->find("Predictor");
  if (!p || !p->as_int()) return data;
  const int64_t predictor = *p->as_int();
  auto clamp = [](int64_t v) { return static_cast<uint64_t>(v < 2 ? 1 : v); };
  const uint64_t columns = clamp(int_param(parms, "Columns", 1));
  const uint64_t colors = clamp(int_param(parms, "Colors", 1));
  const uint64_t bpc = clamp(int_param(parms, "BitsPerComponent", 8));
  if (predictor == 2) return tiff(std::move(data), columns, colors, bpc);
  if (predictor >= 10 && predictor <= 15) return png(data, columns, colors, bpc);
  return data;
}

LoaderResult<std::vector<std::string>> loader_stream_filters(const LoaderStream& s) {
  auto f = loader_dict_get(s.dictionary, "Filter");
  if (!f) return f.error();
  const LoaderObject& v = **f;
  if (const LoaderName* n = v.as_name()) return std::vector<std::string>{n->bytes};
  const LoaderArray* a = v.as_array();
  if (!a) return LoaderError::wrong_type("Name or Array", loader_object_type_name(v));
  std::vector<std::string> out;
  for (const LoaderObject& e : *a) {
    auto n = loader_as_name(e);
    if (!n) return n.error();
    out.push_back(**n);
  }
  return out;
}

uint64_t LoaderPieces::size() const {
  uint64_t n = 0;
  for (const std::string& p : parts) n += p.size();
  return n;
}

std::string LoaderPieces::join() && {
  if (parts.empty()) return std::string();
  if (parts.size() == 1) return std::move(parts.front());
  std::string out;
  out.reserve(static_cast<size_t>(size()));
  for (std::string& p : parts) {
    out += p;
    std::string().swap(p);
  }
  parts.clear();
  return out;
}

namespace {

LoaderPieces one_piece(std::string s) {
  LoaderPieces p;
  p.parts.push_back(std::move(s));
  return p;
}

bool has_predictor(const LoaderDictionary* parms) {
  const LoaderObject* p = parms ? parms->find("Predictor") : nullptr;
  const int64_t* v = p ? p->as_int() : nullptr;
  return v && (*v == 2 || (*v >= 10 && *v <= 15));
}

LoaderResult<LoaderPieces> decode_filter_pieces(std::string_view name, std::string_view input,
                                                const LoaderDictionary* parms, LoaderLimit limit,
                                                std::string* damaged) {
  auto text = [](LoaderResult<std::string> r) -> LoaderResult<LoaderPieces> {
    if (!r) return r.error();
    return one_piece(std::move(*r));
  };
  LoaderResult<LoaderPieces> r = LoaderPieces();
  if (name == "FlateDecode") {
    bool broke = false;
    r = flate(input, limit, broke);
    if (broke && damaged && damaged->empty())
      *damaged = "FlateDecode: the data is damaged or ends early";
  } else if (name == "LZWDecode") {
    r = lzw(input, int_param(parms, "EarlyChange", 1) != 0, limit);
  } else if (name == "ASCII85Decode") {
    return text(ascii85(input, limit));
  } else if (name == "ASCIIHexDecode") {
    return text(ascii_hex(input, limit));
  } else if (name == "RunLengthDecode") {
    return run_length(input, limit);
  } else if (name == "BrotliDecode") {
    return brotli(input, limit);
  } else {
    return LoaderError::of(LoaderErrorKind::MissingFeature, "decompression algorithms");
  }
  if (!r) return r;
  if (limit && r->size() > *limit) return LoaderError::output_limit(*limit);
  // The predictors read rows across the whole output: only then is it made one buffer.
  if (!has_predictor(parms)) return r;
  return text(loader_apply_predictor(std::move(*r).join(), parms));
}

LoaderResult<LoaderPieces> raw_copy(const LoaderStream& s, LoaderLimit limit) {
  if (limit && s.content.size() > *limit) return LoaderError::output_limit(*limit);
  return one_piece(s.content);
}

LoaderResult<std::string> joined(LoaderResult<LoaderPieces> r) {
  if (!r) return r.error();
  return std::move(*r).join();
}

}  // namespace

LoaderResult<std::string> loader_decode_filter(std::string_view name, std::string_view input,
                                               const LoaderDictionary* parms, LoaderLimit limit,
                                               std::string* damaged) {
  return joined(decode_filter_pieces(name, input, parms, limit, damaged));
}

LoaderResult<LoaderPieces> loader_stream_decoded_pieces(const LoaderStream& s, LoaderLimit limit,
                                                        std::string* damaged) {
  auto filters = loader_stream_filters(s);
  if (!filters || filters->empty()) return raw_copy(s, limit);
  // A dictionary serves every filter; an array gives filter i its element i.
  const LoaderObject* parms = s.dictionary.find("DecodeParms");
  const LoaderDictionary* shared = parms ? parms->as_dict() : nullptr;
  const LoaderArray* each = parms ? parms->as_array() : nullptr;
  LoaderPieces data;
  std::string between;  // a filter's output, when another filter reads it
  std::string_view input = s.content;
  for (size_t i = 0; i < filters->size(); ++i) {
    const LoaderDictionary* p = shared;
    if (each) p = i < each->size() ? (*each)[i].as_dict() : nullptr;
    auto r = decode_filter_pieces((*filters)[i], input, p, limit, damaged);
    if (!r) return r.error();
    data = std::move(*r);
    if (i + 1 < filters->size()) {
      between = std::move(data).join();
      input = between;
    }
  }
  return data;
}

LoaderResult<std::string> loader_stream_decompress(const LoaderStream& s, LoaderLimit limit,
                                                   std::string* damaged) {
  return joined(loader_stream_decoded_pieces(s, limit, damaged));
}

LoaderResult<std::string> loader_stream_decoded_content(const LoaderStream& s, LoaderLimit limit,
                                                        std::string* damaged) {
  return loader_stream_decompress(s, limit, damaged);
}

}  // namespace folaria::loader
