#include "app/commands/process_state.h"

#include "app/core/log.h"
#include "app/core/paths.h"

namespace orvanta {

void prepare_process_state() {
  auto dir = app_data_dir();
  if (!dir) {
    log_line("setup", "no data directory: neither XDG_DATA_HOME nor a home directory is set");
    return;
  }
  set_data_root(*dir);
}

}  // namespace orvanta
