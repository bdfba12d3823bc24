#include "pdf/render/resample.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "pdf/syntax/prefault.h"

namespace folaria::render {

std::vector<AreaWeights> area_reduce_weights(uint32_t n, uint32_t m) {
  std::vector<AreaWeights> out(m);
  if (m == 0 || n == 0) return out;
  // Output pixel i covers source interval [n·i/m, n·(i+1)/m); weights are the covered fraction
  // of each source pixel relative to the output pixel's width (n/m), in 16.16.
  for (uint32_t i = 0; i < m; i++) {
    uint64_t lo = uint64_t(n) * i, hi = uint64_t(n) * (i + 1);  // in units of 1/m source pixel
    uint32_t first = uint32_t(lo / m);
    uint32_t last = uint32_t((hi + m - 1) / m);  // exclusive
    AreaWeights& w = out[i];
    w.first = first;
    // Cumulative rounding: the weights of one output pixel sum to exactly 1.0 (65536).
    uint64_t cum = 0, prev = 0;
    for (uint32_t j = first; j < last; j++) {
      uint64_t a = std::max<uint64_t>(lo, uint64_t(j) * m);
      uint64_t b = std::min<uint64_t>(hi, uint64_t(j + 1) * m);
      cum += b > a ? b - a : 0;
      uint64_t at = (cum * 65536 + n / 2) / n;
      w.weights.push_back(uint32_t(at - prev));
      prev = at;
    }
  }
  return out;
}

namespace {

// A cleared byte buffer for a whole image. Such buffers are megabytes, fresh from the system on a
// first page, and clearing them page by page takes one fault per 4 KiB, which costs more than the
// clearing: the pages are asked for in one call first (where the system cannot, the faults
// happen as before).
std::vector<uint8_t> cleared_bytes(size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n);
  syntax::prefault_for_write(out.data(), n);
  out.resize(n);
  return out;
}

AcrossWeights flat_weights(const std::vector<AreaWeights>& axis) {
  AcrossWeights f;
  for (const AreaWeights& a : axis) f.span = std::max<uint32_t>(f.span, uint32_t(a.weights.size()));
  f.first.resize(axis.size());
  f.weights.assign(axis.size() * f.span, 0);
  for (size_t i = 0; i < axis.size(); i++) {
    f.first[i] = axis[i].first;
    std::copy(axis[i].weights.begin(), axis[i].weights.end(), f.weights.begin() + i * f.span);
  }
  return f;
}

// One row across: the padded column sums `cols` (bytes, N channels) to dw output pixels of M
// channels: M = N, or 4 for opaque pixels of Gray8 (grey repeated) or RGB8 samples, their alpha
// 255. The sums are the same integers in any order, so the result is exact whatever the span.
template <uint32_t N, uint32_t K, uint32_t M = N>
void reduce_across(const uint8_t* __restrict cols, const AcrossWeights& f, uint32_t dw,
                   uint8_t* __restrict dst) {
  const uint32_t span = K ? K : f.span;
  const uint32_t* __restrict first = f.first.data();
  const uint32_t* __restrict weights = f.weights.data();
  for (uint32_t i = 0; i < dw; i++) {
    const uint8_t* p = cols + size_t(first[i]) * N;
    const uint32_t* w = weights + size_t(i) * span;
    uint32_t sum[N] = {};
    for (uint32_t k = 0; k < span; k++)
      for (uint32_t c = 0; c < N; c++) sum[c] += uint32_t(p[k * N + c]) * w[k];
    uint8_t* o = dst + size_t(i) * M;
    for (uint32_t c = 0; c < N; c++)
      o[c] = uint8_t(std::min<uint32_t>((sum[c] + 32768) >> 16, 255));
    if constexpr (M != N) {
      if constexpr (N == 1) o[1] = o[2] = o[0];
      o[3] = 255;
    }
  }
}

template <uint32_t N, uint32_t M = N>
void reduce_across_n(const uint8_t* cols, const AcrossWeights& f, uint32_t dw, uint8_t* dst) {
  // Near sizes (a reduction by less than two) read two or three pixels: those spans unrolled.
  switch (f.span) {
    case 1:
      reduce_across<N, 1, M>(cols, f, dw, dst);
      break;
    case 2:
      reduce_across<N, 2, M>(cols, f, dw, dst);
      break;
    case 3:
      reduce_across<N, 3, M>(cols, f, dw, dst);
      break;
    default:
      reduce_across<N, 0, M>(cols, f, dw, dst);
      break;
  }
}

void reduce_across_any(uint32_t n, const uint8_t* cols, const AcrossWeights& f, uint32_t dw,
                       uint8_t* dst) {
  if (n == 1)
    reduce_across_n<1>(cols, f, dw, dst);
  else if (n == 3)
    reduce_across_n<3>(cols, f, dw, dst);
  else
    reduce_across_n<4>(cols, f, dw, dst);
}

// Rows [j0, j1) of an exact area averaging with the channel counts fixed at compile time (M as
// for reduce_across). Columns first: each output row gathers its source rows in one pass over
// contiguous bytes, rounded to bytes at 16.16, and only the few reduced rows are then averaged
// across.
template <uint32_t N, uint32_t M = N>
void area_reduce_rows(const Samples& in, const AcrossWeights& wx,
                      const std::vector<AreaWeights>& wy, uint32_t dw, uint32_t j0, uint32_t j1,
                      uint8_t* out) {
  const size_t row_len = size_t(in.width) * N;
  // The weights of one output pixel sum to 65536, so 255 × 65536 bounds every sum.
  std::vector<uint32_t> acc(row_len);
  std::vector<uint8_t> cols(row_len + size_t(wx.span) * N);
  const uint8_t* src = in.data.data();
  for (uint32_t j = j0; j < j1; j++) {
    const AreaWeights& aw = wy[j];
    std::fill(acc.begin(), acc.end(), 0);
    for (size_t k = 0; k < aw.weights.size(); k++) {
      const uint8_t* __restrict row = src + size_t(aw.first + k) * row_len;
      uint32_t* __restrict sum = acc.data();
      const uint32_t wt = aw.weights[k];
      for (size_t x = 0; x < row_len; x++) sum[x] += row[x] * wt;
    }
    const uint32_t* __restrict a = acc.data();
    uint8_t* __restrict c = cols.data();
    for (size_t x = 0; x < row_len; x++)
      c[x] = uint8_t(std::min<uint32_t>((a[x] + 32768) >> 16, 255));
    reduce_across_n<N, M>(cols.data(), wx, dw, out + size_t(j) * dw * M);
  }
}

// A whole image's rows are independent of each other: a large one is shared out in bands over
// the process's worker threads, which a single page's render otherwise leaves idle. Every band
// computes the same integers, so the result is the same however the rows fall.
template <typename Body>
void by_row_bands(uint32_t rows, uint64_t work_bytes, const Body& body) {
  constexpr uint64_t kBandWork = 1u << 18;
  if (work_bytes < 4 * kBandWork || rows < 32) {
    body(0u, rows);
    return;
  }
  const uint64_t bands = std::min<uint64_t>(rows / 8, work_bytes / kBandWork);
  const uint32_t grain = uint32_t(std::max<uint64_t>(1, rows / bands));
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, rows, grain),
                    [&](const tbb::blocked_range<uint32_t>& r) { body(r.begin(), r.end()); });
}

