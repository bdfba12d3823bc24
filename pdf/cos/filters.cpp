#include "pdf/cos/filters.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "pdf/cos/parser.h"

namespace folaria::cos {

namespace {

struct FilterName {
  std::string_view name;
  CosFilterKind kind;
};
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
  if (!n.empty() && n[0] == '/') n.remove_prefix(1);
  for (const auto& f : kFilterNames)
    if (f.name == n) return f.kind;
  return CosFilterKind::Unrecognised;
}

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
  if (!s.buffer || s.start > s.end || s.end > s.buffer->size()) return {};
  return CosByteView(s.buffer->data() + s.start, s.end - s.start);
}

CosStageOutput cos_inflate(CosByteView input, uint64_t limit) {
  CosStageOutput r;
  const uint64_t cap = limit + 1;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) {
    r.end = CosStageEnd::Corrupt;
    return r;
  }
  CosBytes& out = r.bytes;
  uint64_t used = 0;
  size_t in_pos = 0;
  while (true) {
    if (used == out.size()) {
      if (out.size() >= cap) {
        r.end = CosStageEnd::LimitExceeded;
        break;
      }
      uint64_t grow =
          std::max<uint64_t>({2 * static_cast<uint64_t>(input.size()), out.size(), 4096});
      out.resize(static_cast<size_t>(std::min<uint64_t>(cap, out.size() + grow)));
    }
    // Steps of at most 1 GiB in each direction keep zlib's 32-bit counters in range.
    const size_t in_left = input.size() - in_pos;
    const uInt in_step = static_cast<uInt>(std::min<size_t>(in_left, 1u << 30));
    const uInt out_step = static_cast<uInt>(std::min<uint64_t>(out.size() - used, 1u << 30));
    z.next_in = const_cast<Bytef*>(input.data() + in_pos);
    z.avail_in = in_step;
    z.next_out = out.data() + used;
    z.avail_out = out_step;
    int ret = inflate(&z, Z_NO_FLUSH);
    const size_t consumed = in_step - z.avail_in;
    const uint64_t produced = out_step - z.avail_out;
    in_pos += consumed;
    used += produced;
    if (used > limit) {
      r.end = CosStageEnd::LimitExceeded;
      break;
    }
    if (ret == Z_STREAM_END) {
      r.end = CosStageEnd::Complete;
      break;
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      r.end = CosStageEnd::Corrupt;
      break;
    }
    const bool full = used == out.size();
    const bool input_left = in_pos < input.size();
    const bool go_on = consumed > 0 ? (input_left || full) : (full || (input_left && produced > 0));
    if (!go_on) {
      r.end = CosStageEnd::Corrupt;
      break;
    }
  }
  inflateEnd(&z);
  out.resize(static_cast<size_t>(std::min<uint64_t>(used, out.size())));
  return r;
}

CosStageOutput cos_flate_decode(CosByteView in, uint64_t limit) {
  const bool header = in.size() >= 2 && (in[0] & 0x0F) == 8 && (in[0] & 0x80) == 0 &&
                      ((static_cast<unsigned>(in[0]) << 8) | in[1]) % 31 == 0;
  if (!header) return cos_inflate(in, limit);
  if (in[1] & 0x20) return CosStageOutput{{}, CosStageEnd::Corrupt};
  CosStageOutput first = cos_inflate(in.subspan(2), limit);
  if (first.end == CosStageEnd::Corrupt && first.bytes.empty()) {
    CosStageOutput second = cos_inflate(in, limit);
    if (second.end != CosStageEnd::Corrupt) return second;
  }
  return first;
}

