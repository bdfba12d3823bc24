#pragma once
// The application handle: how background code reaches the UI and the window shell. The shell
// implements it; tools and tests install their own.
#include <memory>
#include <string>
#include <string_view>

#include "app/core/json.h"

namespace orvanta {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // An event to every window that shows the app's own pages.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // An event to the window with this label only.
  virtual void emit_to(std::string_view window_label, std::string_view event,
                       const Json& payload) = 0;
  // Posts show, unminimize and focus of the window "main"; callable from any thread.
  virtual void show_main_window() {}
};

// GlobalAppHandle: written once (by the setup hook, or a tool); null before that.
void set_global_app_handle(std::shared_ptr<AppHandle> handle);
std::shared_ptr<AppHandle> global_app_handle();
// Emits through GlobalAppHandle; dropped when there is none yet.
void emit_event(std::string_view event, const Json& payload);

}  // namespace orvanta
