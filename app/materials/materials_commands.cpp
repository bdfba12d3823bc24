/*
 * Registers the material read commands and the upload commands on one binder.
 */
#include "app/materials/materials_commands.h"

#include "app/materials/material_reads.h"
#include "app/materials/upload.h"

namespace orvanta {

void bind_materials_commands(CommandBinder& binder) {
  bind_material_read_commands(binder);
  bind_upload_commands(binder);
}

}  // namespace orvanta