CosStageOutput cos_lzw_decode(CosByteView in, uint64_t limit, bool early_change) {
  CosStageOutput r;
  CosBytes& out = r.bytes;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 2 * static_cast<uint64_t>(in.size()))));
  static thread_local uint16_t prefix[4096];
  static thread_local uint8_t last[4096], first[4096];
  static thread_local uint16_t length[4096];
  for (int i = 0; i < 256; ++i) {
    prefix[i] = 0;
    last[i] = first[i] = static_cast<uint8_t>(i);
    length[i] = 1;
  }
  const unsigned early = early_change ? 1 : 0;
  unsigned next = 258, width = 9;
  int prev = -1;
  uint64_t bitpos = 0;
  const uint64_t total_bits = static_cast<uint64_t>(in.size()) * 8;
  auto write = [&](unsigned code) {
    const size_t len = length[code];
    if (out.size() + len > limit) return false;
    const size_t at = out.size();
    out.resize(at + len);
    unsigned c = code;
    for (size_t k = len; k-- > 0;) {
      out[at + k] = last[c];
      c = prefix[c];
    }
    return true;
  };
  while (true) {
    if (total_bits - bitpos < width) break;
    unsigned code = 0;
    for (unsigned k = 0; k < width; ++k, ++bitpos)
      code = (code << 1) | ((in[bitpos >> 3] >> (7 - (bitpos & 7))) & 1);
    if (code == 256) {
      next = 258;
      prev = -1;
    } else if (code == 257) {
      break;
    } else if (prev < 0) {
      if (code > 255) {
        r.end = CosStageEnd::Corrupt;
        return r;
      }
      if (!write(code)) {
        r.end = CosStageEnd::LimitExceeded;
        return r;
      }
      prev = static_cast<int>(code);
    } else if (code < next) {
      if (!write(code)) {
        r.end = CosStageEnd::LimitExceeded;
        return r;
      }
      if (next < 4096) {
        prefix[next] = static_cast<uint16_t>(prev);
        last[next] = first[code];
        first[next] = first[prev];
        length[next] = static_cast<uint16_t>(length[prev] + 1);
        ++next;
      }
      prev = static_cast<int>(code);
    } else if (code == next && next < 4096) {
      prefix[next] = static_cast<uint16_t>(prev);
      last[next] = first[prev];
      first[next] = first[prev];
      length[next] = static_cast<uint16_t>(length[prev] + 1);
      ++next;
      if (!write(code)) {
        r.end = CosStageEnd::LimitExceeded;
        return r;
      }
      prev = static_cast<int>(code);
    } else {
      r.end = CosStageEnd::Corrupt;
      return r;
    }
    const unsigned t = next + early;
    width = t < 512 ? 9 : t < 1024 ? 10 : t < 2048 ? 11 : 12;
  }
  return r;
}

CosStageOutput cos_ascii_hex_decode(CosByteView in, uint64_t limit) {
  CosStageOutput r;
  r.bytes.reserve(static_cast<size_t>(std::min<uint64_t>(limit, in.size() / 2)));
  int pending = -1;
  for (uint8_t c : in) {
    if (c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32) continue;
    if (c == '>') break;
    int v = -1;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    if (v < 0) {
      r.end = CosStageEnd::Corrupt;
      return r;
    }
    if (pending < 0) {
      pending = v;
      continue;
    }
    if (r.bytes.size() >= limit) {
      r.end = CosStageEnd::LimitExceeded;
      return r;
    }
    r.bytes.push_back(static_cast<uint8_t>(pending * 16 + v));
    pending = -1;
  }
  if (pending >= 0) {
    if (r.bytes.size() >= limit) {
      r.end = CosStageEnd::LimitExceeded;
      return r;
    }
    r.bytes.push_back(static_cast<uint8_t>(pending * 16));
  }
  return r;
}

