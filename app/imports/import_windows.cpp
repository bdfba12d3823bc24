/*
 * Runs an import in a hidden window and blocks the caller until one outcome is known. run_import
 * registers a single-use hand-off under the window's label, gives the host a request full of
 * callbacks, and waits on the hand-off's future. The callbacks, a newer import with the same label
 * and the time limit all compete to deliver, and the first one decides. Generation numbers keep
 * the clean-up of an ended import away from a newer window. A host must be set before an import
 * can run.
 */
#include "app/imports/import_windows.h"

#include <openssl/rand.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/imports/imports_control.h"
#include "app/imports/link_check.h"
#include "pdf/base/hex.h"

namespace orvanta::imports {
namespace {

// Guards the pointer only. Readers get their own shared copy, so a host replaced during an import
// lives on until that import lets go of it.
std::mutex g_host_mutex;
std::shared_ptr<ImportWindowHost> g_host;

std::mutex g_limit_mutex;
std::optional<std::chrono::milliseconds> g_limit;

// Read once when a wait begins; a limit changed later applies to the next wait, not the running
// one.
std::chrono::milliseconds wait_limit() {
  std::lock_guard<std::mutex> l(g_limit_mutex);
  return g_limit.value_or(std::chrono::seconds(150));
}

// The single-use hand-off: the first value wins, later ones are dropped.
class Handoff {
 public:
  // A promise gives out its future only once, so it is taken here. promise_ must stay declared
  // before future_, because members are built in that order.
  Handoff() : future_(promise_.get_future()) {}
  // Setting a promise twice throws, so sent_ is tested and set under the lock. The result says
  // whether this value won, which callers use to log only the failure that counted.
  bool deliver(ImportOutcome outcome) {
    std::lock_guard<std::mutex> l(m_);
    if (sent_) return false;
    sent_ = true;
    promise_.set_value(std::move(outcome));
    return true;
  }
  // Only a snapshot: another thread may deliver right after the lock is released.
  bool pending() {
    std::lock_guard<std::mutex> l(m_);
    return !sent_;
  }
  // Kept apart from the outcome, because a server can have answered while the import is still
  // waiting for its page to settle.
  std::atomic<bool> answered{false};
  std::future<ImportOutcome>& future() { return future_; }

 private:
  std::mutex m_;
  bool sent_ = false;
  std::promise<ImportOutcome> promise_;
  std::future<ImportOutcome> future_;
};

// The running import of each kind, by window label.
std::mutex g_running_mutex;
// Callers must hold g_running_mutex for as long as they use the map or a reference into it.
std::map<std::string, std::shared_ptr<Handoff>>& running() {
  static std::map<std::string, std::shared_ptr<Handoff>> m;
  return m;
}
// Incremented before use, so the first import is 1 and differs from the 0 of a request that was
// never numbered.
std::atomic<std::uint64_t> g_generation{0};

// The type is tested before the text is read, since get<std::string>() throws on a number or null;
// such payloads count as not ours.
bool echoes_token(const Json& payload, const std::string& token) {
  if (!payload.is_object()) return false;
  auto it = payload.find("token");
  return it != payload.end() && it->is_string() && it->get<std::string>() == token;
}

}  // namespace

const ImportWindowSpec& web_reader_spec() {
  static const ImportWindowSpec s{
      "web-import",         1000,        780, "Reading the page\xE2\x80\xA6", "web-page-extract",
      "web-page-challenge", "web-import"};
  return s;
}

// The label differs from the web reader's, so an import of each kind can run at the same time
// without one superseding the other.
const ImportWindowSpec& quizlet_harvester_spec() {
  static const ImportWindowSpec s{"quizlet-import",
                                  960,
                                  760,
                                  "Importing from Quizlet \xE2\x80\x94 solve the check to continue",
                                  "quizlet-text",
                                  "quizlet-challenge",
                                  "quizlet"};
  return s;
}

void set_import_window_host(std::shared_ptr<ImportWindowHost> host) {
  std::lock_guard<std::mutex> l(g_host_mutex);
  g_host = std::move(host);
}
std::shared_ptr<ImportWindowHost> import_window_host() {
  std::lock_guard<std::mutex> l(g_host_mutex);
  return g_host;
}

// An empty limit brings back the default of 150 seconds.
void control::set_import_wait_limit(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard<std::mutex> l(g_limit_mutex);
  g_limit = limit;
}

// Sixteen bytes, written as 32 hex digits.
std::string import_token() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // No randomness: a token that no page can know still beats none.
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<unsigned char>(t >> (i % 8 * 8));
  }
  return folaria::base::hex_encode(b);
}

// The trimming serves only the test for blankness: "  Cells " is returned with its spaces, while "
// " gives the default.
std::string import_window_title(const ImportWindowSpec& spec,
                                const std::optional<std::string>& window_title) {
  if (window_title && !trim_unicode_whitespace(*window_title).empty()) return *window_title;
  return spec.default_title;
}

