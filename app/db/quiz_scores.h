#pragma once
#include <functional>

#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta {

// Sends one push body {"scores": [...]}; success means the service took it (any 2xx).
using QuizScoreSender = std::function<Status(const Json& body)>;

// The push with its transport given; push_pending_quiz_scores sends to the study service.
void push_pending_quiz_scores_with(const QuizScoreSender& send);

inline constexpr int kQuizPushBatch = 500;

}  // namespace orvanta
