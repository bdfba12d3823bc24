#include "app/db/db_queries.h"
#include "app/db/quiz_scores.h"

namespace orvanta {

void push_pending_quiz_scores() {
  // Until the study-service client is linked here, scores stay pending for the next push.
  push_pending_quiz_scores_with([](const Json&) -> Status { return Err("no API client"); });
}

}  // namespace orvanta
