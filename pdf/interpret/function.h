#pragma once
// PDF functions (sampled, exponential, stitching, PostScript calculator): parsed once into an
// immutable value shared by atomic reference counts, evaluated any number of times from any
// thread. Every failure is a plain none (a null FunctionRef, an empty optional).
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "pdf/interpret/function_values.h"
#include "pdf/interpret/ps_calc.h"
#include "pdf/syntax/filter.h"
#include "pdf/syntax/object.h"

namespace folaria::interpret {

struct PageState;

struct PdfFunction;
using FunctionRef = std::shared_ptr<const PdfFunction>;

struct SampledFunction {
  PairList domain;
  PairList range;  // at least one pair; n outputs
  SmallVec<uint32_t, 4> size;
  PairList encode;
  PairList decode;
  uint8_t bits_per_sample = 8;
  std::vector<uint32_t> samples;
  SmallVec<uint64_t, 4> strides;
};

struct ExponentialFunction {
  PairList domain;
  std::optional<PairList> range;
  RealList c0, c1;
  float n = 1;
};

struct StitchingFunction {
  PairList domain;
  std::optional<PairList> range;
  std::vector<FunctionRef> functions;
  std::vector<float> bounds;  // widened domain ends around the "Bounds" numbers
  PairList encode;
};

struct PdfFunction {
  // Alternatives in "FunctionType" order: 0, 2, 3, 4.
  std::variant<SampledFunction, ExponentialFunction, StitchingFunction, PostScriptFunction> kind;
  uint8_t function_type() const {
    static constexpr uint8_t kTypes[] = {0, 2, 3, 4};
    return kTypes[kind.index()];
  }
};

// Span of the dictionary bytes: the identity of a function dictionary during one parse.
struct DictIdentity {
  const uint8_t* start = nullptr;
  size_t len = 0;
  bool operator==(const DictIdentity&) const = default;
};

constexpr uint32_t kFunctionMaxDepth = 63;
constexpr uint64_t kFunctionParseBudget = 10000;
constexpr uint64_t kSampledMaxGridPoints = 1u << 21;
constexpr uint64_t kSampledMaxSamples = 1u << 23;
// Unpacked samples that one top-level parse (one shading, one tint transform) may hold in all:
// room for four functions at the per-function limit, however often a file repeats them.
constexpr uint64_t kSharedSampleBudget = 4 * kSampledMaxSamples;

struct DictIdentityHash {
  size_t operator()(const std::pair<DictIdentity, uint32_t>& k) const {
    uint64_t h = reinterpret_cast<uintptr_t>(k.first.start) * 0x9E3779B97F4A7C15ull;
    h ^= (k.first.len + (uint64_t{k.second} << 48)) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(h ^ (h >> 31));
  }
};

// What the parses of one shading or colour space share: the functions already built, by
// dictionary identity and depth, and the sample budget.
struct FunctionParseShared {
  std::unordered_map<std::pair<DictIdentity, uint32_t>, FunctionRef, DictIdentityHash> memo;
  uint64_t sample_budget = kSharedSampleBudget;
};

struct FunctionParseContext {
  std::vector<DictIdentity> path;
  uint64_t budget = kFunctionParseBudget;
  FunctionParseShared* shared = nullptr;
  PageState* page = nullptr;  // whose decode budget the data draws from; null outside a page
};

FunctionRef function_from_object(const syntax::PdfObject& object, PageState* page);
FunctionRef function_parse(const syntax::PdfObject& object, FunctionParseContext& ctx,
                           uint32_t depth);
std::optional<ExponentialFunction> exponential_function_parse(const syntax::PdfDict& dict);
std::optional<StitchingFunction> stitching_function_parse(const syntax::PdfDict& dict,
                                                          FunctionParseContext& ctx,
                                                          uint32_t depth);
std::optional<SampledFunction> sampled_function_parse(const syntax::PdfStream& stream,
                                                      PageState* page);

// Typed readers shared with the type 4 parser.
std::optional<PairList> function_read_pairs(const syntax::PdfDict& dict, std::string_view key);
std::optional<RealList> function_read_reals(const syntax::PdfDict& dict, std::string_view key);

std::optional<RealList> function_eval(const PdfFunction& f, RealList inputs);
// Decodes a stream through its filters, at most cap bytes, drawn from the page's decode budget.
syntax::StreamDecodeResult interp_decode_stream(PageState& page, const syntax::PdfStream& stream,
                                                uint64_t cap);
// Without a page (a parse made outside any page) the decode has no budget and leaves nothing.
syntax::StreamDecodeResult interp_decode_stream(PageState* page, const syntax::PdfStream& stream,
                                                uint64_t cap);
void function_clip_to_range(const PairList* range, RealList& outputs);

// The colour function of a shading: one function for all components, or one per component.
struct ShadingFunction {
  enum Kind : uint8_t { Single, List };
  Kind kind = Single;
  FunctionRef single;
  SmallVec<FunctionRef, 4> list;
};

struct ColorSpace;
std::optional<ShadingFunction> shading_function_from_dict(const syntax::PdfDict& dict,
                                                          const ColorSpace& space, PageState* page);
std::optional<RealList> function_eval_list(const ShadingFunction& f, const RealList& inputs);

}  // namespace folaria::interpret
