#pragma once
// Reading indirect objects, their spans, the parallel load of every in-file object and the
// expansion of object streams under the document's allowance of parse units.
#include <atomic>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "pdf/loader/filters.h"
#include "pdf/loader/object.h"

namespace folaria::loader {

// Ids being loaded for indirect /Length values during one top-level parse.
struct LoaderLoadingSet {
  std::vector<LoaderObjectId> ids;
};

struct LoaderParsed {
  LoaderObjectId id;
  LoaderObject object;
};

// `span_end` counts from the start of `bytes`.
LoaderResult<LoaderParsed> loader_parse_indirect_object(std::string_view bytes, uint64_t offset,
                                                        std::optional<LoaderObjectId> expected,
                                                        const LoaderReader& reader,
                                                        LoaderLoadingSet& loading, bool repair,
                                                        std::optional<uint64_t> span_end);
// `span_end` is an offset of the reader's view; the start position comes back absolute.
LoaderResult<LoaderParsed> loader_parse_object_at(const LoaderReader& reader, uint64_t offset,
                                                  std::optional<LoaderObjectId> expected,
                                                  LoaderLoadingSet& loading,
                                                  std::optional<uint64_t> span_end);
LoaderResult<LoaderParsed> loader_parse_object_fresh(const LoaderReader& reader,
                                                     std::string_view bytes);
LoaderResult<LoaderObject> loader_load_object_during_parse(const LoaderReader& reader,
                                                           uint32_t number, uint16_t generation,
                                                           LoaderLoadingSet& loading);
// Where the bytes of the in-file object at `offset` end.
LoaderResult<uint64_t> loader_span_end(const LoaderReader& reader, uint64_t offset);

LoaderResult<int64_t> loader_object_as_integer(const LoaderObject& o);
std::optional<LoaderObjectId> loader_object_as_reference(const LoaderObject& o);
bool loader_dict_has_type(const LoaderDictionary& d, std::string_view type);
// Words of an object-stream header as numbers; a word that is not one is a gap.
std::vector<std::optional<uint32_t>> loader_object_stream_numbers(std::string_view header);

struct LoaderSpan {
  uint64_t start = 0;
  uint32_t number = 0;
  uint64_t end = 0;
};
using LoaderMemberTest = std::function<bool(uint32_t)>;
using LoaderMembers = std::vector<LoaderParsed>;  // ascending id, one per id

LoaderMembers loader_parse_spans(std::string_view content, const std::vector<LoaderSpan>& spans,
                                 std::atomic<uint64_t>& counter, bool& exhausted);
LoaderMembers loader_parse_spans_parallel(std::string_view content,
                                          const std::vector<LoaderSpan>& spans,
                                          std::atomic<uint64_t>& counter, bool& exhausted,
                                          int threads);
// The common procedure for one object stream.
LoaderResult<LoaderMembers> loader_expand_object_stream(const LoaderStream& stream,
                                                        LoaderLimit limit,
                                                        std::atomic<uint64_t>& allowance,
                                                        const LoaderMemberTest& wanted,
                                                        int threads);
LoaderResult<LoaderMembers> loader_find_in_object_stream(const LoaderStream& stream,
                                                         LoaderLimit limit,
                                                         std::atomic<uint64_t>& allowance,
                                                         uint32_t number);

// Every object of an unencrypted document into the reader's object table: in-file objects in
// parallel, then the object streams. Appends the streams whose /Length was left unsettled.
LoaderStatus loader_load_objects(LoaderReader& reader, const LoaderObjectFilter* filter,
                                 std::vector<LoaderObjectId>& unsettled);

// Runs fn(i) for i in [0, n) on the shared pool, at most `threads` at once (0: the pool's choice).
// A few dozen items, or a count of 1, run on the calling thread. It lives alone in its own file
// (parallel_pool.cpp): a program that carries no pool links loader_parallel_for_threads under
// this name instead, and the loader then needs nothing of the pool's library.
void loader_parallel_for(int threads, size_t n, const std::function<void(size_t)>& fn);
// The same on plain threads started for this one call (the calling thread among them), each
// taking 16 items at a time; 0 threads: one per processor this process may run on.
void loader_parallel_for_threads(int threads, size_t n, const std::function<void(size_t)>& fn);
// Whether a call of n items with this thread count runs on the calling thread alone.
bool loader_runs_inline(int threads, size_t n);

}  // namespace folaria::loader
