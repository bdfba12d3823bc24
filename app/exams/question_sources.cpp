/*
 * Turns a JSON text with an "items" list into QuestionSource values and writes such values back as
 * JSON. Reading goes from decode_text through read_sources to read_source, where a field's
 * position in the shape table picks the member to fill. Null texts become "" and a null confidence
 * becomes 0, so the members need no optional types.
 */
#include "app/exams/question_sources.h"

#include <nlohmann/json.hpp>

#include "app/core/record_reader.h"

namespace orvanta::exams {
namespace {

// The order is tied to the switch in read_source: "confidence" stands fifth, so it arrives as
// index 4. Adding or moving a field means changing both, and a new count also belongs in the text
// of kSourceShape.
constexpr FieldSpec kSourceFields[] = {{"documentId"}, {"moduleId"}, {"materialId"}, {"filename"},
                                       {"confidence"}, {"prompt"},   {"bankStatus"}};
constexpr RecordShape kSourceShape{"struct QuestionSource", "struct QuestionSource with 7 elements",
                                   kSourceFields};
constexpr FieldSpec kSourcesFields[] = {{"items"}};
constexpr RecordShape kSourcesShape{"struct QuestionSources",
                                    "struct QuestionSources with 1 element", kSourcesFields};

bool read_text(RecordReader& r, std::string& out) {
  std::optional<std::string> v;
  if (!read_opt_string(r, v)) return false;
  out = v.value_or("");
  return true;
}

bool read_source(RecordReader& r, QuestionSource& s) {
  auto seen = read_record(r, kSourceShape, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_text(r, s.document_id);
      case 1:
        return read_text(r, s.module_id);
      case 2:
        return read_text(r, s.material_id);
      case 3:
        return read_text(r, s.filename);
      case 4: {
        std::optional<double> v;
        if (!read_opt_f64(r, v)) return false;
        s.confidence = v.value_or(0.0);
        return true;
      }
      case 5:
        return read_text(r, s.prompt);
      default:
        return read_text(r, s.bank_status);
    }
  });
  return seen.has_value();
}

bool read_sources(RecordReader& r, std::vector<QuestionSource>& items) {
  auto seen = read_record(r, kSourcesShape, [&](std::size_t) {
    // A null "items" is read as an empty list.
    return read_list(r, /*null_is_empty=*/true, [&] {
      QuestionSource s;
      if (!read_source(r, s)) return false;
      // Added only once read in full; a source that fails ends the list with false.
      items.push_back(std::move(s));
      return true;
    });
  });
  return seen.has_value();
}

}  // namespace

Result<std::vector<QuestionSource>> read_question_sources(std::string_view body) {
  return decode_text(body, &read_sources);
}

// OrderedJson keeps insertion order, so the assignments fix the key order, the same as in
// kSourceFields. No items gives [] and not null.
OrderedJson question_sources_json(const std::vector<QuestionSource>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& s : items) {
    OrderedJson o = OrderedJson::object();
    o["documentId"] = s.document_id;
    o["moduleId"] = s.module_id;
    o["materialId"] = s.material_id;
    o["filename"] = s.filename;
    o["confidence"] = s.confidence;
    o["prompt"] = s.prompt;
    o["bankStatus"] = s.bank_status;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace orvanta::exams