CosStageOutput cos_ascii85_decode(CosByteView in, uint64_t limit) {
  CosStageOutput r;
  r.bytes.reserve(static_cast<size_t>(std::min<uint64_t>(limit, in.size() / 5 * 4 + 4)));
  auto white = [](uint8_t c) {
    return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32;
  };
  size_t i = 0;
  while (i < in.size() && white(in[i])) ++i;
  if (i + 1 < in.size() && in[i] == '<' && in[i + 1] == '~') i += 2;
  uint64_t group = 0;
  int count = 0;
  auto put = [&](uint64_t v, int nbytes) {
    if (r.bytes.size() + static_cast<uint64_t>(nbytes) > limit) return false;
    for (int k = 0; k < nbytes; ++k) r.bytes.push_back(static_cast<uint8_t>(v >> (24 - 8 * k)));
    return true;
  };
  for (; i < in.size(); ++i) {
    uint8_t c = in[i];
    if (white(c)) continue;
    if (c == '~') break;
    if (c == 'z') {
      if (count != 0) {
        r.end = CosStageEnd::Corrupt;
        return r;
      }
      if (!put(0, 4)) {
        r.end = CosStageEnd::LimitExceeded;
        return r;
      }
      continue;
    }
    if (c < '!' || c > 'u') {
      r.end = CosStageEnd::Corrupt;
      return r;
    }
    group = group * 85 + (c - 33);
    if (++count == 5) {
      if (group >= (1ull << 32)) {
        r.end = CosStageEnd::Corrupt;
        return r;
      }
      if (!put(group, 4)) {
        r.end = CosStageEnd::LimitExceeded;
        return r;
      }
      group = 0;
      count = 0;
    }
  }
  if (count == 1) {
    r.end = CosStageEnd::Corrupt;
  } else if (count > 1) {
    for (int k = count; k < 5; ++k) group = group * 85 + 84;
    if (group >= (1ull << 32)) {
      r.end = CosStageEnd::Corrupt;
    } else if (!put(group, count - 1)) {
      r.end = CosStageEnd::LimitExceeded;
    }
  }
  return r;
}

CosStageOutput cos_run_length_decode(CosByteView in, uint64_t limit) {
  CosStageOutput r;
  r.bytes.reserve(
      static_cast<size_t>(std::min<uint64_t>(limit, 2 * static_cast<uint64_t>(in.size()))));
  size_t i = 0;
  while (i < in.size()) {
    const uint8_t len = in[i++];
    if (len == 128) break;
    if (len < 128) {
      size_t want = static_cast<size_t>(len) + 1;
      size_t have = std::min(want, in.size() - i);
      if (r.bytes.size() + have > limit) {
        r.end = CosStageEnd::LimitExceeded;
        return r;
      }
      r.bytes.insert(r.bytes.end(), in.begin() + static_cast<std::ptrdiff_t>(i),
                     in.begin() + static_cast<std::ptrdiff_t>(i + have));
      i += have;
      if (have < want) {
        r.end = CosStageEnd::Corrupt;
        return r;
      }
    } else {
      if (i >= in.size()) {
        r.end = CosStageEnd::Corrupt;
        return r;
      }
      const size_t reps = 257 - static_cast<size_t>(len);
      if (r.bytes.size() + reps > limit) {
        r.end = CosStageEnd::LimitExceeded;
        return r;
      }
      r.bytes.insert(r.bytes.end(), reps, in[i++]);
    }
  }
  return r;
}

