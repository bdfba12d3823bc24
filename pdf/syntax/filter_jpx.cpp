// JPXDecode through OpenJPEG: reduced-resolution requests, the repair of an unsupported colour
// specification, alpha splitting and scaling of other bit depths to 8 bits.
#include <openjpeg.h>

#include <algorithm>
#include <cstring>

#include "pdf/syntax/image_filters.h"

namespace folaria::syntax {
namespace {

// Samples the decoder may hold for one image (32 bits each: 1 GiB).
constexpr uint64_t kJpxSampleBudget = uint64_t{1} << 28;

uint32_t be32(ByteView d, size_t p) {
  return (static_cast<uint32_t>(d[p]) << 24) | (static_cast<uint32_t>(d[p + 1]) << 16) |
         (static_cast<uint32_t>(d[p + 2]) << 8) | d[p + 3];
}

struct Box {
  uint32_t type = 0;
  size_t content = 0;  // offset of the box contents
  size_t end = 0;
};

// The boxes between begin and end; stops at the first malformed header.
std::vector<Box> boxes(ByteView d, size_t begin, size_t end) {
  std::vector<Box> out;
  size_t p = begin;
  while (p + 8 <= end) {
    uint64_t len = be32(d, p);
    const uint32_t type = be32(d, p + 4);
    size_t head = 8;
    if (len == 1) {
      if (p + 16 > end) break;
      len = (static_cast<uint64_t>(be32(d, p + 8)) << 32) | be32(d, p + 12);
      head = 16;
    } else if (len == 0) {
      len = end - p;
    }
    if (len < head || len > end - p) break;
    out.push_back({type, p + head, p + static_cast<size_t>(len)});
    p += static_cast<size_t>(len);
  }
  return out;
}

constexpr uint32_t fourcc(const char* s) {
  return (static_cast<uint32_t>(s[0]) << 24) | (static_cast<uint32_t>(s[1]) << 16) |
         (static_cast<uint32_t>(s[2]) << 8) | static_cast<uint32_t>(s[3]);
}

bool is_codestream(ByteView d) {
  return d.size() >= 4 && d[0] == 0xFF && d[1] == 0x4F && d[2] == 0xFF && d[3] == 0x51;
}

std::optional<ByteView> codestream_of(ByteView d) {
  if (is_codestream(d)) return d;
  for (const Box& b : boxes(d, 0, d.size()))
    if (b.type == fourcc("jp2c")) return d.subspan(b.content, b.end - b.content);
  return std::nullopt;
}

// A copy whose colr boxes name a supported enumerated colour space, or none.
std::optional<Bytes> repaired_colour(ByteView d) {
  for (const Box& h : boxes(d, 0, d.size())) {
    if (h.type != fourcc("jp2h")) continue;
    const auto inner = boxes(d, h.content, h.end);
    uint32_t mapped = 0;
    for (const Box& b : inner) {
      if (b.type == fourcc("ihdr") && b.end - b.content >= 10) {
        const uint32_t nc = (static_cast<uint32_t>(d[b.content + 8]) << 8) | d[b.content + 9];
        mapped = nc == 1 ? 17 : nc == 3 ? 16 : nc == 4 ? 12 : 0;
      }
    }
    if (mapped == 0) return std::nullopt;
    Bytes copy(d.begin(), d.end());
    bool changed = false;
    for (const Box& b : inner) {
      if (b.type != fourcc("colr") || b.end - b.content < 7 || d[b.content] != 1) continue;
      const uint32_t cs = be32(d, b.content + 3);
      static constexpr uint32_t kOk[] = {12, 14, 16, 17, 18, 20, 21};
      if (std::find(std::begin(kOk), std::end(kOk), cs) != std::end(kOk)) continue;
      for (int i = 0; i < 4; ++i)
        copy[b.content + 3 + static_cast<size_t>(i)] = static_cast<uint8_t>(mapped >> (24 - 8 * i));
      changed = true;
    }
    if (!changed) return std::nullopt;
    return copy;
  }
  return std::nullopt;
}

struct MemStream {
  ByteView d;
  size_t pos = 0;
};

OPJ_SIZE_T mem_read(void* buf, OPJ_SIZE_T n, void* user) {
  auto* m = static_cast<MemStream*>(user);
  if (m->pos >= m->d.size()) return static_cast<OPJ_SIZE_T>(-1);
  const size_t k = std::min<size_t>(n, m->d.size() - m->pos);
  std::memcpy(buf, m->d.data() + m->pos, k);
  m->pos += k;
  return k;
}
OPJ_OFF_T mem_skip(OPJ_OFF_T n, void* user) {
  auto* m = static_cast<MemStream*>(user);
  if (n < 0) {
    const size_t back = std::min<size_t>(static_cast<size_t>(-n), m->pos);
    m->pos -= back;
    return -static_cast<OPJ_OFF_T>(back);
  }
  const size_t k =
      std::min<size_t>(static_cast<size_t>(n), m->d.size() - std::min(m->pos, m->d.size()));
  m->pos += k;
  return static_cast<OPJ_OFF_T>(k);
}
OPJ_BOOL mem_seek(OPJ_OFF_T n, void* user) {
  auto* m = static_cast<MemStream*>(user);
  if (n < 0 || static_cast<uint64_t>(n) > m->d.size()) return OPJ_FALSE;
  m->pos = static_cast<size_t>(n);
  return OPJ_TRUE;
}
void quiet(const char*, void*) {}

// Whether a codestream of these dimensions, decoded at reduction factor r, stays within what the
// chain takes of this image (limit: the dictionary's size, or the step limit without one) and
// within the decoder's sample budget. Checked on the header alone, before the decoder allocates
// the planes: a few hundred bytes may claim 2^31 pixels a side.
// A refusal over a budget says what the header claims and which budget it exceeds.
bool within_budget(const opj_image_t& img, uint32_t r, uint64_t limit, std::string* refusal) {
  if (img.numcomps == 0 || !img.comps) return false;
  const opj_image_comp_t& c = img.comps[0];
  const uint64_t w = (uint64_t{c.w} + (uint64_t{1} << r) - 1) >> r;
  const uint64_t h = (uint64_t{c.h} + (uint64_t{1} << r) - 1) >> r;
  const uint64_t pixels = w * h;  // both below 2^32
  if (pixels == 0) return false;
  const uint64_t n = img.numcomps;
  auto refuse = [&](const char* what, uint64_t budget) {
    if (refusal)
      *refusal = "the JPXDecode image claims " + std::to_string(c.w) + " x " + std::to_string(c.h) +
                 " pixels of " + std::to_string(n) + (n == 1 ? " component" : " components") +
                 ", over the budget of " + std::to_string(budget) + " " + what;
    return false;
  };
  if (pixels > kJpxSampleBudget / n) return refuse("samples", kJpxSampleBudget);
  // Without alpha every component is output; with it, one less (still the same bound or less).
  const uint64_t colours = n > 1 ? n - 1 : n;
  if (pixels * colours > limit) return refuse("bytes", limit);
  return true;
}

opj_image_t* decode(ByteView data, const ImageDecodeHint& hint, uint64_t limit,
                    std::string* refusal) {
  const bool cs = is_codestream(data);
  opj_codec_t* codec = opj_create_decompress(cs ? OPJ_CODEC_J2K : OPJ_CODEC_JP2);
  if (!codec) return nullptr;
  opj_set_info_handler(codec, quiet, nullptr);
  opj_set_warning_handler(codec, quiet, nullptr);
  opj_set_error_handler(codec, quiet, nullptr);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  opj_image_t* img = nullptr;
  MemStream ms{data, 0};
  opj_stream_t* st = opj_stream_default_create(OPJ_TRUE);
  bool ok = st && opj_setup_decoder(codec, &params);
  if (ok) {
    opj_stream_set_user_data(st, &ms, nullptr);
    opj_stream_set_user_data_length(st, data.size());
    opj_stream_set_read_function(st, mem_read);
    opj_stream_set_skip_function(st, mem_skip);
    opj_stream_set_seek_function(st, mem_seek);
    ok = opj_read_header(st, codec, &img);
  }
  uint32_t factor = 0;
  if (ok && hint.reduced_resolution && hint.target_width && hint.target_height) {
    // The largest reduction that still covers the target, when the image has no offset.
    const auto c = codestream_of(data);
    if (c && c->size() >= 24 && be32(*c, 16) == 0 && be32(*c, 20) == 0) {
      opj_codestream_info_v2_t* info = opj_get_cstr_info(codec);
      const uint32_t levels = info ? info->m_default_tile_info.tccp_info
                                         ? info->m_default_tile_info.tccp_info[0].numresolutions
                                         : 1
                                   : 1;
      if (info) opj_destroy_cstr_info(&info);
      const uint32_t w = img->x1 - img->x0, h = img->y1 - img->y0;
      uint32_t r = 0;
      while (r + 1 < levels && ((w + (1u << (r + 1)) - 1) >> (r + 1)) >= hint.target_width &&
             ((h + (1u << (r + 1)) - 1) >> (r + 1)) >= hint.target_height)
        ++r;
      if (r > 0 && opj_set_decoded_resolution_factor(codec, r)) factor = r;
    }
  }
  if (ok && !within_budget(*img, factor, limit, refusal)) ok = false;
  if (ok) ok = opj_decode(codec, st, img) && opj_end_decompress(codec, st);
  if (st) opj_stream_destroy(st);
  opj_destroy_codec(codec);
  if (!ok && img) {
    opj_image_destroy(img);
    img = nullptr;
  }
  return img;
}

// One component written as 8-bit samples into every step-th byte of an image of w x h pixels:
// a component of lower resolution is replicated, signed samples are shifted to unsigned, and other
// precisions are scaled to 8 bits, rounding to nearest. The scaling is a table lookup for the usual
// precisions; that loop, not the decoder, was most of a decode's time when it ran per sample.
class Channel {
 public:
  Channel(const opj_image_t& img, uint32_t c, uint32_t w) : k_(img.comps[c]) {
    const opj_image_comp_t& first = img.comps[0];
    const uint32_t dx = std::max<uint32_t>(k_.dx, 1) / std::max<uint32_t>(first.dx, 1);
    dy_ = std::max<uint32_t>(std::max<uint32_t>(k_.dy, 1) / std::max<uint32_t>(first.dy, 1), 1);
    last_row_ = k_.h ? k_.h - 1 : 0;
    const uint32_t last_col = k_.w ? k_.w - 1 : 0;
    if (dx > 1 || k_.w < w) {
      cols_.resize(w);
      for (uint32_t x = 0; x < w; ++x) cols_[x] = std::min(x / std::max<uint32_t>(dx, 1), last_col);
    }
    prec_ = std::clamp<uint32_t>(k_.prec, 1, 31);
    add_ = k_.sgnd ? int64_t{1} << (prec_ - 1) : 0;
    max_ = (int64_t{1} << prec_) - 1;
    if (prec_ != 8 && prec_ <= 16) {
      lut_.resize(static_cast<size_t>(max_) + 1);
      for (int64_t v = 0; v <= max_; ++v) lut_[static_cast<size_t>(v)] = scaled(v);
    }
  }

