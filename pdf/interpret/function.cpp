// PDF functions: parsing of the four kinds with the nesting, call and sample limits, and
// evaluation with domain and range clipping.
#include "pdf/interpret/function.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pdf/interpret/colour_space.h"
#include "pdf/interpret/context.h"
#include "pdf/syntax/xref.h"

namespace folaria::interpret {
using namespace folaria::syntax;

namespace {

// Keeps the dictionary's identity on the parse path for the duration of one parse call.
struct PathEntry {
  FunctionParseContext& ctx;
  explicit PathEntry(FunctionParseContext& c, DictIdentity id) : ctx(c) { ctx.path.push_back(id); }
  ~PathEntry() { ctx.path.pop_back(); }
  PathEntry(const PathEntry&) = delete;
  PathEntry& operator=(const PathEntry&) = delete;
};

std::optional<SmallVec<uint32_t, 4>> read_sizes(const PdfDict& d) {
  auto arr = pdf_dict_get_array(d, "Size");
  if (!arr) return std::nullopt;
  SmallVec<uint32_t, 4> out;
  PdfArrayIter it(*arr);
  while (auto o = it.next_object()) {
    auto v = pdf_object_to_u32(*o);
    if (!v) break;
    out.push_back(*v);
  }
  return out;
}

// u32 of a real with saturation: negative values and NaN give 0.
uint32_t to_u32_saturating(float v) {
  if (!(v > 0.0f)) return 0;
  if (v > 4294967040.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

std::vector<uint32_t> unpack_samples(ByteView data, uint8_t bps, uint64_t count) {
  std::vector<uint32_t> out;
  const uint64_t total_bits = static_cast<uint64_t>(data.size()) * 8;
  const uint64_t fit = total_bits / bps;
  const uint64_t n = std::min<uint64_t>(count, fit);
  out.reserve(static_cast<size_t>(n));
  if (bps == 8) {
    for (uint64_t j = 0; j < n; ++j) out.push_back(data[j]);
    return out;
  }
  for (uint64_t j = 0; j < n; ++j) {
    const uint64_t bit = j * bps;
    const size_t first = static_cast<size_t>(bit >> 3);
    const unsigned skip = static_cast<unsigned>(bit & 7);
    const unsigned span = (skip + bps + 7) / 8;  // at most five bytes
    uint64_t acc = 0;
    for (unsigned k = 0; k < span; ++k) acc = (acc << 8) | data[first + k];
    const unsigned drop = span * 8 - skip - bps;
    acc >>= drop;
    const uint64_t mask = bps == 32 ? 0xFFFFFFFFull : ((1ull << bps) - 1);
    out.push_back(static_cast<uint32_t>(acc & mask));
  }
  return out;
}

bool sampled_fetch(const SampledFunction& f, const SmallVec<uint32_t, 4>& index, RealList& out) {
  const size_t m = f.size.size();
  const size_t n = f.range.size();
  uint64_t offset = 0;
  for (size_t i = 0; i < m; ++i) {
    if (index[i] >= f.size[i]) return false;
    uint64_t term;
    if (__builtin_mul_overflow(static_cast<uint64_t>(index[i]), f.strides[i], &term)) return false;
    if (__builtin_add_overflow(offset, term, &offset)) return false;
  }
  uint64_t start;
  if (__builtin_mul_overflow(offset, static_cast<uint64_t>(n), &start)) return false;
  if (start + n > f.samples.size() || start + n < start) return false;
  out.clear();
  for (size_t k = 0; k < n; ++k) out.push_back(static_cast<float>(f.samples[start + k]));
  return true;
}

std::optional<RealList> eval_sampled(const SampledFunction& f, RealList x) {
  const size_t m = f.size.size();
  if (x.size() != m) return std::nullopt;
  for (size_t i = 0; i < std::min(m, f.domain.size()); ++i) x[i] = clip_to_pair(x[i], f.domain[i]);
  const size_t enc = std::min({m, f.domain.size(), f.encode.size()});
  for (size_t i = 0; i < enc; ++i) {
    const ValuePair d = f.domain[i], e = f.encode[i];
    float v = ((e.max - e.min) * (x[i] - d.min)) / (d.max - d.min) + e.min;
    v = clip_max(v, 0.0f);
    v = clip_min(static_cast<float>(f.size[i]) - 1.0f, v);
    x[i] = v;
  }
  SmallVec<uint32_t, 4> lo, hi;
  for (size_t i = 0; i < m; ++i) {
    lo.push_back(to_u32_saturating(std::floor(x[i])));
    hi.push_back(to_u32_saturating(std::ceil(x[i])));
  }
  // The dimensions that need a second branch, outermost first; the others stay at lo.
  SmallVec<uint32_t, 4> branch;
  for (size_t i = 0; i < m; ++i)
    if (lo[i] != hi[i]) branch.push_back(static_cast<uint32_t>(i));
  const size_t k = branch.size();
  // Corner c takes hi in branch dimension j when bit (k - 1 - j) of c is set, so neighbouring
  // corners differ in the innermost branching dimension. Corners are fetched in order and
  // combined as soon as both halves of a pair are known, innermost dimension first, as the
  // recursive definition does; at most one partial result per level is held.
  struct Partial {
    size_t level;
    RealList v;
  };
  SmallVec<Partial, 8> stack;
  SmallVec<uint32_t, 4> index = lo;
  const uint64_t corners = uint64_t{1} << k;
  for (uint64_t c = 0; c < corners; ++c) {
    for (size_t j = 0; j < k; ++j) {
      const bool take_hi = (c >> (k - 1 - j)) & 1;
      index[branch[j]] = take_hi ? hi[branch[j]] : lo[branch[j]];
    }
    RealList cur;
    if (!sampled_fetch(f, index, cur)) return std::nullopt;
    size_t level = k;
    while (!stack.empty() && stack.back().level == level) {
      const uint32_t d = branch[level - 1];
      const float e = x[d], l = static_cast<float>(lo[d]), h = static_cast<float>(hi[d]);
      const RealList& a = stack.back().v;
      RealList r;
      for (size_t q = 0; q < std::min(a.size(), cur.size()); ++q)
        r.push_back(((cur[q] - a[q]) * (e - l)) / (h - l) + a[q]);
      stack.pop_back();
      cur = std::move(r);
      --level;
    }
    stack.push_back(Partial{level, std::move(cur)});
  }
  RealList v = std::move(stack[0].v);
  const uint64_t full = f.bits_per_sample == 32 ? 0xFFFFFFFFull : ((1ull << f.bits_per_sample) - 1);
  const float denom = static_cast<float>(full);
  const size_t outs = std::min(v.size(), f.decode.size());
  v.truncate(outs);
  for (size_t j = 0; j < outs; ++j) {
    const ValuePair dp = f.decode[j];
    v[j] = ((dp.max - dp.min) * v[j]) / denom + dp.min;
  }
  function_clip_to_range(&f.range, v);
  return v;
}

std::optional<RealList> eval_exponential(const ExponentialFunction& f, const RealList& in) {
  if (in.empty()) return std::nullopt;
  float x = in[0];
  if (!f.domain.empty()) x = clip_to_pair(x, f.domain[0]);
  const float p = std::pow(x, f.n);
  RealList out;
  for (size_t j = 0; j < std::min(f.c0.size(), f.c1.size()); ++j)
    out.push_back((f.c1[j] - f.c0[j]) * p + f.c0[j]);
  function_clip_to_range(f.range ? &*f.range : nullptr, out);
  return out;
}

std::optional<RealList> eval_stitching(const StitchingFunction& f, const RealList& in) {
  if (in.empty()) return std::nullopt;
  const float x = clip_to_pair(in[0], f.domain[0]);
  const auto& b = f.bounds;
  const size_t last = b.size() - 1;
  if (b[0] > x) return std::nullopt;
  size_t k;
  if (x >= b[last]) {
    // Only reachable when widening the domain maximum rounds back to it: the upper end of the
    // domain belongs to the last subdomain.
    if (!(x <= f.domain[0].max)) return std::nullopt;
    k = last - 1;
  } else {
    const auto it = std::partition_point(b.begin(), b.end(), [x](float v) { return v <= x; });
    const size_t p = static_cast<size_t>(it - b.begin());
    if (p == 0) return std::nullopt;
    k = p - 1;
  }
  if (k >= f.encode.size() || k >= f.functions.size()) return std::nullopt;
  // k + 1 may pass the end only for unordered bounds; then no interval exists.
  if (k + 1 > last) return std::nullopt;
  const ValuePair e = f.encode[k];
  const float xp = ((e.max - e.min) * (x - b[k])) / (b[k + 1] - b[k]) + e.min;
  RealList sub;
  sub.push_back(xp);
  auto out = function_eval(*f.functions[k], std::move(sub));
  if (!out) return std::nullopt;
  function_clip_to_range(f.range ? &*f.range : nullptr, *out);
  return out;
}

FunctionRef parse_fresh(const PdfObject& object, FunctionParseShared* shared, PageState* page) {
  FunctionParseContext ctx;
  ctx.shared = shared;
  ctx.page = page;
  return function_parse(object, ctx, 0);
}

}  // namespace

StreamDecodeResult interp_decode_stream(PageState* page, const PdfStream& stream, uint64_t cap) {
  if (page) return interp_decode_stream(*page, stream, cap);
  PageState fresh;
  return interp_decode_stream(fresh, stream, cap);
}

StreamDecodeResult interp_decode_stream(PageState& page, const PdfStream& stream, uint64_t cap) {
  DecodeContext& decode = page.decode;
  const uint64_t budget = decode.budget;
  StreamDecodeResult r = pdf_stream_decode_limited(stream, std::min(cap, budget), decode);
  if (r.ok() && !r.is_borrowed && budget != ~uint64_t{0}) {
    const uint64_t used = r.bytes().size();
    decode.budget = used >= budget ? 0 : budget - used;
  }
  return r;
}

std::optional<PairList> function_read_pairs(const PdfDict& dict, std::string_view key) {
  auto arr = pdf_dict_get_array(dict, key);
  if (!arr) return std::nullopt;
  PairList out;
  PdfArrayIter it(*arr);
  while (true) {
    auto a = it.next_f32();
    if (!a) break;
    auto b = it.next_f32();
    if (!b) break;
    out.push_back(ValuePair{*a, *b});
  }
  return out;
}

std::optional<RealList> function_read_reals(const PdfDict& dict, std::string_view key) {
  auto arr = pdf_dict_get_array(dict, key);
  if (!arr) return std::nullopt;
  RealList out;
  PdfArrayIter it(*arr);
  while (auto v = it.next_f32()) out.push_back(*v);
  return out;
}

void function_clip_to_range(const PairList* range, RealList& outputs) {
  if (!range) return;
  for (size_t j = 0; j < std::min(range->size(), outputs.size()); ++j)
    outputs[j] = clip_to_pair(outputs[j], (*range)[j]);
}

FunctionRef function_from_object(const PdfObject& object, PageState* page) {
  FunctionParseShared shared;
  return parse_fresh(object, &shared, page);
}

FunctionRef function_parse(const PdfObject& object, FunctionParseContext& ctx, uint32_t depth) {
  if (depth > kFunctionMaxDepth) return nullptr;
  if (ctx.budget == 0) return nullptr;
  --ctx.budget;
  const PdfDict* dict = nullptr;
  const PdfStream* stream = nullptr;
  if (object.index() == kDict) {
    dict = std::get<DictRef>(object).get();
  } else if (object.index() == kStream) {
    stream = &std::get<PdfStream>(object);
    dict = stream->dict.get();
  }
  if (!dict) return nullptr;
  const DictIdentity id{dict->bytes, dict->len};
  if (std::find(ctx.path.begin(), ctx.path.end(), id) != ctx.path.end()) return nullptr;
  PathEntry entry(ctx, id);
  // A dictionary met again in the same parse (another reference, another array slot) shares the
  // function built the first time, so repeated sample tables are held once.
  if (ctx.shared) {
    auto hit = ctx.shared->memo.find({id, depth});
    if (hit != ctx.shared->memo.end()) return hit->second;
  }
  auto type = pdf_dict_get_u8(*dict, "FunctionType");
  if (!type) return nullptr;
  auto fn = std::make_shared<PdfFunction>();
  switch (*type) {
    case 0: {
      if (!stream) return nullptr;
      auto s = sampled_function_parse(*stream, ctx.page);
      if (!s) return nullptr;
      if (ctx.shared) {
        const uint64_t n = s->samples.size();
        if (n > ctx.shared->sample_budget) return nullptr;
        ctx.shared->sample_budget -= n;
      }
      fn->kind = std::move(*s);
      break;
    }
    case 2: {
      auto e = exponential_function_parse(*dict);
      if (!e) return nullptr;
      fn->kind = std::move(*e);
      break;
    }
    case 3: {
      auto st = stitching_function_parse(*dict, ctx, depth + 1);
      if (!st) return nullptr;
      fn->kind = std::move(*st);
      break;
    }
    case 4: {
      if (!stream) return nullptr;
      auto p = ps_function_parse(*stream, ctx.page);
      if (!p) return nullptr;
      fn->kind = std::move(*p);
      break;
    }
    default:
      return nullptr;
  }
  FunctionRef result = std::move(fn);
  if (ctx.shared) ctx.shared->memo.emplace(std::make_pair(id, depth), result);
  return result;
}

std::optional<ExponentialFunction> exponential_function_parse(const PdfDict& d) {
  ExponentialFunction f;
  auto c0 = function_read_reals(d, "C0");
  f.c0 = c0 ? std::move(*c0) : RealList{0.0f};
  auto c1 = function_read_reals(d, "C1");
  f.c1 = c1 ? std::move(*c1) : RealList{1.0f};
  auto dom = function_read_pairs(d, "Domain");
  if (!dom) return std::nullopt;
  f.domain = std::move(*dom);
  f.range = function_read_pairs(d, "Range");
  auto n = dict_get<ReadF32>(d, "N");
  if (!n) return std::nullopt;
  f.n = *n;
  return f;
}

std::optional<StitchingFunction> stitching_function_parse(const PdfDict& d,
                                                          FunctionParseContext& ctx,
                                                          uint32_t depth) {
  StitchingFunction f;
  auto dom = function_read_pairs(d, "Domain");
  if (!dom) return std::nullopt;
  f.domain = std::move(*dom);
  f.range = function_read_pairs(d, "Range");
  auto fns = pdf_dict_get_array(d, "Functions");
  if (!fns) return std::nullopt;
  PdfArrayIter it(*fns);
  while (true) {
    auto m = it.next();
    if (!m) break;
    std::optional<PdfObject> obj;
    if (m->index() == 1) {
      obj = std::move(std::get<1>(*m));
    } else {
      obj = resolve_chain<ReadObject>(std::get<0>(*m), it.ctx());
    }
    if (!obj) return std::nullopt;
    auto sub = function_parse(*obj, ctx, depth);
    if (!sub) return std::nullopt;
    f.functions.push_back(std::move(sub));
  }
  if (f.functions.empty() || f.domain.empty()) return std::nullopt;
  f.bounds.push_back(f.domain[0].min + -0.0001f);
  if (auto barr = pdf_dict_get_array(d, "Bounds")) {
    PdfArrayIter bi(*barr);
    while (auto v = bi.next_f32()) f.bounds.push_back(*v);
  }
  f.bounds.push_back(f.domain[0].max + 0.0001f);
  auto enc = function_read_pairs(d, "Encode");
  if (!enc) return std::nullopt;
  f.encode = std::move(*enc);
  return f;
}

std::optional<SampledFunction> sampled_function_parse(const PdfStream& stream, PageState* page) {
  const PdfDict& d = *stream.dict;
  SampledFunction f;
  auto bps = pdf_dict_get_u8(d, "BitsPerSample");
  if (!bps) return std::nullopt;
  switch (*bps) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      break;
    default:
      return std::nullopt;
  }
  f.bits_per_sample = *bps;
  auto dom = function_read_pairs(d, "Domain");
  if (!dom) return std::nullopt;
  f.domain = std::move(*dom);
  auto range = function_read_pairs(d, "Range");
  if (!range || range->empty()) return std::nullopt;
  f.range = std::move(*range);
  auto sizes = read_sizes(d);
  if (!sizes) return std::nullopt;
  f.size = std::move(*sizes);
  if (auto enc = function_read_pairs(d, "Encode")) {
    f.encode = std::move(*enc);
  } else {
    for (uint32_t s : f.size)
      f.encode.push_back(ValuePair{0.0f, static_cast<float>(s == 0 ? 0u : s - 1)});
  }
  uint64_t grid = 1;
  for (uint32_t s : f.size) {
    if (__builtin_mul_overflow(grid, static_cast<uint64_t>(s), &grid)) return std::nullopt;
    if (grid > kSampledMaxGridPoints) return std::nullopt;
  }
  uint64_t count;
  if (__builtin_mul_overflow(grid, static_cast<uint64_t>(f.range.size()), &count))
    return std::nullopt;
  if (count > kSampledMaxSamples) return std::nullopt;
  auto dec = function_read_pairs(d, "Decode");
  f.decode = dec ? std::move(*dec) : f.range;
  // No more bytes than the grid can use are decoded.
  const uint64_t need = (count * f.bits_per_sample + 7) / 8;
  auto data = interp_decode_stream(page, stream, need);
  if (!data.ok()) return std::nullopt;
  if (count > 0) f.samples = unpack_samples(data.bytes(), f.bits_per_sample, count);
  uint64_t stride = 1;
  for (size_t i = 0; i < f.size.size(); ++i) {
    f.strides.push_back(stride);
    stride *= f.size[i];
  }
  return f;
}

std::optional<RealList> function_eval(const PdfFunction& f, RealList inputs) {
  switch (f.kind.index()) {
    case 0:
      return eval_sampled(std::get<0>(f.kind), std::move(inputs));
    case 1:
      return eval_exponential(std::get<1>(f.kind), inputs);
    case 2:
      return eval_stitching(std::get<2>(f.kind), inputs);
    default:
      return ps_function_eval(std::get<3>(f.kind), inputs);
  }
}

std::optional<ShadingFunction> shading_function_from_dict(const PdfDict& dict,
                                                          const ColorSpace& space,
                                                          PageState* page) {
  // One sample budget and one table of already-built dictionaries for the whole shading.
  FunctionParseShared shared;
  if (auto arr = pdf_dict_get_array(dict, "Function")) {
    ShadingFunction out;
    out.kind = ShadingFunction::List;
    PdfArrayIter it(*arr);
    while (true) {
      auto m = it.next();
      if (!m) break;
      std::optional<PdfObject> obj;
      if (m->index() == 1) {
        obj = std::move(std::get<1>(*m));
      } else {
        obj = resolve_chain<ReadObject>(std::get<0>(*m), it.ctx());
      }
      if (!obj) break;  // an unresolvable element ends the list
      auto fn = parse_fresh(*obj, &shared, page);
      if (!fn) return std::nullopt;
      out.list.push_back(std::move(fn));
    }
    if (out.list.size() != color_space_component_count(space)) return std::nullopt;
    return out;
  }
  auto obj = pdf_dict_get_object(dict, "Function");
  if (!obj) return std::nullopt;
  auto fn = parse_fresh(*obj, &shared, page);
  if (!fn) return std::nullopt;
  ShadingFunction out;
  out.kind = ShadingFunction::Single;
  out.single = std::move(fn);
  return out;
}

std::optional<RealList> function_eval_list(const ShadingFunction& f, const RealList& inputs) {
  if (f.kind == ShadingFunction::Single) {
    if (!f.single) return std::nullopt;
    return function_eval(*f.single, inputs);
  }
  RealList out;
  for (const FunctionRef& fn : f.list) {
    auto r = function_eval(*fn, inputs);
    if (!r || r->empty()) return std::nullopt;
    out.push_back((*r)[0]);
  }
  return out;
}

}  // namespace folaria::interpret