template <uint32_t N>
void area_reduce_into(const Samples& in, uint32_t dw, uint32_t dh, Samples& out) {
  const uint32_t w = in.width, h = in.height;
  const AcrossWeights wx = flat_weights(area_reduce_weights(w, dw));
  const auto wy = area_reduce_weights(h, dh);
  std::vector<uint8_t> bytes = cleared_bytes(size_t(dw) * dh * N);
  uint8_t* dst = bytes.data();
  by_row_bands(dh, uint64_t(w) * h * N,
               [&](uint32_t j0, uint32_t j1) { area_reduce_rows<N>(in, wx, wy, dw, j0, j1, dst); });
  out.width = dw;
  out.height = dh;
  out.data = std::move(bytes);
}

}  // namespace

std::optional<std::vector<raster::PremulRgba8>> image_area_reduce_opaque(const Samples& in,
                                                                         uint32_t dw, uint32_t dh,
                                                                         SampleLayout layout) {
  const uint32_t w = in.width, h = in.height, bpp = layout_bytes(layout);
  if (layout == SampleLayout::Rgba8 || dw > w || dh > h || dw == 0 || dh == 0 || w > 1048576 ||
      h > 1048576 || (dw == w && dh == h) || uint64_t(w) * h > kMaxPixels ||
      in.data.size() != uint64_t(w) * h * bpp)
    return std::nullopt;
  const AcrossWeights wx = flat_weights(area_reduce_weights(w, dw));
  const auto wy = area_reduce_weights(h, dh);
  std::vector<raster::PremulRgba8> out;
  const size_t n = size_t(dw) * dh;
  out.reserve(n);
  syntax::prefault_for_write(out.data(), n * sizeof(raster::PremulRgba8));
  out.resize(n);
  uint8_t* dst = reinterpret_cast<uint8_t*>(out.data());
  by_row_bands(dh, uint64_t(w) * h * bpp, [&](uint32_t j0, uint32_t j1) {
    if (bpp == 3)
      area_reduce_rows<3, 4>(in, wx, wy, dw, j0, j1, dst);
    else
      area_reduce_rows<1, 4>(in, wx, wy, dw, j0, j1, dst);
  });
  return out;
}

