#pragma once
// The original-page window: one visible window "web-original" that shows an outside page, built
// on first use and sent to the next address afterwards.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/command_args.h"
#include "app/core/expected.h"
#include "app/imports/url.h"

namespace orvanta::imports {

class PageWindowHost {
 public:
  virtual ~PageWindowHost() = default;
  // Posts `work` to the main thread; fails when the main thread cannot take it.
  virtual Status post(std::function<void()> work) = 0;
  // Main thread: whether the window exists; navigate, retitle, show and focus it.
  virtual bool exists(const std::string& label) = 0;
  virtual void navigate_show_focus(const std::string& label, const std::string& url,
                                   const std::string& title) = 0;
  // Main thread: builds a visible window; the shell's error text on failure.
  virtual Status build(const std::string& label, const std::string& url, const std::string& title,
                       int width, int height) = 0;
};
void set_page_window_host(std::shared_ptr<PageWindowHost> host);

// The title of the window: the argument when it holds a non-blank character, else the host.
std::string page_window_title(const Url& url, const std::optional<std::string>& title);

void bind_page_window_commands(CommandBinder& binder);

}  // namespace orvanta::imports
