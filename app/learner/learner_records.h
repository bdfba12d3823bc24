#pragma once
// The records of the learner model: read strictly from the service's answers (missing or null
// members take their defaults, unknown keys are dropped, a wrong type fails the whole reading)
// and written back in the order of their fields.
#include <cstdint>
#include <nlohmann/json.hpp>  // a field holds a value
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta {
class RecordReader;
}

namespace orvanta::learner {

struct Concept {
  std::string id;
  std::string module_id;
  std::string name;
  std::string description;
  std::string objective;
  std::vector<std::string> prereq_ids;
  double mastery = 0;
  double confidence = 0;
  std::string status;  // "new" once read; empty only in the empty concept
  std::int64_t attempts = 0;
  std::optional<std::string> last_at;
  std::optional<std::string> top_mistake;
};

struct ConceptReviewItem {
  Concept concept_rec;
  Json course_id;  // any value, null when absent
  std::string course_title;
  std::string module_title;
  std::string reason;
};

struct ConceptReview {
  std::vector<ConceptReviewItem> items;
};

struct ObjectiveMastery {
  std::string text;
  double mastery = 0;
  std::string status = "uncovered";
  std::vector<std::string> concept_ids;
  std::int64_t practised = 0;
};

struct CourseConceptModule {
  std::string module_id;
  std::string title;
  double mastery = 0;
  std::string status = "none";
  std::vector<Concept> concepts;
};

struct CourseConcepts {
  std::vector<CourseConceptModule> modules;
  std::vector<ObjectiveMastery> objectives;
};

struct ModuleConcepts {
  std::string status = "none";
  std::vector<Concept> concepts;
};

// Readers at the reader's position; false after the reader recorded the fault.
bool read_concept(RecordReader& r, Concept& out);
bool read_concept_review(RecordReader& r, ConceptReview& out);
bool read_course_concepts(RecordReader& r, CourseConcepts& out);
bool read_module_concepts(RecordReader& r, ModuleConcepts& out);

// Writers: every key in field order.
OrderedJson concept_json(const Concept& c);
OrderedJson concept_review_json(const ConceptReview& v);
OrderedJson course_concepts_json(const CourseConcepts& v);
OrderedJson module_concepts_json(const ModuleConcepts& v);

}  // namespace orvanta::learner