namespace {

// Adds wt to sum[x] for every covered byte (255) of a stencil row and tells whether the row
// holds only 0 and 255. Eight bytes at a time: the blank stretches of a scan cost one test.
bool add_covered(const uint8_t* __restrict row, uint32_t w, uint32_t wt, uint32_t* __restrict sum) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  uint64_t mixed = 0;  // a byte whose bits differ is neither 0 nor 255
  uint32_t x = 0;
  for (; x + 8 <= w; x += 8) {
    uint64_t v;
    std::memcpy(&v, row + x, 8);
    if (v == 0) continue;
    mixed |= (v ^ (v >> 1)) & kLow7;
    for (uint32_t k = 0; k < 8; k++) sum[x + k] += (row[x + k] & 1u) * wt;
  }
  for (; x < w; x++) {
    mixed |= uint8_t(row[x] + 1) > 1;
    sum[x] += (row[x] & 1u) * wt;
  }
  return mixed == 0;
}

// The bits of a packed stencil row (the first sample the high bit) add wt to their columns
// sums; bits past the row's width are not looked at. Eight bytes at a time, as above.
void add_covered_bits(const uint8_t* __restrict row, uint32_t w, uint32_t wt,
                      uint32_t* __restrict sum) {
  auto add_byte = [wt](uint8_t b, uint32_t* __restrict s) {
    if (b == 0) return;
    for (uint32_t i = 0; i < 8; i++) s[i] += ((b >> (7 - i)) & 1u) * wt;
  };
  const uint32_t whole = w / 8;
  uint32_t k = 0;
  for (; k + 8 <= whole; k += 8) {
    uint64_t v;
    std::memcpy(&v, row + k, 8);
    if (v == 0) continue;
    for (uint32_t b = k; b < k + 8; b++) add_byte(row[b], sum + size_t(b) * 8);
  }
  for (; k < whole; k++) add_byte(row[k], sum + size_t(k) * 8);
  for (uint32_t x = whole * 8; x < w; x++) sum[x] += ((row[whole] >> (7 - x % 8)) & 1u) * wt;
}

bool stencil_reducible(uint32_t w, uint32_t h, uint32_t dw, uint32_t dh) {
  return !(dw > w || dh > h || dw == 0 || dh == 0 || w > 1048576 || h > 1048576 ||
           (dw == w && dh == h) || uint64_t(w) * h > kMaxPixels);
}

