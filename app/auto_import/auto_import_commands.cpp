#include "app/auto_import/auto_import_commands.h"

#include "app/auto_import/folders.h"
#include "app/auto_import/found_commands.h"
#include "app/auto_import/review.h"
#include "app/auto_import/watch.h"
#include "app/db/local_db.h"

namespace orvanta::auto_import {

void bind_auto_import_commands(CommandBinder& b) {
  bind_folder_commands(b);
  bind_found_commands(b);
  bind_review_commands(b);
  bind_watch_commands(b);
  // The wipe of local data stops the watcher before it closes the database.
  set_folder_watch_stop(&auto_import_watch_stop);
}

}  // namespace orvanta::auto_import
