#include "app/library/library_commands.h"

namespace orvanta {

void bind_library_commands(CommandBinder& /*binder*/) {}

}  // namespace orvanta