// The reduction of a w × h stencil whose source row y adds its weight wt to the sums of its
// covered columns through add_row(y, wt, sums), which tells whether the row held only 0 and 255.
template <typename AddRow>
std::optional<std::vector<uint8_t>> reduce_stencil(uint32_t w, uint32_t h,
                                                   std::array<uint8_t, 3> rgb, uint32_t dw,
                                                   uint32_t dh, const AddRow& add_row) {
  const AcrossWeights wx = flat_weights(area_reduce_weights(w, dw));
  const auto wy = area_reduce_weights(h, dh);
  std::vector<uint8_t> bytes = cleared_bytes(size_t(dw) * dh * 4);
  uint8_t* dst = bytes.data();
  std::atomic<bool> binary{true};
  const uint32_t R = rgb[0], G = rgb[1], B = rgb[2];
  auto channel = [](uint32_t v, uint32_t s) {
    return uint8_t(std::min<uint32_t>((v * s + 32768) >> 16, 255));
  };
  // A merged pixel is the colour or nothing, so each column's sum of a channel is the channel
  // times the summed weight of its covered rows: one sum per column stands for all four. Every
  // source row is summed into some output row, so every byte is looked at.
  by_row_bands(dh, uint64_t(w) * h, [&](uint32_t j0, uint32_t j1) {
    std::vector<uint32_t> covered(w);
    std::vector<uint8_t> cols((size_t(w) + wx.span) * 4);
    for (uint32_t j = j0; j < j1 && binary.load(std::memory_order_relaxed); j++) {
      const AreaWeights& aw = wy[j];
      std::fill(covered.begin(), covered.end(), 0);
      bool ok = true;
      for (size_t k = 0; k < aw.weights.size(); k++)
        ok &= add_row(aw.first + uint32_t(k), aw.weights[k], covered.data());
      if (!ok) binary.store(false, std::memory_order_relaxed);
      for (uint32_t x = 0; x < w; x++) {
        const uint32_t s = covered[x];
        const uint8_t c[4] = {channel(R, s), channel(G, s), channel(B, s), channel(255, s)};
        std::memcpy(&cols[size_t(x) * 4], c, 4);
      }
      reduce_across_n<4>(cols.data(), wx, dw, dst + size_t(j) * dw * 4);
    }
  });
  if (!binary.load()) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::vector<uint8_t>> image_area_reduce_stencil(const Samples& alpha,
                                                              std::array<uint8_t, 3> rgb,
                                                              uint32_t dw, uint32_t dh) {
  const uint32_t w = alpha.width, h = alpha.height;
  if (!stencil_reducible(w, h, dw, dh) || alpha.data.size() != uint64_t(w) * h) return std::nullopt;
  const uint8_t* src = alpha.data.data();
  return reduce_stencil(w, h, rgb, dw, dh, [&](uint32_t y, uint32_t wt, uint32_t* sum) {
    return add_covered(src + size_t(y) * w, w, wt, sum);
  });
}

std::optional<std::vector<uint8_t>> image_area_reduce_stencil_bits(const Samples& bits,
                                                                   std::array<uint8_t, 3> rgb,
                                                                   uint32_t dw, uint32_t dh) {
  const uint32_t w = bits.width, h = bits.height;
  const size_t stride = (size_t(w) + 7) / 8;
  if (!stencil_reducible(w, h, dw, dh) || bits.data.size() != stride * h) return std::nullopt;
  const uint8_t* src = bits.data.data();
  return reduce_stencil(w, h, rgb, dw, dh, [&](uint32_t y, uint32_t wt, uint32_t* sum) {
    add_covered_bits(src + size_t(y) * stride, w, wt, sum);
    return true;
  });
}

Samples image_area_reduce(Samples in, uint32_t dw, uint32_t dh, SampleLayout layout) {
  const uint32_t w = in.width, h = in.height, bpp = layout_bytes(layout);
  if (dw > w || dh > h || dw == 0 || dh == 0 || w > 1048576 || h > 1048576 ||
      (dw == w && dh == h) || uint64_t(w) * h > kMaxPixels ||
      in.data.size() != uint64_t(w) * h * bpp)
    return in;
  Samples out;
  switch (layout) {
    case SampleLayout::Gray8:
      area_reduce_into<1>(in, dw, dh, out);
      break;
    case SampleLayout::Rgb8:
      area_reduce_into<3>(in, dw, dh, out);
      break;
    case SampleLayout::Rgba8:
      area_reduce_into<4>(in, dw, dh, out);
      break;
  }
  return out;
}

AreaReduceRows::AreaReduceRows(uint32_t w, uint32_t h, uint32_t dw, uint32_t dh,
                               SampleLayout layout)
    : w_(w),
      h_(h),
      dw_(dw),
      dh_(dh),
      n_(layout_bytes(layout)),
      row_len_(size_t(w) * n_),
      wx_(flat_weights(area_reduce_weights(w, dw))),
      wy_(area_reduce_weights(h, dh)) {
  for (auto& a : acc_) a.assign(row_len_, 0);
  cols_.resize(row_len_ + size_t(wx_.span) * n_);
  partial_.reserve(row_len_);
  out_ = cleared_bytes(size_t(dw) * dh * n_);
}

void AreaReduceRows::push(const uint8_t* p, size_t n) {
  while (n && row_ < h_) {
    if (partial_.empty() && n >= row_len_) {
      take_row(p);
      p += row_len_;
      n -= row_len_;
      continue;
    }
    const size_t k = std::min(n, row_len_ - partial_.size());
    partial_.insert(partial_.end(), p, p + k);
    p += k;
    n -= k;
    if (partial_.size() == row_len_) {
      take_row(partial_.data());
      partial_.clear();
    }
  }
}

// A source row adds to the (at most two) output rows whose span holds it; an output row is
// finished by its last source row.
void AreaReduceRows::take_row(const uint8_t* row) {
  const uint32_t r = row_++;
  for (uint32_t j = next_out_; j < dh_ && wy_[j].first <= r; j++) {
    const AreaWeights& aw = wy_[j];
    if (r >= aw.first + aw.weights.size()) continue;
    // Restrict: byte rows may alias anything, which would keep the loop from vectorising.
    uint32_t* __restrict acc = acc_[j & 1].data();
    const uint8_t* __restrict src = row;
    const uint32_t wt = aw.weights[r - aw.first];
    for (size_t x = 0; x < row_len_; x++) acc[x] += src[x] * wt;
    if (r + 1 == aw.first + aw.weights.size()) {
      emit(j, acc_[j & 1]);
      next_out_ = j + 1;
    }
  }
}

void AreaReduceRows::emit(uint32_t j, std::vector<uint32_t>& acc) {
  const uint32_t* __restrict a = acc.data();
  uint8_t* __restrict c = cols_.data();
  for (size_t x = 0; x < row_len_; x++)
    c[x] = uint8_t(std::min<uint32_t>((a[x] + 32768) >> 16, 255));
  std::fill(acc.begin(), acc.end(), 0);
  reduce_across_any(n_, cols_.data(), wx_, dw_, out_.data() + size_t(j) * dw_ * n_);
}

Samples AreaReduceRows::finish() {
  Samples out;
  out.width = dw_;
  out.height = dh_;
  out.data = std::move(out_);
  return out;
}

std::optional<std::vector<AxisSample>> axis_sample_table(uint32_t n, uint32_t m, bool bilinear) {
  if (m < n || n == 0) return std::nullopt;
  std::vector<AxisSample> out(m);
  if (bilinear) {
    int64_t maxpos = int64_t(n - 1) << 16;
    for (uint32_t i = 0; i < m; i++) {
      int64_t pos = int64_t((uint64_t(2 * i + 1) * n << 16) / (2 * uint64_t(m))) - 0x8000;
      pos = std::clamp<int64_t>(pos, 0, maxpos);
      uint32_t i0 = uint32_t(pos >> 16);
      out[i] = AxisSample{i0, std::min(i0 + 1, n - 1), uint16_t(pos & 0xFFFF)};
    }
  } else {
    uint64_t step = (uint64_t(n) << 32) / m;
    for (uint32_t i = 0; i < m; i++) {
      uint32_t idx = uint32_t((step * i + step / 2) >> 32);
      idx = std::min(idx, n - 1);
      out[i] = AxisSample{idx, idx, 0};
    }
  }
  return out;
}

namespace {

uint64_t weight_cost(uint64_t a, uint64_t b) {
  if (a == b) return 0;
  uint64_t t = (4 * a + b - 1) / b;
  if (t < 4) t = 4;
  return (4 * t + ((2 * t + 62) / 64 * 64) + 32) * b + 20 * t;
}

}  // namespace

bool image_resample_affordable(uint32_t w, uint32_t h, uint32_t dw, uint32_t dh, uint32_t n,
                               uint64_t count, bool interpolate) {
  if (n == 2) return false;
  if (dw > 65535 || dh > 65535 || uint64_t(w) * h > kMaxPixels || count != uint64_t(n) * w * h ||
      dw == 0 || dh == 0)
    return false;
  bool ok = uint64_t(dw) * dh <= kMaxPixels;
  if (!interpolate || !ok) {
    if (!ok) return false;
  } else {
    bool wc = w != dw, hc = h != dh;
    if (wc || hc) {
      uint64_t r = 0;
      if (wc && hc) {
        r = uint64_t(w) * std::max<uint32_t>(dh, 4);
        if (r > kMaxPixels) return false;
        r *= n;
      }
      if (n == 4) r += 4ull * w * h;
      if (r > 1073741824) return false;
    }
    if (uint64_t(dh) * w > kMaxPixels) return false;
  }
  if (w > 1048576 || h > 1048576) return false;
  uint64_t e = weight_cost(w, dw) + weight_cost(h, dh);
  return e < 134217729;
}

namespace {

double catmull_rom(double x) {
  x = std::fabs(x);
  if (x < 1) return (9 * x * x * x - 15 * x * x + 6) / 6;
  if (x < 2) return (-3 * x * x * x + 15 * x * x - 24 * x + 12) / 6;
  return 0;
}

struct Taps {
  uint32_t first = 0;
  std::vector<int32_t> w;  // 2.14 fixed point, summing to 1 << 14
};

constexpr int kShift = 14;

std::vector<Taps> cubic_taps(uint32_t n, uint32_t m) {
  std::vector<Taps> out(m);
  double ratio = double(n) / m;
  double scale = std::max(ratio, 1.0);
  double support = 2 * scale;
  for (uint32_t i = 0; i < m; i++) {
    double centre = (i + 0.5) * ratio - 0.5;
    int64_t lo = int64_t(std::floor(centre - support)) + 1;
    int64_t hi = int64_t(std::floor(centre + support));
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, int64_t(n) - 1);
    if (hi < lo) hi = lo = std::clamp<int64_t>(int64_t(std::lround(centre)), 0, int64_t(n) - 1);
    std::vector<double> ws;
    double sum = 0;
    for (int64_t j = lo; j <= hi; j++) {
      double v = catmull_rom((double(j) - centre) / scale);
      ws.push_back(v);
      sum += v;
    }
    Taps& t = out[i];
    t.first = uint32_t(lo);
    int32_t isum = 0;
    for (double v : ws) {
      int32_t q = int32_t(std::lround(sum != 0 ? v / sum * (1 << kShift) : 0));
      t.w.push_back(q);
      isum += q;
    }
    if (sum == 0) {
      t.w.assign(ws.size(), 0);
      t.w[0] = 1 << kShift;
    } else if (isum != (1 << kShift)) {
      auto it = std::max_element(t.w.begin(), t.w.end());
      *it += (1 << kShift) - isum;
    }
  }
  return out;
}

uint8_t clamp_round(int64_t acc) {
  int64_t v = (acc + (1 << (kShift - 1))) >> kShift;
  return uint8_t(std::clamp<int64_t>(v, 0, 255));
}

}  // namespace

