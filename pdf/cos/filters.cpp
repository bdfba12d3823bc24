/*
 * Turns a stream's raw bytes into decoded data. cos_decode_stream reads /Filter and /DecodeParms
 * into a chain, refuses a chain it cannot run before it decodes any byte, then feeds the output of
 * each stage to the next, with the limit applied to every stage on its own. The stages wrap codec
 * kernels through run_stage, which sorts the kernel's end into complete, corrupt or over the
 * limit. A corrupt stage is not an error: what it decoded goes on, and Flate and LZW output also
 * passes through the predictor.
 */
#include "pdf/cos/filters.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "pdf/codec/kernels.h"
#include "pdf/codec/predictor.h"
#include "pdf/cos/parser.h"

namespace folaria::cos {

namespace {

struct FilterName {
  std::string_view name;
  CosFilterKind kind;
};
// Crypt has no row, so kind_of never returns it; cos_decode_stream drops that filter by its name
// before the lookup.
constexpr FilterName kFilterNames[] = {
    {"FlateDecode", CosFilterKind::Flate},
    {"Fl", CosFilterKind::Flate},
    {"LZWDecode", CosFilterKind::Lzw},
    {"LZW", CosFilterKind::Lzw},
    {"ASCIIHexDecode", CosFilterKind::AsciiHex},
    {"AHx", CosFilterKind::AsciiHex},
    {"ASCII85Decode", CosFilterKind::Ascii85},
    {"A85", CosFilterKind::Ascii85},
    {"RunLengthDecode", CosFilterKind::RunLength},
    {"RL", CosFilterKind::RunLength},
    {"DCTDecode", CosFilterKind::Dct},
    {"DCT", CosFilterKind::Dct},
    {"JPXDecode", CosFilterKind::Jpx},
    {"JBIG2Decode", CosFilterKind::Jbig2},
    {"CCITTFaxDecode", CosFilterKind::CcittFax},
    {"CCF", CosFilterKind::CcittFax},
};

// Only the four image kinds that cos_decode_stream refuses have a text here; other kinds give an
// empty view.
std::string_view full_name(CosFilterKind k) {
  switch (k) {
    case CosFilterKind::Dct:
      return "DCTDecode";
    case CosFilterKind::Jpx:
      return "JPXDecode";
    case CosFilterKind::Jbig2:
      return "JBIG2Decode";
    case CosFilterKind::CcittFax:
      return "CCITTFaxDecode";
    default:
      return {};
  }
}

CosFilterKind kind_of(std::string_view n) {
  // One leading slash is tolerated, so "/Fl" and "Fl" give the same kind. The comparison itself is
  // exact and case-sensitive.
  if (!n.empty() && n[0] == '/') n.remove_prefix(1);
  for (const auto& f : kFilterNames)
    if (f.name == n) return f.kind;
  return CosFilterKind::Unrecognised;
}

// A field changes only when its key holds an integral number: a missing dictionary, a missing key
// or a value such as 1.5 leaves the default, while 12.0 counts as 12. Ranges are not checked here
// but in stream_predictor_decode.
void read_params(CosDecodeParams& p, const CosDictionary* d) {
  if (!d) return;
  auto take = [&](std::string_view key, int64_t& field) {
    if (const CosObject* v = cos_dict_get(*d, key))
      if (auto i = cos_integral_value(*v)) field = *i;
  };
  take("Predictor", p.predictor);
  take("Colors", p.colors);
  take("BitsPerComponent", p.bits_per_component);
  take("Columns", p.columns);
  take("EarlyChange", p.early_change);
}

std::string limit_text(uint64_t limit) {
  return fmt::format("decoded output exceeds the limit of {} bytes", limit);
}

}  // namespace

CosByteView cos_stream_raw(const CosStream& s) {
  // Start <= end <= size must hold before the subtraction, which would otherwise wrap. The
  // returned view borrows the stream's buffer and must not outlive it.
  if (!s.buffer || s.start > s.end || s.end > s.buffer->size()) return {};
  return CosByteView(s.buffer->data() + s.start, s.end - s.start);
}

namespace {
// The object layer's policy over a kernel from make(): output past the limit is an error, damaged
// data ends the stage with what came before it. A bomb is refused holding what the codec holds
// before it knows the data's end, not the limit's worth.
template <class Make>
CosStageOutput run_stage(Make make, CosByteView in, uint64_t limit) {
  CosStageOutput r;
  // One byte past the limit is let through so that output of exactly the limit can be told from
  // output that exceeds it: with a limit of 5 the cap is 6, and 5 bytes pass while 6 are refused.
  // UINT64_MAX stays as it is because adding one would wrap to 0.
  const uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  const codec::Step s = codec::codec_run_kept(make, in.data(), in.size(), r.bytes, cap,
                                              codec::codec_held_before_end(in.size(), cap));
  // The limit is tested before damage, so a stage that is both too long and broken reports the
  // limit. The size alone is not enough, since a refused bomb may have left less than the limit in
  // r.bytes.
  if (r.bytes.size() > limit || s.end == codec::StepEnd::OutputFull)
    r.end = CosStageEnd::LimitExceeded;
  else if (s.end == codec::StepEnd::Bad)
    r.end = CosStageEnd::Corrupt;
  return r;
}
}  // namespace

CosStageOutput cos_inflate(CosByteView input, uint64_t limit) {
  return run_stage([] { return codec::FlateKernel(false); }, input, limit);
}

CosStageOutput cos_flate_decode(CosByteView in, uint64_t limit) {
  // A header with a window over 32 KiB reads as raw deflate; one that needs a dictionary fails.
  const codec::ZlibHeader h = codec::codec_zlib_header(in.data(), in.size());
  if (!h.valid || h.wide_window) return cos_inflate(in, limit);
  if (h.preset_dictionary) return CosStageOutput{{}, CosStageEnd::Corrupt};
  CosStageOutput first = cos_inflate(in.subspan(2), limit);
  // Two bytes of raw deflate can look like a zlib header by chance. Only if decoding after them
  // breaks without giving a byte is the whole input tried as raw data, and a second corrupt result
  // is dropped in favour of the first. A second result over the limit is returned, so the caller
  // still sees that error.
  if (first.end == CosStageEnd::Corrupt && first.bytes.empty()) {
    CosStageOutput second = cos_inflate(in, limit);
    if (second.end != CosStageEnd::Corrupt) return second;
  }
  return first;
}

CosStageOutput cos_lzw_decode(CosByteView in, uint64_t limit, bool early_change) {
  return run_stage([&] { return codec::LzwKernel(early_change ? 1 : 0); }, in, limit);
}

CosStageOutput cos_ascii_hex_decode(CosByteView in, uint64_t limit) {
  return run_stage([] { return codec::AsciiHexKernel(); }, in, limit);
}

// A leading "<~" is skipped.
CosStageOutput cos_ascii85_decode(CosByteView in, uint64_t limit) {
  return run_stage([] { return codec::Ascii85Kernel(codec::Ascii85Options{.skip_prefix = true}); },
                   in, limit);
}

// A literal cut short keeps what it has (and damages the stage); no end-of-data mark is needed.
CosStageOutput cos_run_length_decode(CosByteView in, uint64_t limit) {
  return run_stage([] { return codec::RunLengthKernel(); }, in, limit);
}

CosPredictorOutput stream_predictor_decode(const CosDecodeParams& p, CosBytes data) {
  CosPredictorOutput r;
  // Returns before the other parameters are checked, so bad colors or columns do no harm when
  // there is nothing to undo.
  if (p.predictor == 1) {
    r.bytes = std::move(data);
    return r;
  }
  const bool tiff = p.predictor == 2;
  // Values 10 to 15 are treated alike, because each PNG row names its own filter in a leading type
  // byte.
  const bool png = p.predictor >= 10 && p.predictor <= 15;
  const int64_t bpc = p.bits_per_component;
  // Parameters outside these ranges give empty output with stopped_early set, not an error. The
  // check also keeps colors above zero for the division below.
  if ((!tiff && !png) || !(bpc == 1 || bpc == 2 || bpc == 4 || bpc == 8 || bpc == 16) ||
      p.colors < 1 || p.colors > 255 || p.columns <= 0) {
    r.stopped_early = true;
    return r;
  }
  const uint64_t colors = static_cast<uint64_t>(p.colors);
  const uint64_t columns = static_cast<uint64_t>(p.columns);
  const uint64_t ubpc = static_cast<uint64_t>(bpc);
  // Columns comes from the file, so each product is tested by division before it is formed. With 4
  // colors and 2^62 columns the product would be 2^64 and wrap to 0.
  if (columns > UINT64_MAX / colors || colors * columns > UINT64_MAX / ubpc) {
    r.stopped_early = true;
    return r;
  }
  const uint64_t row_bits = ubpc * colors * columns;
  codec::PredictorKernel::Rows rows;
  rows.png = png;
  // Rounds up to whole bytes without adding 7 first, which could overflow. Three 4-bit samples
  // take 12 bits, hence 2 bytes.
  rows.row = row_bits / 8 + (row_bits % 8 ? 1 : 0);
  // Distance in bytes back to the matching byte of the previous pixel: 3 for three 8-bit colors,
  // and 1 for pixels smaller than a byte.
  rows.bpp = std::max<uint64_t>(1, (ubpc * colors + 7) / 8);
  rows.colors = colors;
  rows.samples = colors * columns;
  rows.bpc = static_cast<unsigned>(bpc);
  rows.policy = codec::kCosRows;
  // An unknown tag stops the rows: those before it stand.
  r.stopped_early = codec::codec_undo_predictor(rows, data.data(), data.size(), r.bytes).end ==
                    codec::StepEnd::Bad;
  return r;
}

CosResult<CosBytes> cos_decode_stream(const CosStream& s, uint64_t limit_in) {
  // A caller can lower the cap but not raise it: even UINT64_MAX gives 1 GiB per stage.
  const uint64_t limit = std::min(limit_in, kCosDecodeLimitCap);
  const CosObject* filter = cos_dict_get(s.dictionary, "Filter");
  std::vector<std::string_view> names;
  if (filter && !filter->is_null()) {
    if (auto n = filter->as_name()) {
      names.push_back(n->bytes);
    } else if (auto a = filter->as_array()) {
      for (const auto& e : *a) {
        auto en = e.as_name();
        if (!en)
          return CosError::decode("unsupported filter: /Filter is not a name or an array of names");
        names.push_back(en->bytes);
      }
    } else {
      return CosError::decode("unsupported filter: /Filter is not a name or an array of names");
    }
  }
  // Parameters pair with filters by position. A lone dictionary serves the first filter only, and
  // an array element without a dictionary is kept as a null pointer so that later ones keep their
  // place.
  std::vector<const CosDictionary*> entries;
  if (const CosObject* dp = cos_dict_get(s.dictionary, "DecodeParms")) {
    if (auto d = dp->as_dict()) {
      entries.push_back(d);
    } else if (auto a = dp->as_array()) {
      for (const auto& e : *a) entries.push_back(e.dict_or_stream_dict());
    }
  }
  std::vector<CosDecodeParams> chain;
  for (size_t i = 0; i < names.size(); ++i) {
    // The index still advances past Crypt, so in [/Crypt /FlateDecode] the second filter reads
    // parameter entry 1 and not 0.
    if (names[i] == "Crypt") continue;
    CosDecodeParams p;
    p.kind = kind_of(names[i]);
    if (p.kind == CosFilterKind::Crypt) p.kind = CosFilterKind::Unrecognised;
    if (p.kind == CosFilterKind::Unrecognised) p.name = cos_lossy_utf8(names[i]);
    read_params(p, i < entries.size() ? entries[i] : nullptr);
    chain.push_back(std::move(p));
  }
  CosByteView raw = cos_stream_raw(s);
  // Also reached when Crypt was the only filter. The raw bytes are copied out, still under the
  // limit.
  if (chain.empty()) {
    if (raw.size() > limit) return CosError::decode(limit_text(limit));
    return CosBytes(raw.begin(), raw.end());
  }
  if (chain.size() > kCosMaxFilters)
    return CosError::decode(fmt::format("unsupported filter: a chain of {} filters", chain.size()));
  // The whole chain is checked first, so [/FlateDecode /DCTDecode] fails without inflating
  // anything, and the default case of the decoding loop is not reached.
  for (const auto& p : chain) {
    switch (p.kind) {
      case CosFilterKind::Dct:
      case CosFilterKind::Jpx:
      case CosFilterKind::Jbig2:
      case CosFilterKind::CcittFax:
        return CosError::decode(fmt::format("unsupported filter: {}", full_name(p.kind)));
      case CosFilterKind::Unrecognised:
        return CosError::decode(fmt::format("unsupported filter: {}", p.name));
      default:
        break;
    }
  }
  CosBytes data;
  bool first = true;
  for (const auto& p : chain) {
    // From the second stage on, this view points into data, which may be replaced only after the
    // stage has returned.
    CosByteView in = first ? raw : cos_view(data);
    CosStageOutput o;
    switch (p.kind) {
      case CosFilterKind::Flate:
        o = cos_flate_decode(in, limit);
        break;
      case CosFilterKind::Lzw:
        o = cos_lzw_decode(in, limit, p.early_change != 0);
        break;
      case CosFilterKind::AsciiHex:
        o = cos_ascii_hex_decode(in, limit);
        break;
      case CosFilterKind::Ascii85:
        o = cos_ascii85_decode(in, limit);
        break;
      case CosFilterKind::RunLength:
        o = cos_run_length_decode(in, limit);
        break;
      default:
        break;
    }
    first = false;
    if (o.end == CosStageEnd::LimitExceeded) return CosError::decode(limit_text(limit));
    if (p.kind == CosFilterKind::Flate || p.kind == CosFilterKind::Lzw) {
      // stopped_early is not consulted: the rows undone before the stop are the result.
      auto pr = stream_predictor_decode(p, std::move(o.bytes));
      data = std::move(pr.bytes);
      if (data.size() > limit) return CosError::decode(limit_text(limit));
    } else {
      data = std::move(o.bytes);
    }
  }
  return data;
}

}  // namespace folaria::cos
