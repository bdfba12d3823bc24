#pragma once
// Small pieces the exams commands share.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/api/request_helpers.h"
#include "app/core/command_args.h"
#include "app/core/command_result.h"
#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta::exams {

// The binders of the command groups, one per source file.
void bind_exam_practice_commands(CommandBinder& b);
void bind_practice_commands(CommandBinder& b);
void bind_document_commands(CommandBinder& b);
void bind_grading_commands(CommandBinder& b);

inline std::string enc(std::string_view id) { return percent_encode_component(id); }
inline std::string dec(std::int64_t id) { return std::to_string(id); }

inline CommandResult null_unless_error(CommandResult r) {
  if (r.is_error()) return r;
  return CommandResult::value(nullptr);
}

}  // namespace orvanta::exams
