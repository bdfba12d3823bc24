#pragma once
// The web view embedded in the main window ("web-embed" over a rectangle that the UI reports in
// its CSS pixels), and the one address it last loaded.
#include <memory>
#include <optional>
#include <string>

#include "app/core/command_args.h"
#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta::imports {

struct Placement {
  double x = 0, y = 0, width = 1, height = 1;
  bool operator==(const Placement&) const = default;
};
// The rectangle in the shell's logical units for a main window of scale factor `scale`.
Placement web_embed_placement(double x, double y, double width, double height,
                              std::optional<double> dpr, double scale);

struct EmbedHandlers {
  std::function<bool(const std::string&)> allow_navigation;
  std::function<void(const std::string&)> on_new_window;
  std::function<void(bool finished, const std::string& url)> on_load;
  std::function<void(const std::string& title)> on_title;
};

class EmbedHost {
 public:
  virtual ~EmbedHost() = default;
  // None when there is no main window; 1 when its scale cannot be read.
  virtual std::optional<double> main_scale() = 0;
  virtual bool view_exists() = 0;
  virtual Status create(const std::string& url, const Placement& at, EmbedHandlers handlers) = 0;
  virtual Status navigate(const std::string& url) = 0;
  virtual Result<std::string> current_url() = 0;
  virtual Status set_bounds(const Placement& at) = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status close() = 0;
  virtual Status reload() = 0;
  virtual Status eval(const std::string& script) = 0;
  virtual void emit_to_main(const std::string& event, const Json& payload) = 0;
};
void set_embed_host(std::shared_ptr<EmbedHost> host);

void bind_web_embed_commands(CommandBinder& binder);

}  // namespace orvanta::imports
