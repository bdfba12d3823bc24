/*
 * Passes one CommandBinder by reference through the bind function of each subsystem in turn, so
 * that their commands all end up in the same binder. Along the way it gives the study and
 * auto-import code callbacks for the device id, and auto-import two more for opened files, each
 * set before that subsystem's own commands are bound.
 */
#include "app/commands/bind_all.h"

#include "app/api/api_commands.h"
#include "app/auto_import/auto_import_commands.h"
#include "app/auto_import/found_store.h"
#include "app/auto_import/review.h"
#include "app/calls/call_session.h"
#include "app/chat/chat_commands.h"
#include "app/circles/circles_commands.h"
#include "app/commands/device_id.h"
#include "app/commands/opened_files.h"
#include "app/commands/shell_commands.h"
#include "app/commands/updater.h"
#include "app/courses/course_mirror_commands.h"
#include "app/courses/term_module_commands.h"
#include "app/db/db_commands.h"
#include "app/exams/exams_commands.h"
#include "app/generation/generation_commands.h"
#include "app/generation/generation_streams.h"
#include "app/imports/imports_commands.h"
#include "app/learner/learner_commands.h"
#include "app/library/library_commands.h"
#include "app/materials/materials_commands.h"
#include "app/notifications/notifications_commands.h"
#include "app/planner/planner_commands.h"
#include "app/profile/profile_commands.h"
#include "app/study/study_commands.h"
#include "app/viewer/viewer_commands.h"

namespace orvanta {

// A new subsystem needs its own call in this list, or its commands keep the unbound answer.
void bind_all_commands(CommandBinder& b) {
  bind_shell_commands(b);
  bind_updater_commands(b);
  bind_api_commands(b);
  bind_db_commands(b);
  bind_library_commands(b);
  bind_course_mirror_commands(b);
  bind_term_module_commands(b);
  bind_materials_commands(b);
  bind_viewer_commands(b);
  bind_notifications_commands(b);
  circles::bind_circles_commands(b);
  calls::bind_calls_commands(b);
  // Hands over a function, not an id: device_id_cached() runs when the source is called, not when
  // the lambda is built.
  study::set_device_id_source([] { return device_id_cached(); });
  study::bind_study_commands(b);
  generation::bind_generation_commands(b);
  generation::bind_generation_stream_commands(b);
  exams::bind_exams_commands(b);
  learner::bind_learner_commands(b);
  planner::bind_planner_commands(b);
  profile::bind_profile_commands(b);
  chat::bind_chat_commands(b);
  imports::bind_imports_commands(b);
  // Set apart from the study source above, so a change to where the id comes from has to be made
  // in both places.
  auto_import::set_device_id_source([] { return device_id_cached(); });
  // The hooks are filled by position: first the one that takes a path, then the one without
  // arguments that takes the pending files. Neither lambda captures anything, so they can outlive
  // this call.
  auto_import::set_opened_file_hooks({[](const std::string& p) { return resolve_opened_file(p); },
                                      [] { return take_pending_opened_files(); }});
  auto_import::bind_auto_import_commands(b);
}

}  // namespace orvanta
