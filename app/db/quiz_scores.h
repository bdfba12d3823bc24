#pragma once
#include <functional>

#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta {

// Sends one push body {"scores": [...]}; success means the service took it (any 2xx).
using QuizScoreSender = std::function<Status(const Json& body)>;

// The push with its transport given. Returns at once when another push runs; never fails.
void push_pending_quiz_scores_with(const QuizScoreSender& send);

// The push to the study service lives above the database; the process set-up installs it here
// and record_quiz_score starts it on a thread of its own after storing a score.
void set_quiz_score_push(std::function<void()> push);
void start_quiz_score_push();

inline constexpr int kQuizPushBatch = 500;

}  // namespace orvanta
