/*
 * Converts the learner records between JSON and structs. Each reader resets its output and then
 * fills it field by field, with null or absent values taking defaults; a value of the wrong type
 * fails the whole read. Nested records are read through the same list helper, down from course to
 * module to concept. The writers put out every field in a fixed order, so what was read incomplete
 * is written complete.
 */
#include "app/learner/learner_records.h"

#include <nlohmann/json.hpp>

#include "app/core/record_reader.h"

namespace orvanta::learner {
namespace {

// The position here is the index that the reader's switch receives: "prereqIds" is entry 5 and so
// case 5 in read_concept. Reordering or inserting a name means changing the switch as well.
constexpr FieldSpec kConceptFields[] = {{"id"},        {"moduleId"},  {"name"},    {"description"},
                                        {"objective"}, {"prereqIds"}, {"mastery"}, {"confidence"},
                                        {"status"},    {"attempts"},  {"lastAt"},  {"topMistake"}};
// The element count in the text is not derived from the array, so a new field needs both changed.
constexpr RecordShape kConceptShape{"struct Concept", "struct Concept with 12 elements",
                                    kConceptFields};
constexpr FieldSpec kItemFields[] = {
    {"concept"}, {"courseId"}, {"courseTitle"}, {"moduleTitle"}, {"reason"}};
constexpr RecordShape kItemShape{"struct ConceptReviewItem",
                                 "struct ConceptReviewItem with 5 elements", kItemFields};
constexpr FieldSpec kReviewFields[] = {{"items"}};
constexpr RecordShape kReviewShape{"struct ConceptReview", "struct ConceptReview with 1 element",
                                   kReviewFields};
constexpr FieldSpec kObjectiveFields[] = {
    {"text"}, {"mastery"}, {"status"}, {"conceptIds"}, {"practised"}};
constexpr RecordShape kObjectiveShape{"struct ObjectiveMastery",
                                      "struct ObjectiveMastery with 5 elements", kObjectiveFields};
constexpr FieldSpec kModuleFields[] = {
    {"moduleId"}, {"title"}, {"mastery"}, {"status"}, {"concepts"}};
constexpr RecordShape kModuleShape{"struct CourseConceptModule",
                                   "struct CourseConceptModule with 5 elements", kModuleFields};
// read_course_concepts treats index 0 as modules and whatever else as objectives, so a third field
// would need its own branch.
constexpr FieldSpec kCourseFields[] = {{"modules"}, {"objectives"}};
constexpr RecordShape kCourseShape{"struct CourseConcepts", "struct CourseConcepts with 2 elements",
                                   kCourseFields};
constexpr FieldSpec kModuleConceptsFields[] = {{"status"}, {"concepts"}};
constexpr RecordShape kModuleConceptsShape{
    "struct ModuleConcepts", "struct ModuleConcepts with 2 elements", kModuleConceptsFields};

// Null becomes empty text. A value of another type returns false and leaves out untouched, which
// ends the read of the whole record.
bool text(RecordReader& r, std::string& out) {
  std::optional<std::string> v;
  if (!read_opt_string(r, v)) return false;
  out = v.value_or("");
  return true;
}

// Keeps null apart from empty text, so that null is written back as null.
bool opt_text(RecordReader& r, std::optional<std::string>& out) { return read_opt_string(r, out); }

// Null becomes 0, and a whole number is accepted: 1 is read as 1.0. No range is checked.
bool f64(RecordReader& r, double& out) {
  std::optional<double> v;
  if (!read_opt_f64(r, v)) return false;
  out = v.value_or(0.0);
  return true;
}

bool i64(RecordReader& r, std::int64_t& out) {
  std::optional<std::int64_t> v;
  if (!read_opt_i64(r, v)) return false;
  out = v.value_or(0);
  return true;
}

// Elements get no null default: a null element is a type error of the element's kind.
bool text_list(RecordReader& r, std::vector<std::string>& out) {
  // Emptied first, so a null list leaves nothing behind from before.
  out.clear();
  return read_list(r, /*null_is_empty=*/true, [&] {
    auto s = r.read_string();
    if (!s) return false;
    out.push_back(std::move(*s));
    return true;
  });
}

// One bad element fails the whole list, and through it the enclosing record. The element reader is
// passed in, which lets lists nest: a course's modules each read their own concepts.
template <class T>
bool record_list(RecordReader& r, std::vector<T>& out, bool (*read)(RecordReader&, T&)) {
  out.clear();
  return read_list(r, /*null_is_empty=*/true, [&] {
    // A fresh element each time, so no field carries over from the one before.
    T v{};
    if (!read(r, v)) return false;
    out.push_back(std::move(v));
    return true;
  });
}

// A status whose null or empty text takes the record's default.
void default_status(std::string& status, const char* fallback) {
  if (status.empty()) status = fallback;
}

OrderedJson text_list_json(const std::vector<std::string>& v) {
  // Starts as an array because a default value is null; an empty list must be written as [].
  OrderedJson a = OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

OrderedJson opt_text_json(const std::optional<std::string>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// Has no status of its own, so unlike its neighbours it needs no default after the read.
bool read_item(RecordReader& r, ConceptReviewItem& out) {
  out = ConceptReviewItem{};
  return read_record(r, kItemShape,
                     [&](std::size_t i) {
                       switch (i) {
                         case 0:
                           // A null concept is taken here, before read_concept would look for a
                           // record. The status then comes from Concept's own initial value, as
                           // default_status is not run.
                           if (r.take_null()) {
                             out.concept_rec = Concept{};
                             return true;
                           }
                           return read_concept(r, out.concept_rec);
                         case 1: {
                           // Accepts JSON of whatever kind and keeps it as it came;
                           // concept_review_json writes it back the same way.
                           auto v = r.read_value();
                           if (!v) return false;
                           out.course_id = std::move(*v);
                           return true;
                         }
                         case 2:
                           return text(r, out.course_title);
                         case 3:
                           return text(r, out.module_title);
                         default:
                           return text(r, out.reason);
                       }
                     })
      .has_value();
}

bool read_objective(RecordReader& r, ObjectiveMastery& out) {
  out = ObjectiveMastery{};
  // Cleared so that an absent status ends up like a null or empty one, with the fallback below,
  // whatever value the struct starts with.
  out.status.clear();
  bool ok = read_record(r, kObjectiveShape, [&](std::size_t i) {
              switch (i) {
                case 0:
                  return text(r, out.text);
                case 1:
                  return f64(r, out.mastery);
                case 2:
                  return text(r, out.status);
                case 3:
                  return text_list(r, out.concept_ids);
                default:
                  return i64(r, out.practised);
              }
            }).has_value();
  // Also runs after a failed read. The output is then only partly filled, and the false result
  // tells the caller to discard it.
  default_status(out.status, "uncovered");
  return ok;
}

bool read_module(RecordReader& r, CourseConceptModule& out) {
  out = CourseConceptModule{};
  out.status.clear();
  bool ok = read_record(r, kModuleShape, [&](std::size_t i) {
              switch (i) {
                case 0:
                  return text(r, out.module_id);
                case 1:
                  return text(r, out.title);
                case 2:
                  return f64(r, out.mastery);
                case 3:
                  return text(r, out.status);
                default:
                  // A concept that fails to read fails its module, and so the whole course reply.
                  return record_list(r, out.concepts, &read_concept);
              }
            }).has_value();
  default_status(out.status, "none");
  return ok;
}

// Insertion order is the output order, so these lines fix how the answer looks.
OrderedJson objective_json(const ObjectiveMastery& o) {
  OrderedJson j = OrderedJson::object();
  j["text"] = o.text;
  j["mastery"] = o.mastery;
  j["status"] = o.status;
  j["conceptIds"] = text_list_json(o.concept_ids);
  j["practised"] = o.practised;
  return j;
}

OrderedJson concepts_json(const std::vector<Concept>& v) {
  OrderedJson a = OrderedJson::array();
  for (const auto& c : v) a.push_back(concept_json(c));
  return a;
}

OrderedJson module_json(const CourseConceptModule& m) {
  OrderedJson j = OrderedJson::object();
  j["moduleId"] = m.module_id;
  j["title"] = m.title;
  j["mastery"] = m.mastery;
  j["status"] = m.status;
  j["concepts"] = concepts_json(m.concepts);
  return j;
}

}  // namespace

// Status is not cleared first, so an absent one keeps the struct's initial value and only null or
// empty text reaches the fallback. A concept of just {"mastery":1,"id":"c"} comes out with mastery
// 1.0, status "new", 0 attempts and null for the last two fields.
bool read_concept(RecordReader& r, Concept& out) {
  out = Concept{};
  bool ok = read_record(r, kConceptShape, [&](std::size_t i) {
              switch (i) {
                case 0:
                  return text(r, out.id);
                case 1:
                  return text(r, out.module_id);
                case 2:
                  return text(r, out.name);
                case 3:
                  return text(r, out.description);
                case 4:
                  return text(r, out.objective);
                case 5:
                  return text_list(r, out.prereq_ids);
                case 6:
                  return f64(r, out.mastery);
                case 7:
                  return f64(r, out.confidence);
                case 8:
                  return text(r, out.status);
                case 9:
                  return i64(r, out.attempts);
                case 10:
                  // Stays null when absent, whereas the plain text fields become empty.
                  return opt_text(r, out.last_at);
                default:
                  return opt_text(r, out.top_mistake);
              }
            }).has_value();
  default_status(out.status, "new");
  return ok;
}

// The index is ignored because the shape has a single field. A reply without items gives an empty
// list, not an error.
bool read_concept_review(RecordReader& r, ConceptReview& out) {
  out = ConceptReview{};
  return read_record(r, kReviewShape,
                     [&](std::size_t) { return record_list(r, out.items, &read_item); })
      .has_value();
}

// Fields are matched by name, so a reply may put objectives before modules.
bool read_course_concepts(RecordReader& r, CourseConcepts& out) {
  out = CourseConcepts{};
  return read_record(r, kCourseShape,
                     [&](std::size_t i) {
                       if (i == 0) return record_list(r, out.modules, &read_module);
                       return record_list(r, out.objectives, &read_objective);
                     })
      .has_value();
}

// {"status":"","concepts":null} reads as status "none" with no concepts. The stored copy is read
// by this function too, so a change here also affects copies already kept.
bool read_module_concepts(RecordReader& r, ModuleConcepts& out) {
  out = ModuleConcepts{};
  out.status.clear();
  bool ok = read_record(r, kModuleConceptsShape, [&](std::size_t i) {
              if (i == 0) return text(r, out.status);
              return record_list(r, out.concepts, &read_concept);
            }).has_value();
  default_status(out.status, "none");
  return ok;
}

// The keys must match kConceptFields by hand; a name changed on one side only would be read as
// absent on the way back.
OrderedJson concept_json(const Concept& c) {
  OrderedJson j = OrderedJson::object();
  j["id"] = c.id;
  j["moduleId"] = c.module_id;
  j["name"] = c.name;
  j["description"] = c.description;
  j["objective"] = c.objective;
  j["prereqIds"] = text_list_json(c.prereq_ids);
  j["mastery"] = c.mastery;
  j["confidence"] = c.confidence;
  j["status"] = c.status;
  j["attempts"] = c.attempts;
  j["lastAt"] = opt_text_json(c.last_at);
  j["topMistake"] = opt_text_json(c.top_mistake);
  return j;
}

OrderedJson concept_review_json(const ConceptReview& v) {
  OrderedJson items = OrderedJson::array();
  for (const auto& it : v.items) {
    OrderedJson j = OrderedJson::object();
    j["concept"] = concept_json(it.concept_rec);
    // Written as the same kind of JSON that was read, be it text, number or null.
    j["courseId"] = OrderedJson(it.course_id);
    j["courseTitle"] = it.course_title;
    j["moduleTitle"] = it.module_title;
    j["reason"] = it.reason;
    items.push_back(std::move(j));
  }
  OrderedJson out = OrderedJson::object();
  out["items"] = std::move(items);
  return out;
}

// Modules come first whatever the order in the reply.
OrderedJson course_concepts_json(const CourseConcepts& v) {
  OrderedJson modules = OrderedJson::array();
  for (const auto& m : v.modules) modules.push_back(module_json(m));
  OrderedJson objectives = OrderedJson::array();
  for (const auto& o : v.objectives) objectives.push_back(objective_json(o));
  OrderedJson out = OrderedJson::object();
  out["modules"] = std::move(modules);
  out["objectives"] = std::move(objectives);
  return out;
}

// This form is both the command's answer and the text kept for later, so read_module_concepts must
// be able to read it back.
OrderedJson module_concepts_json(const ModuleConcepts& v) {
  OrderedJson out = OrderedJson::object();
  out["status"] = v.status;
  out["concepts"] = concepts_json(v.concepts);
  return out;
}

}  // namespace orvanta::learner
