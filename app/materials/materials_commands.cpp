#include "app/materials/materials_commands.h"

namespace orvanta {

void bind_materials_commands(CommandBinder& /*binder*/) {}

}  // namespace orvanta
