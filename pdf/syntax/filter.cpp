#include "pdf/syntax/filter.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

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
    for (size_t y = 0; y < rows; ++y) {
      const uint8_t* src = in.data() + y * in_row;
      uint8_t tag = src[0];
      ++src;
      uint8_t* dst = out.data() + y * rl;
      const uint8_t* up = y ? out.data() + (y - 1) * rl : zero.data();
      switch (tag) {
        case 1:
          for (size_t i = 0; i < rl; ++i) dst[i] = src[i] + (i >= bpp ? dst[i - bpp] : 0);
          break;
        case 2:
          for (size_t i = 0; i < rl; ++i) dst[i] = src[i] + up[i];
          break;
        case 3:
          for (size_t i = 0; i < rl; ++i)
            dst[i] = src[i] + static_cast<uint8_t>(((i >= bpp ? dst[i - bpp] : 0) + up[i]) / 2);
          break;
        case 4:
          for (size_t i = 0; i < rl; ++i) {
            int a = i >= bpp ? dst[i - bpp] : 0, b = up[i], c = i >= bpp ? up[i - bpp] : 0;
            int pp = a + b - c, pa = std::abs(pp - a), pb = std::abs(pp - b), pc = std::abs(pp - c);
            int pr = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            dst[i] = static_cast<uint8_t>(src[i] + pr);
          }
          break;
        default:
          std::memcpy(dst, src, rl);
      }
    }
    return out;
  }
  if (p.predictor != 2) return std::nullopt;
  size_t rl = static_cast<size_t>(row);
  size_t rows = in.size() / rl;
  if (bpc == 8 || bpc == 16) {
    in.resize(rows * rl);
    size_t bpp = static_cast<size_t>(p.colors) * bpc / 8;
    for (size_t y = 0; y < rows; ++y) {
      uint8_t* r = in.data() + y * rl;
      if (bpc == 8) {
        for (size_t i = bpp; i < rl; ++i) r[i] = static_cast<uint8_t>(r[i] + r[i - bpp]);
      } else {
        for (size_t i = bpp; i + 1 < rl; i += 2) {
          uint16_t v = static_cast<uint16_t>((r[i] << 8) | r[i + 1]);
          uint16_t prev = static_cast<uint16_t>((r[i - bpp] << 8) | r[i - bpp + 1]);
          v = static_cast<uint16_t>(v + prev);
          r[i] = static_cast<uint8_t>(v >> 8);
          r[i + 1] = static_cast<uint8_t>(v);
        }
      }
    }
    return in;
  }
  if (p.colors == 0) return std::nullopt;
  Bytes out(rows * rl, 0);
  const uint32_t mask = (1u << bpc) - 1;
  const uint64_t pixels = p.columns;
  for (size_t y = 0; y < rows; ++y) {
    const uint8_t* src = in.data() + y * rl;
    uint8_t* dst = out.data() + y * rl;
    std::vector<uint32_t> prev(p.colors, 0);
    uint64_t bitpos = 0;
    for (uint64_t x = 0; x < pixels; ++x) {
      for (uint32_t c = 0; c < p.colors; ++c) {
        uint64_t byte = bitpos >> 3;
        uint32_t shift = static_cast<uint32_t>(8 - bpc - (bitpos & 7));
        uint32_t v = (src[byte] >> shift) & mask;
        v = (v + prev[c]) & mask;
        prev[c] = v;
        dst[byte] = static_cast<uint8_t>(dst[byte] | (v << shift));
        bitpos += bpc;
      }
    }
  }
  return out;
}

// ---- stream filters ----

std::optional<Bytes> decode_ascii_hex(ByteView in) {
  Bytes out;
  out.reserve(in.size() / 2);
  int hi = -1;
  for (uint8_t c : in) {
    if (c == '>') break;
    if (is_ws(c)) continue;
    int v = hex_value(c);
    if (v < 0) return std::nullopt;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  if (hi >= 0) out.push_back(static_cast<uint8_t>(hi * 16));
  return out;
}

bool ascii85_flush_group(uint64_t limit, std::vector<uint8_t>& g, Bytes& out) {
  size_t k = g.size();
  if (k == 0) return true;
  if (k == 1) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < 5; ++i) {
    uint32_t c = i < k ? g[i] - 33u : 84u;
    if (v > (UINT32_MAX - c) / 85) return false;
    v = v * 85 + c;
  }
  for (size_t i = 0; i < k - 1 && out.size() < limit; ++i)
    out.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
  g.clear();
  return true;
}

