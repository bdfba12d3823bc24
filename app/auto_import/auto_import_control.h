#pragma once
// Auto-import's control: a clock, the watch and detection limits and a hook on each file's
// reading, which the product takes from the system and a harness puts in place to stand in
// for a slow disk, a stuck mount or a kernel that ends a watch.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace orvanta::auto_import {

// Where a study file's reading stands when the read hook is called.
enum class ReadStage { Bytes, Text };

}  // namespace orvanta::auto_import

namespace orvanta::auto_import::control {

// Called with each study file's path before its bytes are read (Bytes), as a stuck mount would
// hold the whole reading, and before its text is read from them (Text), as a file whose text
// takes long would (the hook may watch `stop`, the reading's stop). None: no hook.
void set_read_hook(std::function<void(const std::filesystem::path&, ReadStage stage,
                                      const std::atomic<bool>& stop)>
                       hook);
// A limit of watches per watcher in place of the system's (none: the system's own).
void set_watch_limit(std::optional<std::size_t> limit);
// The clock now_ms() reads (none: the wall clock).
void set_clock(std::function<std::int64_t()> clock);
// The time limit of a file's detection (none: kDetectTimeLimit).
void set_detect_time_limit(std::optional<std::chrono::milliseconds> limit);
// Ends the running watcher's inotify descriptor as the kernel would.
void break_watch();

}  // namespace orvanta::auto_import::control
