#pragma once
// Stream filters and predictors of the loader, under an optional inclusive output limit.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/loader/object.h"

namespace folaria::loader {

using LoaderLimit = std::optional<uint64_t>;

// Decoded bytes as a decoder made them, in order: a large stream is held in pieces of at most
// 16 MiB, so its bytes are made once and never moved to grow one buffer.
struct LoaderPieces {
  std::vector<std::string> parts;
  uint64_t size() const;
  // The bytes in one string: a single piece is moved, several are copied once, each piece freed
  // as soon as it is copied.
  std::string join() &&;
};

// `damaged`, when given, receives "FILTER: why" for the first filter whose data was damaged or
// ended before its end: the result is still what came before, and a caller showing it can say so.
LoaderResult<std::vector<std::string>> loader_stream_filters(const LoaderStream& s);
LoaderResult<std::string> loader_stream_decoded_content(const LoaderStream& s, LoaderLimit limit,
                                                        std::string* damaged = nullptr);
LoaderResult<std::string> loader_stream_decompress(const LoaderStream& s, LoaderLimit limit,
                                                   std::string* damaged = nullptr);
// loader_stream_decoded_content with the bytes left in their pieces, for a caller that reads them
// in order (writing them out) and need not have them in one buffer.
LoaderResult<LoaderPieces> loader_stream_decoded_pieces(const LoaderStream& s, LoaderLimit limit,
                                                        std::string* damaged = nullptr);
LoaderResult<std::string> loader_apply_predictor(std::string data, const LoaderDictionary* parms);

// One filter of a chain by its exact name, with its own parameters (none when null).
LoaderResult<std::string> loader_decode_filter(std::string_view name, std::string_view input,
                                               const LoaderDictionary* parms, LoaderLimit limit,
                                               std::string* damaged = nullptr);

}  // namespace folaria::loader
