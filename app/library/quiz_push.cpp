/*
 * Posts pending quiz scores to the service with the token; the callback reports success only when
 * both the request and the check of its response succeed.
 */
#include "app/library/quiz_push.h"

#include <nlohmann/json.hpp>

#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/db/quiz_scores.h"

namespace orvanta::library {

void push_pending_quiz_scores() {
  push_pending_quiz_scores_with([](const Json& body) -> Status {
    auto answer = api_request(HttpMethod::Post, "/quiz-scores", body, true);
    if (!answer) return Err(answer.take_error());
    auto checked = check_api_response(answer->status, std::move(answer->body));
    if (!checked) return Err(checked.take_error());
    return {};
  });
}

}  // namespace orvanta::library
