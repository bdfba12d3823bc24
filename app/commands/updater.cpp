#include "app/commands/updater.h"

namespace orvanta {

shell::Plugin updater_plugin() {
  shell::Plugin p;
  p.name = "updater";
  return p;
}

}  // namespace orvanta
