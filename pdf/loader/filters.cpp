#include "pdf/loader/filters.h"

#include <brotli/decode.h>
#include <fmt/format.h>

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

// Grows `out` for a streaming decoder: doubling, never past `cap`.
void grow(std::string& out, size_t used, uint64_t cap) {
  uint64_t want = std::max<uint64_t>(out.size() * 2, 65536);
  want = std::min<uint64_t>(want, cap);
  if (want <= used) want = used + 1;
  out.resize(static_cast<size_t>(want));
}

const uint8_t* raw_bytes(std::string_view in) {
  return reinterpret_cast<const uint8_t*>(in.data());
}

// What a decoder keeps of data that may turn out longer than the limit: a stream that goes on past
// it is counted, not kept, and decoded a second time into storage of its size once it is known to
// end within the limit. A bomb is then refused holding this much, not the limit's worth.
constexpr uint64_t kKept = uint64_t{16} << 20;

uint64_t kept_of(uint64_t cap) { return cap == UINT64_MAX ? cap : std::min(cap, kKept); }

// Steps a Flate kernel over in from pos, handing each piece's bytes to `room_for` (which gives the
// storage for up to n more and answers where), until the stream ends, the input ends, an error, or
// `cap` bytes in all. Returns whether the decoder reported an error.
template <class Room>
bool inflate_run(codec::FlateKernel& k, std::string_view in, size_t& pos, uint64_t& used,
                 uint64_t cap, Room room_for) {
  const auto* data = reinterpret_cast<const uint8_t*>(in.data());
  while (used < cap) {
    size_t room = 0;
    uint8_t* dst = room_for(cap - used, room);
    const codec::Step st = k.step(data + pos, in.size() - pos, dst, room, true);
    pos += st.used;
    used += st.made;
    if (st.end == codec::StepEnd::End) return false;
    // Data that ends early is no error: what came before it is the stream.
    if (st.end == codec::StepEnd::Bad) return st.bad == codec::BadKind::Data;
    if (st.end == codec::StepEnd::NeedInput && st.made == 0 && st.used == 0) return false;
  }
  return false;
}

// Inflates (the zlib form when `wrapped`, else raw deflate) until the stream ends, the input ends,
// an error, or `cap` output bytes exist. Returns whether the decoder reported an error; `over`
// when the output reached cap (the bytes are then not copied out: the caller fails at its limit).
bool inflate_into(std::string_view in, bool wrapped, uint64_t cap, std::string& result,
                  bool& over) {
  codec::FlateKernel k(wrapped);
  const uint64_t keep = kept_of(cap);
  size_t pos = 0;
  codec::ScratchInflate kept =
      codec::codec_inflate_to_scratch(k, raw_bytes(in), in.size(), pos, keep);
  uint64_t used = kept.size;
  bool error = kept.last.end == codec::StepEnd::Bad && kept.last.bad == codec::BadKind::Data;
  if (kept.last.end == codec::StepEnd::OutputFull && keep < cap) {
    // Past what is kept: counted on, and decoded again only if it ends within cap.
    uint8_t piece[65536];
    error = inflate_run(k, in, pos, used, cap, [&](uint64_t left, size_t& room) {
      room = static_cast<size_t>(std::min<uint64_t>(sizeof piece, left));
      return piece;
    });
    over = used >= cap;
    result.clear();
    if (over) return error;
    codec::FlateKernel again(wrapped);
    result.resize(static_cast<size_t>(used));
    size_t pos2 = 0;
    uint64_t got = 0;
    inflate_run(again, in, pos2, got, used, [&](uint64_t left, size_t& room) {
      room = static_cast<size_t>(left);
      return reinterpret_cast<uint8_t*>(result.data()) + got;
    });
    result.resize(static_cast<size_t>(got));
    return error;
  }
  over = cap != UINT64_MAX && used >= cap;
  if (over)
    result.clear();
  else
    result.assign(reinterpret_cast<const char*>(kept.data), static_cast<size_t>(used));
  return error;
}

LoaderResult<std::string> flate(std::string_view in, LoaderLimit limit) {
  std::string out;
  if (in.empty()) return out;
  const uint64_t cap = cap_of(limit);
  bool over = false;
  const bool error = inflate_into(in, true, cap, out, over);
  if (!over && error && out.empty() && in.size() >= 3)
    inflate_into(in.substr(2), false, cap, out, over);
  if (over) return LoaderError::output_limit(*limit);
  return out;
}

