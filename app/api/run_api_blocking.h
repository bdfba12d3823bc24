#pragma once
// The one-request road of the commands that hand the service's answer to the UI as it came:
// a 2xx body becomes JSON (null when empty), every other status the "api_error:" text, a
// transport failure the request core's text; the result is the command's answer unchanged.
// Command bodies already run on the blocking pool, so the request runs right in the caller's
// task, `task`; a failure that escapes as an exception becomes the task runtime's text for it.
#include <optional>
#include <string>

#include "app/api/http_client.h"
#include "app/core/command_result.h"
#include "app/core/json.h"
#include "app/core/task_context.h"

namespace orvanta {

// Normal form: no time limit of its own (the client's defaults apply).
CommandResult run_api_blocking(const TaskContext& task, HttpMethod method, std::string path,
                               std::optional<Json> body);
// Time-limited form: the whole exchange within `limit_seconds` (each module has its own).
CommandResult run_api_blocking(const TaskContext& task, HttpMethod method, std::string path,
                               std::optional<Json> body, int limit_seconds);
// Normal form without the access token: no bearer is sent and a 401 starts no session renewal
// (requests that must be the same signed in or out).
CommandResult run_api_blocking_without_token(const TaskContext& task, HttpMethod method,
                                             std::string path, std::optional<Json> body);
// Normal form with a record as body, written in the order of its fields.
CommandResult run_api_blocking_record(const TaskContext& task, HttpMethod method, std::string path,
                                      const OrderedJson& body);

// The time limits of the time-limited form, per module.
inline constexpr int kProblemsLimitSeconds = 90;
inline constexpr int kWritingLimitSeconds = 600;
inline constexpr int kExamsLimitSeconds = 600;

}  // namespace orvanta
