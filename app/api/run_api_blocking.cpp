#include "app/api/run_api_blocking.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "app/api/request_helpers.h"
#include "app/core/runtime.h"

namespace orvanta {
namespace {

template <class F>
CommandResult answer_of(const TaskContext& task, F&& call) {
  try {
    auto r = call();
    if (!r) return CommandResult::error(r.take_error());
    return CommandResult::value(std::move(*r));
  } catch (...) {
    return CommandResult::error(task_failure_text(task, std::current_exception()));
  }
}

}  // namespace

CommandResult run_api_blocking(const TaskContext& task, HttpMethod method, std::string path,
                               std::optional<Json> body) {
  return answer_of(task, [&, path = std::move(path), body = std::move(body)] {
    return api_call_typed(method, path, body, /*with_token=*/true);
  });
}

CommandResult run_api_blocking_without_token(const TaskContext& task, HttpMethod method,
                                             std::string path, std::optional<Json> body) {
  return answer_of(task, [&, path = std::move(path), body = std::move(body)] {
    return api_call_typed(method, path, body, /*with_token=*/false);
  });
}

CommandResult run_api_blocking(const TaskContext& task, HttpMethod method, std::string path,
                               std::optional<Json> body, int limit_seconds) {
  return answer_of(task, [&, path = std::move(path), body = std::move(body)] {
    return request_json_with_timeout(method, path, body, limit_seconds);
  });
}

CommandResult run_api_blocking_record(const TaskContext& task, HttpMethod method, std::string path,
                                      const OrderedJson& body) {
  return answer_of(task, [&, path = std::move(path), text = body.dump()] {
    return api_call_typed_text(method, path, text, std::nullopt);
  });
}

}  // namespace orvanta