bool text_white(uint8_t c) { return c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

// Damaged codes end the data with what came before them; the output is cut one byte past the limit.
LoaderResult<std::string> lzw(std::string_view in, bool early_change, LoaderLimit limit) {
  std::string out;
  const uint64_t cap = cap_of(limit);
  const codec::Step s =
      codec::codec_run_kept([&] { return codec::LzwKernel(early_change ? 1 : 0); }, raw_bytes(in),
                            in.size(), out, cap, kept_of(cap));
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
LoaderResult<std::string> run_length(std::string_view in, LoaderLimit limit) {
  std::string out;
  const uint64_t cap = cap_of(limit);
  const codec::Step s = codec::codec_run_kept([] { return codec::RunLengthKernel(); },
                                              raw_bytes(in), in.size(), out, cap, kept_of(cap));
  if (over(out, limit) || s.end == codec::StepEnd::OutputFull)
    return LoaderError::output_limit(*limit);
  return out;
}

// One pass of a Brotli decoder over in, fed 4 KiB at a time: up to n bytes of output at a time go
// where `room` answers (it may lower n), until the stream ends, an error, or `cap` bytes in all.
// Its error text, or empty.
template <class Room>
std::string brotli_pass(std::string_view in, uint64_t cap, uint64_t& used, Room room) {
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
    size_t avail_out = static_cast<size_t>(std::min<uint64_t>(cap - used, SIZE_MAX));
    uint8_t* next_out = room(avail_out);
    const size_t before = avail_out;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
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

// As Flate: a stream that goes on past what is kept is counted, and decoded again only if it ends
// within the limit.
LoaderResult<std::string> brotli(std::string_view in, LoaderLimit limit) {
  auto failed = [](const std::string& why) {
    return LoaderError::of(LoaderErrorKind::InvalidStream, "Brotli decompression failed: " + why);
  };
  const uint64_t cap = cap_of(limit), keep = kept_of(cap);
  std::string out;
  out.resize(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(in.size() * 2, 64), keep)));
  uint64_t used = 0;
  auto into_out = [&](size_t& n) {
    if (used == out.size()) grow(out, static_cast<size_t>(used), keep);
    n = std::min<size_t>(n, out.size() - static_cast<size_t>(used));
    return reinterpret_cast<uint8_t*>(out.data()) + used;
  };
  std::string failure = brotli_pass(in, keep, used, into_out);
  if (!failure.empty()) return failed(failure);
  if (used >= keep && keep < cap) {
    uint8_t piece[65536];
    uint64_t total = 0;
    failure = brotli_pass(in, cap, total, [&](size_t& n) {
      n = std::min(n, sizeof piece);
      return piece;
    });
    if (!failure.empty()) return failed(failure);
    if (total >= cap) return LoaderError::output_limit(*limit);
    std::string().swap(out);
    out.resize(static_cast<size_t>(total));
    used = 0;
    brotli_pass(in, total, used, into_out);
  }
  out.resize(static_cast<size_t>(used));
  return out;
}

LoaderError predictor_failure(const char* m) {
  return LoaderError::decompress_failed({DecompressCauseKind::PredictorFailure, m, 0});
}

bool mul_overflows(uint64_t a, uint64_t b, uint64_t& r) { return __builtin_mul_overflow(a, b, &r); }

LoaderResult<std::string> tiff(std::string data, uint64_t columns, uint64_t colors, uint64_t bpc) {
  if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16)
    return predictor_failure("TIFF Predictor 2 supports only 1-, 2-, 4-, 8- or 16-bit components");
  if (bpc < 8) {
    uint64_t samples = 0, row_bits = 0;
    if (mul_overflows(columns, colors, samples) || mul_overflows(samples, bpc, row_bits))
      return predictor_failure("predictor row size overflows");
    if (data.empty()) return data;
    const uint64_t row = (row_bits + 7) / 8;
    for (uint64_t start = 0; start < data.size(); start += row) {
      const uint64_t len = std::min<uint64_t>(row, data.size() - start);
      const uint64_t count = std::min<uint64_t>(samples, len * 8 / bpc);
      codec::codec_tiff_undo_row(reinterpret_cast<uint8_t*>(data.data() + start),
                                 static_cast<size_t>(len), colors, count,
                                 static_cast<unsigned>(bpc));
    }
    return data;
  }
  const uint64_t bytes = bpc / 8;
  uint64_t row = 0;
  if (mul_overflows(columns, colors, row) || mul_overflows(row, bytes, row)) row = data.size();
  if (row == 0) row = data.size();
  for (uint64_t start = 0; start < data.size(); start += row) {
    const uint64_t len = std::min<uint64_t>(row, data.size() - start);
    codec::codec_tiff_undo_row(reinterpret_cast<uint8_t*>(data.data() + start),
                               static_cast<size_t>(len), colors, bytes == 1 ? len : len / 2,
                               static_cast<unsigned>(bpc));
  }
  return data;
}

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return mul_overflows(a, b, r) ? UINT64_MAX : r;
}

