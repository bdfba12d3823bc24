#pragma once
// The documents the service proposes as question sources, read strictly from the answer of
// GET /question-sources and written back to the UI in field order.
#include <string>
#include <string_view>
#include <vector>

#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta::exams {

struct QuestionSource {
  std::string document_id;
  std::string module_id;
  std::string material_id;
  std::string filename;
  double confidence = 0;
  std::string prompt;
  std::string bank_status;
};

// The whole answer body: every member optional (null as absent), unknown keys skipped, a key
// twice or a value of another type refused with the reader's text and position.
Result<std::vector<QuestionSource>> read_question_sources(std::string_view body);

// The list as the UI gets it: seven keys per item in field order, confidence with a fraction.
OrderedJson question_sources_json(const std::vector<QuestionSource>& items);

}  // namespace orvanta::exams
