#pragma once
// The commands of generated media (with their offline copies), feedback votes and the quiz
// rename.
#include "app/core/command_args.h"

namespace orvanta::generation {

void bind_generation_commands(CommandBinder& binder);
// get_animvideo, get_video, get_podcast: online, or the stored copy with its media file.
void bind_media_retrieval_commands(CommandBinder& binder);

}  // namespace orvanta::generation
