/*
 * Posts a file's name and the start of its text together with the known courses, then translates
 * the ids in the answer back into positions. Those positions index the courses vector that was
 * passed in, so the caller must not reorder it before using them. A failed request is an error,
 * while an answer of another shape counts as no match.
 */
#include "app/auto_import/remote.h"

#include <nlohmann/json.hpp>

#include "app/api/request_helpers.h"
#include "app/auto_import/text_rules.h"

namespace orvanta::auto_import {

Json classify_request_body(const ScannedFile& file, const std::vector<CourseProfile>& courses) {
  Json list = Json::array();
  for (const auto& p : courses) {
    Json modules = Json::array();
    for (const auto& [id, title] : p.module_ids) modules.push_back({{"id", id}, {"title", title}});
    list.push_back({{"id", p.course.key}, {"label", p.label}, {"modules", std::move(modules)}});
  }
  return Json{{"courses", std::move(list)},
              {"filename", file.name},
              {"text", std::string(first_chars(file.text, 4000))}};
}

Result<std::optional<std::pair<size_t, size_t>>> auto_import_classify_remote(
    const ScannedFile& file, const std::vector<CourseProfile>& courses) {
  auto r = api_call_json(HttpMethod::Post, "/documents/auto-import/classify",
                         classify_request_body(file, courses), true);
  if (!r) return Err(r.take_error());
  using Answer = std::optional<std::pair<size_t, size_t>>;
  const Json& a = *r;
  if (!a.is_object()) return Answer{};
  auto v = a.find("verdict");
  if (v == a.end() || !v->is_string() || v->get<std::string>() != "match") return Answer{};
  auto text_of = [&](const char* key) {
    auto it = a.find(key);
    // A missing or non-string id becomes empty text and goes through the same comparison as the
    // others.
    return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string course = text_of("courseId"), module = text_of("moduleId");
  for (size_t c = 0; c < courses.size(); ++c) {
    if (courses[c].course.key != course) continue;
    for (size_t m = 0; m < courses[c].module_ids.size(); ++m)
      if (courses[c].module_ids[m].first == module) return Answer{{c, m}};
    // The first course with the key decides; a later one with the same key is not searched.
    return Answer{};
  }
  return Answer{};
}

}  // namespace orvanta::auto_import
