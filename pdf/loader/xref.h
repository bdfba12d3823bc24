#pragma once
// One cross-reference section at an offset (classic table or stream), the startxref adjustment,
// and the checks the rebuild scan uses.
#include <optional>
#include <string_view>

#include "pdf/loader/object.h"

namespace folaria::loader {

uint64_t loader_adjust_xref_offset(const LoaderReader& reader, uint64_t offset);
LoaderResult<LoaderXrefSection> loader_read_xref_section(const LoaderReader& reader,
                                                         uint64_t offset);
std::optional<LoaderObjectId> loader_match_object_header(std::string_view bytes);
bool loader_trailer_root_listed(const LoaderXref& xref, const LoaderDictionary& candidate);
bool loader_trailer_root_is_catalog(const LoaderXref& xref, const LoaderReader& reader,
                                    const LoaderDictionary& candidate);

}  // namespace folaria::loader