std::optional<Bytes> decode_ascii85(ByteView in, uint64_t limit) {
  Bytes out;
  if (limit == 0) return out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(limit, in.size() / 5 * 4)));
  std::vector<uint8_t> g;
  g.reserve(5);
  for (uint8_t c : in) {
    if (is_ws(c)) continue;
    if (c >= '!' && c <= 'u') {
      g.push_back(c);
      if (g.size() == 5 && !ascii85_flush_group(limit, g, out)) return std::nullopt;
    } else if (c == 'z') {
      if (!ascii85_flush_group(limit, g, out)) return std::nullopt;
      for (int i = 0; i < 4 && out.size() < limit; ++i) out.push_back(0);
    } else if (c == '~') {
      if (!ascii85_flush_group(limit, g, out)) return std::nullopt;
      return out;
    } else {
      return std::nullopt;
    }
    if (out.size() >= limit) return out;
  }
  if (!ascii85_flush_group(limit, g, out)) return std::nullopt;
  return out;
}

std::optional<Bytes> decode_lzw(ByteView in, uint8_t early_change, uint64_t limit) {
  // Table entries as (prefix code, last byte, first byte, length) so strings are never copied.
  struct Entry {
    uint16_t prefix;
    uint8_t last, first;
    uint32_t len;
  };
  std::vector<Entry> t;
  t.reserve(4096);
  auto reset = [&] {
    t.resize(258);
    for (uint32_t i = 0; i < 256; ++i)
      t[i] = Entry{0xFFFF, static_cast<uint8_t>(i), static_cast<uint8_t>(i), 1};
    t[256] = t[257] = Entry{0xFFFF, 0, 0, 0};
  };
  reset();
  auto width_for = [&](uint64_t n) -> uint32_t {
    return n < 512 ? 9 : n < 1024 ? 10 : n < 2048 ? 11 : 12;
  };
  Bytes out;
  uint32_t width = width_for(258 + early_change);
  uint64_t bitpos = 0;
  int prev = -1;
  const uint64_t total_bits = static_cast<uint64_t>(in.size()) * 8;
  auto emit = [&](uint32_t code) {
    uint32_t len = t[code].len;
    size_t at = out.size();
    uint64_t room = limit - out.size();
    uint32_t keep = static_cast<uint32_t>(std::min<uint64_t>(len, room));
    out.resize(at + keep);
    uint32_t c = code;
    for (uint32_t i = len; i-- > 0;) {
      if (i < keep) out[at + i] = t[c].last;
      c = t[c].prefix;
    }
  };
  while (out.size() < limit) {
    if (bitpos + width > total_bits) break;
    uint32_t code = 0;
    for (uint32_t i = 0; i < width; ++i) {
      uint64_t b = bitpos + i;
      code = (code << 1) | ((in[b >> 3] >> (7 - (b & 7))) & 1);
    }
    uint32_t used = width;
    if (code == 256) {
      reset();
      prev = -1;
      width = width_for(258 + early_change);
      bitpos += used;
      continue;
    }
    if (code == 257) break;
    if (code > t.size()) return std::nullopt;
    if (code == t.size()) {
      if (prev < 0 || t[prev].len == 0 || t.size() >= 4096) return std::nullopt;
      const Entry& pe = t[prev];
      t.push_back(Entry{static_cast<uint16_t>(prev), pe.first, pe.first, pe.len + 1});
    } else {
      if (t[code].len == 0) return std::nullopt;
      if (prev >= 0 && t[prev].len > 0 && t.size() < 4096) {
        const Entry& pe = t[prev];
        t.push_back(Entry{static_cast<uint16_t>(prev), t[code].first, pe.first, pe.len + 1});
      }
    }
    emit(code);
    prev = static_cast<int>(code);
    width = width_for(t.size() + early_change);
    bitpos += used;
  }
  return out;
}

std::optional<Bytes> decode_run_length(ByteView in, uint64_t limit) {
  Bytes out;
  if (limit == 0) return out;
  size_t i = 0;
  while (out.size() < limit) {
    if (i >= in.size()) return std::nullopt;
    uint8_t l = in[i++];
    if (l == 128) break;
    if (l < 128) {
      size_t n = l + 1u;
      if (in.size() - i < n) break;
      size_t keep = static_cast<size_t>(std::min<uint64_t>(n, limit - out.size()));
      out.insert(out.end(), in.begin() + i, in.begin() + i + keep);
      i += n;
    } else {
      if (i >= in.size()) return std::nullopt;
      size_t n = 257u - l;
      size_t keep = static_cast<size_t>(std::min<uint64_t>(n, limit - out.size()));
      out.insert(out.end(), keep, in[i++]);
    }
  }
  return out;
}

