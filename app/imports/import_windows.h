#pragma once
// Hidden import windows: a page is loaded in a hidden top-level window with one injected script,
// which sends the page's text back as an event of that window; a bot check reveals the window
// so that the user can solve it. The wait has a time limit, and the window is closed whatever
// the outcome.
//
// Only the window's own two events count, and only when they echo the random token written into
// this import's script. A new import of a kind ends the earlier one at once; the earlier one's
// clean-up never touches the newer window.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>  // a field holds a value
#include <optional>
#include <string>
#include <vector>

#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta::imports {

struct ImportWindowSpec {
  std::string label;
  int width = 0, height = 0;
  std::string default_title;
  std::string result_event, challenge_event;
  std::string log_area;  // "web-import", "quizlet"
};
const ImportWindowSpec& web_reader_spec();
const ImportWindowSpec& quizlet_harvester_spec();

// What the window shell is asked to build. Every callback may run on any thread.
struct ImportWindowRequest {
  std::string label;
  std::uint64_t generation = 0;  // tells this import's window from a later one with the label
  std::string url, title, script;
  int width = 0, height = 0;
  std::vector<std::string> events;  // the two events of the window's pages that are heard
  // Asked for every load of the window's main frame; false cancels it.
  std::function<bool(const std::string& url)> allow_load;
  // The window's page started a download, which the window refused.
  std::function<void()> on_download;
  // The page's server answered a main-frame load; a main-frame load failed (why, in our words).
  std::function<void()> on_answered;
  std::function<void(const std::string& reason)> on_load_failed;
  // An event that the window's own pages emitted.
  std::function<void(const std::string& event, const Json& payload)> on_event;
  // The window was destroyed, or could not be built (with the shell's text).
  std::function<void()> on_gone;
  std::function<void(const std::string& error)> on_build_failed;
};

class ImportWindowHost {
 public:
  virtual ~ImportWindowHost() = default;
  // Posts the build to the main thread (a window left with the label is closed first): a hidden
  // window that keeps no download and sends new windows of http(s) pages to the browser. Fails
  // only when the main thread cannot take the work.
  virtual Status open(ImportWindowRequest request) = 0;
  // Show and focus, or close, the window of that label when it is still that generation's.
  virtual void reveal(const std::string& label, std::uint64_t generation) = 0;
  virtual void close(const std::string& label, std::uint64_t generation) = 0;
};
void set_import_window_host(std::shared_ptr<ImportWindowHost> host);
std::shared_ptr<ImportWindowHost> import_window_host();

// Blocked: the page, or a load it started, is at an address the window refuses; Download: the
// page started a download instead of showing a page; LoadFailed: the page could not be loaded
// (no connection, an untrusted certificate, an HTTP error, or no answer in time). All end the
// import at once.
enum class OutcomeKind {
  Delivered,
  WindowGone,
  TimedOut,
  Superseded,
  Blocked,
  Download,
  LoadFailed
};
struct ImportOutcome {
  OutcomeKind kind = OutcomeKind::TimedOut;
  Json record;  // Delivered: the record; LoadFailed: the reason text
};

// Reads a result payload as the import's record; none drops it and the import keeps waiting.
using RecordFilter = std::function<std::optional<Json>(const Json& payload, bool still_waiting)>;

// One import from the command's side. `script` must carry `token` (see import_token()). The
// wait lasts until a result or the time limit, however slowly the site answers; a wait that ends
// without the site's server having answered at all is LoadFailed ("the site did not answer")
// rather than TimedOut.
Result<ImportOutcome> run_import(const ImportWindowSpec& spec, const std::string& url,
                                 const std::string& title, const std::string& script,
                                 const std::string& token, const RecordFilter& filter);

// A fresh random token (hex) for one import's script.
std::string import_token();
// The window title: the argument when it holds a non-blank character, else the default.
std::string import_window_title(const ImportWindowSpec& spec,
                                const std::optional<std::string>& window_title);

}  // namespace orvanta::imports
