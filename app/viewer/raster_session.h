#pragma once
// Raster sessions: a PDF opened on the engine so the UI can fetch page and tile rasters through
// the "ovraster" scheme. The session keeps the UI's wish list, the finished rasters waiting to
// be served, and the page jobs that render them.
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

namespace folaria::syntax {
struct PdfDocument;
class FileBytes;
}  // namespace folaria::syntax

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

// The key of one page job of the session's pool.
struct PageJobKey {
  std::uint64_t page_index = 0;
  std::uint64_t scale_word = 0;
  std::optional<RasterTile> tile;
  float scale = 0;
  bool text = false;
  bool quick = false;
  bool operator==(const PageJobKey& o) const;
};
struct PageJobKeyHash {
  std::size_t operator()(const PageJobKey& k) const;
};
PageJobKey page_job_key_of(const Want& w);

// A finished page job: premultiplied RGBA pixels, or an error text.
struct PageJobOutcome {
  PageJobKey key;
  std::vector<std::uint8_t> pixels;  // 4 bytes per pixel
  std::optional<std::string> error;
  std::uint32_t width = 0, height = 0;
  std::uint32_t elapsed_ms = 0;
  std::vector<std::uint8_t> warnings;
  std::uint64_t pixel_count() const { return pixels.size() / 4; }
};

// The page jobs of one document. Until the engine's shared parser threads serve sessions, the
// collector runs every job itself, one per pass, on the document parsed once at open.
struct RasterPool {
  ~RasterPool();  // wipes the password
  std::shared_ptr<folaria::syntax::FileBytes> file;
  std::optional<std::string> password;
  std::shared_ptr<folaria::syntax::PdfDocument> document;  // none: the parse failed
  std::uint64_t parse_count = 1;
  // The page-job queue: the most wanted pending key is last.
  struct Queue {
    std::vector<PageJobKey> pending;
    std::unordered_map<PageJobKey, std::uint64_t, PageJobKeyHash> wanted;
    std::unordered_set<PageJobKey, PageJobKeyHash> in_flight;
    bool closed = false;
  };
  std::mutex queue_lock;
  std::condition_variable queue_changed;
  Queue queue;
};

std::optional<PageJobKey> pool_take_job(RasterPool& pool);
void pool_forget_job(RasterPool& pool, const PageJobKey& key);
// Renders one job on the calling thread; a fault inside gives "renderer crashed on page N: ..."
// and a fresh parse of the document for the next job.
PageJobOutcome pool_run_job_in_place(RasterPool& pool, const PageJobKey& key);

// The outcome of a job given up by the watchdog, and of waiting jobs once every worker is lost.
std::string raster_give_up_text(const PageJobKey& key, std::chrono::nanoseconds limit);
inline constexpr const char* kAllWorkersLost =
    "all render workers exceeded their time limits; close and reopen the document to try again";

class RasterSession {
 public:
  RasterSession(std::size_t workers, std::size_t cache_budget, std::unique_ptr<RasterPool> pool)
      : workers(workers), cache_budget(cache_budget), pool_(std::move(pool)) {}

  const std::size_t workers;
  const std::size_t cache_budget;

  struct State {
    using Map = std::unordered_map<RasterKey, PageJobOutcome, RasterKeyHash>;
    std::vector<Want> wants;
    Map cache;
    std::uint64_t cache_bytes = 0;
  };
  // The state lock and its condition variable; a holder that leaves by an exception poisons it.
  std::mutex state_lock;
  std::condition_variable state_changed;
  std::atomic<bool> state_poisoned{false};
  State state;

  std::mutex pool_lock;
  std::atomic<bool> pool_poisoned{false};
  RasterPool& pool() { return *pool_; }

 private:
  std::unique_ptr<RasterPool> pool_;
};

// Replaces the session's wish list, prunes the cache and replans (all under the state lock).
void raster_session_want(RasterSession& s, std::vector<Want> wants);
// Replans the pool's jobs from the wish list; the caller holds the state lock.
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

// The body of "pdf-raster-collect": moves finished jobs into the cache until the session goes.
void raster_collect_loop(std::weak_ptr<RasterSession> session);

struct RasterOpenResult {
  std::uint32_t id = 0;
  std::vector<std::array<float, 2>> pages;
  std::size_t threads = 0;
};
Result<RasterOpenResult> pdf_raster_open_blocking(const std::string& path,
                                                  const std::optional<std::string>& password);

}  // namespace orvanta
