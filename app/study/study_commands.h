#pragma once
// The commands of a module's study sets: generation, retrieval with offline copies, listing,
// rename, delete, card feedback and shares.
#include <functional>
#include <string>

#include "app/core/command_args.h"

namespace orvanta::study {

void bind_study_commands(CommandBinder& binder);

// The binders of the command groups, one per source file.
void bind_card_commands(CommandBinder& binder);
void bind_trust_commands(CommandBinder& binder);
void bind_review_commands(CommandBinder& binder);

// The device identifier sent with study events (empty text when it cannot be computed).
void set_device_id_source(std::function<std::string()> source);

}  // namespace orvanta::study