  void write(uint8_t* dst, size_t step, uint32_t w, uint32_t h) const {
    for (uint32_t y = 0; y < h; ++y, dst += step * w) {
      const OPJ_INT32* row = k_.data + static_cast<size_t>(std::min(y / dy_, last_row_)) * k_.w;
      if (prec_ == 8)
        write_row(row, dst, step, w,
                  [this](int64_t v) { return static_cast<uint8_t>(clamped(v)); });
      else if (!lut_.empty())
        write_row(row, dst, step, w,
                  [this](int64_t v) { return lut_[static_cast<size_t>(clamped(v))]; });
      else
        write_row(row, dst, step, w, [this](int64_t v) { return scaled(clamped(v)); });
    }
  }

 private:
  int64_t clamped(int64_t v) const { return std::clamp<int64_t>(v + add_, 0, max_); }
  uint8_t scaled(int64_t v) const { return static_cast<uint8_t>((v * 255 + max_ / 2) / max_); }

  template <class Convert>
  void write_row(const OPJ_INT32* row, uint8_t* dst, size_t step, uint32_t w, Convert f) const {
    if (cols_.empty()) {
      for (uint32_t x = 0; x < w; ++x) dst[x * step] = f(row[x]);
    } else {
      for (uint32_t x = 0; x < w; ++x) dst[x * step] = f(row[cols_[x]]);
    }
  }