// Must not be called on the main thread: the host builds the window there, and this call blocks
// until an outcome.
Result<ImportOutcome> run_import(const ImportWindowSpec& spec, const std::string& url,
                                 const std::string& title, const std::string& script,
                                 const std::string& token, const RecordFilter& filter) {
  auto host = import_window_host();
  if (!host) return Err("the window shell is not running");
  // An address that cannot be parsed counts as refused. The same test is used for the first page
  // and for each later load.
  auto allowed = [](const std::string& u) {
    auto parsed = parse_url(u);
    return parsed && import_window_url_allowed(*parsed);
  };
  // A page the window would refuse opens no window at all.
  if (!allowed(url)) return ImportOutcome{OutcomeKind::Blocked, nullptr};
  auto handoff = std::make_shared<Handoff>();
  {
    // Ending the earlier import and taking its slot happen under one lock, so of two imports
    // starting together the later one always sees the earlier.
    std::lock_guard<std::mutex> l(g_running_mutex);
    auto& slot = running()[spec.label];
    if (slot) slot->deliver({OutcomeKind::Superseded, nullptr});
    slot = handoff;
  }
  const std::uint64_t generation = ++g_generation;
  // The host holds the request; a strong pointer in a callback could make the host keep itself
  // alive.
  std::weak_ptr<ImportWindowHost> weak_host = host;

  ImportWindowRequest req;
  req.label = spec.label;
  req.generation = generation;
  req.url = url;
  req.title = title;
  req.script = script;
  req.width = spec.width;
  req.height = spec.height;
  req.events = {spec.result_event, spec.challenge_event};
  // The callbacks own their captures by value, because they may still be called after run_import
  // has returned.
  req.allow_load = [allowed, handoff](const std::string& u) {
    if (allowed(u)) return true;
    handoff->deliver({OutcomeKind::Blocked, nullptr});
    return false;
  };
  req.on_download = [handoff] { handoff->deliver({OutcomeKind::Download, nullptr}); };
  req.on_answered = [handoff] { handoff->answered = true; };
  req.on_load_failed = [spec, handoff](const std::string& reason) {
    if (handoff->deliver({OutcomeKind::LoadFailed, reason}))
      logf(spec.log_area, "the page could not be loaded: {}", reason);
  };
  // The token is checked before the event name, so a payload without it can neither reveal the
  // window nor end the import. A challenge delivers nothing: the wait goes on while the user
  // solves it.
  req.on_event = [spec, token, filter, handoff, weak_host, generation](const std::string& event,
                                                                       const Json& payload) {
    if (!echoes_token(payload, token)) return;
    if (event == spec.challenge_event) {
      if (auto h = weak_host.lock()) h->reveal(spec.label, generation);
      return;
    }
    if (event != spec.result_event) return;
    auto record = filter(payload, handoff->pending());
    if (record) handoff->deliver({OutcomeKind::Delivered, std::move(*record)});
  };
  // A close asked for by run_import itself may end up here too; the outcome is already set by then
  // and this value is dropped.
  req.on_gone = [handoff] { handoff->deliver({OutcomeKind::WindowGone, nullptr}); };
  req.on_build_failed = [spec, handoff](const std::string& error) {
    if (spec.label == web_reader_spec().label)
      logf(spec.log_area, "could not open the reader window: {}", error);
    else
      logf(spec.log_area, "could not open the import window: {}", error);
    handoff->deliver({OutcomeKind::WindowGone, nullptr});
  };

  // Erases the slot only while it still holds this import's hand-off; a superseded import finds
  // the newer one there and leaves it.
  auto release_slot = [&] {
    std::lock_guard<std::mutex> l(g_running_mutex);
    auto it = running().find(spec.label);
    if (it != running().end() && it->second == handoff) running().erase(it);
  };
  if (auto opened = host->open(std::move(req)); !opened) {
    release_slot();
    return Err(opened.take_error());
  }
  // A slow site has the whole wait to answer: the script's own wait for a settled page starts
  // only once the page is there.
  auto& result = handoff->future();
  if (result.wait_for(wait_limit()) != std::future_status::ready) {
    // At the end, a server that never answered is told apart from a page that never settled.
    if (!handoff->answered &&
        handoff->deliver({OutcomeKind::LoadFailed, "the site did not answer"}))
      logf(spec.log_area, "the page could not be loaded: the site did not answer");
    handoff->deliver({OutcomeKind::TimedOut, nullptr});  // later values are dropped
  }
  // Cannot block: either the future was ready, or one of the deliveries above has filled it.
  ImportOutcome outcome = result.get();
  host->close(spec.label, generation);
  release_slot();
  return outcome;
}

}  // namespace orvanta::imports