CosPredictorOutput stream_predictor_decode(const CosDecodeParams& p, CosBytes data) {
  CosPredictorOutput r;
  if (p.predictor == 1) {
    r.bytes = std::move(data);
    return r;
  }
  const bool tiff = p.predictor == 2;
  const bool png = p.predictor >= 10 && p.predictor <= 15;
  const int64_t bpc = p.bits_per_component;
  if ((!tiff && !png) || !(bpc == 1 || bpc == 2 || bpc == 4 || bpc == 8 || bpc == 16) ||
      p.colors < 1 || p.colors > 255 || p.columns <= 0) {
    r.stopped_early = true;
    return r;
  }
  const uint64_t colors = static_cast<uint64_t>(p.colors);
  const uint64_t columns = static_cast<uint64_t>(p.columns);
  const uint64_t ubpc = static_cast<uint64_t>(bpc);
  if (columns > UINT64_MAX / colors || colors * columns > UINT64_MAX / ubpc) {
    r.stopped_early = true;
    return r;
  }
  const uint64_t row_bits = ubpc * colors * columns;
  const uint64_t row_bytes = row_bits / 8 + (row_bits % 8 ? 1 : 0);
  const uint64_t bpp = std::max<uint64_t>(1, (ubpc * colors + 7) / 8);
  if (tiff) {
    for (uint64_t row = 0; row < data.size(); row += row_bytes) {
      const uint64_t len = std::min<uint64_t>(row_bytes, data.size() - row);
      uint8_t* d = data.data() + row;
      const uint64_t samples = std::min<uint64_t>(colors * columns, len * 8 / ubpc);
      auto get = [&](uint64_t i) -> uint32_t {
        if (bpc == 8) return d[i];
        if (bpc == 16) return (static_cast<uint32_t>(d[2 * i]) << 8) | d[2 * i + 1];
        const uint64_t bit = i * ubpc;
        return (d[bit / 8] >> (8 - ubpc - bit % 8)) & ((1u << ubpc) - 1);
      };
      auto set = [&](uint64_t i, uint32_t v) {
        if (bpc == 8) {
          d[i] = static_cast<uint8_t>(v);
        } else if (bpc == 16) {
          d[2 * i] = static_cast<uint8_t>(v >> 8);
          d[2 * i + 1] = static_cast<uint8_t>(v);
        } else {
          const uint64_t bit = i * ubpc;
          const unsigned shift = static_cast<unsigned>(8 - ubpc - bit % 8);
          const uint8_t mask = static_cast<uint8_t>(((1u << ubpc) - 1) << shift);
          d[bit / 8] = static_cast<uint8_t>((d[bit / 8] & ~mask) | ((v << shift) & mask));
        }
      };
      const uint32_t modmask = bpc == 16 ? 0xFFFF : (1u << ubpc) - 1;
      for (uint64_t i = colors; i < samples; ++i) set(i, (get(i) + get(i - colors)) & modmask);
    }
    r.bytes = std::move(data);
    return r;
  }
  CosBytes& out = r.bytes;
  out.reserve(data.size());
  CosBytes prev(static_cast<size_t>(std::min<uint64_t>(data.size(), row_bytes)), 0);
  CosBytes cur;
  for (uint64_t row = 0; row < data.size(); row += row_bytes + 1) {
    const uint8_t type = data[row];
    const uint64_t len = std::min<uint64_t>(row_bytes, data.size() - row - 1);
    if (type > 4) {
      r.stopped_early = true;
      return r;
    }
    const uint8_t* raw = data.data() + row + 1;
    cur.assign(raw, raw + len);
    for (uint64_t j = 0; j < len; ++j) {
      const unsigned left = j >= bpp ? cur[j - bpp] : 0;
      const unsigned up = prev[j];
      const unsigned ul = j >= bpp ? prev[j - bpp] : 0;
      unsigned pred = 0;
      switch (type) {
        case 1:
          pred = left;
          break;
        case 2:
          pred = up;
          break;
        case 3:
          pred = (left + up) / 2;
          break;
        case 4: {
          const int pp = static_cast<int>(left) + static_cast<int>(up) - static_cast<int>(ul);
          const int pa = std::abs(pp - static_cast<int>(left));
          const int pb = std::abs(pp - static_cast<int>(up));
          const int pc = std::abs(pp - static_cast<int>(ul));
          pred = (pa <= pb && pa <= pc) ? left : (pb <= pc ? up : ul);
          break;
        }
        default:
          break;
      }
      cur[j] = static_cast<uint8_t>(cur[j] + pred);
    }
    std::copy(cur.begin(), cur.end(), prev.begin());
    out.insert(out.end(), cur.begin(), cur.end());
  }
  return r;
}

CosResult<CosBytes> cos_decode_stream(const CosStream& s, uint64_t limit_in) {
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
    if (names[i] == "Crypt") continue;
    CosDecodeParams p;
    p.kind = kind_of(names[i]);
    if (p.kind == CosFilterKind::Crypt) p.kind = CosFilterKind::Unrecognised;
    if (p.kind == CosFilterKind::Unrecognised) p.name = cos_lossy_utf8(names[i]);
    read_params(p, i < entries.size() ? entries[i] : nullptr);
    chain.push_back(std::move(p));
  }
  CosByteView raw = cos_stream_raw(s);
  if (chain.empty()) {
    if (raw.size() > limit) return CosError::decode(limit_text(limit));
    return CosBytes(raw.begin(), raw.end());
  }
  if (chain.size() > kCosMaxFilters)
    return CosError::decode(fmt::format("unsupported filter: a chain of {} filters", chain.size()));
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