Samples image_resample(Samples in, uint32_t dw, uint32_t dh, SampleLayout layout, bool interpolate,
                       bool* resampled) {
  if (resampled) *resampled = false;
  const uint32_t w = in.width, h = in.height, bpp = layout_bytes(layout);
  if (dw == 0 || dh == 0 || w == 0 || h == 0) return in;
  if (!image_resample_affordable(w, h, dw, dh, bpp, in.data.size(), interpolate)) return in;
  if (dw == w && dh == h) return in;
  Samples out;
  out.width = dw;
  out.height = dh;
  out.data.resize(size_t(dw) * dh * bpp);
  const std::vector<uint8_t>& src = in.data;
  uint8_t* const dst = out.data.data();
  if (!interpolate) {
    for (uint32_t j = 0; j < dh; j++) {
      uint32_t sy = uint32_t((uint64_t(2 * j + 1) * h) / (2 * uint64_t(dh)));
      for (uint32_t i = 0; i < dw; i++) {
        uint32_t sx = uint32_t((uint64_t(2 * i + 1) * w) / (2 * uint64_t(dw)));
        const uint8_t* s = src.data() + (size_t(sy) * w + sx) * bpp;
        std::copy(s, s + bpp, dst + (size_t(j) * dw + i) * bpp);
      }
    }
    if (resampled) *resampled = true;
    return out;
  }
  auto tx = cubic_taps(w, dw);
  auto ty = cubic_taps(h, dh);
  if (layout == SampleLayout::Rgba8) {
    // Straight alpha: colours are filtered weighted by their alpha and divided back, so a colour
    // keeps its value wherever it is not mixed with another.
    std::vector<double> mid(size_t(dw) * h * 4);
    for (uint32_t y = 0; y < h; y++) {
      const uint8_t* row = src.data() + size_t(y) * w * 4;
      double* o = mid.data() + size_t(y) * dw * 4;
      for (uint32_t i = 0; i < dw; i++) {
        const Taps& t = tx[i];
        double acc[4] = {0, 0, 0, 0};
        for (size_t k = 0; k < t.w.size(); k++) {
          const uint8_t* p = row + size_t(t.first + k) * 4;
          double wt = double(t.w[k]) / (1 << kShift);
          for (int c = 0; c < 3; c++) acc[c] += double(p[c]) * p[3] * wt;
          acc[3] += double(p[3]) * wt;
        }
        std::copy(acc, acc + 4, o + size_t(i) * 4);
      }
    }
    for (uint32_t j = 0; j < dh; j++) {
      const Taps& t = ty[j];
      uint8_t* o = dst + size_t(j) * dw * 4;
      for (uint32_t x = 0; x < dw; x++) {
        double acc[4] = {0, 0, 0, 0};
        for (size_t k = 0; k < t.w.size(); k++) {
          const double* p = mid.data() + (size_t(t.first + k) * dw + x) * 4;
          double wt = double(t.w[k]) / (1 << kShift);
          for (int c = 0; c < 4; c++) acc[c] += p[c] * wt;
        }
        double a = std::clamp(acc[3], 0.0, 255.0);
        uint8_t* q = o + size_t(x) * 4;
        q[3] = uint8_t(a + 0.5);
        for (int c = 0; c < 3; c++)
          q[c] = a > 0 ? uint8_t(std::clamp(acc[c] / acc[3], 0.0, 255.0) + 0.5) : 0;
      }
    }
    if (resampled) *resampled = true;
    return out;
  }
  std::vector<uint8_t> mid(size_t(dw) * h * bpp);
  for (uint32_t y = 0; y < h; y++) {
    const uint8_t* row = src.data() + size_t(y) * w * bpp;
    uint8_t* o = mid.data() + size_t(y) * dw * bpp;
    for (uint32_t i = 0; i < dw; i++) {
      const Taps& t = tx[i];
      for (uint32_t c = 0; c < bpp; c++) {
        int64_t acc = 0;
        for (size_t k = 0; k < t.w.size(); k++)
          acc += int64_t(row[size_t(t.first + k) * bpp + c]) * t.w[k];
        o[size_t(i) * bpp + c] = clamp_round(acc);
      }
    }
  }
  for (uint32_t j = 0; j < dh; j++) {
    const Taps& t = ty[j];
    uint8_t* o = dst + size_t(j) * dw * bpp;
    for (size_t x = 0; x < size_t(dw) * bpp; x++) {
      int64_t acc = 0;
      for (size_t k = 0; k < t.w.size(); k++)
        acc += int64_t(mid[size_t(t.first + k) * dw * bpp + x]) * t.w[k];
      o[x] = clamp_round(acc);
    }
  }
  if (resampled) *resampled = true;
  return out;
}

