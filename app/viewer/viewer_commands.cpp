#include "app/viewer/viewer_commands.h"

namespace orvanta {

void bind_viewer_commands(CommandBinder& /*binder*/) {}

}  // namespace orvanta
