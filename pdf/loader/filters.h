#pragma once
// Stream filters and predictors of the loader, under an optional inclusive output limit.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/loader/object.h"

namespace folaria::loader {

using LoaderLimit = std::optional<uint64_t>;

// `damaged`, when given, receives "FILTER: why" for the first filter whose data was damaged or
// ended before its end: the result is still what came before, and a caller showing it can say so.
LoaderResult<std::vector<std::string>> loader_stream_filters(const LoaderStream& s);
LoaderResult<std::string> loader_stream_decoded_content(const LoaderStream& s, LoaderLimit limit,
                                                        std::string* damaged = nullptr);
LoaderResult<std::string> loader_stream_decompress(const LoaderStream& s, LoaderLimit limit,
                                                   std::string* damaged = nullptr);
LoaderResult<std::string> loader_apply_predictor(std::string data, const LoaderDictionary* parms);

// One filter of a chain by its exact name, with its own parameters (none when null).
LoaderResult<std::string> loader_decode_filter(std::string_view name, std::string_view input,
                                               const LoaderDictionary* parms, LoaderLimit limit,
                                               std::string* damaged = nullptr);

}  // namespace folaria::loader