void rgba_premultiply(std::vector<uint8_t>& rgba) {
  for (size_t p = 0; p + 3 < rgba.size(); p += 4) {
    float a = rgba[p + 3] * 0.003921569f;
    for (int c = 0; c < 3; c++) {
      float v = rgba[p + c] * 0.003921569f * a * 255.0f + 0.5f;
      rgba[p + c] = uint8_t(std::clamp(v, 0.0f, 255.0f));
    }
    float av = a * 255.0f + 0.5f;
    rgba[p + 3] = uint8_t(std::clamp(av, 0.0f, 255.0f));
  }
}

std::vector<uint8_t> gray_to_rgba(const std::vector<uint8_t>& gray) {
  std::vector<uint8_t> out = cleared_bytes(gray.size() * 4);
  for (size_t i = 0; i < gray.size(); i++) {
    out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = gray[i];
    out[4 * i + 3] = 255;
  }
  return out;
}

std::vector<uint8_t> rgb_to_rgba(const std::vector<uint8_t>& rgb) {
  size_t n = rgb.size() / 3;
  std::vector<uint8_t> out = cleared_bytes(n * 4);
  // Restrict: byte buffers may alias anything, which would keep the loop from vectorising.
  const uint8_t* __restrict s = rgb.data();
  uint8_t* __restrict d = out.data();
  for (size_t i = 0; i < n; i++) {
    d[4 * i] = s[3 * i];
    d[4 * i + 1] = s[3 * i + 1];
    d[4 * i + 2] = s[3 * i + 2];
    d[4 * i + 3] = 255;
  }
  return out;
}

