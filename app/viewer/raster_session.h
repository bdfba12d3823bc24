#pragma once
// Raster sessions: a PDF opened on the engine so the UI can fetch page and tile rasters through
// the "ovraster" scheme. The session keeps the UI's wish list and the finished rasters waiting to
// be served, over the engine's viewing of the document, which runs the page jobs.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/core/expected.h"
#include "app/viewer/raster_registry.h"
#include "pdf/jobs/viewing.h"

namespace orvanta {

using RasterTile = std::array<std::uint32_t, 4>;  // x, y, w, h

// One wished page or tile; `tag` is the scale in 16.16 fixed point pixels per PDF point.
struct Want {
  std::uint64_t page = 0;
  std::uint64_t tag = 0;
  std::optional<RasterTile> tile;
  bool visible = false;
  bool quick = false;
  bool operator==(const Want&) const = default;
};

// The name of one raster: `visible` plays no part.
struct RasterKey {
  std::uint64_t page_index = 0;
  std::uint64_t tag = 0;
  std::optional<RasterTile> tile;
  bool quick = false;
  bool operator==(const RasterKey&) const = default;
};
RasterKey raster_key_of(const Want& w);
bool same_raster(const Want& a, const Want& b);

struct RasterKeyHash {
  std::size_t operator()(const RasterKey& k) const;
};

// The page jobs are the engine's: their keys, outcomes and queue (the scale word travels in the
// key's `variant`, the quick flag in `skip_tiny_images`).
using PageJobKey = folaria::jobs::PageJobKey;
using PageJobKeyHash = folaria::jobs::PageJobKeyHash;
using PageJobOutcome = folaria::jobs::PageJobOutcome;
PageJobKey page_job_key_of(const Want& w);
RasterKey raster_key_of(const PageJobKey& k);

// The outcome texts of the engine's time limit, and its collector's hands on the queue.
using folaria::jobs::kAllWorkersLost;
using folaria::jobs::raster_give_up_text;
using folaria::jobs::raster_post_give_up;
using folaria::jobs::raster_take_finished;

class RasterSession {
 public:
  RasterSession(std::size_t workers, std::size_t cache_budget,
                std::shared_ptr<folaria::jobs::Viewing> viewing)
      : workers(workers), cache_budget(cache_budget), viewing_(std::move(viewing)) {}
  // Its end ends the engine's viewing of the document: every job is cancelled.
  ~RasterSession() { folaria::jobs::viewing_close(*viewing_); }
  RasterSession(const RasterSession&) = delete;
  RasterSession& operator=(const RasterSession&) = delete;

  const std::size_t workers;
  const std::size_t cache_budget;
  // How long a page-raster request waits for its raster before it answers "timed out".
  std::chrono::nanoseconds request_limit = std::chrono::seconds(20);

  struct State {
    using Map = std::unordered_map<RasterKey, PageJobOutcome, RasterKeyHash>;
    std::vector<Want> wants;
    Map cache;
    std::uint64_t cache_bytes = 0;
    // The scheme's requests that have put their raster on the wish list and not yet answered.
    // Nothing else shows that a request is waiting when its raster was listed already.
    std::size_t waiting_requests = 0;
  };
  // The state lock and its condition variable; a holder that leaves by an exception poisons it.
  std::mutex state_lock;
  std::condition_variable state_changed;
  std::atomic<bool> state_poisoned{false};
  State state;

  // The engine's side: the page jobs, their threads and their collector.
  folaria::jobs::Viewing& viewing() { return *viewing_; }

 private:
  std::shared_ptr<folaria::jobs::Viewing> viewing_;
};

// Replaces the session's wish list, prunes the cache and replans (all under the state lock).
void raster_session_want(RasterSession& s, std::vector<Want> wants);
// Replans the engine's jobs from the wish list; the caller holds the state lock.
void raster_schedule(RasterSession& s, const std::vector<Want>& wants);
// The jobs the plan asks for, most wanted first (the pure part of the scheduling).
std::vector<Want> raster_plan(std::size_t workers, const std::vector<Want>& wants,
                              const RasterSession::State::Map& cache);

// What the machine offers a session: memory in bytes and usable CPUs.
struct RasterMachine {
  std::uint64_t memory = 0;  // 0 when unknown: the lowest tier
  std::uint64_t cpus = 4;
};
// From OV_RASTER_MACHINE ("16x8": 16 GiB, 8 CPUs) when well formed, else from the system under
// the given roots (/proc and /sys normally).
RasterMachine raster_machine(const std::optional<std::string>& variable,
                             const std::filesystem::path& proc_root = "/proc",
                             const std::filesystem::path& sys_root = "/sys");
struct RasterSizing {
  std::size_t workers = 1;
  std::size_t cache_budget = 0;
};
RasterSizing raster_sizing(const RasterMachine& m, std::size_t open_sessions);

struct RasterOpenResult {
  std::uint32_t id = 0;
  std::vector<std::array<float, 2>> pages;
  std::size_t threads = 0;
};
Result<RasterOpenResult> pdf_raster_open_blocking(const std::string& path,
                                                  const std::optional<std::string>& password);

}  // namespace orvanta
