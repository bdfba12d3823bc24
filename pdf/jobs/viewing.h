#pragma once
// Viewing a document: the engine's one entry for a viewer. Opening inspects the document, builds
// its page-job pool on the parse the inspection made and starts the pool's parser threads; the
// collector thread then enforces the jobs' time limit (replacing lost threads while its allowance
// lasts) and hands each finished outcome to the viewer. The viewer says which jobs it wants, most
// wanted first: running jobs it no longer wants are cancelled, down to the rasteriser's bands.
// Closing cancels everything and lets every thread end.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "pdf/inspect/inspect.h"
#include "pdf/jobs/raster_pool.h"

namespace folaria::jobs {

// How a document is viewed: the pool's threads, the time limit of a job and the bounds of the
// queue of finished outcomes (no job starts while it is full).
struct ViewingSetup {
  std::size_t workers = 1;
  std::chrono::nanoseconds job_time_limit = std::chrono::seconds(20);
  uint64_t max_outcomes = 32;
  uint64_t byte_budget = uint64_t(32) << 20;
  JobRunner runner;                // empty: pool_run_page_job
  bool no_parser_threads = false;  // as if not one could be started
};

// One viewed document. The fields below `lock` are the collector's and are read and written
// under it only.
struct Viewing {
  // With no pool given, one of no document and no thread: what is wanted stays in its queue.
  explicit Viewing(std::shared_ptr<RasterPool> p = raster_pool_new(nullptr, nullptr))
      : pool(std::move(p)) {}
  RasterPoolHandle pool;  // dropping it ends the parser threads
  PageJobQueue& queue() const { return *pool->queue; }
  std::atomic<bool> closed{false};

  std::mutex lock;
  std::chrono::nanoseconds job_time_limit = std::chrono::seconds(20);
  uint64_t parser_threads = 0;  // started so far, replacements included; never shrinks
  uint64_t respawns_left = 0;
  uint64_t timed_out_jobs = 0;
  // Not one parser thread could be started: the collector runs the jobs itself.
  struct InPlace {
    DocumentHandle document;  // none: the document could not be parsed
    interpret::InterpreterSettings settings;
    uint64_t parse_count = 1;
    uint64_t jobs = 0, tile_jobs = 0, raster_jobs = 0, text_jobs = 0;
  };
  std::optional<InPlace> in_place;
};

struct ViewingOpened {
  std::shared_ptr<Viewing> viewing;
  std::vector<std::array<float, 2>> pages;  // each page's displayed width and height
};
// Opens the document for viewing (inspection failures as the inspection words them) and starts
// every parser thread of the setup: it answers once the first has started, which starts the
// others before any of them takes a job (`parser_threads` counts them as they start). Finished
// jobs wait for viewing_collect to start the collector.
std::variant<ViewingOpened, inspect::InspectOpenError> viewing_open(
    DocumentBytes bytes, const std::optional<std::string>& password,
    std::shared_ptr<const DocumentOptions> options, const ViewingSetup& setup);

// Receives each finished outcome on the collector thread (no lock of the viewing held); false
// ends the collector.
using ViewingTake = std::function<bool(PageJobOutcome)>;
// Starts the collector thread ("pdf-raster-collect"), which lives until the viewing is closed or
// `take` says so. The system's error when it could not be started.
std::optional<std::error_code> viewing_collect(const std::shared_ptr<Viewing>& v, ViewingTake take);

// The jobs wanted now, most wanted first, in place of the earlier ones: finished outcomes nobody
// wants are dropped and running jobs nobody wants are cancelled (a job started as a quick one
// still counts as the same job).
void viewing_want(Viewing& v, const std::vector<PageJobKey>& keys);

// Cancels every job, empties the queue and lets every thread end; returns at once.
void viewing_close(Viewing& v);

// The outcome of a job given up by the time limit, and of waiting jobs once every thread is lost.
std::string raster_give_up_text(const PageJobKey& key, std::chrono::nanoseconds limit);
inline constexpr const char* kAllWorkersLost =
    "all render workers exceeded their time limits; close and reopen the document to try again";

// The collector's two hands on the queue. Taking: the waiting outcome with the lowest want
// number (of equal ones the nearest the front); unwanted ones are dropped on the way, and ones
// whose keep-result flag was cleared go back to the pending list if still wanted. Posting the
// time limit's give-up: at the front, pushing finished outcomes out at the back when full.
std::optional<PageJobOutcome> raster_take_finished(PageJobQueue& q);
void raster_post_give_up(PageJobQueue& q, PageJobOutcome outcome);

}  // namespace folaria::jobs