bool is_zlib_header(ByteView in) {
  return in.size() >= 2 && (in[0] & 0x0F) == 8 && ((in[0] << 8) | in[1]) % 31 == 0 &&
         !(in[1] & 0x20);
}

namespace {
// The zlib inflater over a 32 KiB input buffer in 64 KiB output chunks; append gets each chunk's
// bytes up to limit in all. False when the data is not a (wrapped or raw) deflate stream.
template <class Append>
bool zlib_run(ByteView in, uint64_t limit, bool wrapped, Append&& append) {
  // A plain zlib header (no dictionary, a window zlib accepts) is read here and the deflate data
  // after it inflated raw: zlib would also sum the output for the trailer's check, a fifth of its
  // time, and data whose check fails is decoded whole by the fallback all the same.
  if (wrapped && is_zlib_header(in) && (in[0] >> 4) <= 7) {
    in = in.subspan(2);
    wrapped = false;
  }
  z_stream zs{};
  if (inflateInit2(&zs, wrapped ? 15 : -15) != Z_OK) return false;
  constexpr size_t kChunk = 64 * 1024;
  constexpr size_t kFeed = 32 * 1024;
  size_t fed = 0;
  uint64_t produced = 0;
  uint8_t buf[kChunk];
  bool ok = true;
  while (produced < limit) {
    if (zs.avail_in == 0 && fed < in.size()) {
      size_t n = std::min(kFeed, in.size() - fed);
      zs.next_in = const_cast<Bytef*>(in.data() + fed);
      zs.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    zs.next_out = buf;
    zs.avail_out = kChunk;
    // With all of the input given, a stream that ends within this call keeps no window (zlib
    // otherwise allocates 32 KiB and copies the output into it); the output is the same.
    int rc = inflate(&zs, fed >= in.size() ? Z_FINISH : Z_NO_FLUSH);
    size_t got = kChunk - zs.avail_out;
    size_t keep = static_cast<size_t>(std::min<uint64_t>(got, limit - produced));
    if (keep) append(buf, keep);
    produced += keep;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR) {
      if (zs.avail_in == 0 && fed >= in.size()) break;  // truncated: keep what came out
      if (got == 0) break;
      continue;
    }
    if (rc != Z_OK) {
      ok = false;
      break;
    }
    if (got == 0 && zs.avail_in == 0 && fed >= in.size()) break;
  }
  inflateEnd(&zs);
  return ok;
}

std::optional<Bytes> zlib_attempt(ByteView in, uint64_t limit, bool wrapped,
                                  uint64_t expected = 0) {
  Bytes out;
  // Never more than the limit, nor more than deflate could make of the input (1032:1).
  const uint64_t most = std::min({expected, limit, uint64_t(in.size()) * 1032 + 64});
  if (most) out.reserve(static_cast<size_t>(most));
  if (!zlib_run(in, limit, wrapped,
                [&](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }))
    return std::nullopt;
  return out;
}

// What decode_flate gives when the zlib-wrapped attempt has failed.
Bytes flate_fallback(ByteView in, uint64_t limit) {
  if (auto b = zlib_attempt(in, limit, false)) return std::move(*b);
  InflateState st = InflateState::for_input(in);
  Bytes out;
  size_t target = static_cast<size_t>(std::min<uint64_t>(limit, SIZE_MAX));
  inflate_stream_step(st, in, out, target);
  return out;
}
}  // namespace

Bytes decode_flate(ByteView in, uint64_t limit, uint64_t expected) {
  if (auto a = zlib_attempt(in, limit, true, expected)) return std::move(*a);
  return flate_fallback(in, limit);
}

