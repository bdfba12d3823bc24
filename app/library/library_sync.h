#pragma once
// The library sync: the conditional snapshot, the pushes of pending work, the delta since the
// stored cursor, and one transaction that applies what is new.
#include <string>
#include <variant>

#include "app/core/expected.h"
#include "app/library/lib_records.h"

namespace orvanta::library {

struct NotModified {};
struct Gone {};
using DeltaOutcome = std::variant<NotModified, Gone, LibDelta>;

// GET of an API path (starting with "/") for the delta.
Result<DeltaOutcome> fetch_library_delta(const std::string& path);

// True when a snapshot or a delta was committed, false when nothing was new.
Result<bool> sync_library_blocking();

}  // namespace orvanta::library
