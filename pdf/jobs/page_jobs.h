#pragma once
// Page jobs of one open document: their identity, the bounded queue between the scheduler, the
// worker threads and the collector, the per-document options, the interpreter settings of a job
// and the running of one job (a page or tile raster, or the page's text).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "pdf/interpret/settings.h"
#include "pdf/render/renderer.h"
#include "pdf/syntax/crypt/crypt_keys.h"
#include "pdf/syntax/document.h"
#include "pdf/text/records.h"

namespace folaria::jobs {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
inline SharedFlag shared_flag(bool v) { return std::make_shared<std::atomic<bool>>(v); }
using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

enum class JobKind : uint8_t { Render = 0, Text = 1 };

struct JobTile {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const JobTile&) const = default;
};

// Bit 60 of `variant`: a plain render (no annotation overrides, no system fonts, no recolouring).
constexpr uint64_t kPlainRenderBit = uint64_t(1) << 60;

struct PageJobKey {
  uint64_t page_index = 0;
  JobKind job_kind = JobKind::Render;
  std::optional<JobTile> tile;
  float scale = 1;  // compared by bit pattern
  uint64_t variant = 0;
  bool skip_tiny_images = false;
  bool operator==(const PageJobKey& o) const;
};
struct PageJobKeyHash {
  size_t operator()(const PageJobKey& k) const;
};

struct PageJobOutcome {
  std::vector<uint32_t> pixels;
  std::vector<uint8_t> warning_codes;
  std::optional<std::string> error;
  PageJobKey key;
  std::shared_ptr<const text::PageText> text;
  uint32_t width = 0, height = 0;
  uint32_t elapsed = 0;  // ms
  // What the interpreter said of an incomplete page: which limit or cut, what was left out.
  std::string incomplete_why;
};

struct OutcomeEntry {
  PageJobOutcome outcome;
  std::vector<SharedFlag> flags;
  uint64_t size = 0;
};

struct PageJobQueue {
  std::mutex lock;
  std::condition_variable queue_changed;
  std::vector<PageJobKey> pending;  // descending want sequence; the last is next
  std::deque<OutcomeEntry> outcomes;
  std::unordered_map<PageJobKey, uint64_t, PageJobKeyHash> wanted;
  std::unordered_set<PageJobKey, PageJobKeyHash> in_flight;
  uint64_t queued_bytes = 0;
  bool closed = false;
  uint64_t byte_budget = 33554432;
  uint64_t max_outcomes = 32;
};

std::optional<PageJobKey> pool_take_job(PageJobQueue& q);
bool pool_discard_if_unwanted(PageJobQueue& q, const PageJobKey& key);
void pool_return_job(PageJobQueue& q, const PageJobKey& key);
// The requeue step; the caller holds q.lock.
void pool_requeue_if_wanted(PageJobQueue& q, const PageJobKey& key);
void pool_forget_job(PageJobQueue& q, const PageJobKey& key);
// True only when the queue is closed; the outcome is always consumed.
bool pool_post_outcome(PageJobQueue& q, PageJobOutcome outcome, std::vector<SharedFlag> flags);
uint64_t pool_outcome_size(const PageJobOutcome& o);

// The result of running one job, before it becomes an outcome.
struct PageJobResult {
  bool ok = false;
  std::vector<uint32_t> pixels;
  uint32_t width = 0, height = 0;
  std::shared_ptr<const text::PageText> text;
  std::string message;
  bool crashed = false;
  std::string incomplete_why;  // as the outcome's
  static PageJobResult failure(std::string m, bool crashed = false) {
    PageJobResult r;
    r.message = std::move(m);
    r.crashed = crashed;
    return r;
  }
};

PageJobOutcome pool_job_outcome(PageJobKey key, MonoTime start, PageJobResult result,
                                std::vector<uint8_t> warning_codes);

using OverrideList = std::shared_ptr<const std::vector<interpret::VisibilityOverride>>;
using AppearanceList = std::shared_ptr<const std::vector<interpret::AppearanceOverride>>;

struct DocumentOptions {
  std::optional<uint64_t> decode_limit;
  std::array<uint8_t, 8> display{2, 0, 0, 0, 0, 255, 255, 255};
  OverrideList layer_overrides = std::make_shared<std::vector<interpret::VisibilityOverride>>();
  OverrideList annotation_visibility_overrides =
      std::make_shared<std::vector<interpret::VisibilityOverride>>();
  AppearanceList annotation_appearance_overrides =
      std::make_shared<std::vector<interpret::AppearanceOverride>>();
  // One shared, wiped buffer; never copied per thread, never printed.
  std::shared_ptr<const syntax::SecretBytes> password;
  OverrideList plain_layer_overrides;  // none unless given
  bool only_links_and_widgets = false;
  bool strict_scale = false;
  bool transparent_background = false;
  bool system_fonts = true;
  bool ignore_layer_usage = false;
  interpret::NoticeSink notices;  // warnings in words (a missing system font); none: dropped
};

// Warning codes of the job running on one thread, in first-report order, each once.
struct WarningCollector {
  std::mutex lock;
  std::vector<uint8_t> codes;
  std::vector<uint8_t> take();
};

interpret::InterpreterSettings pool_interpreter_settings(const DocumentOptions& options);
// A copy whose warning sink records kinds 2..5 as codes 0..3 into the collector.
interpret::InterpreterSettings pool_job_settings(const interpret::InterpreterSettings& settings,
                                                 std::shared_ptr<WarningCollector> collector);

// The raster of a render job: pixel size, scale, offset and background, or the failure message.
struct RasterPlan {
  uint32_t width = 1, height = 1;
  float scale = 1;
  float offset_x = 0, offset_y = 0;
  std::array<float, 4> background{1, 1, 1, 1};
};
struct RasterPlanFailure {
  std::string message;
};
std::variant<RasterPlan, RasterPlanFailure> pool_plan_raster(const syntax::PdfPage& page,
                                                             const DocumentOptions& options,
                                                             const std::array<uint8_t, 8>& display,
                                                             const PageJobKey& key);

// Runs one job; never lets a failure of the renderer or the text extraction escape.
PageJobResult pool_run_page_job(const syntax::PdfDocument& doc, render::RenderCache& cache,
                                const interpret::InterpreterSettings& settings,
                                const DocumentOptions& options, const PageJobKey& key);

}  // namespace folaria::jobs