LoaderResult<std::string> png(const std::string& data, uint64_t columns, uint64_t colors,
                              uint64_t bpc) {
  const uint64_t row_bits = sat_mul(sat_mul(columns, colors), bpc);
  const uint64_t row = row_bits / 8 + (row_bits % 8 ? 1 : 0);
  const uint64_t pixel_bits = sat_mul(colors, bpc);
  const uint64_t bpp = std::min<uint64_t>(pixel_bits / 8 + (pixel_bits % 8 ? 1 : 0), row);
  if (data.empty()) return std::string();
  if (row >= data.size())
    return LoaderError::io_error(LoaderIoKind::InvalidData,
                                 "PNG predictor row is longer than the data");
  const size_t r = static_cast<size_t>(row), b = static_cast<size_t>(bpp);
  std::string out;
  out.reserve(data.size() / (r + 1) * r);
  std::string prev(r, '\0'), cur(r, '\0');
  size_t k = 0;
  while (k < data.size()) {
    const uint8_t type = static_cast<uint8_t>(data[k++]);
    if (type >= 5)
      return LoaderError::io_error(LoaderIoKind::InvalidData,
                                   fmt::format("invalid PNG filter type ({})", type));
    if (data.size() - k < r)
      return LoaderError::io_error(LoaderIoKind::UnexpectedEof, "failed to fill whole buffer");
    codec::codec_png_unfilter_row(type, reinterpret_cast<const uint8_t*>(data.data() + k),
                                  reinterpret_cast<const uint8_t*>(prev.data()),
                                  reinterpret_cast<uint8_t*>(cur.data()), r, b);
    k += r;
    out += cur;
    std::swap(prev, cur);
  }
  return out;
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

LoaderResult<std::string> loader_decode_filter(std::string_view name, std::string_view input,
                                               const LoaderDictionary* parms, LoaderLimit limit) {
  LoaderResult<std::string> r = std::string();
  if (name == "FlateDecode") {
    r = flate(input, limit);
  } else if (name == "LZWDecode") {
    r = lzw(input, int_param(parms, "EarlyChange", 1) != 0, limit);
  } else if (name == "ASCII85Decode") {
    return ascii85(input, limit);
  } else if (name == "ASCIIHexDecode") {
    return ascii_hex(input, limit);
  } else if (name == "RunLengthDecode") {
    return run_length(input, limit);
  } else if (name == "BrotliDecode") {
    return brotli(input, limit);
  } else {
    return LoaderError::of(LoaderErrorKind::MissingFeature, "decompression algorithms");
  }
  if (!r) return r;
  if (over(*r, limit)) return LoaderError::output_limit(*limit);
  return loader_apply_predictor(std::move(*r), parms);
}

namespace {
LoaderResult<std::string> raw_copy(const LoaderStream& s, LoaderLimit limit) {
  if (limit && s.content.size() > *limit) return LoaderError::output_limit(*limit);
  return s.content;
}
}  // namespace

LoaderResult<std::string> loader_stream_decompress(const LoaderStream& s, LoaderLimit limit) {
  auto filters = loader_stream_filters(s);
  if (!filters || filters->empty()) return raw_copy(s, limit);
  // A dictionary serves every filter; an array gives filter i its element i.
  const LoaderObject* parms = s.dictionary.find("DecodeParms");
  const LoaderDictionary* shared = parms ? parms->as_dict() : nullptr;
  const LoaderArray* each = parms ? parms->as_array() : nullptr;
  std::string data;
  std::string_view input = s.content;
  for (size_t i = 0; i < filters->size(); ++i) {
    const LoaderDictionary* p = shared;
    if (each) p = i < each->size() ? (*each)[i].as_dict() : nullptr;
    auto r = loader_decode_filter((*filters)[i], input, p, limit);
    if (!r) return r.error();
    if (over(*r, limit)) return LoaderError::output_limit(*limit);
    data = std::move(*r);
    input = data;
  }
  return data;
}

LoaderResult<std::string> loader_stream_decoded_content(const LoaderStream& s, LoaderLimit limit) {
  auto filters = loader_stream_filters(s);
  if (filters && !filters->empty()) return loader_stream_decompress(s, limit);
  return raw_copy(s, limit);
}

}  // namespace folaria::loader
