#include "app/commands/process_state.h"

#include "app/api/data_scope.h"
#include "app/commands/opened_files.h"
#include "app/core/log.h"
#include "app/core/path_guard.h"
#include "app/core/paths.h"
#include "app/db/local_db.h"
#include "app/db/quiz_scores.h"
#include "app/library/quiz_push.h"

namespace orvanta {

void install_layer_hooks() {
  set_data_scope_hooks(DataScopeHooks{
      .switch_to_user = [](std::string_view user_id) { return user_scope_id(user_id); },
      .wipe_local_data = [] { return purge_local_data(); },
  });
  set_quiz_score_push(&library::push_pending_quiz_scores);
}

void prepare_process_state() {
  install_layer_hooks();
  // Files the app was opened with may be read from outside the data directory.
  set_opened_file_probe(&opened_file_set_contains);
  auto dir = app_data_dir();
  if (!dir) {
    log_line("db", "no app data dir: neither XDG_DATA_HOME nor a home directory is set");
    return;
  }
  (void)create_private_dirs(*dir);
  set_data_root(*dir);
  if (auto s = db_open(remembered_scope()); !s) logf("db", "init failed: {}", s.error());
}

}  // namespace orvanta
