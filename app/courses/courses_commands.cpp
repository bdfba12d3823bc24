#include "app/courses/courses_commands.h"

namespace orvanta {

void bind_courses_commands(CommandBinder& /*binder*/) {}

}  // namespace orvanta
