/*
 * Runs each import in a hidden window of its own, built on the main thread. Opening registers the
 * event listeners and posts the build; later reveal and close calls name a label and a generation.
 * The map of current imports, guarded by one mutex, decides which generation owns a label, so late
 * calls and events from a replaced import do not reach its successor. Callbacks in the request
 * report events, failure and the end of the window.
 */
#include <map>
#include <mutex>
#include <set>

#include "app/desktop/hosts.h"
#include "app/imports/import_windows.h"
#include "app/imports/url.h"
#include "app/shell/main_thread.h"
#include "app/shell/plugins.h"
#include "app/shell/shell.h"

namespace orvanta::imports {
namespace {

// Must be owned by a shared_ptr, as the factory does, because shared_from_this keeps the host
// alive until posted work has run.
class ShellImportHost final : public ImportWindowHost,
                              public std::enable_shared_from_this<ShellImportHost> {
 public:
  explicit ShellImportHost(shell::App& app) : app_(app) {}

  Status open(ImportWindowRequest req) override {
    auto self = shared_from_this();
    // The listeners are registered before the build is posted, so early events of the page find
    // them. The loop also has to finish before req is moved from.
    for (const auto& e : req.events) listen(req.label, e);
    auto shared = std::make_shared<ImportWindowRequest>(std::move(req));
    shell::post_main([self, shared] { self->build(shared); });
    // Success means the build was posted; a window that cannot be created is reported later
    // through on_build_failed.
    return {};
  }

  void reveal(const std::string& label, std::uint64_t generation) override {
    auto self = shared_from_this();
    shell::post_main([self, label, generation] {
      // Tested when the work runs, not when it is posted. If generation 2 has taken the label by
      // then, a reveal for generation 1 does nothing.
      if (!self->is_current(label, generation)) return;
      if (auto w = self->app_.window(label)) {
        w->show();
        w->focus();
      }
    });
  }

  void close(const std::string& label, std::uint64_t generation) override {
    auto self = shared_from_this();
    shell::post_main([self, label, generation] {
      if (!self->is_current(label, generation)) return;  // a newer import owns the window now
      {
        // The lock ends before the window is closed, since on_destroyed takes the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> l(self->m_);
        self->current_.erase(label);
      }
      if (auto w = self->app_.window(label)) w->close();
    });
  }

 private:
  struct Current {
    std::uint64_t generation = 0;
    std::shared_ptr<ImportWindowRequest> req;
  };

  bool is_current(const std::string& label, std::uint64_t generation) {
    std::lock_guard<std::mutex> l(m_);
    auto it = current_.find(label);
    return it != current_.end() && it->second.generation == generation;
  }

  // One native listener per window label and event, handing each event to the window's
  // current import only.
  void listen(const std::string& label, const std::string& event) {
    {
      std::lock_guard<std::mutex> l(m_);
      if (!listening_.insert({label, event}).second) return;
    }
    // The app keeps this callback, so a weak pointer stops the listener from keeping the host
    // alive.
    std::weak_ptr<ShellImportHost> weak = shared_from_this();
    app_.listen_native(label, event, [weak, label, event](const Json& payload) {
      auto self = weak.lock();
      if (!self) return;
      std::shared_ptr<ImportWindowRequest> req;
      {
        // The request is copied out under the lock and called after it is released, so a handler
        // may open another import, which locks m_ again.
        std::lock_guard<std::mutex> l(self->m_);
        auto it = self->current_.find(label);
        if (it != self->current_.end()) req = it->second.req;
      }
      if (req && req->on_event) req->on_event(event, payload);
    });
  }

  // Main thread.
  void build(const std::shared_ptr<ImportWindowRequest>& req) {
    {
      std::lock_guard<std::mutex> l(m_);
      // The old entry goes first, so events arriving while the old window closes are handed to no
      // import.
      current_.erase(req->label);
    }
    if (auto w = app_.window(req->label)) w->close();
    {
      std::lock_guard<std::mutex> l(m_);
      // Entered before the window is created, so events and callbacks during creation already find
      // this import.
      current_[req->label] = {req->generation, req};
    }
    shell::WindowSettings ws;
    ws.label = req->label;
    ws.page = req->url;
    ws.create_at_start = false;
    ws.title = req->title;
    ws.width = req->width;
    ws.height = req->height;
    // Stays hidden until reveal is called for this generation.
    ws.visible = false;
    ws.init_scripts = {req->script};
    ws.allow_navigation = req->allow_load;
    ws.refuse_downloads = true;
    ws.on_download_refused = req->on_download;
    ws.on_page_answered = req->on_answered;
    ws.on_load_failed = req->on_load_failed;
    ws.timers_run_hidden = true;  // the script's pace is what the wait is measured by
    ws.on_new_window = [](const std::string& url) {
      auto u = parse_url(url);
      if (u && (u->scheme == "http" || u->scheme == "https")) (void)shell::open_url(u->href());
    };
    std::weak_ptr<ShellImportHost> weak = shared_from_this();
    // The captured generation keeps the end of an old window from erasing a newer import's entry.
    // on_gone is called in either case, even if the host no longer exists.
    ws.on_destroyed = [weak, label = req->label, generation = req->generation, req] {
      auto self = weak.lock();
      if (self && self->is_current(label, generation)) {
        std::lock_guard<std::mutex> l(self->m_);
        self->current_.erase(label);
      }
      if (req->on_gone) req->on_gone();
    };
    // A window of an earlier import may still be closing under this label.
    auto st = app_.create_window(ws);
    if (!st) {
      {
        std::lock_guard<std::mutex> l(m_);
        current_.erase(req->label);
      }
      if (req->on_build_failed) req->on_build_failed(st.error());
    }
  }

  shell::App& app_;
  std::mutex m_;
  std::map<std::string, Current> current_;
  std::set<std::pair<std::string, std::string>> listening_;
};

}  // namespace

std::shared_ptr<ImportWindowHost> make_shell_import_host(shell::App& app) {
  return std::make_shared<ShellImportHost>(app);
}

}  // namespace orvanta::imports
