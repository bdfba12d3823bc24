#include "app/db/db_commands.h"

namespace orvanta {

void bind_db_commands(CommandBinder& /*binder*/) {}

}  // namespace orvanta