std::vector<raster::PremulRgba8> opaque_pixels(const std::vector<uint8_t>& samples,
                                               uint32_t channels, uint32_t width) {
  const size_t n = samples.size() / channels;
  std::vector<raster::PremulRgba8> out;
  out.reserve(n);
  syntax::prefault_for_write(out.data(), n * sizeof(raster::PremulRgba8));
  out.resize(n);
  const uint8_t* __restrict s = samples.data();
  uint8_t* __restrict d = reinterpret_cast<uint8_t*>(out.data());
  const uint32_t rows = width ? uint32_t(std::min<size_t>(n / width, UINT32_MAX)) : 0;
  auto convert = [&](size_t from, size_t to) {
    if (channels == 3) {
      for (size_t i = from; i < to; i++) {
        d[4 * i] = s[3 * i];
        d[4 * i + 1] = s[3 * i + 1];
        d[4 * i + 2] = s[3 * i + 2];
        d[4 * i + 3] = 255;
      }
    } else {
      for (size_t i = from; i < to; i++) {
        d[4 * i] = d[4 * i + 1] = d[4 * i + 2] = s[i];
        d[4 * i + 3] = 255;
      }
    }
  };
  by_row_bands(rows, uint64_t(n) * 4, [&](uint32_t r0, uint32_t r1) {
    convert(size_t(r0) * width, r1 == rows ? n : size_t(r1) * width);
  });
  if (rows == 0) convert(0, n);
  return out;
}

std::vector<uint8_t> rgb_alpha_interleave(const std::vector<uint8_t>& rgb,
                                          const std::vector<uint8_t>& alpha) {
  size_t n = std::min(rgb.size() / 3, alpha.size());
  std::vector<uint8_t> out = cleared_bytes(n * 4);
  for (size_t i = 0; i < n; i++) {
    out[4 * i] = rgb[3 * i];
    out[4 * i + 1] = rgb[3 * i + 1];
    out[4 * i + 2] = rgb[3 * i + 2];
    out[4 * i + 3] = alpha[i];
  }
  return out;
}

std::vector<uint8_t> gray_alpha_interleave(const std::vector<uint8_t>& gray,
                                           const std::vector<uint8_t>& alpha) {
  size_t n = std::min(gray.size(), alpha.size());
  std::vector<uint8_t> out = cleared_bytes(n * 4);
  for (size_t i = 0; i < n; i++) {
    out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = gray[i];
    out[4 * i + 3] = alpha[i];
  }
  return out;
}

}  // namespace folaria::render
