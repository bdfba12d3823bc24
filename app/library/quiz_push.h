#pragma once
// Quiz scores recorded while offline, sent to the study service beside the card grades.

namespace orvanta::library {

// Pushes up to 500 pending scores; returns at once when another push runs. Never fails.
void push_pending_quiz_scores();

}  // namespace orvanta::library