  const opj_image_comp_t& k_;
  uint32_t dy_ = 1, last_row_ = 0, prec_ = 8;
  int64_t add_ = 0, max_ = 255;
  std::vector<uint32_t> cols_;  // the source column of each output column, when not the same
  std::vector<uint8_t> lut_;
};

}  // namespace

std::optional<Bytes> filter_decode_jpx(ByteView data, const ImageDecodeHint& hint,
                                       std::optional<StreamImageInfo>& info, uint64_t limit,
                                       std::string* refusal) {
  opj_image_t* img = decode(data, hint, limit, refusal);
  if (!img) {
    if (auto fixed = repaired_colour(data)) img = decode(*fixed, hint, limit, refusal);
    if (!img) return std::nullopt;
  }
  if (refusal) refusal->clear();
  const uint32_t n = img->numcomps;
  if (n == 0 || !img->comps || !img->comps[0].data) {
    opj_image_destroy(img);
    return std::nullopt;
  }
  const uint32_t w = img->comps[0].w, h = img->comps[0].h;
  bool alpha = false;
  for (uint32_t c = 0; c < n; ++c) alpha = alpha || img->comps[c].alpha != 0;
  // One component beyond what the colour specification names is alpha, also without a channel
  // definition box.
  const uint32_t named =
      img->color_space == OPJ_CLRSPC_GRAY                                          ? 1
      : img->color_space == OPJ_CLRSPC_SRGB || img->color_space == OPJ_CLRSPC_SYCC ? 3
      : img->color_space == OPJ_CLRSPC_CMYK                                        ? 4
                                                                                   : 0;
  if (named != 0 && n == named + 1) alpha = true;
  const uint32_t colours = alpha ? n - 1 : n;
  const uint64_t pixels = static_cast<uint64_t>(w) * h;
  if (w == 0 || h == 0 || pixels > 0x40000000ull / std::max<uint32_t>(colours, 1)) {
    opj_image_destroy(img);
    return std::nullopt;
  }
  for (uint32_t c = 0; c < n; ++c)
    if (!img->comps[c].data || img->comps[c].w == 0 || img->comps[c].h == 0) {
      opj_image_destroy(img);
      return std::nullopt;
    }
  Bytes out(static_cast<size_t>(pixels) * colours);
  auto alpha_plane = alpha ? std::make_shared<Bytes>(static_cast<size_t>(pixels)) : nullptr;
  for (uint32_t c = 0; c < colours; ++c) Channel(*img, c, w).write(out.data() + c, colours, w, h);
  if (alpha) Channel(*img, n - 1, w).write(alpha_plane->data(), 1, w, h);
  opj_image_destroy(img);
  StreamImageInfo si;
  si.width = w;
  si.height = h;
  si.bits_per_component = 8;
  si.color_kind = colours == 1 ? 0 : colours == 3 ? 1 : colours == 4 ? 2 : 3;
  si.component_count = static_cast<uint8_t>(colours);
  si.alpha = alpha_plane;
  info = si;
  return out;
}

}  // namespace folaria::syntax