bool decode_flate_streamed(ByteView in, uint64_t limit, const std::function<void(ByteView)>& sink) {
  // One byte past the limit tells whether the data held more.
  const uint64_t probe = limit == kNoLimit ? limit : limit + 1;
  uint64_t emitted = 0;
  bool more = false;
  auto emit = [&](const uint8_t* p, size_t n) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, limit - emitted));
    if (k) sink(ByteView(p, k));
    emitted += k;
    if (k < n) more = true;
  };
  if (zlib_run(in, probe, true, emit)) return more;
  // Damaged data: the fallback decodes the same bytes up to the damage, so only what was not yet
  // written is passed on (whole in memory, as the chain would hold it).
  Bytes rest = flate_fallback(in, probe);
  if (rest.size() > emitted)
    emit(rest.data() + emitted, rest.size() - static_cast<size_t>(emitted));
  return more;
}

// ---- the chain ----

StreamDecodeResult filter_decode_chain(const PdfDict& dict, ByteView data,
                                       const ImageDecodeHint& hint, uint64_t limit) {
  return filter_decode_chain(dict, data, hint, limit, thread_decode_context());
}

StreamDecodeResult filter_decode_chain(const PdfDict& dict, ByteView data,
                                       const ImageDecodeHint& hint, uint64_t limit,
                                       DecodeContext& ctx) {
  StreamDecodeResult res;
  PdfFilterList fl = filter_read_list(dict);
  res.is_borrowed = true;
  res.borrowed = data;
  Bytes cur;
  bool have_owned = false;
  auto input = [&]() -> ByteView { return have_owned ? ByteView(cur) : data; };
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
    auto cut_at_step = [&](Bytes& b) {
      if (b.size() > step) {
        b.resize(static_cast<size_t>(step));
        res.cut = true;
      }
    };
    const DictRef& params = fl.params[i];
    std::optional<Bytes> out;
    std::optional<StreamImageInfo> info;
    bool image = false;
    switch (f) {
      case PdfFilter::AsciiHex:
        out = decode_ascii_hex(input());
        break;
      case PdfFilter::Ascii85:
        out = decode_ascii85(input(), step == 0 ? 0 : probe);
        break;
      case PdfFilter::Lzw: {
        PdfPredictorParams pp = filter_read_predictor_params(params.get());
        out = decode_lzw(input(), pp.early_change, probe);
        if (out) {
          cut_at_step(*out);
          out = filter_apply_predictor(std::move(*out), pp);
        }
        break;
      }
      case PdfFilter::Flate: {
        PdfPredictorParams pp = filter_read_predictor_params(params.get());
        // An image's rows (each with its predictor tag byte) give the size to expect.
        uint64_t expected = 0;
        if (last && hint.bits_per_component && hint.component_count && hint.width && hint.height) {
          uint64_t bits =
              mul_sat(mul_sat(hint.width, *hint.bits_per_component), *hint.component_count);
          uint64_t rowb = bits == UINT64_MAX ? UINT64_MAX : (bits + 7) / 8 + (pp.predictor >= 10);
          expected = std::min(mul_sat(hint.height, rowb), step);
        }
        Bytes b = decode_flate(input(), probe, expected);
        cut_at_step(b);
        bool skip = false;
        if (last && pp.predictor >= 10 &&
            (pp.bits_per_component == 1 || pp.bits_per_component == 2 ||
             pp.bits_per_component == 4 || pp.bits_per_component == 8 ||
             pp.bits_per_component == 16) &&
            hint.height) {
          uint64_t bits = mul_sat(mul_sat(pp.colors, pp.bits_per_component), pp.columns);
          if (bits && bits != UINT64_MAX) {
            uint64_t rowb = (bits + 7) / 8;
            if (mul_sat(rowb, hint.height) == b.size()) skip = true;
          }
        }
        out = skip ? std::optional<Bytes>(std::move(b)) : filter_apply_predictor(std::move(b), pp);
        break;
      }
      case PdfFilter::RunLength:
        out = decode_run_length(input(), step == 0 ? 0 : probe);
        break;
      case PdfFilter::CcittFax:
      case PdfFilter::Jbig2:
      case PdfFilter::Dct:
      case PdfFilter::Jpx:
        image = true;
        out = filter_decode_image(f, params, dict, input(), hint, step, info, ctx);
        break;
      case PdfFilter::Crypt:
        break;
    }
    if (!out) {
      StreamDecodeResult e;
      e.error = image ? 0 : 1;
      return e;
    }
    cut_at_step(*out);
    cur = std::move(*out);
    have_owned = true;
    res.image = image ? info : std::nullopt;
  }
  if (have_owned) {
    res.is_borrowed = false;
    res.borrowed = ByteView();
    res.owned = std::move(cur);
  }
  return res;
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
