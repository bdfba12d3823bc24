#pragma once
// The library's control: its process-wide sync state, put back as if the process started over.

namespace orvanta::library::control {

// The process starts over: the first sync sends no ETag again.
void reset_sync_started();

}  // namespace orvanta::library::control
