#include "app/api/api_commands.h"

namespace orvanta {

void bind_api_commands(CommandBinder& /*binder*/) {}

}  // namespace orvanta
